// SPDX-License-Identifier: MIT
// insert: FFS files put into a volume, or in the place of the file of their name.
#pragma once

#include "ExtractionProviders.h"
#include "Rebuild.h"

namespace FwImage {

// An FFS file as `ffs` writes it, checked: its size and both its checksums.
struct FfsFile {
  Guid Name;
  Bytes Data;
};
OrError<FfsFile> ReadFfsFile(Bytes Data);

struct InsertOptions {
  bool Replace = false;            // a file whose name is there already is replaced
  bool AllowCrc32Mismatch = false; // a CRC32 section that does not match goes in (test images)
  // An image left with several of the extraction driver's files that can start is written, with
  // a note (see SeveralExtractionDrivers); else it is refused.
  bool AllowSeveralExtractors = false;
  // Where the extraction protocol comes from besides the driver's files, for the guarded files
  // that go in (see GuardedFileUnopened).
  ExtractionSource Extraction = {};
};
struct InsertOutcome {
  OrError<Bytes> Image;
  std::vector<Guid> Inserted; // new names in the volume
  std::vector<Guid> Replaced; // files that took the place of one of their name
  // Files given to replace one of their name that are that file, byte for byte: left alone.
  std::vector<Guid> Identical;
  std::vector<std::string> Notes;
  std::vector<EncodedAnew> Encoded; // the sections encoded anew
};
// Files added to the volume chosen (see ChooseVolume); a file whose name is there already is an
// error, unless Replace puts the new one in its place. A file that is damaged or that the
// volume cannot hold (see FileChecks.h) is refused, and so is a guarded file that an a-priori
// file of the volume lists (see GuardedFileStartedFirst), a guarded file that nothing in the
// output could open, and any output whose guarded files the input's provider opened and no
// longer can (see GuardedFileUnopened), a guarded file of one of the driver's names or of a name
// that Extraction's Extractors give (see ProvidesExtraction), and an extraction driver's file
// that would leave the image with several that can start (see AllowSeveralExtractors).
InsertOutcome InsertFiles(const FirmwareImage &Image, const VolumeChoice &Volume,
                          const std::vector<FfsFile> &Files, const InsertOptions &Options);

} // namespace FwImage
