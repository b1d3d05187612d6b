// SPDX-License-Identifier: MIT
// unguard: guarded files given back their sections and dependency expression.
#pragma once

#include "Rebuild.h"

namespace FwImage {

// The inverse of GuardFiles: the sections leave the CRC32 section, and CRC32_SECTION_GUID
// leaves the dependency expression (a driver that guard gave the assumed expression gets no
// dependency section again). A file that is not guarded is left alone and said so; one whose
// CRC does not match is refused, since unguarding would hide that its content changed.
FileEdit UnguardFiles(const FirmwareImage &Image, const std::vector<FileChoice> &Files,
                      bool AllOfName = false);

} // namespace FwImage
