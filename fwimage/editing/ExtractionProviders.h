// SPDX-License-Identifier: MIT
// Which files of an image can provide the CRC32 section extraction protocol to its guarded
// files. A provider counts only where the DXE dispatcher can start it before any guarded file
// needs it; guard and remove both ask here.
#pragma once

#include "EditError.h"
#include "FirmwareImage.h"

#include <optional>
#include <string>
#include <vector>

namespace FwImage {

// File types that the DXE dispatcher starts as drivers, which can install a protocol.
bool RunsInDxe(std::uint8_t Type);

// Why the DXE dispatcher could not start File, a provider of the extraction protocol in the
// tree under Root, before a guarded file needs it: a type it never starts, a place inside a
// CRC32 GUIDed section (nothing opens that before the provider runs), a CRC32 section of its
// own, or a dependency expression that requires CRC32_SECTION_GUID (it would wait for the
// protocol it installs). A phrase that follows the file's label; nothing when it can serve.
std::optional<std::string> ProviderFault(const Element &Root, const Element &File);

// The project's driver files in the tree (see ExtractionDriverFiles), outside the files in
// Leaving (and the files inside them): the first that can serve, and why each one before it
// cannot ("the CRC32 section extraction driver's file ... is itself guarded: ...").
struct ExtractionDrivers {
  const Element *Serving = nullptr;
  std::vector<std::string> Faults;
};
ExtractionDrivers FindExtractionDrivers(const Element &Root,
                                        const std::vector<const Element *> &Leaving);

// Where the extraction protocol comes from besides the project's driver files: the files of the
// image that Extractors name, or outside the image's files altogether (the firmware brings its
// own, as AAVMF does, or the driver is loaded from elsewhere).
struct ExtractionSource {
  std::vector<FileChoice> Extractors; // by GUID or UI name
  bool ExtractionProvided = false;
};

// Why the files that Extractors name cannot provide the protocol once the files in Leaving have
// left: a name that no file has (or only files that leave), or a file that ProviderFault refuses.
std::optional<std::string> ExtractorFault(const Element &Root,
                                          const std::vector<FileChoice> &Extractors,
                                          const std::vector<const Element *> &Leaving);

// Why no guarded file of the image could be opened once the files in Leaving have left, or
// nothing when something provides the extraction protocol: a file that Source's Extractors name
// must be one the DXE dispatcher can start before any guarded file needs it (see ProviderFault),
// and so must one of the project's driver files otherwise; ExtractionProvided says that it comes
// from outside the image's files. Guard refuses any guard by this, and the edits that put in a
// guarded file check their output by it (see GuardedFileUnopened).
std::optional<std::string> ExtractionFault(const Element &Root, const ExtractionSource &Source,
                                           const std::vector<const Element *> &Leaving = {});

// What File is that opens guarded files, if it is: one of the project's driver files ("is the
// CRC32 section extraction driver") or a file that Extractors name. Guarded itself, nothing could
// open it: guard refuses to guard it, and insert to put it in guarded.
std::optional<std::string> ProvidesExtraction(const Element &File,
                                              const std::vector<FileChoice> &Extractors);

// Why an edited image (After, made from Before) holds a guarded file (see IsGuarded) that
// nothing could open (see ExtractionFault), where that is the edit's doing: a guarded file that
// the edit put in or changed (a file of one of the names in Changed), or, for any guarded file,
// an edit that took away what opened the input's guarded files. The reason names the file. An
// image whose guarded files nothing could open before is not refused for an edit of other files:
// scan notes them (see UnopenedGuardedFiles).
std::optional<EditError> GuardedFileUnopened(const Element &Before, const Element &After,
                                             const ExtractionSource &Source,
                                             const std::vector<Guid> &Changed);

// The same, told before an edit lays anything out or encodes it, from the input (Root) and the
// files that the edit puts in or changes (Changing, parsed on their own or as the input holds
// them) in the place of those in Leaving: a guarded file among Changing, none of them one that
// could open it (see ProvidesExtraction), and nothing else in the image that provides the
// protocol. Where one of Changing could, only the output tells.
std::optional<EditError> GuardedFileUnopenedAhead(const Element &Root,
                                                  const std::vector<const Element *> &Changing,
                                                  const std::vector<const Element *> &Leaving,
                                                  const ExtractionSource &Source);

// The live guarded files of the image, each with why nothing in it could open it, when none of
// the project's driver files there can serve (see FindExtractionDrivers): a note for scan, not a
// problem, since a platform may provide the extraction elsewhere.
struct UnopenedGuardedFile {
  const Element *File = nullptr;
  std::string Why;
};
std::vector<UnopenedGuardedFile> UnopenedGuardedFiles(const Element &Root);

// The FFS files of the project's own CRC32 section extraction drivers: the default image's, the
// configuration-entry image's and the strict image's.
const std::vector<Guid> &ExtractionDriverFiles();

// Whether Name is one of ExtractionDriverFiles: guarded, nothing could open it.
bool IsExtractionDriver(const Guid &Name);

// Why the image leaves the choice of extraction instance to chance: it holds more than one of
// ExtractionDriverFiles that the DXE dispatcher can start (see ProviderFault), each named with
// where it lies, and which of them a DXE core then uses is not defined. Nothing for one or none.
std::optional<std::string> SeveralExtractionDrivers(const Element &Root);

} // namespace FwImage
