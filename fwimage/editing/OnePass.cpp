// SPDX-License-Identifier: MIT
#include "OnePass.h"

#include "Locate.h"
#include "Rebuild.h"

#include "Pi/PiFirmwareFile.h"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <random>

namespace FwImage {

namespace {

thread_local OnePass *Active = nullptr;

// A stand-in ends with the pass's mark and its own number.
constexpr std::size_t StandInTagSize = 2 * sizeof(std::uint64_t);

void Append(Bytes &Out, std::uint64_t Value) {
  for (std::size_t Byte = 0; Byte < sizeof Value; Byte++) {
    Out.push_back(static_cast<std::uint8_t>(Value >> (8 * Byte)));
  }
}

} // namespace

std::optional<StreamCodec> CodecOf(const Element &Section) {
  switch (Section.Encoding.value_or(Encoding::Lzma)) {
  case Encoding::Lzma:
    return Section.Id == LzmaX86Section ? StreamCodec::LzmaX86 : StreamCodec::Lzma;
  case Encoding::StandardCompression:
    return Section.Type == EFI_SECTION_COMPRESSION ? StreamCodec::StandardCompressionEfi11
                                                   : StreamCodec::StandardCompressionLarge;
  case Encoding::Brotli:
    return StreamCodec::Brotli;
  }
  return std::nullopt;
}

OnePass::OnePass() : Scope(Cache), Outer(Active), Mark(std::random_device()()) {
  Mark = Mark << 32 | std::random_device()();
  Active = this;
}

OnePass::~OnePass() {
  Active = Outer;
}

FirmwareImage OnePass::Read(Bytes Image) {
  FirmwareImage Read = ParseImage(std::move(Image));
  // What the image read before held and this one does not is no longer needed.
  Cache.ForgetUnheld();
  for (auto At = Pending.begin(); At != Pending.end();) {
    At = At->second.Content.expired() ? Pending.erase(At) : std::next(At);
  }
  // Each edit lets go of an image and its decoded bytes (megabytes each): given back to the
  // system, the pass's memory stays that of one edit, where the allocator would keep them.
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return Read;
}

const PendingEncoding *OnePass::PendingIn(const Element &Section) const {
  if (!Section.Decoded) {
    return nullptr;
  }
  const auto Found = Pending.find(Section.Decoded.get());
  return Found != Pending.end() && Found->second.Content.lock() == Section.Decoded ? &Found->second
                                                                                   : nullptr;
}

Bytes OnePass::StandIn(const Element &Root, const Element &Section, ByteSpan Payload, Bytes Content,
                       const EncodingParameters &Parameters) {
  const PendingEncoding *Before = PendingIn(Section);
  const EncodingOrigin Origin =
      Before != nullptr ? Before->Origin
                        : EncodingOrigin{LocationText(LocationOf(ChainTo(Root, Section))),
                                         Section.Offset, Section.Space, Section.Bytes.size(),
                                         Section.Decoded ? Section.Decoded->size() : 0};
  const StreamCodec Codec = *CodecOf(Section);
  Bytes Made;
  do {
    Made.assign(Payload.begin(), Payload.end() - static_cast<std::ptrdiff_t>(
                                                     std::min(Payload.size(), StandInTagSize)));
    Append(Made, Mark);
    Append(Made, Counter++);
  } while (Cache.Find(Codec, Made) != nullptr);
  auto Shared = std::make_shared<const Bytes>(std::move(Content));
  const std::optional<StandardCompressionVariant> Variant =
      Parameters.Kind == Encoding::StandardCompression
          ? std::optional<StandardCompressionVariant>(Parameters.Variant)
          : std::nullopt;
  Cache.Add(Codec, Made, {Shared, Variant});
  Pending[Shared.get()] = {Shared, Parameters, Origin};
  return Made;
}

const EncodingOrigin *OnePass::OriginOf(const Element &Section) const {
  const PendingEncoding *Waiting = PendingIn(Section);
  return Waiting != nullptr ? &Waiting->Origin : nullptr;
}

bool OnePass::HoldsStandIn(ByteSpan Data) const {
  Bytes Tag;
  Append(Tag, Mark);
  return std::search(Data.begin(), Data.end(), Tag.begin(), Tag.end()) != Data.end();
}

EditError StandInLeft() {
  return EditError{"a section that a step changed was not read again as that step left it, so "
                   "that its content cannot be encoded: do the steps as their commands, one "
                   "after another"};
}

OnePass::Output OnePass::Finish(const FirmwareImage &Last) {
  Finishing = true;
  Output Made;
  Made.Image = RebuildWith(Last, {}, {}, {}, &Made.Encoded);
  // A stand-in that the last read did not take for its content (a stream the image no longer
  // opens) would be written as it is: its random bytes, and not the edit's content.
  if (const auto *Image = std::get_if<Bytes>(&Made.Image);
      Image != nullptr && HoldsStandIn(*Image)) {
    Made.Image = StandInLeft();
    Made.Encoded.clear();
  }
  return Made;
}

OnePass *ActivePass() {
  return Active;
}

} // namespace FwImage
