// SPDX-License-Identifier: MIT
#include "LzmaEncoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace FwImage {

namespace {

constexpr int LzmaPreset = 6;
constexpr std::uint64_t LargestEncoderDictionary = 1536ULL << 20;

} // namespace

OrError<Bytes> EncodeLzmaPayload(ByteSpan Content, ByteSpan Properties, bool X86BranchFilter) {
  lzma_filter Decoded = {LZMA_FILTER_LZMA1, nullptr};
  if (Properties.size() != 5 ||
      lzma_properties_decode(&Decoded, nullptr, Properties.data(), Properties.size()) != LZMA_OK) {
    return EditError{"the LZMA section's properties cannot be read"};
  }
  const std::unique_ptr<lzma_options_lzma, decltype(&std::free)> Original(
      static_cast<lzma_options_lzma *>(Decoded.options), &std::free);
  // The stream keeps the section's own literal and position settings and dictionary, so that
  // the firmware's decoder needs no more than before; the known size replaces the end marker.
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, LzmaPreset);
  Options.lc = Original->lc;
  Options.lp = Original->lp;
  Options.pb = Original->pb;
  // The format reads a dictionary under LZMA_DICT_SIZE_MIN as that minimum (decoders raise it),
  // while liblzma's encoder refuses one; the encoder takes the minimum, the header keeps its claim.
  Options.dict_size = std::max<std::uint32_t>(Original->dict_size, LZMA_DICT_SIZE_MIN);
  // liblzma encodes with no larger dictionary than LargestEncoderDictionary. A header may claim
  // more (the decoder takes no more than the output); the content then fits a smaller one, which
  // the firmware's decoder reads under the properties kept.
  if (Options.dict_size > LargestEncoderDictionary) {
    Options.dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(
        LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(Content.size(), LargestEncoderDictionary)));
  }
  Options.ext_flags = 0;
  Options.ext_size_low = static_cast<std::uint32_t>(Content.size());
  Options.ext_size_high = static_cast<std::uint32_t>(std::uint64_t{Content.size()} >> 32);
  const lzma_filter Chain[] = {
      {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes Payload(Properties.begin(), Properties.end());
  for (unsigned Byte = 0; Byte < sizeof(std::uint64_t); Byte++) {
    Payload.push_back(static_cast<std::uint8_t>(std::uint64_t{Content.size()} >> (8 * Byte)));
  }
  const std::size_t Header = Payload.size();
  Payload.resize(Header + Content.size() + Content.size() / 2 + (64 << 10));
  std::size_t Written = Header;
  if (lzma_raw_buffer_encode(X86BranchFilter ? Chain : Chain + 1, nullptr, Content.data(),
                             Content.size(), Payload.data(), &Written, Payload.size()) != LZMA_OK) {
    return EditError{"liblzma could not encode the section"};
  }
  Payload.resize(Written);
  return Payload;
}

} // namespace FwImage
