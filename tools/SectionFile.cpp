// SPDX-License-Identifier: MIT
#include "SectionFile.h"

#include "Crc32SectionLayout.h"
#include "Guid.h"

#include <zlib.h>

namespace SectionTool {

// The checks run in an order that makes each read possible: the Size field is read only once the
// file can hold it, and the GUID and the data offset only once the whole header is there. The
// first check that fails gives the message.
std::optional<std::string> SectionFault(const Bytes &File) {
  if (File.size() < SECTION_SIZE_FIELD_BYTES) {
    return "truncated section: " + std::to_string(File.size()) +
           " bytes cannot hold even the Size field";
  }
  const std::uint32_t Size = SectionSize(File.data());
  if (File.size() < Size) {
    return "truncated section: its Size field says " + std::to_string(Size) +
           " bytes but the file has " + std::to_string(File.size());
  }
  // Past this test the file is exactly Size bytes long, so the checks below can use Size as the
  // bound for reading File.
  if (File.size() > Size) {
    return "malformed section: its Size field says " + std::to_string(Size) +
           " bytes but the file has " + std::to_string(File.size());
  }
  if (Size < CRC32_SECTION_HEADER_SIZE) {
    return "malformed section: " + std::to_string(Size) +
           " bytes is shorter than the 28-byte CRC32 GUIDed section header";
  }
  if (!SectionHasCrc32Guid(File.data())) {
    return "not a CRC32 GUIDed section: its GUID is " +
           FwImage::Guid::FromBytes(File.data() + SECTION_GUID_OFFSET).Text() + ", not " +
           FwImage::Crc32Section.Text();
  }
  // An offset equal to Size passes and means an empty payload: with Size 28, offset 28 is accepted
  // and 29 is refused.
  if (SectionDataOffset(File.data()) > Size) {
    return "malformed section: data offset " + std::to_string(SectionDataOffset(File.data())) +
           " lies past its end at " + std::to_string(Size);
  }
  return std::nullopt;
}

std::uint32_t ZlibCrc32(const std::uint8_t *Data, std::size_t Length) {
  return static_cast<std::uint32_t>(crc32_z(0, Data, Length));
}

} // namespace SectionTool
