// SPDX-License-Identifier: MIT
// What changed between two firmware images: their elements matched by what they are, not by
// where they lie, and each one added, removed, moved or changed.
//
// Elements are matched within the element that holds them, by kind: the regions of an image by
// number; a capsule by its GUID, its embedded drivers and payloads by number; volumes by name
// (or, without one, file system) among the volumes of the image, of a region, of a payload or
// of a file's sections; files by GUID among the files of a volume; sections by type (and GUID,
// for GUID-defined and freeform-subtype sections) among all the sections of a file, at any
// depth of its encapsulations, so that a section that guard wraps in a CRC32 section is found
// again inside it. Where several elements share a key, they pair in the order they lie.
// Padding, free space and pad files are layout, never elements of their own here: what they
// change shows as the change of what holds them.
#pragma once

#include "Locate.h"

namespace FwImage {

// Added: only in the second image. Removed: only in the first. Moved: the same bytes at another
// place. Changed: other bytes (and maybe another place).
enum class Change { Added, Removed, Moved, Changed };
const char *ChangeName(Change What); // "added", "removed", "moved", "changed"

// One element as either image holds it, and where it lies, as tree prints places.
struct DiffSide {
  const Element *Node = nullptr;
  Location At;
};

struct Difference {
  Change What = Change::Changed;
  std::optional<DiffSide> Before; // none for an element added
  std::optional<DiffSide> After;  // none for an element removed
  // How many elements that holds it are reported before it: a file of a changed volume is one
  // deeper than the volume, a section of a changed file one deeper than the file.
  unsigned Depth = 0;
  // For a region, volume or file added or removed, the volumes, files and sections inside it
  // (reported with it, not each on its own).
  std::uint64_t Inside = 0;
  const Element &Any() const { return *(After ? After : Before)->Node; }
};

// The elements of each kind found alike in both images, at the same place with the same bytes,
// and those inside an element that moved whole (a capsule's own parts are not counted).
struct UnchangedCounts {
  std::uint64_t Regions = 0;
  std::uint64_t Volumes = 0;
  std::uint64_t Files = 0;
  std::uint64_t Sections = 0;
  std::uint64_t Total() const { return Regions + Volumes + Files + Sections; }
};

struct ImageDifferences {
  std::vector<Difference> Differences; // in the order the elements lie, each after its holder
  UnchangedCounts Unchanged;
  bool Identical = false; // the two images are the same bytes
};

ImageDifferences DiffImages(const FirmwareImage &Before, const FirmwareImage &After);

} // namespace FwImage
