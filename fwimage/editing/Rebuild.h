// SPDX-License-Identifier: MIT
// The rebuild step that every edit ends with: new bytes for some elements of the tree, and
// everything that encloses them written anew (sizes, checksums, CRCs, LZMA streams), every other
// element keeping its bytes.
#pragma once

#include "Locate.h"
#include "Writer.h"

#include <functional>
#include <map>
#include <set>

namespace FwImage {

// New bytes for elements of the tree. An FFS file given no bytes leaves its volume.
using Replacements = std::map<const Element *, Bytes>;

// A check of a volume's bytes as laid out anew (NewVolume, in place of Volume), made before any
// section that encloses the volume is encoded again: an edit it refuses costs no encoding.
using VolumeCheck =
    std::function<std::optional<EditError>(const Element &Volume, ByteSpan NewVolume)>;

// A section whose content is encoded (LZMA, standard compression, Brotli) that a rebuild wrote
// anew because something inside it changed: the section as the input's tree holds it, and what
// took its place. A section whose content comes out as it was keeps its stream and is not one.
struct EncodedAnew {
  const Element *Section = nullptr;
  std::optional<StandardCompressionVariant> Variant; // standard compression: the variant written
  std::uint64_t Size = 0;                            // the section written, its header included
  std::uint64_t DecodedSize = 0;                     // its new content
};

// Sections that leave the tree and leave their sections in their place, in the stream that held
// them: a CRC32 GUIDed section taken off, whatever encloses it encoded anew. One may lie inside
// another, and inside a section that Changes rebuilds.
using Unwrappings = std::set<const Element *>;

// The image with Changes made and Unwrap taken off. Encoded, when given, receives every section
// encoded anew, outermost first, in the order they lie (none while a pass defers its encodings:
// see OnePass.h).
OrError<Bytes> RebuildWith(const FirmwareImage &Image, const Replacements &Changes,
                           const VolumeCheck &Check = {}, const Unwrappings &Unwrap = {},
                           std::vector<EncodedAnew> *Encoded = nullptr);

// Why no edit may start from the image: the first problem the model found in it (a volume
// header that cannot be right, a volume or file cut short, an element that runs past its
// parent, a checksum that fails...), with where it lies. Every edit locates, lays out and
// checksums by these structures, so on such an image its output would rest on a misreading
// or carry the damage on under fresh checksums. Files that are not live are left out. What
// could not be read (Problem::Unopened, which --allow-unopened accepts) is named only where
// nothing else is wrong, and with the option.
std::optional<EditError> ImageFault(const FirmwareImage &Image);

// The files an edit of named files acts on: the live file of each GUID or UI name, once the
// image has shown no fault; a name that several files hold is refused unless AllOfName says to
// act on each. Every edit chooses its files here, by the image as it is when the edit starts.
OrError<std::vector<const Element *>>
FilesToEdit(const FirmwareImage &Image, const std::vector<FileChoice> &Names, bool AllOfName);

// What an edit of named files did: the new image or its refusal, what it has to say (files left
// alone, lists changed as well), the files it changed, as the input's tree holds them, and the
// sections it encoded anew.
struct FileEdit {
  OrError<Bytes> Image;
  std::vector<std::string> Notes;
  std::vector<const Element *> Changed;
  std::vector<EncodedAnew> Encoded;
};

} // namespace FwImage
