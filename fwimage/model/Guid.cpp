// SPDX-License-Identifier: MIT
#include "Guid.h"

#include "Crc32GuidedSection.h"
#include "Pi/PiFirmwareVolume.h"
#include "Uefi/FirmwareManagement.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace FwImage {

namespace {

// Converts GUIDs between their 16 stored bytes and the registry text form, and holds the
// well-known ones that the model compares against. Parse and Text walk the same two tables, byte
// order and dash positions, in opposite directions, so a change to either table affects both. The
// constants are built through FromBytes or Parse when the program starts, and KnownGuidName looks
// a GUID up among them.
Guid FromEfiGuid(const EFI_GUID &Id) {
  return Guid::FromBytes(reinterpret_cast<const std::uint8_t *>(&Id));
}

// Where each byte of the registry form's 32 hex digits goes: the first three groups are stored
// little-endian, the last two byte by byte.
constexpr std::array<int, 16> TextOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Counted in bytes as written, not as stored: the first dash follows byte 3, that is, after 8
// digits.
constexpr std::array<int, 4> DashAfterByte = {3, 5, 7, 9};
// 32 digits and 4 dashes.
constexpr std::size_t RegistryFormLength = 36;

int HexDigit(char Character) {
  if (Character >= '0' && Character <= '9') {
    return Character - '0';
  }
  // The cast matters: tolower is undefined for a negative char other than EOF.
  const char Lower = static_cast<char>(std::tolower(static_cast<unsigned char>(Character)));
  return Lower >= 'a' && Lower <= 'f' ? Lower - 'a' + 10 : -1;
}

} // namespace

// Takes no length, so the caller must make sure that 16 bytes are readable, as DecodeDependency
// does before its call. Data needs no alignment, since the bytes are copied.
Guid Guid::FromBytes(const std::uint8_t *Data) {
  Guid Id;
  std::memcpy(Id.Bytes.data(), Data, Id.Bytes.size());
  return Id;
}

std::optional<Guid> Guid::Parse(std::string_view Text) {
  // Braces count only as a pair; with just one the text is 37 characters long and fails the next
  // check.
  if (Text.size() == RegistryFormLength + 2 && Text.front() == '{' && Text.back() == '}') {
    Text = Text.substr(1, RegistryFormLength);
  }
  if (Text.size() != RegistryFormLength) {
    return std::nullopt;
  }
  Guid Id;
  std::size_t At = 0;
  for (std::size_t Index = 0; Index < TextOrder.size(); Index++) {
    // Needs no bounds check: 16 steps of two digits and four dashes use exactly the 36 characters
    // checked above.
    const int High = HexDigit(Text[At]);
    const int Low = HexDigit(Text[At + 1]);
    if (High < 0 || Low < 0) {
      return std::nullopt;
    }
    // For a text starting 28A03FF4, the first pair, 28, goes to byte 3 and F4 to byte 0, so the
    // stored bytes begin F4 3F A0 28.
    Id.Bytes[TextOrder[Index]] = static_cast<std::uint8_t>(High << 4 | Low);
    At += 2;
    for (const int Dash : DashAfterByte) {
      if (static_cast<std::size_t>(Dash) == Index) {
        if (Text[At] != '-') {
          return std::nullopt;
        }
        At++;
      }
    }
  }
  return Id;
}

// Writes upper-case digits without braces, so text parsed from lower case or braces comes back in
// this one form.
std::string Guid::Text() const {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Text;
  Text.reserve(RegistryFormLength);
  for (std::size_t Index = 0; Index < TextOrder.size(); Index++) {
    const std::uint8_t Byte = Bytes[TextOrder[Index]];
    Text += Digits[Byte >> 4];
    Text += Digits[Byte & 0xF];
    for (const int Dash : DashAfterByte) {
      if (static_cast<std::size_t>(Dash) == Index) {
        Text += '-';
      }
    }
  }
  return Text;
}

const Guid Ffs2FileSystem = FromEfiGuid(EFI_FIRMWARE_FILE_SYSTEM2_GUID);
const Guid Ffs3FileSystem = FromEfiGuid(EFI_FIRMWARE_FILE_SYSTEM3_GUID);
const Guid VariableStoreFileSystem = *Guid::Parse("FFF12B8D-7696-4C8B-A985-2747075B4F50");
const Guid VolumeTopFile = FromEfiGuid(EFI_FFS_VOLUME_TOP_FILE_GUID);
const Guid Crc32Section = FromEfiGuid(CRC32_SECTION_GUID);
const Guid LzmaSection = *Guid::Parse("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
const Guid LzmaX86Section = *Guid::Parse("D42AE6BD-1352-4BFB-909A-CA72A6EAE889");
const Guid StandardCompressionSection = *Guid::Parse("A31280AD-481E-41B6-95E8-127F4C984779");
const Guid BrotliSection = *Guid::Parse("3D532050-5CDA-4FD0-879E-0F7F630D5AFB");
const Guid DxeAPrioriFile = *Guid::Parse("FC510EE7-FFDC-11D4-BD41-0080C73C8881");
const Guid PeiAPrioriFile = *Guid::Parse("1B45CC0A-156A-428A-AF62-49864DA0E6E6");
const Guid FmpCapsule = FromEfiGuid(EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID);
const Guid Pkcs7CertType = FromEfiGuid(EFI_CERT_TYPE_PKCS7_GUID);

std::optional<std::string> KnownGuidName(const Guid &Id) {
  static const std::pair<const Guid *, const char *> Names[] = {
      {&Ffs2FileSystem, "FFS2"},
      {&Ffs3FileSystem, "FFS3"},
      {&VariableStoreFileSystem, "NV store"},
      {&VolumeTopFile, "volume top file"},
      {&DxeAPrioriFile, "DXE a-priori file"},
      {&PeiAPrioriFile, "PEI a-priori file"},
      {&Crc32Section, "CRC32"},
      {&LzmaSection, "LZMA"},
      {&LzmaX86Section, "LZMA x86"},
      {&StandardCompressionSection, "standard compression"},
      {&BrotliSection, "Brotli"},
      {&FmpCapsule, "FMP capsule"},
      {&Pkcs7CertType, "PKCS7"}};
  for (const auto &[Known, Name] : Names) {
    if (*Known == Id) {
      return Name;
    }
  }
  return std::nullopt;
}

bool Contains(const std::vector<Guid> &Names, const Guid &Name) {
  return std::find(Names.begin(), Names.end(), Name) != Names.end();
}

} // namespace FwImage
