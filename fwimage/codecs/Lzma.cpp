// SPDX-License-Identifier: MIT
#include "Lzma.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace FwImage {

namespace {

// A header's claim sizes the first allocation only up to a bound; past it the output grows as
// the stream yields it, so that a claim alone never costs more than this.
constexpr std::uint64_t LargestFirstBlock = 64 << 20;
constexpr std::size_t SmallestBlock = 64 << 10;
// Nor does a claim far beyond what the compressed bytes could plausibly hold: firmware volumes
// compress about 8 to 1, so a first block of this many times the stream holds them in one
// allocation, and a few bytes that claim hundreds of MiB are not answered with as much zeroed
// memory before the stream has yielded anything.
constexpr std::uint64_t PlausibleRatio = 32;

std::string LzmaFault(lzma_ret Code) {
  switch (Code) {
  case LZMA_DATA_ERROR:
    return "the LZMA stream is corrupt";
  case LZMA_BUF_ERROR:
    return "the LZMA stream ends early";
  case LZMA_OPTIONS_ERROR:
    return "the LZMA properties are not valid";
  case LZMA_MEM_ERROR:
  case LZMA_MEMLIMIT_ERROR:
    return "the LZMA stream needs too much memory";
  default:
    return "liblzma failed with code " + std::to_string(static_cast<int>(Code));
  }
}

struct StreamCloser {
  void operator()(lzma_stream *Stream) const { lzma_end(Stream); }
};

} // namespace

std::variant<std::vector<std::uint8_t>, std::string>
DecodeLzmaSection(ByteView Payload, bool X86BranchFilter, std::uint64_t Limit) {
  if (Payload.size() < LzmaHeaderSize) {
    return "too short for the " + std::to_string(LzmaHeaderSize) + "-byte LZMA header";
  }
  const std::uint64_t Size = *Payload.U64(LzmaPropertiesSize);
  const bool SizeKnown = Size != LzmaUnknownSize;
  if (SizeKnown && Size > Limit) {
    return "claims to expand to " + std::to_string(Size) + " bytes, past the limit of " +
           std::to_string(Limit);
  }

  lzma_filter Lzma = {LZMA_FILTER_LZMA1, nullptr};
  if (const lzma_ret Code =
          lzma_properties_decode(&Lzma, nullptr, Payload.data(), LzmaPropertiesSize);
      Code != LZMA_OK) {
    return LzmaFault(Code);
  }
  const std::unique_ptr<lzma_options_lzma, decltype(&std::free)> Options(
      static_cast<lzma_options_lzma *>(Lzma.options), &std::free);
  // The size goes to the decoder, which then stops there; a dictionary larger than the output
  // can never be used, so it is not allocated.
  Lzma.id = LZMA_FILTER_LZMA1EXT;
  Options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  Options->ext_size_low = static_cast<std::uint32_t>(Size);
  Options->ext_size_high = static_cast<std::uint32_t>(Size >> 32);
  const std::uint64_t DictionaryCeiling = SizeKnown ? Size : Limit;
  Options->dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(
      LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(Options->dict_size, DictionaryCeiling)));

  const lzma_filter Chain[] = {{LZMA_FILTER_X86, nullptr}, Lzma, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (const lzma_ret Code = lzma_raw_decoder(&Stream, X86BranchFilter ? Chain : Chain + 1);
      Code != LZMA_OK) {
    return LzmaFault(Code);
  }
  const std::unique_ptr<lzma_stream, StreamCloser> Owner(&Stream);

  std::vector<std::uint8_t> Output;
  const ByteView Compressed = Payload.From(LzmaHeaderSize);
  Stream.next_in = Compressed.data();
  Stream.avail_in = Compressed.size();
  const std::uint64_t Ceiling = SizeKnown ? Size : Limit;
  for (;;) {
    if (Stream.avail_out == 0) {
      // The buffer ends one byte past the ceiling, so that filling it shows the excess.
      if (Output.size() > Ceiling) {
        return "expands past " + std::to_string(Ceiling) + " bytes";
      }
      const std::size_t Had = Output.size();
      const std::uint64_t Wanted =
          Had == 0 ? std::min({Ceiling + 1, LargestFirstBlock, Compressed.size() * PlausibleRatio})
                   : std::uint64_t{Had} * 2;
      const std::size_t Grown = static_cast<std::size_t>(
          std::min<std::uint64_t>(Ceiling + 1, std::max<std::uint64_t>(SmallestBlock, Wanted)));
      Output.resize(Grown);
      Stream.next_out = Output.data() + Had;
      Stream.avail_out = Grown - Had;
    }
    const lzma_ret Code = lzma_code(&Stream, LZMA_FINISH);
    if (Code == LZMA_STREAM_END) {
      break;
    }
    if (Code != LZMA_OK) {
      return LzmaFault(Code);
    }
  }
  Output.resize(Output.size() - Stream.avail_out);
  if (Output.size() > Ceiling) {
    return "expands past " + std::to_string(Ceiling) + " bytes";
  }
  if (SizeKnown && Output.size() != Size) {
    return "decodes to " + std::to_string(Output.size()) + " bytes, not the " +
           std::to_string(Size) + " its header says";
  }
  return Output;
}

} // namespace FwImage
