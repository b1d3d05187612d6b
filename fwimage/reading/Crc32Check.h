// SPDX-License-Identifier: MIT
// CRC32 GUIDed sections in the image model: read as a format, and run through the driver.
#pragma once

#include "ByteView.h"
#include "FirmwareImage.h"

namespace FwImage {

// The header fields, the stored and the computed CRC, and the verdict that the bytes alone
// give. Extended says the section has the Size 0xFFFFFF form of the common header.
Crc32Facts ReadCrc32Facts(ByteView Section, bool Extended);

} // namespace FwImage
