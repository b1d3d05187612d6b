// SPDX-License-Identifier: MIT
// Edits of a firmware image: elements replaced, files inserted into volumes, files guarded by
// CRC32. An edit gives the bytes of a new image; everything that encloses a change is written
// anew (sizes, checksums, CRCs, LZMA streams, the layout of files in their volume) and every
// other element keeps its bytes. Volumes keep their length: an edit that does not fit is
// refused.
#pragma once

#include "Locate.h"
#include "Writer.h"

#include <map>

namespace FwImage {

// New bytes for elements of the tree. An FFS file given no bytes leaves its volume.
using Replacements = std::map<const Element *, Bytes>;

OrError<Bytes> RebuildWith(const FirmwareImage &Image, const Replacements &Changes);

// Why no edit may start from the image: the first problem the model found in it (a volume
// header that cannot be right, a volume or file cut short, an element that runs past its
// parent, a checksum that fails...), with where it lies. Every edit locates, lays out and
// checksums by these structures, so on such an image its output would rest on a misreading
// or carry the damage on under fresh checksums. Files that are not live are left out.
std::optional<EditError> ImageFault(const FirmwareImage &Image);

// The files an edit of named files acts on: every live file of each name, once the image has
// shown no fault.
OrError<std::vector<const Element *>> FilesToEdit(const FirmwareImage &Image,
                                                  const std::vector<Guid> &Names);

// Whether Name is one of ExtractionDriverFiles: guarded, nothing could open it.
bool IsExtractionDriver(const Guid &Name);

// An FFS file as `ffs` writes it, checked: its size and both its checksums.
struct FfsFile {
  Guid Name;
  Bytes Data;
};
OrError<FfsFile> ReadFfsFile(Bytes Data);

struct InsertOptions {
  bool Replace = false;            // a file whose name is there already is replaced
  bool AllowCrc32Mismatch = false; // a CRC32 section that does not match goes in (test images)
};
struct InsertOutcome {
  OrError<Bytes> Image;
  std::vector<Guid> Inserted; // new names in the volume
  std::vector<Guid> Replaced; // files that took the place of one of their name
};
// Files added to the volume chosen (see ChooseVolume); a file whose name is there already is an
// error, unless Replace puts the new one in its place. A file that is damaged or that the
// volume cannot hold (see FileChecks.h) is refused, and so is a guarded file that an a-priori
// file of the volume lists (see GuardedFileStartedFirst).
InsertOutcome InsertFiles(const FirmwareImage &Image, const VolumeChoice &Volume,
                          const std::vector<FfsFile> &Files, const InsertOptions &Options);

// Why an edited image would not boot: a file of it that holds a CRC32 GUIDed section is one that
// guard would refuse for the a-priori files of its volume (see GuardFiles), so its dispatcher
// would start it before the extraction driver could open it. Insert and replace check their
// output by this, whether the guarded file or the list that names it is what changed.
std::optional<EditError> GuardedFileStartedFirst(const Bytes &Edited);

// The sections of a file, guarded: the dependency section (if any, or, for a file that the
// dispatcher runs, the one PI assumes) gains CRC32_SECTION_GUID, and every other section goes
// into one CRC32 GUIDed section.
OrError<std::vector<Bytes>> GuardSections(const std::vector<Bytes> &Sections, bool Dispatched);

// The FFS files of the project's own CRC32 section extraction drivers: the default image's, the
// configuration-entry image's and the strict image's.
const std::vector<Guid> &ExtractionDriverFiles();

struct GuardOptions {
  // Files of the image that provide the CRC32 section extraction protocol, besides the
  // project's own driver files.
  std::vector<Guid> Extractors;
  // The protocol comes from outside the image's files (the firmware brings its own, as AAVMF
  // does, or the driver is loaded from elsewhere): no file of the image needs to provide it.
  bool ExtractionProvided = false;
};
struct GuardOutcome {
  OrError<Bytes> Image;
  std::vector<std::string> Notes; // files found already guarded, left alone
  std::size_t Guarded = 0;        // names whose files were guarded
};
// Refused: a name given twice, a file that an a-priori file lists (the dispatcher starts it
// before any driver, whatever its dependencies), an a-priori file itself, and any guard in an
// image where no file provides the extraction protocol (unless Options say where it comes from):
// only a file that the DXE dispatcher can start before a guarded file needs it counts (see
// ProviderFault), and a file that Options name must be one.
GuardOutcome GuardFiles(const FirmwareImage &Image, const std::vector<Guid> &Files,
                        const GuardOptions &Options);

// What an edit of named files did: the new image or its refusal, what it has to say (files left
// alone, lists changed as well), and the files it changed, as the input's tree holds them.
struct FileEdit {
  OrError<Bytes> Image;
  std::vector<std::string> Notes;
  std::vector<const Element *> Changed;
};

// The inverse of GuardFiles: the sections leave the CRC32 section, and CRC32_SECTION_GUID
// leaves the dependency expression (a driver that guard gave the assumed expression gets no
// dependency section again). A file that is not guarded is left alone and said so; one whose
// CRC does not match is refused, since unguarding would hide that its content changed.
FileEdit UnguardFiles(const FirmwareImage &Image, const std::vector<Guid> &Files);

// The files leave their volumes, each laid out again from the first change. Refused: a name
// given twice, the volume top file, the SEC, PEI and DXE cores and any file that holds one (or
// whose content cannot be read to tell), the extraction driver's file (or a file that holds it)
// while guarded sections remain and no other of its files that can start stays, and a file that
// an a-priori file lists, unless FromAPriori removes it from that list as well.
FileEdit RemoveFiles(const FirmwareImage &Image, const std::vector<Guid> &Files, bool FromAPriori);

// The body of the first section of Type in each file of that name becomes Body; the file keeps
// everything else, and a CRC32 section around it gets the new CRC. Refused: encapsulations, a
// section inside a CRC32 section that does not match, a PE32 or TE image for another processor
// than the one it replaces, a dependency expression that does not decode or, in a file with a
// CRC32 section, does not require CRC32_SECTION_GUID, a name or version that is not
// NUL-terminated UCS-2, an a-priori list that is not a whole number of GUIDs, and a list that
// names a guarded file (see GuardedFileStartedFirst).
FileEdit ReplaceSection(const FirmwareImage &Image, const Guid &File, std::uint8_t Type,
                        const Bytes &Body);

} // namespace FwImage
