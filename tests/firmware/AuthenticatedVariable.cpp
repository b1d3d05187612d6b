// SPDX-License-Identifier: MIT
// Builds the Secure Boot key variables that a firmware's SetVariable accepts as time-based
// authenticated writes, for enrolling test keys in a variable store that has none:
//
//   crc32_authenticated_variable list CERT.der OUT.esl
//       one EFI_SIGNATURE_LIST holding the X.509 certificate
//   crc32_authenticated_variable to-sign VARIABLE LIST.esl OUT.bin
//       the bytes that the signature covers: the variable's name (UCS-2, no terminator), its
//       vendor GUID, its attributes, the time stamp and the list
//   crc32_authenticated_variable wrap VARIABLE LIST.esl SIGNATURE.p7 OUT.auth
//       EFI_VARIABLE_AUTHENTICATION_2 (time stamp, WIN_CERTIFICATE_UEFI_GUID with the PKCS #7
//       SignedData) followed by the list: what SetVariable takes as its data
//
// VARIABLE is PK, KEK or db. The signature itself is made by openssl (smime -sign, DER); it
// comes wrapped in a ContentInfo, which the standard's WIN_CERTIFICATE_UEFI_GUID does not
// carry: only the SignedData inside goes into the certificate.

#include "Guid.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} holds PK and KEK, {D719B2CB-3D3A-4596-A3BC-DAD00E67656F}
// the signature database db.
struct KEY_VARIABLE {
  const char *Name;
  const char *VendorGuid;
};
constexpr KEY_VARIABLE KeyVariables[] = {
    {"PK", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
    {"KEK", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
    {"db", "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
};

constexpr const char *X509CertificateType = "A5C059A1-94E4-4AA7-87B5-AB155C2BF072";
constexpr const char *Pkcs7CertificateType = "4AAFD29D-68DF-49EE-8AA9-347D375665A7";
// The owner recorded with the certificate: any GUID will do; this project's own.
constexpr const char *SignatureOwner = "C5C500EE-7A3E-4B1C-9D2E-1122334455EE";

// Non-volatile, boot and run time, time-based authenticated writes.
constexpr std::uint32_t KeyVariableAttributes = 0x01 | 0x02 | 0x04 | 0x20;
constexpr std::uint16_t WinCertificateRevision = 0x0200;
constexpr std::uint16_t WinCertificateTypeEfiGuid = 0x0EF1;
constexpr std::size_t SignatureListHeaderSize = 28;
constexpr std::size_t WinCertificateHeaderSize = 8;
constexpr std::size_t GuidSize = 16;

void Put16(Bytes &Out, std::uint16_t Value) {
  Out.push_back(static_cast<std::uint8_t>(Value));
  Out.push_back(static_cast<std::uint8_t>(Value >> 8));
}

void Put32(Bytes &Out, std::uint32_t Value) {
  Put16(Out, static_cast<std::uint16_t>(Value));
  Put16(Out, static_cast<std::uint16_t>(Value >> 16));
}

void PutGuid(Bytes &Out, const char *Text) {
  const FwImage::Guid Id = *FwImage::Guid::Parse(Text);
  Out.insert(Out.end(), Id.Bytes.begin(), Id.Bytes.end());
}

// EFI_TIME of the write: 2026-01-01 00:00:00, all else zero. A later write of the same variable
// would need a later time; a store without keys has none to compare with.
void PutTimeStamp(Bytes &Out) {
  constexpr std::uint16_t Year = 2026;
  Put16(Out, Year);
  Out.push_back(1); // month
  Out.push_back(1); // day
  Out.insert(Out.end(), 12, 0);
}

std::optional<Bytes> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return std::nullopt;
  }
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

bool WriteFile(const std::string &Path, const Bytes &Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  return static_cast<bool>(Out);
}

Bytes SignatureList(const Bytes &Certificate) {
  const std::size_t SignatureSize = GuidSize + Certificate.size();
  Bytes Out;
  PutGuid(Out, X509CertificateType);
  Put32(Out, static_cast<std::uint32_t>(SignatureListHeaderSize + SignatureSize));
  Put32(Out, 0); // SignatureHeaderSize
  Put32(Out, static_cast<std::uint32_t>(SignatureSize));
  PutGuid(Out, SignatureOwner);
  Out.insert(Out.end(), Certificate.begin(), Certificate.end());
  return Out;
}

Bytes ToSign(const KEY_VARIABLE &Variable, const Bytes &List) {
  Bytes Out;
  for (const char *Character = Variable.Name; *Character != '\0'; Character++) {
    Put16(Out, static_cast<std::uint16_t>(*Character));
  }
  PutGuid(Out, Variable.VendorGuid);
  Put32(Out, KeyVariableAttributes);
  PutTimeStamp(Out);
  Out.insert(Out.end(), List.begin(), List.end());
  return Out;
}

// The DER length at Offset (short or long form) and where its contents start.
std::optional<std::pair<std::size_t, std::size_t>> DerLength(const Bytes &Der, std::size_t Offset) {
  if (Offset >= Der.size()) {
    return std::nullopt;
  }
  const std::uint8_t First = Der[Offset];
  if (First < 0x80) {
    return std::make_pair(std::size_t{First}, Offset + 1);
  }
  const std::size_t Count = First & 0x7FU;
  if (Count == 0 || Count > 4 || Offset + 1 + Count > Der.size()) {
    return std::nullopt;
  }
  std::size_t Length = 0;
  for (std::size_t Index = 0; Index < Count; Index++) {
    Length = (Length << 8) | Der[Offset + 1 + Index];
  }
  return std::make_pair(Length, Offset + 1 + Count);
}

// ContentInfo ::= SEQUENCE { contentType OID, [0] EXPLICIT content }: the content, SignedData.
std::optional<Bytes> SignedDataOf(const Bytes &ContentInfo) {
  constexpr std::uint8_t Sequence = 0x30;
  constexpr std::uint8_t ObjectIdentifier = 0x06;
  constexpr std::uint8_t ExplicitZero = 0xA0;
  if (ContentInfo.empty() || ContentInfo[0] != Sequence) {
    return std::nullopt;
  }
  const auto Outer = DerLength(ContentInfo, 1);
  if (!Outer || Outer->second >= ContentInfo.size() ||
      ContentInfo[Outer->second] != ObjectIdentifier) {
    return std::nullopt;
  }
  const auto Type = DerLength(ContentInfo, Outer->second + 1);
  const std::size_t Tagged = Type ? Type->second + Type->first : ContentInfo.size();
  if (Tagged >= ContentInfo.size() || ContentInfo[Tagged] != ExplicitZero) {
    return std::nullopt;
  }
  const auto Content = DerLength(ContentInfo, Tagged + 1);
  if (!Content || Content->second + Content->first > ContentInfo.size()) {
    return std::nullopt;
  }
  return Bytes(ContentInfo.begin() + static_cast<std::ptrdiff_t>(Content->second),
               ContentInfo.begin() + static_cast<std::ptrdiff_t>(Content->second + Content->first));
}

Bytes Authenticated(const Bytes &SignedData, const Bytes &List) {
  Bytes Out;
  PutTimeStamp(Out);
  Put32(Out, static_cast<std::uint32_t>(WinCertificateHeaderSize + GuidSize + SignedData.size()));
  Put16(Out, WinCertificateRevision);
  Put16(Out, WinCertificateTypeEfiGuid);
  PutGuid(Out, Pkcs7CertificateType);
  Out.insert(Out.end(), SignedData.begin(), SignedData.end());
  Out.insert(Out.end(), List.begin(), List.end());
  return Out;
}

const KEY_VARIABLE *FindVariable(const std::string &Name) {
  for (const KEY_VARIABLE &Variable : KeyVariables) {
    if (Name == Variable.Name) {
      return &Variable;
    }
  }
  return nullptr;
}

int Usage() {
  std::cerr << "usage: crc32_authenticated_variable list CERT.der OUT.esl\n"
               "       crc32_authenticated_variable to-sign PK|KEK|db LIST.esl OUT.bin\n"
               "       crc32_authenticated_variable wrap PK|KEK|db LIST.esl SIGNATURE.p7 "
               "OUT.auth\n";
  return 2;
}

int Fail(const std::string &Message) {
  std::cerr << "crc32_authenticated_variable: " << Message << "\n";
  return 1;
}

} // namespace

int main(int ArgumentCount, char **Arguments) {
  const std::vector<std::string> Words(Arguments + 1, Arguments + ArgumentCount);
  if (Words.size() == 3 && Words[0] == "list") {
    const std::optional<Bytes> Certificate = ReadFile(Words[1]);
    if (!Certificate || Certificate->empty()) {
      return Fail("cannot read the certificate " + Words[1]);
    }
    return WriteFile(Words[2], SignatureList(*Certificate)) ? 0 : Fail("cannot write " + Words[2]);
  }
  const bool Sign = Words.size() == 4 && Words[0] == "to-sign";
  const bool Wrap = Words.size() == 5 && Words[0] == "wrap";
  if (!Sign && !Wrap) {
    return Usage();
  }
  const KEY_VARIABLE *Variable = FindVariable(Words[1]);
  const std::optional<Bytes> List = ReadFile(Words[2]);
  if (Variable == nullptr || !List || List->empty()) {
    return Variable == nullptr ? Usage() : Fail("cannot read the signature list " + Words[2]);
  }
  if (Sign) {
    return WriteFile(Words[3], ToSign(*Variable, *List)) ? 0 : Fail("cannot write " + Words[3]);
  }
  const std::optional<Bytes> ContentInfo = ReadFile(Words[3]);
  const std::optional<Bytes> SignedData =
      ContentInfo ? SignedDataOf(*ContentInfo) : std::optional<Bytes>();
  if (!SignedData) {
    return Fail(Words[3] + " is not a DER PKCS #7 ContentInfo");
  }
  return WriteFile(Words[4], Authenticated(*SignedData, *List)) ? 0
                                                                : Fail("cannot write " + Words[4]);
}
