// SPDX-License-Identifier: MIT
// unguard: guarded files given back their sections and dependency expression.
#pragma once

#include "Rebuild.h"

namespace FwImage {

// The inverse of GuardFiles, for every guarded file (see IsGuarded): each CRC32 section of the
// file's own sections leaves, at any depth, its sections taking its place and whatever encloses
// it encoded anew; CRC32_SECTION_GUID leaves the dependency expression (a driver that guard gave
// the assumed expression gets no dependency section again). A file that is not guarded is left
// alone and said so; one with a CRC32 section that does not match is refused, since unguarding
// would hide that its content changed.
FileEdit UnguardFiles(const FirmwareImage &Image, const std::vector<FileChoice> &Files,
                      bool AllOfName = false);

} // namespace FwImage
