// SPDX-License-Identifier: MIT
// How the model's and the edits' tests read an image: parsed, its CRC32 GUIDed sections run
// through the driver's own routine, and scanned. Every image read so must round-trip byte for
// byte, and every element's children must cover its bytes (decoded ones too).
#pragma once

#include "FirmwareImage.h"
#include "ImageBuilder.h"
#include "Scan.h"

namespace Crc32Tests {

struct Parsed {
  FwImage::FirmwareImage Image;
  FwImage::ScanReport Report;
};

Parsed ParseAndScan(const ImageBuilder::Bytes &Data);

} // namespace Crc32Tests
