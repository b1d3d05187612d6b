// SPDX-License-Identifier: MIT
// What the edit tests share: the names of their volumes and files, builders of the files they
// edit, and the checks of an edit's output. Each edit's tests are in its own file.
#pragma once

#include "Edit.h"
#include "ImageBuilder.h"
#include "Scan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Crc32Tests {

namespace ib = ImageBuilder;
using FwImage::Element;
using FwImage::ElementKind;

inline const ib::GuidBytes VolumeName = ib::Guid("ED170000-0001-4000-8000-000000000001");
inline const ib::GuidBytes InnerName = ib::Guid("ED170000-0001-4000-8000-000000000002");
inline const ib::GuidBytes NameA = ib::Guid("ED170000-000A-4000-8000-00000000000A");
inline const ib::GuidBytes NameB = ib::Guid("ED170000-000B-4000-8000-00000000000B");
inline const ib::GuidBytes NameC = ib::Guid("ED170000-000C-4000-8000-00000000000C");
inline const ib::GuidBytes TopFileName = ib::Guid("1BA0062E-C779-4582-8566-336AE8F78F09");
inline const ib::GuidBytes SomeProtocol = ib::Guid("ED170000-0DE0-4000-8000-0000000000DE");
// The FFS files of the project's driver, the default image's and the strict image's.
inline const ib::GuidBytes DriverFfs = ib::Guid("2E7B3331-6FB5-4982-8E07-6E1EA48D63DD");
inline const ib::GuidBytes StrictDriverFfs = ib::Guid("EEA8CF32-90DA-4CD9-BEBB-C80F9DFB34FD");
inline const ib::GuidBytes ConfigEntryDriverFfs = ib::Guid("313F1B1C-77CC-4081-90EF-A26F21ED0B82");
// The volume image file that holds an extraction driver (DriverInAGuardedVolume).
inline const ib::GuidBytes HolderName = ib::Guid("ED170000-00F1-4000-8000-0000000000F1");

inline constexpr std::uint8_t PeimFile = 0x06, PadFile = 0xF0, RawFile = 0x01, DepexSection = 0x13;
inline constexpr std::uint8_t DepPush = 0x02, DepAnd = 0x03, DepTrue = 0x06, DepEnd = 0x08,
                              DepBefore = 0x00;
inline constexpr std::uint8_t VersionSection = 0x14, UiSectionType = 0x15;
inline constexpr std::uint64_t FirstFile = 96;

FwImage::Guid G(const ib::GuidBytes &Id);

ib::Bytes Sections(std::uint8_t Seed = 0, std::size_t Length = 200);

ib::Bytes FileOf(const ib::GuidBytes &Name, const ib::Bytes &Data, std::uint8_t Type = 0x02);

// A DXE driver file under one of the names of the extraction driver's files.
ib::Bytes ExtractionDriverFile(const ib::GuidBytes &Name = DriverFfs, std::uint8_t Type = 0x07);

FwImage::FfsFile Ffs(const ib::Bytes &File);

// The edit's output, parsed: it must round-trip, and it must scan clean.
struct Edited {
  ib::Bytes Bytes;
  FwImage::FirmwareImage Image;
  FwImage::ScanReport Report;
};

Edited Expect(const FwImage::OrError<ib::Bytes> &Result);

std::string Refusal(const FwImage::OrError<ib::Bytes> &Result);

const Element *FileNamed(const Element &Node, const ib::GuidBytes &Name);

ib::Bytes Slice(const ib::Bytes &Data, std::size_t From, std::size_t Length);

std::uint64_t FreeSpace(const Element &Volume);

// A firmware image file's bytes (in FirmwareImageTest.cpp).
ib::Bytes ReadImage(const char *Path);

// A PE32 section of the least PE image for Machine.
ib::Bytes Pe32Of(std::uint16_t Machine);

ib::Bytes Push(const ib::GuidBytes &Id);

ib::Bytes Concat(std::vector<ib::Bytes> Parts);

ib::Bytes APrioriOf(const ib::GuidBytes &Name, const std::vector<ib::GuidBytes> &Listed);

inline const ib::Bytes DriverA =
    FileOf(NameA, ib::Stream({ib::Section(ib::Pe32, ib::Pattern(200, 1))}), 0x07);

// The options that name a file as the extraction protocol's provider, and that say the firmware
// brings its own.
FwImage::GuardOptions ExtractorNamed(const ib::GuidBytes &Name);
FwImage::GuardOptions ExtractionProvided();
// Insert's Options with the extraction protocol said to come from outside the image, for what
// else insert does with a guarded file in an image that holds no extraction driver.
FwImage::InsertOptions ProvidedElsewhere(FwImage::InsertOptions Options = {});

// Extraction drivers that the DXE dispatcher could never start before a guarded file needs
// them: in a volume inside a CRC32 GUIDed section, guarded themselves, waiting for the protocol
// they install, or of a type it does not run.
ib::Bytes DriverImage();
ib::Bytes DriverInAGuardedVolume();
ib::Bytes GuardedDriver(const ib::GuidBytes &Name = ConfigEntryDriverFfs);
ib::Bytes DependencyOn(const std::vector<std::uint8_t> &Expression);
std::vector<std::uint8_t> PushCrc32();
ib::Bytes DriverWaitingForItself();

// Text as a name or version section holds it: UCS-2, NUL-terminated unless Nul is false.
ib::Bytes Ucs2(const std::string &Text, bool Nul = true);

} // namespace Crc32Tests
