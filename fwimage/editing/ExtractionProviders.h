// SPDX-License-Identifier: MIT
// Which files of an image can provide the CRC32 section extraction protocol to its guarded
// files. A provider counts only where the DXE dispatcher can start it before any guarded file
// needs it; guard and remove both ask here.
#pragma once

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
