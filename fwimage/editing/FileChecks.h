// SPDX-License-Identifier: MIT
// What an FFS file must be before an edit puts it into a volume: intact (every section of it
// readable, every CRC32 section matching its CRC), allowed by the volume (its data alignment,
// its size form) and built for the processor of the volume's other images.
#pragma once

#include "FirmwareImage.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace FwImage {

// The FFS file that is the whole of Data, parsed; nothing when it is not one (see ReadFfsFile).
std::optional<Element> ParseFfsFile(const Bytes &Data);

// Why the parsed file is damaged: a problem found in it (a section that does not fit, a data
// checksum that fails) or a CRC32 section that does not check, unless AllowCrc32Mismatch lets
// a mismatched CRC through; nothing when it is intact.
std::optional<std::string> FileFault(const Element &File, bool AllowCrc32Mismatch);

// The processors that the PE32, PIC and TE images of Node's files are built for (see
// ProcessorOf), leaving out the files named in Except and the images of inner volumes; for the
// image root, those of every volume.
std::set<std::uint16_t> ImageProcessors(const Element &Node, const std::vector<Guid> &Except);

// Why the volume cannot take the file: a data alignment larger than the volume's, a large file
// outside FFS3, or an image for a processor that is not among Processors (the processors of the
// volume's other images; when empty, nothing is compared). Nothing when it can.
std::optional<std::string> VolumeFault(const Element &File, const Element &Volume,
                                       const std::set<std::uint16_t> &Processors);

} // namespace FwImage
