// SPDX-License-Identifier: MIT
#pragma once

#include "FirmwareImage.h"

namespace FwImage {

// Where a section's body starts in its bytes: after the common header and the fields of its
// type (a version's build number, a freeform section's subtype GUID, a compression section's
// fields; a GUID-defined section's DataOffset).
std::uint64_t SectionBodyOffset(const Element &Section);

} // namespace FwImage
