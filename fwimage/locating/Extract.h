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

} // namespace FwImage
