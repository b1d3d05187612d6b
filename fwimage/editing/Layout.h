// SPDX-License-Identifier: MIT
// The layout step that every edit of a volume's files goes through: the file list from the first
// change on laid out anew, everything before it kept byte for byte.
#pragma once

#include "FirmwareImage.h"
#include "Writer.h"

namespace FwImage {

// Where an item of a volume's file list comes from: an existing file, kept, given new bytes or
// removed, or a new file.
struct VolumeItem {
  const Element *Existing = nullptr;
  std::optional<Bytes> NewBytes;
  bool Removed = false;
};

// The volume with its files from the first changed item on laid out anew: each on its 8-byte
// boundary, its data where its alignment asks (with a pad file before it where needed), the
// volume top file kept at the end, the rest free space. Pad files whose data is erased are
// dropped and written anew where an alignment asks; one that holds data is kept whole like
// any other file. Everything before stays as it was. An
// edit that does not fit is refused with the number of bytes missing, and one that would leave
// an image of a volume that runs its images in place where it is not linked to run, with the
// file and the volume's address (see Placement.h), or that would move a file whose attributes
// say FFS_ATTRIB_FIXED, with where it lies and where it would go.
OrError<Bytes> LayOutVolume(const Element &Volume, std::vector<VolumeItem> Items);

Bytes Original(const Element &Node);
std::string VolumeLabel(const Element &Volume);
// The volume top file at the very end of its volume, where it must stay.
bool IsTopFile(const Element &File, const Element &Volume);

} // namespace FwImage
