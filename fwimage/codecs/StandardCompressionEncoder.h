// SPDX-License-Identifier: MIT
// Writes standard-compression streams (CompressedSize, OriginalSize, then the blocks) in either
// variant: LZ77 over a hash-chain match finder with lazy matching, and per block canonical
// Huffman trees of at most 16 bits built from the block's own symbols.
#pragma once

#include "StandardCompression.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace FwImage {

// The stream for Content, or why there is none (content past the 4 GiB that OriginalSize holds).
// The other variant never decodes it cleanly to other bytes, which a reader could take for what
// it holds: where it would, the first block is written anew so that only Variant reads it.
std::variant<std::vector<std::uint8_t>, std::string>
EncodeStandardCompression(std::span<const std::uint8_t> Content,
                          StandardCompressionVariant Variant);

} // namespace FwImage
