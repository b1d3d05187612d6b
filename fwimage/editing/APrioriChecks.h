// SPDX-License-Identifier: MIT
// What the a-priori files of an image mean for a guarded file: the dispatcher starts a file they
// list before any driver, so before the extraction driver that would open it.
#pragma once

#include "APriori.h"
#include "Writer.h"

namespace FwImage {

// Why the dispatcher would start File before the extraction driver could open it, or why that
// cannot be told: an a-priori file of its volume lists it, or cannot be read. A phrase that
// follows the file's label.
std::optional<std::string> APrioriFault(const Element &File, const std::vector<APrioriList> &Lists);

// Why an edited image would not boot: a file of it that holds a CRC32 GUIDed section is one that
// guard would refuse for the a-priori files of its volume (see GuardFiles), so its dispatcher
// would start it before the extraction driver could open it. Insert and replace check their
// output by this, whether the guarded file or the list that names it is what changed.
std::optional<EditError> GuardedFileStartedFirst(const Bytes &Edited);
std::optional<EditError> GuardedFileStartedFirst(const Element &Edited);
// The same for one volume's bytes as an edit lays them out, before anything that encloses the
// volume is encoded again: an edit refused here is refused before it costs an encoding.
std::optional<EditError> GuardedFileStartedFirstIn(ByteSpan NewVolume);

} // namespace FwImage
