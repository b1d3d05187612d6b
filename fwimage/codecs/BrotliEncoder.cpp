// SPDX-License-Identifier: MIT
#include "BrotliEncoder.h"

#include <brotli/encode.h>

#include <algorithm>

namespace FwImage {

unsigned BrotliEncoderWindowBits(unsigned WindowBits) {
  return std::clamp<unsigned>(WindowBits, BROTLI_MIN_WINDOW_BITS, BROTLI_MAX_WINDOW_BITS);
}

std::uint64_t BrotliScratchSizeAfter(std::uint64_t NewSize, unsigned WindowBits,
                                     std::uint64_t OldScratchSize, std::uint64_t OldSize) {
  const std::uint64_t WindowSize = std::uint64_t{1} << BrotliEncoderWindowBits(WindowBits);
  const std::uint64_t NewRing = std::min(NewSize, WindowSize);
  const std::uint64_t OldRing = std::min(OldSize, WindowSize);
  return OldScratchSize + (NewRing > OldRing ? NewRing - OldRing : 0);
}

std::variant<std::vector<std::uint8_t>, std::string>
EncodeBrotliPayload(std::span<const std::uint8_t> Content, unsigned WindowBits,
                    std::uint64_t OldScratchSize, std::uint64_t OldSize) {
  const int Window = static_cast<int>(BrotliEncoderWindowBits(WindowBits));
  const std::size_t Bound = BrotliEncoderMaxCompressedSize(Content.size());
  std::vector<std::uint8_t> Payload(BrotliHeaderSize + Bound);
  std::size_t Written = Bound;
  if (Bound == 0 ||
      !BrotliEncoderCompress(BROTLI_MAX_QUALITY, Window, BROTLI_MODE_GENERIC, Content.size(),
                             Content.data(), &Written, Payload.data() + BrotliHeaderSize)) {
    return std::string("libbrotli could not encode the section's content");
  }
  Payload.resize(BrotliHeaderSize + Written);
  const std::uint64_t Fields[] = {
      Content.size(), BrotliScratchSizeAfter(Content.size(), WindowBits, OldScratchSize, OldSize)};
  for (unsigned Field = 0; Field < 2; Field++) {
    for (unsigned Byte = 0; Byte < 8; Byte++) {
      Payload[Field * 8 + Byte] = static_cast<std::uint8_t>(Fields[Field] >> (8 * Byte));
    }
  }
  return Payload;
}

} // namespace FwImage
