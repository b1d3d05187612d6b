// SPDX-License-Identifier: MIT
// Decoded streams that a parse takes instead of decoding them again. Several edits of one image
// in one pass (see OnePass.h) read the image anew after each edit: every encoded section that
// an edit left as it was has the stream it had, and decodes to the bytes it did.
#pragma once

#include "FirmwareImage.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace FwImage {

// How a stream is decoded: the same bytes decode otherwise under another codec, and a
// standard-compression stream that both variants read is read in the one its section prefers.
enum class StreamCodec {
  Lzma,
  LzmaX86,
  StandardCompressionEfi11,
  StandardCompressionLarge,
  Brotli
};

struct DecodedStream {
  std::shared_ptr<const Bytes> Decoded;
  std::optional<StandardCompressionVariant> Variant; // standard compression; nothing: either
  bool AmbiguousVariant = false;                     // see Element::AmbiguousVariant
};

class StreamCache {
public:
  // What Stream decodes to, or nothing when the cache does not hold it.
  const DecodedStream *Find(StreamCodec Codec, ByteSpan Stream) const;
  void Add(StreamCodec Codec, ByteSpan Stream, DecodedStream Decoded);
  // Forgets every stream whose decoded bytes no element holds any more (the image they lay in
  // was replaced by the next edit's), so that a pass holds no more than the image it is at.
  void ForgetUnheld();

private:
  struct Entry {
    StreamCodec Codec;
    Bytes Stream;
    DecodedStream Decoded;
  };
  std::unordered_map<std::size_t, std::vector<Entry>> Entries;
};

// While a scope lives, every parse on its thread reads the encoded sections through its cache:
// a stream the cache holds is not decoded again, and one decoded is added to it.
class StreamCacheScope {
public:
  explicit StreamCacheScope(StreamCache &Cache);
  ~StreamCacheScope();
  StreamCacheScope(const StreamCacheScope &) = delete;
  StreamCacheScope &operator=(const StreamCacheScope &) = delete;

private:
  StreamCache *Outer;
};

// The cache of the innermost scope on this thread; nothing outside any.
StreamCache *ActiveStreamCache();

} // namespace FwImage
