// SPDX-License-Identifier: MIT
// What `extract` takes out of an image: the body of a section, read where it lies inside CRC32
// GUIDed sections from what the driver's own routine returns for them, with what it said.
#pragma once

#include "SectionBody.h"

#include <cstdint>
#include <vector>

namespace FwImage {

// One CRC32 GUIDed section that the body came through, and what the driver's ExtractSection
// returned for it.
struct Crc32Passage {
  const Element *Section = nullptr;
  std::uint64_t Status = 0; // the EFI status
  std::uint32_t AuthenticationStatus = 0;
};

struct ExtractedBody {
  std::optional<Bytes> Body; // nothing when the driver refused a section on the way
  std::vector<Crc32Passage> Through;
};

// The body of Section, an element of the tree under Root. Runs the driver's own
// ExtractCrc32Section over every CRC32 GUIDed section that holds it (or that it is), on host
// boot services the caller has installed (HostBootServices); the body is cut from the output of
// the innermost one where no decoding lies between them.
ExtractedBody ExtractSectionBody(const Element &Root, const Element &Section);

// Why Node cannot be taken out as it was built: a problem found on it or inside it (outside files
// that are not live), or a problem of an element that holds it about that element as a whole (a
// header or data checksum that fails, a length cut short or past its parent), which reads
// Node's bytes too. Holder is the element the problem was found on. Nothing when Node reads whole.
struct UnreadablePart {
  const Element *Holder = nullptr;
  Problem Found;
};
std::optional<UnreadablePart> UnreadableIn(const Element &Root, const Element &Node);

} // namespace FwImage
