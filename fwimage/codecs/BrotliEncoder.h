// SPDX-License-Identifier: MIT
// Brotli GUIDed section payloads for edits, encoded with libbrotli.
#pragma once

#include "Brotli.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace FwImage {

// The payload (decompressed size, scratch size, stream) for Content, in the window the section
// had (WindowBits), at libbrotli's best quality. The scratch size is the old one, grown by as
// much as the decoder's ring buffer, the window or the content when that is smaller, grows.
std::variant<std::vector<std::uint8_t>, std::string>
EncodeBrotliPayload(std::span<const std::uint8_t> Content, unsigned WindowBits,
                    std::uint64_t OldScratchSize, std::uint64_t OldSize);

// The window of the stream that EncodeBrotliPayload writes for WindowBits (and content that is
// not empty): the one asked, within the range libbrotli encodes in.
unsigned BrotliEncoderWindowBits(unsigned WindowBits);

// The scratch size that EncodeBrotliPayload gives content of NewSize bytes in place of content
// of OldSize bytes whose scratch size was OldScratchSize.
std::uint64_t BrotliScratchSizeAfter(std::uint64_t NewSize, unsigned WindowBits,
                                     std::uint64_t OldScratchSize, std::uint64_t OldSize);

} // namespace FwImage
