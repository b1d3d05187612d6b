// SPDX-License-Identifier: MIT
#include "Crc32Check.h"

#include "Crc32GuidedSection.h"
#include "Crc32SectionLayout.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace FwImage {

namespace {

// Where the fields stand in each form of the header.
struct HeaderForm {
  std::uint64_t DataOffsetField;
  std::uint64_t AttributesField;
  std::uint64_t CrcField;
  std::uint64_t Size; // header and CRC
};
constexpr HeaderForm Common = {__builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset),
                               __builtin_offsetof(EFI_GUID_DEFINED_SECTION, Attributes),
                               sizeof(EFI_GUID_DEFINED_SECTION), CRC32_SECTION_HEADER_SIZE};
constexpr HeaderForm Extended2 = {__builtin_offsetof(EFI_GUID_DEFINED_SECTION2, DataOffset),
                                  __builtin_offsetof(EFI_GUID_DEFINED_SECTION2, Attributes),
                                  sizeof(EFI_GUID_DEFINED_SECTION2),
                                  sizeof(EFI_GUID_DEFINED_SECTION2) + sizeof(UINT32)};

std::string StatusName(EFI_STATUS Status) {
  switch (Status) {
  case EFI_INVALID_PARAMETER:
    return "EFI_INVALID_PARAMETER";
  case EFI_OUT_OF_RESOURCES:
    return "EFI_OUT_OF_RESOURCES";
  default:
    return "status " + std::to_string(Status);
  }
}

using ZeroPadded = std::unique_ptr<std::uint8_t, decltype(&std::free)>;

// The section's bytes followed by zeros up to Length. The zeros are calloc's, which leaves
// memory fresh from the system as it comes, zero: an allocation this large is often fresh
// (always under AddressSanitizer), and then the pages that the driver never reads (all but the
// header's, as a rule) are never written or faulted in.
ZeroPadded PaddedCopy(std::span<const std::uint8_t> Section, std::uint32_t Length) {
  ZeroPadded Copy(static_cast<std::uint8_t *>(std::calloc(Length, 1)), &std::free);
  if (!Copy) {
    throw std::bad_alloc();
  }
  std::memcpy(Copy.get(), Section.data(), Section.size());
  return Copy;
}

void CheckWithDriver(Element &Section) {
  Crc32Facts &Facts = *Section.Crc32;
  // The driver takes the section's length from the 24-bit Size alone. Where that says more
  // than the section holds (the extended form), it is given a copy padded to that length, so
  // that whatever it reads lies inside memory we own.
  const std::uint32_t DriverLength = SectionSize(Section.Bytes.data());
  const ZeroPadded Padded = DriverLength > Section.Bytes.size()
                                ? PaddedCopy(Section.Bytes, DriverLength)
                                : ZeroPadded(nullptr, &std::free);
  const std::uint8_t *Input = Padded ? Padded.get() : Section.Bytes.data();
  VOID *Output = nullptr;
  UINTN OutputSize = 0;
  UINT32 AuthenticationStatus = 0;
  const EFI_STATUS Status =
      ExtractCrc32Section(nullptr, Input, &Output, &OutputSize, &AuthenticationStatus);
  Facts.DriverChecked = true;
  Facts.DriverStatus = Status;
  if (EFI_ERROR(Status)) {
    if (Facts.Verdict == Crc32Verdict::Match || Facts.Verdict == Crc32Verdict::Mismatch) {
      Facts.Verdict = Crc32Verdict::RefusedByDriver;
      Facts.Why = "ExtractSection returns " + StatusName(Status);
    }
    return;
  }
  SavedBootServices->FreePool(Output);
  Facts.DriverExtracted = true;
  Facts.AuthenticationStatus = AuthenticationStatus;
  const bool DriverFailed = (AuthenticationStatus & EFI_AUTH_STATUS_TEST_FAILED) != 0;
  const bool Overridden = (AuthenticationStatus & EFI_AUTH_STATUS_PLATFORM_OVERRIDE) != 0;
  if (Facts.Verdict == Crc32Verdict::RefusedByDriver ||
      (!Overridden && Facts.Verdict == Crc32Verdict::Match && DriverFailed) ||
      (!Overridden && Facts.Verdict == Crc32Verdict::Mismatch && !DriverFailed)) {
    Section.Problems.push_back(
        {Section.Offset, "the driver's authentication status disagrees with the section's CRC"});
  }
}

void CheckTree(Element &Node) {
  if (Node.Crc32) {
    CheckWithDriver(Node);
  }
  for (Element &Child : Node.Children) {
    CheckTree(Child);
  }
}

} // namespace

Crc32Facts ReadCrc32Facts(ByteView Section, bool Extended) {
  const HeaderForm &Form = Extended ? Extended2 : Common;
  Crc32Facts Facts;
  Facts.ExtendedHeader = Extended;
  Facts.Size = Section.size();
  if (!Section.Holds(0, Form.Size)) {
    Facts.Why = std::to_string(Section.size()) + " bytes is shorter than the " +
                std::to_string(Form.Size) + "-byte CRC32 GUIDed section header";
    return Facts;
  }
  Facts.DataOffset = *Section.U16(Form.DataOffsetField);
  Facts.Attributes = *Section.U16(Form.AttributesField);
  Facts.StoredCrc = *Section.U32(Form.CrcField);
  if (Facts.DataOffset > Section.size()) {
    Facts.Why = "data offset " + std::to_string(Facts.DataOffset) + " lies past its end at " +
                std::to_string(Section.size());
    return Facts;
  }
  const ByteView Payload = Section.From(Facts.DataOffset);
  Facts.ComputedCrc = static_cast<std::uint32_t>(crc32_z(0, Payload.data(), Payload.size()));
  if (Facts.DataOffset < Form.Size) {
    Facts.Why = "data offset " + std::to_string(Facts.DataOffset) + " lies inside the " +
                std::to_string(Form.Size) + "-byte header";
    return Facts;
  }
  if (Extended) {
    Facts.Verdict = Crc32Verdict::RefusedByDriver;
    Facts.Why = std::string("its extended-size header is a form the driver does not read (it "
                            "takes Size 0xFFFFFF as the length and finds no CRC32 GUID after "
                            "it); its CRC ") +
                (*Facts.ComputedCrc == Facts.StoredCrc ? "matches" : "does not match");
    return Facts;
  }
  Facts.Verdict =
      *Facts.ComputedCrc == Facts.StoredCrc ? Crc32Verdict::Match : Crc32Verdict::Mismatch;
  return Facts;
}

void CheckCrc32SectionsWithDriver(Element &Root) {
  CheckTree(Root);
}

} // namespace FwImage
