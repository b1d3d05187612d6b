// SPDX-License-Identifier: MIT
#include "StreamCache.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace FwImage {

namespace {

thread_local StreamCache *Active = nullptr;

std::size_t HashOf(StreamCodec Codec, ByteSpan Stream) {
  const std::string_view Text(reinterpret_cast<const char *>(Stream.data()), Stream.size());
  return std::hash<std::string_view>()(Text) ^ static_cast<std::size_t>(Codec);
}

} // namespace

const DecodedStream *StreamCache::Find(StreamCodec Codec, ByteSpan Stream) const {
  const auto Found = Entries.find(HashOf(Codec, Stream));
  if (Found == Entries.end()) {
    return nullptr;
  }
  for (const Entry &Held : Found->second) {
    if (Held.Codec == Codec &&
        std::equal(Held.Stream.begin(), Held.Stream.end(), Stream.begin(), Stream.end())) {
      return &Held.Decoded;
    }
  }
  return nullptr;
}

void StreamCache::Add(StreamCodec Codec, ByteSpan Stream, DecodedStream Decoded) {
  if (Find(Codec, Stream) != nullptr) {
    return;
  }
  Entries[HashOf(Codec, Stream)].push_back(
      {Codec, Bytes(Stream.begin(), Stream.end()), std::move(Decoded)});
}

void StreamCache::ForgetUnheld() {
  for (auto At = Entries.begin(); At != Entries.end();) {
    std::vector<Entry> &Held = At->second;
    Held.erase(
        std::remove_if(Held.begin(), Held.end(),
                       [](const Entry &Each) { return Each.Decoded.Decoded.use_count() == 1; }),
        Held.end());
    At = Held.empty() ? Entries.erase(At) : std::next(At);
  }
}

StreamCacheScope::StreamCacheScope(StreamCache &Cache) : Outer(Active) {
  Active = &Cache;
}

StreamCacheScope::~StreamCacheScope() {
  Active = Outer;
}

StreamCache *ActiveStreamCache() {
  return Active;
}

} // namespace FwImage
