// SPDX-License-Identifier: MIT
#include "Brotli.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace FwImage {

namespace {

// As for LZMA: a header's claim sizes the first allocation only up to what the stream could
// plausibly hold, and the output then grows as the stream yields it.
constexpr std::uint64_t PlausibleRatio = 32;
constexpr std::uint64_t SmallestBlock = 64 << 10;
constexpr std::uint64_t LargestFirstBlock = 64 << 20;

struct DecoderCloser {
  void operator()(BrotliDecoderState *State) const { BrotliDecoderDestroyInstance(State); }
};

} // namespace

std::optional<unsigned> BrotliWindowBits(ByteView Stream) {
  const std::optional<std::uint16_t> First = Stream.U16(0);
  const std::optional<std::uint8_t> Byte = Stream.U8(0);
  if (!Byte) {
    return std::nullopt;
  }
  // The stream's first bits, least significant first: 0 is a 64 KiB window; else 3 bits n give
  // 17 + n; when n is 0, 3 more bits m give 8 + m, or 17 when m is 0.
  const unsigned Bits = First.value_or(*Byte);
  if ((Bits & 1) == 0) {
    return 16;
  }
  const unsigned N = Bits >> 1 & 7;
  if (N != 0) {
    return 17 + N;
  }
  const unsigned M = Bits >> 4 & 7;
  return M == 0 ? 17 : 8 + M;
}

std::variant<std::vector<std::uint8_t>, std::string> DecodeBrotliSection(ByteView Payload,
                                                                         std::uint64_t Limit) {
  if (Payload.size() < BrotliHeaderSize) {
    return "too short for the " + std::to_string(BrotliHeaderSize) +
           "-byte header of the decompressed and scratch sizes";
  }
  const std::uint64_t Size = *Payload.U64(0);
  if (Size > Limit) {
    return "claims to expand to " + std::to_string(Size) + " bytes, past the limit of " +
           std::to_string(Limit);
  }
  const std::unique_ptr<BrotliDecoderState, DecoderCloser> State(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!State) {
    return std::string("libbrotli could not start a decoder");
  }
  const ByteView Stream = Payload.From(BrotliHeaderSize);
  const std::uint8_t *NextIn = Stream.data();
  std::size_t AvailableIn = Stream.size();
  std::vector<std::uint8_t> Output;
  std::size_t Produced = 0;
  for (;;) {
    if (Produced == Output.size()) {
      // One byte past the claim, so that filling it shows the excess.
      if (Output.size() > Size) {
        return "expands past the " + std::to_string(Size) + " bytes its header says";
      }
      const std::uint64_t Wanted =
          Output.empty() ? std::min({Size + 1, LargestFirstBlock, Stream.size() * PlausibleRatio})
                         : std::uint64_t{Output.size()} * 2;
      Output.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(Size + 1, std::max<std::uint64_t>(SmallestBlock, Wanted))));
    }
    std::uint8_t *NextOut = Output.data() + Produced;
    std::size_t AvailableOut = Output.size() - Produced;
    const BrotliDecoderResult Result = BrotliDecoderDecompressStream(
        State.get(), &AvailableIn, &NextIn, &AvailableOut, &NextOut, nullptr);
    Produced = Output.size() - AvailableOut;
    if (Result == BROTLI_DECODER_RESULT_SUCCESS) {
      break;
    }
    if (Result == BROTLI_DECODER_RESULT_ERROR) {
      return std::string("the Brotli stream is corrupt: ") +
             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(State.get()));
    }
    if (Result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::string("the Brotli stream ends early");
    }
  }
  Output.resize(Produced);
  if (Output.size() != Size) {
    return "decodes to " + std::to_string(Output.size()) + " bytes, not the " +
           std::to_string(Size) + " its header says";
  }
  return Output;
}

} // namespace FwImage
