// SPDX-License-Identifier: MIT
// replace --region: one region of an image with a flash descriptor given new bytes.
#pragma once

#include "Rebuild.h"

namespace FwImage {

// The bytes of region Number become Content, which must be exactly the region's size; every
// other byte of the image stays as it was. Refused: an image without a flash descriptor, a
// region it leaves unused or that runs past the end of the image, the descriptor region itself
// (its layout says where every region lies: a new layout is a new flash image), content of
// another size, and an image that does not then walk clean: a problem anywhere (what cannot be
// opened is accepted with AllowUnopened) or a CRC32 GUIDed section that does not match. For the
// BIOS region that is its new content, walked as scan walks it; for any other region, whose
// bytes the tool does not read, it is the rest of the image, refused as every edit refuses it.
OrError<Bytes> ReplaceRegion(const FirmwareImage &Image, unsigned Number, const Bytes &Content,
                             bool AllowUnopened);

} // namespace FwImage
