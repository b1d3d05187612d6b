// SPDX-License-Identifier: MIT
// Standard compression, the LZ77 and Huffman format of compression sections (CompressionType 1)
// and of the GUIDed section that carries its larger-window form. A stream is CompressedSize
// (UINT32, the bytes after these 8), OriginalSize (UINT32), then an MSB-first bit stream of
// blocks, each with its own code-length, literal/length and position trees. The two variants
// differ only in the position tree: 4-bit fields and an 8 KiB window in the EFI 1.1 form, 5-bit
// fields and a 512 KiB window in the larger one.
#pragma once

#include "ByteView.h"
#include "FirmwareImage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace FwImage {

// What the 8-byte header of a stream holds.
inline constexpr std::uint64_t StandardCompressionHeaderSize = 8;

// The facts of one variant that the format's readers and writers share.
struct StandardCompressionForm {
  unsigned PositionFieldBits; // the position tree's count and single-symbol fields
  unsigned PositionSymbols;   // position codes: distances below 2^(PositionSymbols - 1)
  std::uint32_t Window;       // the farthest a match reaches back
};
StandardCompressionForm FormOf(StandardCompressionVariant Variant);

namespace StandardCompressionFormat {
inline constexpr unsigned MinimumMatch = 3;
inline constexpr unsigned MaximumMatch = 256;
inline constexpr unsigned LiteralSymbols = 256;
// 256 literals and the match lengths 3 to 256.
inline constexpr unsigned LiteralLengthSymbols = LiteralSymbols + MaximumMatch - MinimumMatch + 1;
inline constexpr unsigned LiteralLengthCountBits = 9;
inline constexpr unsigned CodeLengthSymbols = 19;
inline constexpr unsigned CodeLengthCountBits = 5;
// After this many code-length lengths, 2 bits say how many of the next ones are zero.
inline constexpr unsigned CodeLengthZeroRunAfter = 3;
inline constexpr unsigned CodeLengthZeroRunBits = 2;
// A length of this or more is sent as 111 and then one 1 bit for each further step, up to a 0.
inline constexpr unsigned LengthEscape = 7;
inline constexpr unsigned LengthFieldBits = 3;
inline constexpr unsigned MaximumCodeLength = 16;
inline constexpr unsigned BlockCountBits = 16;
// The code-length symbols that stand for runs of zero lengths in the literal/length tree, and
// the first symbol that is a length (its value minus this).
inline constexpr unsigned OneZero = 0;
inline constexpr unsigned ShortZeroRun = 1; // 3 + 4 bits
inline constexpr unsigned LongZeroRun = 2;  // 20 + 9 bits
inline constexpr unsigned ShortZeroRunBase = 3;
inline constexpr unsigned ShortZeroRunBits = 4;
inline constexpr unsigned LongZeroRunBase = 20;
inline constexpr unsigned LongZeroRunBits = 9;
inline constexpr unsigned FirstLengthSymbol = 3;
} // namespace StandardCompressionFormat

// OriginalSize of the stream at the start of Stream, when its header is there.
std::optional<std::uint32_t> StandardCompressionOriginalSize(ByteView Stream);

// The decoded bytes of Stream in Variant, or why there are none: a stream that claims more than
// it holds, a tree that is not a complete prefix code, a match that reaches before the start or
// past OriginalSize. Never allocates for more than Limit bytes, whatever the header claims.
std::variant<std::vector<std::uint8_t>, std::string>
DecodeStandardCompression(ByteView Stream, StandardCompressionVariant Variant, std::uint64_t Limit);

// A stream decoded in whichever variant it decodes cleanly in; Either when it decodes to the
// same bytes in both, which cannot then be told apart. A stream can decode cleanly in both to
// different bytes (one of them read with its bits out of step): then the variant whose bytes
// Holds accepts, as what the section holds, is taken. Where Holds accepts both, or neither, the
// stream is read in Preferred, the form its kind of section is made in; accepted in both, it is
// Ambiguous: a firmware may read either.
struct StandardCompressionDecoded {
  std::vector<std::uint8_t> Bytes;
  std::optional<StandardCompressionVariant> Variant; // nothing: either
  bool Ambiguous = false;
};
using DecodedContentCheck = bool (*)(ByteView Decoded);
std::variant<StandardCompressionDecoded, std::string>
DecodeStandardCompressionEitherVariant(ByteView Stream, std::uint64_t Limit,
                                       StandardCompressionVariant Preferred,
                                       DecodedContentCheck Holds);

} // namespace FwImage
