// SPDX-License-Identifier: MIT
// Reading Debian's OVMF by hand, with none of the model's code: the first LZMA GUIDed section
// decoded by liblzma (its payload is the .lzma "alone" format: properties, size, stream), and
// an FFS file's sections walked by their headers. What the tool's commands give is held
// against this.
#pragma once

#include "ImageBuilder.h"

#include <lzma.h>

#include <algorithm>
#include <optional>

namespace Crc32Tests {

inline const char *const OvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
inline const char *const RamDiskDxeText = "28A03FF4-12B3-4305-A417-BB1A4F94081E";

inline std::size_t Field(const ImageBuilder::Bytes &Data, std::size_t At, int Width) {
  std::size_t Value = 0;
  for (int Index = Width - 1; Index >= 0; Index--) {
    Value = Value << 8 | Data.at(At + Index);
  }
  return Value;
}

// The decoded bytes of the first LZMA GUIDed section: a section header (size, type 0x02) whose
// GUID is LZMA's, its DataOffset 20 bytes in.
inline ImageBuilder::Bytes DecodeFirstLzmaSection(const ImageBuilder::Bytes &Image) {
  const auto Found =
      std::search(Image.begin(), Image.end(), ImageBuilder::Lzma.begin(), ImageBuilder::Lzma.end());
  const std::size_t Section = static_cast<std::size_t>(Found - Image.begin()) - 4;
  const std::size_t Payload = Section + Field(Image, Section + 20, 2);
  const std::size_t Size = Field(Image, Payload + 5, 8);
  ImageBuilder::Bytes Decoded(Size);
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&Stream, UINT64_MAX) != LZMA_OK) {
    return {};
  }
  Stream.next_in = Image.data() + Payload;
  Stream.avail_in = Field(Image, Section, 3) - (Payload - Section);
  Stream.next_out = Decoded.data();
  Stream.avail_out = Decoded.size();
  const lzma_ret Result = lzma_code(&Stream, LZMA_FINISH);
  lzma_end(&Stream);
  return Result == LZMA_OK || Result == LZMA_STREAM_END ? Decoded : ImageBuilder::Bytes();
}

// Where the FFS file of that name starts in Data: its GUID, followed by the type of a DXE driver.
inline std::size_t FindDriverFile(const ImageBuilder::Bytes &Data, const std::string &Name) {
  const ImageBuilder::GuidBytes Id = ImageBuilder::Guid(Name);
  for (auto At = Data.begin();
       (At = std::search(At, Data.end(), Id.begin(), Id.end())) != Data.end(); ++At) {
    const std::size_t Offset = static_cast<std::size_t>(At - Data.begin());
    if (Data.at(Offset + 18) == ImageBuilder::DriverFile) {
      return Offset;
    }
  }
  return Data.size();
}

// The body of the first section of Type directly in the file at Offset.
inline std::optional<ImageBuilder::Bytes> SectionBody(const ImageBuilder::Bytes &Data,
                                                      std::size_t Offset, std::uint8_t Type) {
  const std::size_t End = Offset + Field(Data, Offset + 20, 3);
  for (std::size_t At = Offset + 24; At + 4 <= End; At = (At + Field(Data, At, 3) + 3) / 4 * 4) {
    if (Data.at(At + 3) == Type) {
      return ImageBuilder::Bytes(Data.begin() + At + 4, Data.begin() + At + Field(Data, At, 3));
    }
  }
  return std::nullopt;
}

} // namespace Crc32Tests
