// SPDX-License-Identifier: MIT
// remove: files taken out of their volumes, and out of the a-priori list that names them.
#pragma once

#include "ExtractionProviders.h"
#include "Rebuild.h"

namespace FwImage {

// The files leave their volumes, each laid out again from the first change. Refused: a name
// given twice, the volume top file, the SEC, PEI and DXE cores and any file that holds one (or
// whose content cannot be read to tell), the extraction driver's file (or a file that holds it)
// while guarded sections remain and no other of its files that can start stays, unless Source
// says where the protocol comes from (a file it names must stay and be one that can serve), and
// a file that an a-priori file lists, unless FromAPriori removes it from that list as well.
FileEdit RemoveFiles(const FirmwareImage &Image, const std::vector<FileChoice> &Files,
                     bool FromAPriori, const ExtractionSource &Source = {}, bool AllOfName = false);

} // namespace FwImage
