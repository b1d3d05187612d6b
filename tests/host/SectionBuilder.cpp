// SPDX-License-Identifier: MIT
#include "SectionBuilder.h"

#include <zlib.h>

#include <cassert>
#include <cstring>

namespace {

// Stores the low Bytes bytes of Value, lowest first, and drops the rest: 328 (0x148) in 3 bytes
// becomes 48 01 00. Bytes must not exceed 4, as a shift by 32 is undefined.
void PutLittleEndian(std::uint8_t *Field, std::size_t Bytes, std::uint32_t Value) {
  for (std::size_t Index = 0; Index < Bytes; Index++) {
    Field[Index] = static_cast<std::uint8_t>(Value >> (8 * Index));
  }
}

// Fills all 28 header bytes, so Section must have room for them whatever Size says.
void PutHeader(std::uint8_t *Section, std::uint32_t Size, std::uint8_t Type,
               std::uint16_t DataOffset, std::uint16_t Attributes, std::uint32_t Crc) {
  PutLittleEndian(Section + 0, 3, Size);
  Section[3] = Type;
  std::memcpy(Section + 4, Crc32SectionGuidBytes, sizeof(Crc32SectionGuidBytes));
  PutLittleEndian(Section + 20, 2, DataOffset);
  PutLittleEndian(Section + 22, 2, Attributes);
  PutLittleEndian(Section + 24, 4, Crc);
}

} // namespace

std::uint32_t ZlibCrc32(const std::uint8_t *Data, std::size_t Length) {
  return static_cast<std::uint32_t>(crc32_z(0, Data, Length));
}

Bytes PatternPayload(std::size_t Length) {
  Bytes Payload(Length);
  for (std::size_t Index = 0; Index < Length; Index++) {
    // The factor is odd, so any 256 consecutive bytes all differ: 7, 138, 13 and so on.
    Payload[Index] = static_cast<std::uint8_t>(Index * 131 + 7);
  }
  return Payload;
}

TestSection MakeSection(const Bytes &Payload, const SectionFields &Fields) {
  // A payload that overlaps the header is made by patching DataOffset afterwards.
  assert(Fields.DataOffset >= HeaderLength);
  const std::size_t Size = Fields.DataOffset + Payload.size();
  TestSection Section(Size);
  const std::uint32_t Crc = ZlibCrc32(Payload.data(), Payload.size());
  // The complement differs from the CRC in every bit, so it can never match by chance.
  PutHeader(Section.data(), static_cast<std::uint32_t>(Size), Fields.Type, Fields.DataOffset,
            Fields.Attributes, Fields.CorrectCrc ? Crc : ~Crc);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!Payload.empty()) {
    std::memcpy(Section.data() + Fields.DataOffset, Payload.data(), Payload.size());
  }
  return Section;
}

TestSection MakeRawSection(std::uint32_t Size, std::uint16_t DataOffset) {
  TestSection Section(Size);
  // Built in full here because the section's block may be shorter than a header; Size 10 copies 10
  // bytes, Size 1 copies 3, Size 100 copies 28 and leaves zeros after them.
  std::uint8_t Header[HeaderLength];
  PutHeader(Header, Size, 0x02, DataOffset, 0, 0);
  std::memcpy(Section.data(), Header, Size < HeaderLength ? (Size < 3 ? 3 : Size) : HeaderLength);
  return Section;
}
