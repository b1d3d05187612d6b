// SPDX-License-Identifier: MIT
// The Brotli GUIDed sections: the 64-bit decompressed size, the 64-bit size of the scratch
// memory the firmware's decoder is given, then the Brotli stream. Decoded with libbrotli.
#pragma once

#include "ByteView.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace FwImage {

inline constexpr std::uint64_t BrotliHeaderSize = 2 * sizeof(std::uint64_t);
inline constexpr std::uint64_t BrotliScratchSizeOffset = sizeof(std::uint64_t);

// The decoded bytes, checked against the decompressed size the header gives, or why there are
// none. Never decodes, nor allocates for, more than Limit bytes, whatever the header claims.
std::variant<std::vector<std::uint8_t>, std::string> DecodeBrotliSection(ByteView Payload,
                                                                         std::uint64_t Limit);

// The window the stream's header asks for, as the base-2 logarithm of its size; nothing when
// the stream is too short to say.
std::optional<unsigned> BrotliWindowBits(ByteView Stream);

} // namespace FwImage
