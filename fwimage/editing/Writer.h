// SPDX-License-Identifier: MIT
// Writes new elements of a firmware image: sections, FFS files, pad files, dependency
// expressions, with every size and checksum the format asks.
#pragma once

#include "EditError.h"
#include "FirmwareImage.h"

#include <span>
#include <variant>

namespace FwImage {

// A section of Type whose header continues with TypeHeader: the common header while the whole
// fits its 24-bit Size, the extended one past that.
Bytes MakeSection(std::uint8_t Type, ByteSpan TypeHeader, ByteSpan Content);
// A GUID-defined section: GuidHeader follows Attributes, and DataOffset points past it.
Bytes MakeGuidedSection(const Guid &Definition, std::uint16_t Attributes, ByteSpan GuidHeader,
                        ByteSpan Content);
// A CRC32 GUIDed section of the content, in the header form the driver reads.
OrError<Bytes> MakeCrc32Section(ByteSpan Content, std::uint16_t Attributes);
// UI and version sections hold their text in UCS-2: Text is UTF-8, and refused when it is not
// or when it holds a character that UCS-2 cannot (past U+FFFF) or a NUL, which would end it.
OrError<Bytes> MakeUiSection(const std::string &Name);
// That text in UCS-2, closed by a NUL; the error completes "the text ...".
OrError<Bytes> EncodeUcs2(const std::string &Text);
OrError<Bytes> MakeVersionSection(const std::string &Version);
// Sections one after another, each on its 4-byte boundary.
Bytes MakeSectionStream(const std::vector<Bytes> &Sections);

// Guarded sections: processing required and authentication status valid, so that a firmware
// without the driver cannot read the payload unchecked.
inline constexpr std::uint16_t GuardedSectionAttributes = 0x03;

struct FileHeaderFields {
  Guid Name;
  std::uint8_t Type = 0;
  std::uint8_t Attributes = 0; // FFS attributes; the large-file bit is set as the size needs
  std::uint8_t State = 0;      // as stored; see FileStateFor
};
// The state of a complete file (header and data valid) as a volume of that polarity stores it.
std::uint8_t FileStateFor(bool ErasePolarity);
// A file of the data (a section stream for most types), with its checksums. Large files (FFS3)
// only where AllowLarge says the volume takes them.
OrError<Bytes> MakeFile(const FileHeaderFields &Fields, ByteSpan Data, bool AllowLarge);
Bytes MakePadFile(std::uint64_t Size, bool ErasePolarity);

// Dependency expressions of DXE drivers.
Bytes DepexTrue();
Bytes DepexAllOf(const std::vector<Guid> &Protocols);
// The expression that also requires Protocol; an error for BEFORE and AFTER, which cannot
// be combined.
OrError<Bytes> DepexAlsoRequiring(ByteSpan Expression, const Guid &Protocol);
// What PI assumes of a DXE driver without a dependency section: every architectural protocol.
const std::vector<Guid> &ArchitecturalProtocols();
bool DepexRequires(ByteSpan Expression, const Guid &Protocol);

} // namespace FwImage
