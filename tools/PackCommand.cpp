// SPDX-License-Identifier: MIT
// pack: wraps a payload in a CRC32 GUIDed section.

#include "ToolSupport.h"

#include "Crc32SectionLayout.h"

#include <algorithm>
#include <iostream>

namespace SectionTool {

namespace {

constexpr std::uint32_t MaximumField16 = 0xFFFF;
// A Size of 0xFFFFFF marks the extended header form to every PI walker, so a section in the
// common form holds one byte less than its 24-bit field could say.
constexpr std::uint32_t LargestSection = EFI_SECTION_MAX_SIZE - 1;

} // namespace

int Pack(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("pack", "PAYLOAD SECTION");
  std::string DataOffsetText;
  std::string AttributesText;
  Parser.AddValue("--data-offset", DataOffsetText);
  Parser.AddValue("--attributes", AttributesText);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  std::uint32_t DataOffset = CRC32_SECTION_HEADER_SIZE;
  // A firmware without the driver must not read the payload unchecked.
  std::uint32_t Attributes =
      EFI_GUIDED_SECTION_PROCESSING_REQUIRED | EFI_GUIDED_SECTION_AUTH_STATUS_VALID;
  if (!DataOffsetText.empty()) {
    // No less than the length of the section header.
    DataOffset =
        ParseNumber("--data-offset", DataOffsetText, MaximumField16, CRC32_SECTION_HEADER_SIZE);
  }
  if (!AttributesText.empty()) {
    Attributes = ParseNumber("--attributes", AttributesText, MaximumField16);
  }

  RefuseOutputOverInputs(Positional[1], {Positional[0]});
  const Bytes Payload = ReadInput(Positional[0], Io.In);
  if (Payload.size() > LargestSection - DataOffset) {
    throw ToolError{ToolUsageOrIoError,
                    "payload of " + Grouped(Payload.size()) +
                        " bytes is too large: a section holds at most " + Grouped(LargestSection) +
                        " bytes in all (a Size of 0xFFFFFF marks the extended header), so at "
                        "most " +
                        Grouped(LargestSection - DataOffset) + " bytes of payload at data offset " +
                        std::to_string(DataOffset)};
  }
  Bytes Section(DataOffset + Payload.size(), 0);
  WriteCrc32SectionHeader(Section.data(),
                          {.SectionSize = static_cast<UINT32>(Section.size()),
                           .Type = EFI_SECTION_GUID_DEFINED,
                           .DataOffset = static_cast<UINT16>(DataOffset),
                           .Attributes = static_cast<UINT16>(Attributes),
                           .PayloadCrc32 = ZlibCrc32(Payload.data(), Payload.size())});
  std::copy(Payload.begin(), Payload.end(), Section.begin() + DataOffset);
  WriteOutput(Positional[1], Section, {Positional[0]}, Io.Out);
  Io.Err << Program << ": packed " << Payload.size() << " bytes into a section of "
         << Section.size() << " bytes, CRC-32 " << Hex(SectionPayloadCrc32(Section.data()), 8)
         << "\n";
  return ToolSuccess;
}

} // namespace SectionTool
