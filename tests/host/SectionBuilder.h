// SPDX-License-Identifier: MIT
// Builds CRC32 GUIDed sections for tests, byte by byte from the published layout rather than
// from the driver's own layout helpers, so that a wrong offset in either shows up. Each section
// lives in a heap block of exactly its Size bytes: AddressSanitizer catches any read past it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// CRC32_SECTION_GUID as it stands in memory.
inline constexpr std::uint8_t Crc32SectionGuidBytes[16] = {
    0xB0, 0xCD, 0x1B, 0xFC, 0x31, 0x7D, 0xAA, 0x49, 0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83};

inline constexpr std::uint16_t HeaderLength = 28;

struct SectionFields {
  std::uint8_t Type = 0x02;
  std::uint16_t DataOffset = HeaderLength;
  std::uint16_t Attributes = 0;
  bool CorrectCrc = true; // false stores the complement of the payload's CRC
};

// An exact-size heap block holding one section.
class TestSection {
public:
  explicit TestSection(std::size_t Length)
      : Storage(new std::uint8_t[Length < MinimumBlock ? MinimumBlock : Length]()), Length(Length) {
  }
  std::uint8_t *data() { return Storage.get(); }
  const std::uint8_t *data() const { return Storage.get(); }
  std::size_t size() const { return Length; }
  Bytes Payload(std::uint16_t DataOffset) const {
    return Bytes(data() + DataOffset, data() + Length);
  }

private:
  // The three bytes of the Size field must be readable to learn the size at all.
  static constexpr std::size_t MinimumBlock = 3;
  std::unique_ptr<std::uint8_t[]> Storage;
  std::size_t Length;
};

std::uint32_t ZlibCrc32(const std::uint8_t *Data, std::size_t Length);
Bytes PatternPayload(std::size_t Length);
TestSection MakeSection(const Bytes &Payload, const SectionFields &Fields = {});
// A section of the given header bytes alone, sized by its own Size field.
TestSection MakeRawSection(std::uint32_t Size, std::uint16_t DataOffset);
