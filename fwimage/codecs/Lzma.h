// SPDX-License-Identifier: MIT
// The LZMA GUIDed sections of PI firmware (OVMF and AAVMF keep their DXE volumes in one): 5 bytes
// of LZMA properties, the 64-bit uncompressed size, then the LZMA stream; the x86 form applies the
// x86 branch filter to the data before compression. Decoded with liblzma.
#pragma once

#include "ByteView.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace FwImage {

inline constexpr std::uint64_t LzmaPropertiesSize = 5;
inline constexpr std::uint64_t LzmaHeaderSize = LzmaPropertiesSize + sizeof(std::uint64_t);
// The uncompressed size of a stream that ends with an end marker instead.
inline constexpr std::uint64_t LzmaUnknownSize = ~std::uint64_t{0};

// The decoded bytes, or why there are none. Never decodes, nor allocates for, more than Limit
// bytes, whatever the header claims.
std::variant<std::vector<std::uint8_t>, std::string>
DecodeLzmaSection(ByteView Payload, bool X86BranchFilter, std::uint64_t Limit);

} // namespace FwImage
