// SPDX-License-Identifier: MIT
// replace: the body of one section of a file given new bytes.
#pragma once

#include "ExtractionProviders.h"
#include "Rebuild.h"

namespace FwImage {

// The body of the first section of Type in each file of that name becomes Body; the file keeps
// everything else, and a CRC32 section around it gets the new CRC. Refused: encapsulations, a
// section inside a CRC32 section that does not match, a PE32 or TE image for another processor
// than the one it replaces, a dependency expression that does not decode or, in a file with a
// CRC32 section, does not require CRC32_SECTION_GUID, a name or version that is not
// NUL-terminated UCS-2, an a-priori list that is not a whole number of GUIDs, and a list that
// names a guarded file (see GuardedFileStartedFirst); and an edit of a guarded file that nothing
// in the image could open, or one that takes away what opened the guarded files (see
// GuardedFileUnopened), Source saying where else the extraction protocol comes from.
FileEdit ReplaceSection(const FirmwareImage &Image, const FileChoice &File, std::uint8_t Type,
                        const Bytes &Body, bool AllOfName = false,
                        const ExtractionSource &Source = {});

} // namespace FwImage
