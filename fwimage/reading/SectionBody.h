// SPDX-License-Identifier: MIT
#pragma once

#include "FirmwareImage.h"

namespace FwImage {

// Where a section's body starts in its bytes: after the common header and the fields of its
// type (a version's build number, a freeform section's subtype GUID, a compression section's
// fields; a GUID-defined section's DataOffset).
std::uint64_t SectionBodyOffset(const Element &Section);

// The bytes of an element's own header, as its format lays it out: a volume's header up to its
// first file (its HeaderLength, where it holds no file), a file's header (24 bytes, 32 for a
// large file), a section's common header and the fields of its type (SectionBodyOffset), a
// capsule's header (its HeaderSize, at least the header's fields, within the input); none for
// free space, padding, a region or the image. An element whose children the model holds
// has its header before the first of them (Element::HeaderSize); a childless one's HeaderSize
// is all its bytes, which is what writing it back needs, not the header's size.
std::uint64_t OwnHeaderSize(const Element &Node);

} // namespace FwImage
