// SPDX-License-Identifier: MIT
// Several edits of one image in one pass. Each edit runs as it runs alone (its checks and all)
// on the image as the edits before it left it, and writes its whole image; but while a pass is
// active on the thread, an encoded section whose content an edit changes is not encoded again:
// its stream is written as a stand-in of the same length that the pass's next read takes for
// the new content. The end of the pass encodes each such section once, with the parameters its
// stream would have had after the edits one by one (the properties, window and variant that
// each encoding passes on to the next), so that the output is what the edits would have written
// one after another. A volume that holds a stand-in has its files laid out again once the
// stand-in is encoded; until then its room and layout are those of the stream it replaced.
#pragma once

#include "EditError.h"
#include "FirmwareImage.h"
#include "Rebuild.h"
#include "StreamCache.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace FwImage {

// How a section's content is encoded, as its stream says: LZMA's properties and branch filter,
// Brotli's window and the sizes its header gives, the standard-compression variant.
struct EncodingParameters {
  Encoding Kind = Encoding::Lzma;
  Bytes LzmaProperties;
  bool X86BranchFilter = false;
  unsigned BrotliWindowBits = 0;
  std::uint64_t BrotliScratchSize = 0;
  std::uint64_t BrotliSize = 0;
  StandardCompressionVariant Variant = StandardCompressionVariant::Efi11;
};

// Where a section that the pass encodes anew lay, and how large it was, when an edit of the
// pass first changed it.
struct EncodingOrigin {
  std::string At; // as --volume-at takes it
  std::uint64_t Offset = 0;
  std::shared_ptr<const DecodedSpace> Space;
  std::uint64_t Size = 0;
  std::uint64_t DecodedSize = 0;
};

// A section's content that waits for its encoding, with the parameters it will be encoded with.
struct PendingEncoding {
  std::weak_ptr<const Bytes> Content;
  EncodingParameters Parameters;
  EncodingOrigin Origin;
};

class OnePass {
public:
  OnePass();
  ~OnePass();
  OnePass(const OnePass &) = delete;
  OnePass &operator=(const OnePass &) = delete;

  // The image that an edit of the pass wrote (or the input), read for the next edit: every
  // encoded section that no edit changed since it was last read is not decoded again.
  FirmwareImage Read(Bytes Image);

  // The pass's output from the image as its last edit left it (as Read gave it): every section
  // an edit changed encoded anew, once, and the volumes that hold them laid out again.
  struct Output {
    OrError<Bytes> Image;
    std::vector<EncodedAnew> Encoded; // as RebuildWith gives them, from Last's tree
  };
  Output Finish(const FirmwareImage &Last);

  // For the rebuild step (Rebuild.cpp): whether edits are running (and changed streams become
  // stand-ins) or the pass is finishing; the content waiting in Section, if it is a stand-in;
  // and the stand-in, of Payload's length, for Content that waits to be encoded with Parameters.
  bool Deferring() const { return !Finishing; }
  const PendingEncoding *PendingIn(const Element &Section) const;
  // Root is the tree the section lies in.
  Bytes StandIn(const Element &Root, const Element &Section, ByteSpan Payload, Bytes Content,
                const EncodingParameters &Parameters);
  // Where a section of the image as the last edit left it that Finish encoded anew came from.
  const EncodingOrigin *OriginOf(const Element &Section) const;
  // Whether Bytes hold a stand-in of this pass (its mark): what Finish writes or encodes never
  // may, since a stand-in's bytes are not what it stands for.
  bool HoldsStandIn(ByteSpan Data) const;

private:
  StreamCache Cache;
  StreamCacheScope Scope;
  OnePass *Outer;
  bool Finishing = false;
  std::uint64_t Mark = 0;    // chosen at random for each pass: no input can forge a stand-in
  std::uint64_t Counter = 0; // stand-ins made
  std::map<const Bytes *, PendingEncoding> Pending;
};

// Why a pass cannot finish that holds a stand-in it did not take for its content.
EditError StandInLeft();

// The pass active on this thread, or nothing.
OnePass *ActivePass();

// How the stream cache tells the encoding of a section's stream.
std::optional<StreamCodec> CodecOf(const Element &Section);

} // namespace FwImage
