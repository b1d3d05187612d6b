// SPDX-License-Identifier: MIT
// guard: the sections of files put into a CRC32 GUIDed section, and the dependency expression
// made to wait for the extraction protocol.
#pragma once

#include "Rebuild.h"

namespace FwImage {

// The sections of a file, guarded: the dependency section (if any, or, for a file that the
// dispatcher runs, the one PI assumes) gains CRC32_SECTION_GUID, and every other section goes
// into one CRC32 GUIDed section.
OrError<std::vector<Bytes>> GuardSections(const std::vector<Bytes> &Sections, bool Dispatched);

struct GuardOptions {
  // Files of the image that provide the CRC32 section extraction protocol, besides the
  // project's own driver files.
  std::vector<FileChoice> Extractors; // by GUID or UI name
  // The protocol comes from outside the image's files (the firmware brings its own, as AAVMF
  // does, or the driver is loaded from elsewhere): no file of the image needs to provide it.
  bool ExtractionProvided = false;
  // A name that several live files hold guards each of them; else it is refused.
  bool AllOfName = false;
};
struct GuardOutcome {
  OrError<Bytes> Image;
  std::vector<std::string> Notes;   // files found already guarded (see IsGuarded), left alone
  std::size_t Guarded = 0;          // files guarded
  std::size_t Found = 0;            // files of the names given
  std::vector<EncodedAnew> Encoded; // the sections encoded anew
};
// Refused: a name given twice, a file that an a-priori file lists (the dispatcher starts it
// before any driver, whatever its dependencies), an a-priori file itself, and any guard in an
// image where no file provides the extraction protocol (unless Options say where it comes from):
// only a file that the DXE dispatcher can start before a guarded file needs it counts (see
// ProviderFault), and a file that Options name must be one.
GuardOutcome GuardFiles(const FirmwareImage &Image, const std::vector<FileChoice> &Files,
                        const GuardOptions &Options);

} // namespace FwImage
