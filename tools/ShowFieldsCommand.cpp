// crc32-section inspect: the fields of a section file, its stored and computed CRC, and
// whether it is well-formed.

#include "SectionFile.h"

#include "Crc32SectionLayout.h"
#include "Guid.h"

#include <iostream>

namespace SectionTool {

namespace {

std::string DescribeAttributes(std::uint16_t Attributes) {
  std::string Words;
  if (Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) {
    Words += "processing required";
  }
  if (Attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) {
    Words += Words.empty() ? "auth status valid" : ", auth status valid";
  }
  return Words.empty() ? "" : " (" + Words + ")";
}
} // namespace

int Inspect(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("inspect", "SECTION");
  const Bytes File = ReadInput(Parser.Parse(Arguments)[0], Io.In);
  std::ostream &Out = Io.Out;
  if (File.size() < SECTION_SIZE_FIELD_BYTES) {
    throw ToolError{ToolSectionRejected, *SectionFault(File)};
  }
  const std::uint32_t Size = SectionSize(File.data());
  Out << "file:          " << File.size() << " bytes\n";
  Out << "size:          " << Size << " bytes\n";
  const std::uint32_t Readable = File.size() < Size ? File.size() : Size;
  if (Readable > SECTION_TYPE_OFFSET) {
    const std::uint8_t Type = File[SECTION_TYPE_OFFSET];
    Out << "type:          " << Hex(Type, 2)
        << (Type == EFI_SECTION_GUID_DEFINED ? " (GUID-defined)" : "") << "\n";
  }
  if (Readable >= CRC32_SECTION_HEADER_SIZE) {
    const std::uint16_t DataOffset = SectionDataOffset(File.data());
    Out << "guid:          " << FwImage::Guid::FromBytes(File.data() + SECTION_GUID_OFFSET).Text()
        << (SectionHasCrc32Guid(File.data()) ? " (CRC32 GUIDed section)" : "") << "\n";
    Out << "data offset:   " << DataOffset << "\n";
    Out << "attributes:    " << Hex(SectionAttributes(File.data()), 4)
        << DescribeAttributes(SectionAttributes(File.data())) << "\n";
    Out << "stored crc:    " << Hex(SectionPayloadCrc32(File.data()), 8) << "\n";
    if (DataOffset <= Readable) {
      Out << "payload:       " << Readable - DataOffset << " bytes\n";
      Out << "computed crc:  " << Hex(ZlibCrc32(File.data() + DataOffset, Readable - DataOffset), 8)
          << "\n";
    }
  }
  if (const std::optional<std::string> Fault = SectionFault(File)) {
    Out << "verdict:       " << *Fault << "\n";
    return ToolSectionRejected;
  }
  const std::uint16_t DataOffset = SectionDataOffset(File.data());
  const bool Matches =
      ZlibCrc32(File.data() + DataOffset, Size - DataOffset) == SectionPayloadCrc32(File.data());
  Out << "verdict:       well-formed, " << (Matches ? "CRC matches" : "CRC does not match") << "\n";
  return Matches ? ToolSuccess : ToolSectionRejected;
}

} // namespace SectionTool
