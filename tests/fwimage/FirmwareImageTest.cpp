// SPDX-License-Identifier: MIT
// The firmware-image model on images built here, byte by byte, and on the real firmware images
// that Debian packages.

#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "ImageBuilder.h"
#include "NamedCase.h"
#include "ParseAndScan.h"
#include "Scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

namespace Crc32Tests {

namespace ib = ImageBuilder;
using FwImage::Crc32Verdict;
using FwImage::Element;
using FwImage::ElementKind;

// The outer and inner volume, and the two files, carry different GUIDs so that a finding's labels
// tell which one it lies in. FileName marks the file around the CRC32 section a test looks for;
// OtherFileName marks the file that encloses a volume or comes before the sentinel.
const ib::GuidBytes VolumeName = ib::Guid("A1B2C3D4-0001-4000-8000-00000000F00D");
const ib::GuidBytes InnerVolumeName = ib::Guid("A1B2C3D4-0002-4000-8000-00000000F00D");
const ib::GuidBytes FileName = ib::Guid("1E5F0000-1111-4222-8333-444455556666");
const ib::GuidBytes OtherFileName = ib::Guid("1E5F0000-2222-4222-8333-444455556666");

// The GUID goes through the model's own formatter, so the expected labels agree with the scan's in
// letter case and byte order without a second formatter here.
std::string Text(const ib::GuidBytes &Id) {
  return FwImage::Guid::FromBytes(Id.data()).Text();
}

// The layout the builder gives: a named volume's first file at 96, a file's first section 24
// bytes on (32 for a large file).
constexpr std::uint64_t FirstFile = 96;
// Holds for ordinary files only. A file built with .Large = true needs 32 instead, as the FFS3
// case adds by hand.
constexpr std::uint64_t FileHeader = 24;

// Fields is a copy whose Name is overwritten, so a caller can set the other fields but not the
// name. With the default fields the volume is 64 KiB long, and SecondVolume and the Extent default
// below depend on that.
ib::Bytes OneFileVolume(const ib::Bytes &Sections, ib::VolumeFields Fields = {}) {
  Fields.Name = VolumeName;
  return ib::Volume(Fields, {ib::File({.Name = FileName}, Sections)});
}

// A CRC32 section that a test expects scan to find.
struct ExpectedCrc32 {
  // Labels from the outermost element inwards, ending with the CRC32 section itself.
  std::vector<std::string> Place;
  std::uint64_t Offset; // in the image, or in the bytes Inside names
  std::string Inside;   // empty: in the image
  Crc32Verdict Verdict;
  std::uint32_t AuthenticationStatus;
};

// Build is a function, not a finished image, so the bytes are made when the case runs and not when
// the parameters are set up. That matters for LargeFileImage, which is 18 MiB.
struct BuiltImageCase {
  const char *Name;
  std::function<ib::Bytes()> Build;
  std::vector<ExpectedCrc32> Expected;
};

// One instance for each BuiltImageCase; CaseName turns the parameter into the test's name.
class BuiltImageTest : public ::testing::TestWithParam<BuiltImageCase> {};

// Findings are compared by index, so a case must list its sections in the order the scan reports
// them. A CRC32 section that holds another comes first, as InsideAnotherCrc32Section shows.
TEST_P(BuiltImageTest, ScanFindsEveryCrc32SectionWithItsVerdictAndPlace) {
  const BuiltImageCase &Case = GetParam();
  const Parsed Result = ParseAndScan(Case.Build());
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(Result.Report.Problems.empty())
      << Result.Report.Problems.front().What << " at " << Result.Report.Problems.front().At.Offset;
  // An assertion and not an expectation: the loop indexes both lists and relies on equal lengths.
  ASSERT_EQ(Result.Report.Crc32Sections.size(), Case.Expected.size());
  for (std::size_t Index = 0; Index < Case.Expected.size(); Index++) {
    const ExpectedCrc32 &Want = Case.Expected[Index];
    const FwImage::Crc32Finding &Got = Result.Report.Crc32Sections[Index];
    EXPECT_EQ(Got.At.Labels(), Want.Place) << Index;
    EXPECT_EQ(Got.At.Offset, Want.Offset) << Index;
    // Space is null for a section that lies directly in the image. For one in decoded bytes it
    // names the section they came from, and Offset then counts from the start of those bytes.
    EXPECT_EQ(Got.At.Space ? Got.At.Space->Text() : "", Want.Inside) << Index;
    EXPECT_EQ(Got.Facts.Verdict, Want.Verdict) << Index << ": " << Got.Facts.Why;
    EXPECT_EQ(Got.Facts.AuthenticationStatus, Want.AuthenticationStatus) << Index;
    // Required even where the driver refuses the section: RefusedByDriver is itself an outcome of
    // asking the driver.
    EXPECT_TRUE(Got.Facts.DriverChecked);
  }
}

// These strings are built during static initialization, which runs in order of definition within
// this source file, so they must stay below the GUID constants they read.
const std::string Volume = "volume " + Text(VolumeName);
const std::string InnerVolume = "volume " + Text(InnerVolumeName);
const std::string TheFile = "file " + Text(FileName);
// Failed is Signed with 0x8 added in each 16-bit half. The cases expect Signed with Match, Failed
// with Mismatch, and 0 where the driver refused the section.
constexpr std::uint32_t Signed = 0x00020002, Failed = 0x000A000A;

ib::Bytes RawPayload() {
  // A 4-byte section header and 300 bytes of data make 304 bytes, already a multiple of 4, so
  // nothing needs padding when it is wrapped or followed by another section.
  return ib::Stream({ib::Section(ib::Raw, ib::Pattern(300))});
}

// volume > file > LZMA > volume image > volume > file > CRC32, as firmware keeps its DXE volume.
ib::Bytes CompressedVolume(bool X86) {
  // In the decompressed bytes, the volume image section's 4-byte header comes first, then this
  // volume. Its CRC32 section therefore lies at 4 + 96 + 24 = 124 there, the offset the two
  // compressed cases expect.
  const ib::Bytes Inner = ib::Volume(
      {.Name = InnerVolumeName}, {ib::File({.Name = FileName}, ib::Crc32Section(RawPayload()))});
  // X86 selects the other LZMA section kind, which the scan labels "LZMA x86 section". Either way
  // the section starts at 96 + 24 = 120 in the image, hence "at 0x78" in the expected text.
  const ib::Bytes Lzma = ib::LzmaSection(ib::Section(ib::VolumeImage, Inner), X86);
  return ib::Volume({.Name = VolumeName, .Length = 128 * 1024},
                    {ib::File({.Name = OtherFileName, .Type = ib::VolumeImageFile}, Lzma)});
}

// In an FFS3 volume, a large file of more than 16 MiB whose CRC32 section lies past 16 MiB.
ib::Bytes LargeFileImage() {
  // 17 MiB does not fit the 24-bit size of an ordinary section header, so the section takes the
  // 8-byte extended header.
  const ib::Bytes Big = ib::Section(ib::Raw, ib::Pattern(17 << 20));
  // The raw section is 17,825,800 bytes, a multiple of 4, so the CRC32 section follows it with no
  // padding. Its image offset is 96 + 32 + 17,825,800 = 17,825,928, beyond the 16,777,216 bytes of
  // 16 MiB.
  const ib::Bytes Data = ib::Stream({Big, ib::Crc32Section(RawPayload())});
  // A file this large needs the FFS3 file system and the 32-byte file header. The volume's 18 MiB
  // leave room for the headers and the section after the 17 MiB.
  return ib::Volume({.FileSystem = ib::Ffs3, .Name = VolumeName, .Length = 18 << 20},
                    {ib::File({.Name = FileName, .Large = true}, Data)});
}

// The 17 MiB of data and the 8-byte extended section header; it must change together with the
// pattern's length in LargeFileImage.
const std::uint64_t BigSectionSize = (17 << 20) + 8;

// Most offsets are 96 + 24 = 120, the first section of the first file. The nested case adds the
// outer section's 28 bytes, giving 148. A bare section starts at 0 and has only its own label,
// since no volume or file encloses it.
INSTANTIATE_TEST_SUITE_P(
    Images, BuiltImageTest,
    ::testing::Values(
        BuiltImageCase{"Good",
                       [] { return OneFileVolume(ib::Crc32Section(RawPayload())); },
                       {{{Volume, TheFile, "CRC32 section"},
                         FirstFile + FileHeader,
                         "",
                         Crc32Verdict::Match,
                         Signed}}},
        BuiltImageCase{"Tampered",
                       [] { return OneFileVolume(ib::Crc32Section(RawPayload(), true)); },
                       {{{Volume, TheFile, "CRC32 section"},
                         FirstFile + FileHeader,
                         "",
                         Crc32Verdict::Mismatch,
                         Failed}}},
        BuiltImageCase{"InsideACompressedVolumeInsideAFile",
                       [] { return CompressedVolume(false); },
                       {{{Volume, "file " + Text(OtherFileName), "LZMA section",
                          "volume image section", InnerVolume, TheFile, "CRC32 section"},
                         4 + FirstFile + FileHeader,
                         "the LZMA section at 0x78",
                         Crc32Verdict::Match,
                         Signed}}},
        BuiltImageCase{"InsideAnX86CompressedVolume",
                       [] { return CompressedVolume(true); },
                       {{{Volume, "file " + Text(OtherFileName), "LZMA x86 section",
                          "volume image section", InnerVolume, TheFile, "CRC32 section"},
                         4 + FirstFile + FileHeader,
                         "the LZMA section at 0x78",
                         Crc32Verdict::Match,
                         Signed}}},
        BuiltImageCase{
            "InsideAnotherCrc32Section",
            [] { return OneFileVolume(ib::Crc32Section(ib::Crc32Section(RawPayload()))); },
            {{{Volume, TheFile, "CRC32 section"},
              FirstFile + FileHeader,
              "",
              Crc32Verdict::Match,
              Signed},
             {{Volume, TheFile, "CRC32 section", "CRC32 section"},
              FirstFile + FileHeader + 28,
              "",
              Crc32Verdict::Match,
              Signed}}},
        BuiltImageCase{"AfterPadding",
                       [] {
                         // The 0x3000 leading bytes are erased flash, so they move the volume
                         // without causing a problem. The section is then expected at 12,288 + 120
                         // = 12,408.
                         return ib::Concat({ib::Bytes(0x3000, 0xFF),
                                            OneFileVolume(ib::Crc32Section(RawPayload()))});
                       },
                       {{{Volume, TheFile, "CRC32 section"},
                         0x3000 + FirstFile + FileHeader,
                         "",
                         Crc32Verdict::Match,
                         Signed}}},
        BuiltImageCase{"WithTheExtendedSizeHeader",
                       [] { return OneFileVolume(ib::Crc32Section(RawPayload(), false, true)); },
                       {{{Volume, TheFile, "CRC32 section"},
                         FirstFile + FileHeader,
                         "",
                         Crc32Verdict::RefusedByDriver,
                         0}}},
        BuiltImageCase{"UnderErasePolarityZero",
                       [] {
                         // Polarity is set on the volume and on the file alike, because the file's
                         // state byte is stored according to the polarity of the volume that holds
                         // it.
                         return ib::Volume({.Name = VolumeName, .ErasePolarity = false},
                                           {ib::File({.Name = FileName, .ErasePolarity = false},
                                                     ib::Crc32Section(RawPayload()))});
                       },
                       {{{Volume, TheFile, "CRC32 section"},
                         FirstFile + FileHeader,
                         "",
                         Crc32Verdict::Match,
                         Signed}}},
        BuiltImageCase{"BareSection",
                       [] { return ib::Crc32Section(RawPayload()); },
                       {{{"CRC32 section"}, 0, "", Crc32Verdict::Match, Signed}}},
        BuiltImageCase{"BareTamperedSection",
                       [] { return ib::Crc32Section(RawPayload(), true); },
                       {{{"CRC32 section"}, 0, "", Crc32Verdict::Mismatch, Failed}}},
        BuiltImageCase{"InALargeFfs3FileOver16MiB",
                       LargeFileImage,
                       {{{Volume, TheFile, "CRC32 section"},
                         FirstFile + 32 + BigSectionSize,
                         "",
                         Crc32Verdict::Match,
                         Signed}}}),
    CaseName);

// The state bits read the same under either erase polarity, and free space is the erased byte.
TEST(ErasePolarity, StateBitsAndFreeSpaceFollowIt) {
  // With polarity 1 a valid file stores its state as 0xF8 and the model inverts it to 0x07. With
  // polarity 0 the same 0x07 must come out, so code that reads State need not know the polarity.
  for (const bool Polarity : {true, false}) {
    const Parsed Result = ParseAndScan(
        ib::Volume({.Name = VolumeName, .ErasePolarity = Polarity},
                   {ib::File({.Name = FileName, .ErasePolarity = Polarity}, RawPayload())}));
    // Asserted because the next lines index Children; the same goes for the check that the volume
    // holds exactly a file and free space.
    ASSERT_EQ(Result.Image.Root.Children.size(), 1U);
    // This local hides the label string of the same name at namespace scope.
    const Element &Volume = Result.Image.Root.Children[0];
    EXPECT_EQ(Volume.ErasePolarity, Polarity);
    ASSERT_EQ(Volume.Children.size(), 2U) << Polarity;
    EXPECT_EQ(Volume.Children[0].State, 0x07) << Polarity; // header and data valid
    EXPECT_EQ(Volume.Children[1].Kind, ElementKind::FreeSpace) << Polarity;
    EXPECT_TRUE(Result.Report.Problems.empty()) << Polarity;
  }
}

// Two separate results meet here: the model's own CRC computation, which succeeds, and the
// driver's extraction, which does not happen. The verdict alone would not show that the stored CRC
// is right.
TEST(Crc32Facts, ExtendedSizeSectionHasItsCrcCheckedAndTheDriverRefusesIt) {
  const Parsed Result = ParseAndScan(OneFileVolume(ib::Crc32Section(RawPayload(), false, true)));
  ASSERT_EQ(Result.Report.Crc32Sections.size(), 1U);
  const FwImage::Crc32Facts &Facts = Result.Report.Crc32Sections[0].Facts;
  EXPECT_TRUE(Facts.ExtendedHeader);
  // The ordinary CRC32 header is 28 bytes; the extended size field adds 4.
  EXPECT_EQ(Facts.DataOffset, 32);
  // Must hold before ComputedCrc is dereferenced on the next line.
  ASSERT_TRUE(Facts.ComputedCrc);
  EXPECT_EQ(*Facts.ComputedCrc, Facts.StoredCrc);
  EXPECT_FALSE(Facts.DriverExtracted);
  EXPECT_NE(Facts.Why.find("its CRC matches"), std::string::npos) << Facts.Why;
}

// The section is changed before the file and volume are built around it, so those are made from
// the changed bytes and the fault stays in the section.
TEST(Crc32Facts, DataOffsetInsideTheHeaderIsMalformed) {
  ib::Bytes Section = ib::Crc32Section(RawPayload());
  // DataOffset follows the 4-byte section header and the 16-byte GUID. Its good value, 28, fits
  // the low byte, so changing one byte is enough. The new value of 20 points at the field itself,
  // before the 28-byte header ends.
  Section[20] = 20; // DataOffset
  const Parsed Result = ParseAndScan(OneFileVolume(Section));
  ASSERT_EQ(Result.Report.Crc32Sections.size(), 1U);
  EXPECT_EQ(Result.Report.Crc32Sections[0].Facts.Verdict, Crc32Verdict::Malformed);
  EXPECT_NE(Result.Report.Crc32Sections[0].Facts.Why.find("inside the 28-byte header"),
            std::string::npos);
}

// Bad input: each fault becomes a problem on the element where it lies, at its offset, and the
// walk goes on to find the sentinel section that follows.
struct BadImageCase {
  const char *Name;
  std::function<ib::Bytes()> Build;
  const char *Problem; // a part of the problem's text
  // Where the faulty element starts, which need not be the byte that was changed: data written at
  // 0x8000 in free space is reported at the start of that free space.
  std::uint64_t ProblemOffset;
  bool SentinelFound; // the good CRC32 section after the fault
};

class BadImageTest : public ::testing::TestWithParam<BadImageCase> {};

// The scan found a problem at Offset whose text holds What, and is not clean.
void ExpectProblemAt(const Parsed &Result, const char *What, std::uint64_t Offset) {
  // Text and offset must match in the same problem. A right text at a wrong offset, or two
  // problems that each match by half, do not count. Other problems may be present.
  bool Found = false;
  for (const FwImage::Finding &Problem : Result.Report.Problems) {
    Found |= Problem.What.find(What) != std::string::npos && Problem.At.Offset == Offset;
  }
  EXPECT_TRUE(Found) << "no problem '" << What << "' at " << Offset;
  EXPECT_FALSE(Result.Report.Clean());
}

// Any CRC32 section with verdict Match counts as the sentinel, wherever it lies. For
// VolumeHeaderChecksumFails it sits inside the faulty volume, so there the check shows that the
// volume is still opened.
TEST_P(BadImageTest, BecomesAProblemAndTheWalkGoesOn) {
  const BadImageCase &Case = GetParam();
  const Parsed Result = ParseAndScan(Case.Build());
  ExpectProblemAt(Result, Case.Problem, Case.ProblemOffset);
  bool Sentinel = false;
  for (const FwImage::Crc32Finding &Section : Result.Report.Crc32Sections) {
    Sentinel |= Section.Facts.Verdict == Crc32Verdict::Match;
  }
  EXPECT_EQ(Sentinel, Case.SentinelFound);
}

// Data is taken by value, so the caller's image stays as it was. The copy overwrites and does not
// grow the vector: At + Values.size() must not exceed its size. No checksum is made right again,
// so a change to a header can cause a checksum problem as well.
ib::Bytes Patched(ib::Bytes Data, std::size_t At, std::vector<std::uint8_t> Values) {
  std::copy(Values.begin(), Values.end(), Data.begin() + At);
  return Data;
}

// Its CRC is right, so it yields the Match verdict that tells whether the walk got this far.
ib::Bytes Sentinel() {
  return ib::Crc32Section(RawPayload());
}

// Two files: the first holds FirstData, the second the sentinel.
ib::Bytes TwoFiles(const ib::Bytes &FirstData) {
  // A fault put into FirstData stays within the first file, and the sentinel in the second stays
  // reachable. The first file is at FirstFile and its first section at FirstSection, which gives
  // the problem offsets below.
  return ib::Volume(
      {.Name = VolumeName, .Length = 128 * 1024},
      {ib::File({.Name = OtherFileName}, FirstData), ib::File({.Name = FileName}, Sentinel())});
}

// Wraps from the inside outwards, so each CRC covers a finished section and is right. Every level
// adds 28 bytes at the front; Depth 0 returns the plain raw section.
ib::Bytes Nested(unsigned Depth) {
  ib::Bytes Section = RawPayload();
  for (unsigned Level = 0; Level < Depth; Level++) {
    // The new section is built from the old one before the assignment replaces it.
    Section = ib::Crc32Section(Section);
  }
  return Section;
}

// Where the second of two default-sized volumes starts when they are joined end to end.
const std::uint64_t SecondVolume = 64 * 1024;
// The sentinel's file: its header, the CRC32 section's 28 bytes and the 304-byte raw section,
// rounded up to the 8-byte file alignment.
const std::uint64_t SentinelFileSpan = 24 + 28 + 304 + 4;
// 96 + 24 = 120.
const std::uint64_t FirstSection = FirstFile + FileHeader;

// Sizes are 24-bit little-endian: {0x00, 0x00, 0x10} at byte 20 of the file header claims 0x100000
// = 1,048,576 bytes. Bytes 16 and 17 are the header and data checksums. In the nested case the
// volume, the file and 30 sections make 32 levels, so the problem lies at 120 + 28 * 30 = 960.
// Misplaced free-space data is reported at 96 + 360 = 456.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadImageTest,
    ::testing::Values(
        BadImageCase{"FileRunsPastItsVolume",
                     [] {
                       // The first volume's only file claims more than the volume holds.
                       return ib::Concat(
                           {Patched(OneFileVolume(Sentinel()), FirstFile + 20, {0x00, 0x00, 0x10}),
                            OneFileVolume(Sentinel())});
                     },
                     "claims 1,048,576 bytes", FirstFile, true},
        BadImageCase{"SectionRunsPastItsFile",
                     [] {
                       // The raw section's size becomes 0x001000 = 4,096 while the file holds only
                       // its 304 bytes. The change is made before the file is built, so the file
                       // header still gives the true length and the walk can step to the second
                       // file.
                       return TwoFiles(Patched(RawPayload(), 0, {0x00, 0x10, 0x00}));
                     },
                     "claims 4,096 bytes", FirstSection, true},
        BadImageCase{"FileHeaderChecksumFails",
                     [] { return Patched(TwoFiles(RawPayload()), FirstFile + 16, {0x00}); },
                     "file header checksum fails", FirstFile, true},
        BadImageCase{"FileDataChecksumFails",
                     [] { return Patched(TwoFiles(RawPayload()), FirstFile + 17, {0x00}); },
                     "file data checksum fails", FirstFile, true},
        BadImageCase{"VolumeHeaderChecksumFails",
                     [] {
                       // Bytes 50 and 51 are the 16-bit header checksum. The rest of the header
                       // stays right, and the volume is still expected to be opened, so its own
                       // sentinel is found.
                       return Patched(OneFileVolume(Sentinel()), 50, {0x00, 0x00});
                     },
                     "volume header checksum fails", 0, true},
        BadImageCase{
            "VolumeRunsPastTheImage",
            [] {
              ib::Bytes Image = ib::Concat({OneFileVolume(Sentinel()), OneFileVolume(Sentinel())});
              // Leaves 1,000 of the second volume's 65,536 bytes: enough for its whole 72-byte
              // header to be read and its length to be seen running past the image.
              Image.resize(SecondVolume + 1000);
              return Image;
            },
            "runs past", SecondVolume, true},
        BadImageCase{"NestedPastTheDepthLimit", [] { return TwoFiles(Nested(40)); },
                     "nested deeper than 32 levels", FirstSection + 28 * 30, true},
        BadImageCase{"LzmaClaimsTooMuch",
                     [] {
                       // The 64-bit uncompressed size follows the 24-byte GUIDed header and the
                       // 5 bytes of properties: 1 GiB.
                       return TwoFiles(Patched(ib::LzmaSection(RawPayload()), 24 + 5,
                                               {0, 0, 0, 0x40, 0, 0, 0, 0}));
                     },
                     "claims to expand to 1073741824 bytes, past the limit", FirstSection, true},
        BadImageCase{"LzmaStreamIsCorrupt",
                     [] {
                       ib::Bytes Section = ib::LzmaSection(ib::Pattern(5000));
                       // The GUIDed header takes 24 bytes, the LZMA properties 5 and the size
                       // field 8, 37 in all. Starting at 40 leaves these intact, so the decoder
                       // itself has to fail, not the check on the claimed size.
                       for (std::size_t At = 40; At < Section.size(); At += 7) {
                         // XOR with a non-zero value changes each byte it touches, whatever was
                         // there.
                         Section[At] ^= 0x55;
                       }
                       return TwoFiles(Section);
                     },
                     "LZMA section: ", FirstSection, true},
        BadImageCase{"FileDataMisaligned",
                     [] {
                       // 16-byte alignment asked; the data starts at 96 + 24 = 120.
                       return ib::Volume(
                           {.Name = VolumeName, .Length = 128 * 1024},
                           {ib::File({.Name = OtherFileName, .Alignment = 1}, RawPayload()),
                            ib::File({.Name = FileName}, Sentinel())});
                     },
                     "is not aligned to the 16 bytes", FirstFile, true},
        BadImageCase{"FreeSpaceHoldsData",
                     [] { return Patched(OneFileVolume(Sentinel()), 0x8000, {0x12}); },
                     "holds bytes that are not erased", FirstFile + SentinelFileSpan, true},
        BadImageCase{"DependencyExpressionWithoutEnd",
                     [] {
                       // A driver waiting for TRUE that never ends its expression.
                       return TwoFiles(ib::Section(0x13, {0x06}));
                     },
                     "dependency expression: no END", FirstSection, true}),
    CaseName);

// A volume header whose fields cannot be right, with its checksum left wrong or made right
// again: a problem at the volume that names the field and its value. The volume is never taken
// for padding, and the walk goes on to the volume after it.
struct VolumeHeaderCase {
  const char *Name;
  // May lie past the fixed header: one case uses 72 + 16 to reach the extended header's size,
  // which follows a 16-byte GUID.
  std::uint64_t Field; // offset in the volume header
  std::vector<std::uint8_t> Value;
  const char *Problem; // a part of the problem's text
  bool Opened;         // the volume's files are still walked
  // The bytes the first volume's element must cover. It stays 64 KiB even where FvLength or
  // HeaderLength is unusable, so the element ends where the next volume starts. Only
  // FvLengthHalved expects the shorter length it writes.
  std::uint64_t Extent = 64 * 1024;
};

class VolumeHeaderTest : public ::testing::TestWithParam<VolumeHeaderCase> {};

// Byte offsets from the start of the volume. The block map at 0x38 holds 8-byte entries, and the
// builder writes one entry and an all-zero end entry: 56 + 16 = 72 bytes of header.
constexpr std::uint64_t FvLengthField = 0x20, HeaderLengthField = 0x30, ChecksumField = 0x32,
                        ExtHeaderOffsetField = 0x34, RevisionField = 0x37, BlockMapField = 0x38;
// The builder's header: 72 bytes, the extended header right after it.
constexpr std::size_t BuiltHeaderLength = 72;

// The 16-bit sum of the builder's header made zero again, as a careful forger would.
void MakeChecksumRight(ib::Bytes &Image, std::size_t Volume = 0) {
  // Volume is the byte offset of the header in Image, so the same function serves built images and
  // volumes deep in Debian's.
  std::uint8_t *Header = Image.data() + Volume;
  // The old checksum must be out of the sum before the new one is computed.
  Header[ChecksumField] = Header[ChecksumField + 1] = 0;
  std::uint16_t Sum = 0;
  // Covers the fixed 72 bytes and does not read HeaderLength, which a case may just have set to 0
  // or 0xFFFF. It therefore suits only volumes whose real header is 72 bytes long.
  for (std::size_t At = 0; At < BuiltHeaderLength; At += 2) {
    // Words are little-endian and the sum wraps at 16 bits.
    Sum = static_cast<std::uint16_t>(Sum + (Header[At] | Header[At + 1] << 8));
  }
  // The negated sum brings the total back to zero: words that add up to 0x1234 need 0xEDCC, and
  // together they make 0x10000, which is 0 in 16 bits.
  const auto Checksum = static_cast<std::uint16_t>(-Sum);
  Header[ChecksumField] = static_cast<std::uint8_t>(Checksum);
  Header[ChecksumField + 1] = static_cast<std::uint8_t>(Checksum >> 8);
}

// Each case runs twice, since a header with a wrong checksum and one with a right checksum must
// both be reported by field. With only the first, a parser that stopped at the checksum could hide
// the field's fault.
TEST_P(VolumeHeaderTest, IsAProblemNamingTheFieldAndNeverPadding) {
  const VolumeHeaderCase &Case = GetParam();
  for (const bool ChecksumRight : {false, true}) {
    // Patching comes before MakeChecksumRight, which has to sum the faulty value as well.
    ib::Bytes First = Patched(OneFileVolume(Sentinel()), Case.Field, Case.Value);
    if (ChecksumRight) {
      MakeChecksumRight(First);
    }
    // The sound volume behind the faulty one shows whether the walk resumes at the right place, 64
    // KiB in.
    const Parsed Result = ParseAndScan(ib::Concat({First, OneFileVolume(Sentinel())}));
    bool Named = false;
    for (const FwImage::Finding &Problem : Result.Report.Problems) {
      // A chain of one element puts the problem on the top-level volume itself and not on
      // something inside it.
      Named |= Problem.What.find(Case.Problem) != std::string::npos && Problem.At.Offset == 0 &&
               Problem.At.Chain.size() == 1;
    }
    EXPECT_TRUE(Named) << "no problem '" << Case.Problem << "' at 0, checksum right "
                       << ChecksumRight;
    EXPECT_FALSE(Result.Report.Clean());
    const std::vector<Element> &Top = Result.Image.Root.Children;
    // At least two, not exactly two: with FvLength halved to 0x8000, the bytes from there to
    // 0x10000 form an element of their own between the volumes. That is why the second volume is
    // taken with back().
    ASSERT_GE(Top.size(), 2U);
    EXPECT_EQ(Top[0].Kind, ElementKind::Volume);
    EXPECT_EQ(Top[0].Bytes.size(), Case.Extent);
    // NotOpened holds the reason a volume was kept whole, and is empty when its contents were
    // walked.
    EXPECT_EQ(Top[0].NotOpened.empty(), Case.Opened) << Top[0].NotOpened;
    EXPECT_EQ(Top.back().Kind, ElementKind::Volume);
    EXPECT_EQ(Top.back().Offset, 64 * 1024U);
    std::size_t Matches = 0;
    for (const FwImage::Crc32Finding &Section : Result.Report.Crc32Sections) {
      Matches += Section.Facts.Verdict == Crc32Verdict::Match;
    }
    // Both volumes hold a sentinel. The second is found in every case, the first only if its
    // volume is opened.
    EXPECT_EQ(Matches, Case.Opened ? 2U : 1U) << "checksum right " << ChecksumRight;
  }
}

// Least significant byte first, as the header stores FvLength: 0x8000 becomes 00 80 and six zero
// bytes.
std::vector<std::uint8_t> Le64(std::uint64_t Value) {
  std::vector<std::uint8_t> Out;
  for (int Byte = 0; Byte < 8; Byte++) {
    Out.push_back(static_cast<std::uint8_t>(Value >> (8 * Byte)));
  }
  return Out;
}

// The numbers in the texts follow from the 64 KiB volumes: two of them make the 0x20000 bytes that
// an all-ones FvLength runs past. An extended header at 0xFFF0 needs 20 bytes and would end at
// 0x10004, 4 past the volume. BlockMapWithoutItsEnd overwrites the end entry at 0x40, so no
// all-zero entry is left before 0x48.
INSTANTIATE_TEST_SUITE_P(
    Fields, VolumeHeaderTest,
    ::testing::Values(
        VolumeHeaderCase{"FvLengthZero", FvLengthField, Le64(0),
                         "FvLength 0x0 cannot hold the header", false},
        VolumeHeaderCase{"FvLengthShorterThanTheHeader", FvLengthField, Le64(0x40),
                         "FvLength 0x40 cannot hold the header", false},
        VolumeHeaderCase{"FvLengthAllOnes", FvLengthField, Le64(UINT64_MAX),
                         "FvLength 0xFFFFFFFFFFFFFFFF runs past the 0x20000 bytes", false},
        VolumeHeaderCase{"FvLengthHalved", FvLengthField, Le64(0x8000),
                         "block map covers 0x10000 bytes, more than FvLength 0x8000", true, 0x8000},
        VolumeHeaderCase{"HeaderLengthZero",
                         HeaderLengthField,
                         {0, 0},
                         "HeaderLength 0x0 is less than the 0x48 bytes",
                         false},
        VolumeHeaderCase{"HeaderLengthShort",
                         HeaderLengthField,
                         {0x40, 0},
                         "HeaderLength 0x40 is less than the 0x48 bytes",
                         false},
        VolumeHeaderCase{"HeaderLengthOdd",
                         HeaderLengthField,
                         {0xFF, 0xFF},
                         "HeaderLength 0xFFFF is odd",
                         false},
        VolumeHeaderCase{"HeaderLengthPastTheBlockMap",
                         HeaderLengthField,
                         {0x50, 0},
                         "HeaderLength 0x50 is not the end of the block map at 0x48",
                         false},
        VolumeHeaderCase{"BlockMapZeroed", BlockMapField, std::vector<std::uint8_t>(8, 0),
                         "block map covers 0x0 bytes, less than FvLength 0x10000", true},
        VolumeHeaderCase{"BlockMapEntryWithoutBlocks",
                         BlockMapField,
                         {0, 0, 0, 0},
                         "block map entry at 0x38 has NumBlocks 0x0 and Length 0x1000",
                         true},
        VolumeHeaderCase{"BlockMapWithoutItsEnd",
                         BlockMapField + 8,
                         {1, 0, 0, 0, 1, 0, 0, 0},
                         "the block map has no end entry before 0x48",
                         true},
        VolumeHeaderCase{"RevisionUnknown",
                         RevisionField,
                         {3},
                         "Revision 3 is neither 2 (PI) nor 1 (Framework)",
                         true},
        VolumeHeaderCase{"ExtendedHeaderPastTheVolume",
                         ExtHeaderOffsetField,
                         {0xF0, 0xFF},
                         "the extended header at ExtHeaderOffset 0xFFF0 runs past",
                         false},
        VolumeHeaderCase{"ExtendedHeaderInsideTheHeader",
                         ExtHeaderOffsetField,
                         {0x20, 0},
                         "ExtHeaderOffset 0x20 lies inside the header",
                         false},
        VolumeHeaderCase{"ExtendedHeaderSizeTooSmall",
                         BuiltHeaderLength + 16,
                         {4, 0, 0, 0},
                         "ExtHeaderSize 0x4 is less than the 20 bytes",
                         false},
        VolumeHeaderCase{"FileSystemZero", 0x10, std::vector<std::uint8_t>(16, 0),
                         "FileSystemGuid 00000000-0000-0000-0000-000000000000 names no file "
                         "system",
                         false}),
    CaseName);

// The file must exist, since file_size throws otherwise; the callers test for it and skip first. A
// short read sets the stream's fail bit and is reported by the expectation. ASSERT_TRUE cannot be
// used here, because it returns without a value.
ib::Bytes ReadImage(const char *Path) {
  std::ifstream File(Path, std::ios::binary);
  ib::Bytes Data(std::filesystem::file_size(Path));
  File.read(reinterpret_cast<char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  EXPECT_TRUE(File) << Path;
  return Data;
}

// The same faults in the headers of Debian's images: OVMF's volumes at 0x348000 (SEC) and at 0
// (the one around the compressed DXE volume), AAVMF's at 0x1000.
struct DebianVolumeHeaderCase {
  const char *Name;
  const char *Path;
  // Offset of the volume in the image; the fault's field offset is added to it.
  std::uint64_t Volume;
  bool AllFaults; // else one fault of each length, for a large image
};

class DebianVolumeHeaderTest : public ::testing::TestWithParam<DebianVolumeHeaderCase> {};

// A missing image skips the case, so the tests also run where the Debian packages are not
// installed.
TEST_P(DebianVolumeHeaderTest, EveryBadFieldIsAProblemAtItsVolume) {
  const DebianVolumeHeaderCase &Case = GetParam();
  if (!std::filesystem::exists(Case.Path)) {
    GTEST_SKIP() << Case.Path << " is missing";
  }
  // Read once and kept unchanged; every fault is applied to a fresh copy, so faults do not add up.
  const ib::Bytes Stock = ReadImage(Case.Path);
  struct Fault {
    std::uint64_t Field;
    std::vector<std::uint8_t> Value;
    const char *Problem;
  };
  // The texts leave out how much room there is, because that differs between the images.
  std::vector<Fault> Faults = {
      {FvLengthField, Le64(0), "FvLength 0x0 cannot hold the header"},
      {FvLengthField, Le64(0x40), "FvLength 0x40 cannot hold the header"},
      {FvLengthField, Le64(UINT64_MAX), "FvLength 0xFFFFFFFFFFFFFFFF runs past"},
      {HeaderLengthField, {0, 0}, "HeaderLength 0x0 is less than the 0x48 bytes"},
      {HeaderLengthField, {0x40, 0}, "HeaderLength 0x40 is less than the 0x48 bytes"},
      {HeaderLengthField, {0xFF, 0xFF}, "HeaderLength 0xFFFF is odd"}};
  if (Case.AllFaults) {
    // Sixteen zero bytes wipe out the one entry and the end entry, the whole block map of a
    // 72-byte header.
    Faults.push_back(
        {BlockMapField, std::vector<std::uint8_t>(16, 0), "the block map covers 0x0 bytes"});
  } else {
    // The first fault is FvLength 0 and the last HeaderLength 0xFFFF. The last is that one only
    // because nothing was appended on this branch, so a new fault in the list above changes the
    // choice. The large image is parsed 4 times instead of 14.
    Faults = {Faults.front(), Faults.back()};
  }
  for (const Fault &One : Faults) {
    for (const bool ChecksumRight : {false, true}) {
      // Field counts from the volume, so the position in the image is the sum, for example
      // 0x348000 + 0x20 for the SEC volume's FvLength.
      ib::Bytes Image = Patched(Stock, Case.Volume + One.Field, One.Value);
      if (ChecksumRight) {
        MakeChecksumRight(Image, Case.Volume);
      }
      const Parsed Result = ParseAndScan(Image);
      bool Named = false;
      for (const FwImage::Finding &Problem : Result.Report.Problems) {
        Named |=
            Problem.What.find(One.Problem) != std::string::npos && Problem.At.Offset == Case.Volume;
      }
      EXPECT_TRUE(Named) << One.Problem << ", checksum right " << ChecksumRight;
      EXPECT_FALSE(Result.Report.Clean());
      bool VolumeThere = false;
      for (const Element &Top : Result.Image.Root.Children) {
        // Offset and kind are tested together: padding that starts at the same place must not pass
        // for the volume.
        VolumeThere |= Top.Offset == Case.Volume && Top.Kind == ElementKind::Volume;
      }
      EXPECT_TRUE(VolumeThere) << One.Problem << ": taken for padding";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Debian, DebianVolumeHeaderTest,
    ::testing::Values(
        DebianVolumeHeaderCase{"OvmfSecVolume", "/usr/share/OVMF/OVMF_CODE_4M.fd", 0x348000, true},
        DebianVolumeHeaderCase{"OvmfFirstVolume", "/usr/share/OVMF/OVMF_CODE_4M.fd", 0, true},
        DebianVolumeHeaderCase{"AavmfVolume", "/usr/share/AAVMF/AAVMF_CODE.fd", 0x1000, false}),
    CaseName);

// Bytes that no volume claims are erased flash, or a problem at their offset: a volume whose
// signature is lost hides everything in it from a walk.
struct OutsideVolumesCase {
  const char *Name;
  const char *DebianImage; // patched by Build when set; the case is skipped where it is missing
  // Receives the Debian image, or an empty vector for the built cases, which ignore it.
  std::function<ib::Bytes(ib::Bytes)> Build;
  // A part of the problem's text. Null means that the scan must be clean.
  const char *Problem; // nothing for erased bytes
  std::uint64_t ProblemOffset;
};

class OutsideVolumesTest : public ::testing::TestWithParam<OutsideVolumesCase> {};

TEST_P(OutsideVolumesTest, BytesThatAreNotErasedAreAProblemAtTheirOffset) {
  const OutsideVolumesCase &Case = GetParam();
  if (Case.DebianImage != nullptr && !std::filesystem::exists(Case.DebianImage)) {
    GTEST_SKIP() << Case.DebianImage << " is missing";
  }
  // The image is read only after the check above has found it, and only for cases that name one.
  const Parsed Result =
      ParseAndScan(Case.Build(Case.DebianImage ? ReadImage(Case.DebianImage) : ib::Bytes{}));
  if (Case.Problem == nullptr) {
    EXPECT_TRUE(Result.Report.Clean());
    EXPECT_TRUE(Result.Report.Problems.empty()) << Result.Report.Problems.front().What;
    return;
  }
  ExpectProblemAt(Result, Case.Problem, Case.ProblemOffset);
}

// Callers pass 0xFF or 0x00 for an erased run and another value for a stray byte.
ib::Bytes Gap(std::size_t Length, std::uint8_t Value) {
  return ib::Bytes(Length, Value);
}

ib::Bytes SentinelVolume() {
  return OneFileVolume(Sentinel());
}

// A 4 KiB block before a volume that starts with the word Branch.
ib::Bytes BranchBlock(std::uint32_t Branch) {
  // The word is stored little-endian at the block's start, and the volume begins at 4096. An
  // AArch64 branch counts words from itself: 0x14000400 goes to 0x400 * 4 = 4096. An ARM branch
  // counts from 8 bytes ahead: 0xEA0003FE goes to (0x3FE + 2) * 4 = 4096. 0x14000401 lands 4 bytes
  // beyond the volume's start, so the block is reported.
  ib::Bytes Block = Gap(4096, 0xFF);
  Block =
      Patched(Block, 0,
              {static_cast<std::uint8_t>(Branch), static_cast<std::uint8_t>(Branch >> 8),
               static_cast<std::uint8_t>(Branch >> 16), static_cast<std::uint8_t>(Branch >> 24)});
  return ib::Concat({Block, SentinelVolume()});
}

// The four bytes from here spell _FVH in a sound volume, so an X in the first place gives the
// "XFVH" of the expected text.
const std::uint64_t SignatureField = 40;

// A run is reported as a whole, from its first byte to the next volume or the end of the image.
// For OVMF's first volume that is 0x348000 = 3,440,640 bytes, up to the SEC volume.
INSTANTIATE_TEST_SUITE_P(
    Padding, OutsideVolumesTest,
    ::testing::Values(
        OutsideVolumesCase{"SignatureOfTheFirstVolumeChanged", nullptr,
                           [](ib::Bytes) {
                             // Only the signature is damaged. The length in the header can still
                             // be read, which lets the problem say how large the lost volume was.
                             return ib::Concat({Patched(SentinelVolume(), SignatureField, {'X'}),
                                                SentinelVolume()});
                           },
                           "65,536 bytes at 0x0 lie outside any volume and are not erased: they "
                           "start with the header of a FFS2 volume of 65,536 bytes whose signature "
                           "is \"XFVH\"",
                           0},
        OutsideVolumesCase{
            "CodeBetweenVolumes", nullptr,
            [](ib::Bytes) {
              // The pattern is neither all 0xFF nor all 0x00 and does not begin with a volume
              // header, so the text has no hint about a lost volume.
              return ib::Concat({SentinelVolume(), ib::Pattern(4096), SentinelVolume()});
            },
            "4,096 bytes at 0x10000 lie outside any volume and are not erased", SecondVolume},
        OutsideVolumesCase{"OneByteAfterTheLastVolume", nullptr,
                           [](ib::Bytes) {
                             // One byte that is not erased spoils all 512. The problem gives the
                             // start of the run, 0x10000, not the place of the odd byte at its
                             // end.
                             return ib::Concat({SentinelVolume(), Gap(511, 0xFF), Gap(1, 0x5A)});
                           },
                           "512 bytes at 0x10000 lie outside", SecondVolume},
        OutsideVolumesCase{"ErasedOnesBetweenVolumes", nullptr,
                           [](ib::Bytes) {
                             return ib::Concat({Gap(4096, 0xFF), SentinelVolume(), Gap(4096, 0xFF),
                                                SentinelVolume()});
                           },
                           nullptr, 0},
        OutsideVolumesCase{"ErasedZerosBetweenVolumes", nullptr,
                           [](ib::Bytes) {
                             // A run of zeros counts as erased just as a run of ones does, even
                             // behind a volume whose erased byte is 0xFF.
                             return ib::Concat({SentinelVolume(), Gap(4096, 0x00)});
                           },
                           nullptr, 0},
        OutsideVolumesCase{"AArch64ResetVectorToTheVolume", nullptr,
                           [](ib::Bytes) { return BranchBlock(0x14000400); }, nullptr, 0},
        OutsideVolumesCase{"ArmResetVectorToTheVolume", nullptr,
                           [](ib::Bytes) { return BranchBlock(0xEA0003FE); }, nullptr, 0},
        OutsideVolumesCase{"BranchPastTheVolume", nullptr,
                           [](ib::Bytes) { return BranchBlock(0x14000401); },
                           "4,096 bytes at 0x0 lie outside", 0},
        OutsideVolumesCase{
            "OvmfDxeVolumeSignatureChanged", "/usr/share/OVMF/OVMF_CODE_4M.fd",
            [](ib::Bytes Image) { return Patched(std::move(Image), SignatureField, {'X'}); },
            "3,440,640 bytes at 0x0 lie outside any volume and are not erased: "
            "they start with the header of a FFS2 volume",
            0},
        OutsideVolumesCase{"OvmfSecVolumeSignatureChanged", "/usr/share/OVMF/OVMF_CODE_4M.fd",
                           [](ib::Bytes Image) {
                             // Clears the last of the four signature bytes, so a damaged signature
                             // is recognized whichever end the damage is at.
                             return Patched(std::move(Image), 0x348000 + SignatureField + 3, {0});
                           },
                           "lie outside any volume and are not erased: they start with the "
                           "header of a FFS2 volume",
                           0x348000},
        OutsideVolumesCase{"AavmfResetVectorStock", "/usr/share/AAVMF/AAVMF_CODE.fd",
                           [](ib::Bytes Image) { return Image; }, nullptr, 0},
        OutsideVolumesCase{"AavmfResetVectorChanged", "/usr/share/AAVMF/AAVMF_CODE.fd",
                           [](ib::Bytes Image) { return Patched(std::move(Image), 0, {0x01}); },
                           "4,096 bytes at 0x0 lie outside", 0}),
    CaseName);

// A CRC32 section on its own, as `pack` writes it, carries any payload: one that is not a section
// stream is data and kept whole, and the section is clean; one that is a stream is opened. In a
// file the payload is what the firmware opens as sections, and a broken stream is a problem.
struct BarePayloadCase {
  const char *Name;
  std::function<ib::Bytes()> Build;
  bool Opened;       // the payload was walked as sections
  bool Clean;        // no problem, every CRC32 section matches
  std::size_t Crc32; // CRC32 sections found
};

class BarePayloadTest : public ::testing::TestWithParam<BarePayloadCase> {};

// The loop goes down to the outermost CRC32 section, whether it is bare or in a file in a volume,
// and the checks then look at its payload.
TEST_P(BarePayloadTest, IsSectionsOnlyWhereItFormsAStream) {
  const BarePayloadCase &Case = GetParam();
  const Parsed Result = ParseAndScan(Case.Build());
  EXPECT_EQ(Result.Report.Clean(), Case.Clean);
  EXPECT_EQ(Result.Report.Crc32Sections.size(), Case.Crc32);
  const Element *Section = &Result.Image.Root;
  // Stops at a CRC32 section or at an element without children, so the assertion after the loop is
  // what proves that a section was found.
  while (!Section->Crc32 && !Section->Children.empty()) {
    // Padding and free space are passed over because they hold no sections.
    const auto Next =
        std::find_if(Section->Children.begin(), Section->Children.end(), [](const Element &Child) {
          return Child.Kind != ElementKind::Padding && Child.Kind != ElementKind::FreeSpace;
        });
    // Next must be a real element before the next line takes its address. The pointer stays valid
    // because Result owns the tree and outlives it.
    ASSERT_NE(Next, Section->Children.end());
    Section = &*Next;
  }
  ASSERT_TRUE(Section->Crc32);
  EXPECT_EQ(!Section->Children.empty(), Case.Opened);
  // A payload kept whole has to say why, and one that was opened must have no such reason.
  EXPECT_EQ(Section->NotOpened.empty(), Case.Opened) << Section->NotOpened;
}

// An overload of the GUID function above; the argument type picks between them. A string literal
// converts to std::string and so reaches this one.
ib::Bytes Text(const std::string &Line) {
  return ib::Bytes(Line.begin(), Line.end());
}

// SettingsText and TextInAFile wrap the same 15 bytes and differ only in where the section lies:
// on its own it is clean and unopened, in a file it is opened and a problem. TamperedText shows
// that a bad CRC makes the scan not clean though the payload is still only data.
INSTANTIATE_TEST_SUITE_P(
    Payloads, BarePayloadTest,
    ::testing::Values(
        BarePayloadCase{"SettingsText", [] { return ib::Crc32Section(Text("hello settings\n")); },
                        false, true, 1},
        BarePayloadCase{"Pattern", [] { return ib::Crc32Section(ib::Pattern(5000, 7)); }, false,
                        true, 1},
        BarePayloadCase{"PeImage", [] { return ib::Crc32Section(ib::PeImage()); }, false, true, 1},
        BarePayloadCase{"TamperedText",
                        [] { return ib::Crc32Section(Text("hello settings\n"), true); }, false,
                        false, 1},
        BarePayloadCase{"SectionStream", [] { return ib::Crc32Section(RawPayload()); }, true, true,
                        1},
        BarePayloadCase{"NestedSection",
                        [] { return ib::Crc32Section(ib::Crc32Section(RawPayload())); }, true, true,
                        2},
        BarePayloadCase{"TextInAFile",
                        [] { return OneFileVolume(ib::Crc32Section(Text("hello settings\n"))); },
                        true, false, 1}),
    CaseName);

// A file whose state bits say it is not live (deleted, header invalid, never completed) is kept
// whole and says so: the firmware skips it, so its CRC32 section is none it would open.
struct FileStateCase {
  const char *Name;
  std::uint8_t StoredState; // under erase polarity 1, the bits stored inverted
  const char *StateName;
  bool Live;
};

class FileStateTest : public ::testing::TestWithParam<FileStateCase> {};

TEST_P(FileStateTest, OnlyALiveFileHasItsSectionsOpened) {
  const FileStateCase &Case = GetParam();
  // The state is the last byte of the 24-byte file header: 96 + 23 = 119.
  const std::uint64_t StateField = FirstFile + 23;
  // Only the state byte changes and no checksum is made again, yet the scan must be clean: the FFS
  // header checksum does not cover the state, so that flash bits can be changed later.
  const Parsed Result = ParseAndScan(Patched(TwoFiles(Sentinel()), StateField, {Case.StoredState}));
  const Element &File = Result.Image.Root.Children.at(0).Children.at(0);
  ASSERT_EQ(File.Kind, ElementKind::File);
  EXPECT_EQ(FwImage::FileIsLive(File.State), Case.Live);
  EXPECT_STREQ(FwImage::FileStateName(File.State), Case.StateName);
  EXPECT_EQ(File.Children.empty(), !Case.Live);
  // The second file's sentinel is found in every case; the first file adds its own only while it
  // is live.
  EXPECT_EQ(Result.Report.Crc32Sections.size(), Case.Live ? 2U : 1U);
  EXPECT_TRUE(Result.Report.Clean());
  bool Said = false;
  // A file that is not live goes into the NotOpened list, not into Problems, which is why the
  // report stays clean.
  for (const FwImage::Finding &Kept : Result.Report.NotOpened) {
    Said |= Kept.At.Offset == FirstFile &&
            Kept.What.find(std::string("the file is ") + Case.StateName) != std::string::npos;
  }
  EXPECT_EQ(Said, !Case.Live);
}

// Inverting the stored byte gives the state, and its highest set bit decides. 0xF8 becomes 0x07,
// valid; 0xF0 becomes 0x0F, marked for update and still live; 0xE0 becomes 0x1F, where the deleted
// bit outweighs the update bit; 0xFC becomes 0x03, a header without finished data.
INSTANTIATE_TEST_SUITE_P(
    States, FileStateTest,
    ::testing::Values(FileStateCase{"Valid", 0xF8, "valid", true},
                      FileStateCase{"MarkedForUpdate", 0xF0, "marked for update", true},
                      FileStateCase{"Deleted", 0xE8, "deleted", false},
                      FileStateCase{"DeletedAfterUpdate", 0xE0, "deleted", false},
                      FileStateCase{"HeaderInvalid", 0xD8, "header invalid", false},
                      FileStateCase{"HeaderOnly", 0xFC, "header valid", false},
                      FileStateCase{"UnderConstruction", 0xFE, "under construction", false}),
    CaseName);

// A 2 MiB flash image with a flash descriptor, as a vendor ships it: the descriptor, the
// management engine's firmware and GbE (bytes that are neither volumes nor erased), platform
// data, a gap no region covers, and the BIOS region, whose volume holds a CRC32 section.
const std::size_t FlashSize = 2 << 20;
// Made by the test that uses them, not at start-up: every process of the test binary would pay.
ib::Bytes MeFirmware() {
  return ib::Pattern(0x7F000, 7);
}

// Exactly fills region 3, 0x80000 to 0x81FFF.
ib::Bytes GbeData() {
  return ib::Pattern(0x2000, 9);
}

// Each entry is a region number, its first offset, its last offset (inclusive) and its contents.
// 0x83000 to 0xFFFFF belongs to no region and becomes the padding element of 0x7D000 bytes that
// the layout test expects.
std::vector<ib::FlashRegion> SoundRegions(const ib::Bytes &Bios) {
  return {{0, 0x0, 0xFFF, {}},
          {2, 0x1000, 0x7FFFF, MeFirmware()},
          {3, 0x80000, 0x81FFF, GbeData()},
          {4, 0x82000, 0x82FFF, ib::Pattern(0x1000, 11)},
          {1, 0x100000, 0x1FFFFF, Bios}};
}

// Far shorter than the 1 MiB BIOS region it is put into, so the region also covers bytes behind
// the volume.
ib::Bytes BiosVolume(bool Tampered = false) {
  return ib::Volume(
      {.Name = VolumeName},
      {ib::File({.Name = FileName},
                ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(300))}), Tampered))});
}

// The registers of the unused regions read as new descriptors have them or as older ones do.
class SoundDescriptorTest : public ::testing::TestWithParam<std::uint32_t> {};

// The parameter is the register value written for unused regions; both values must give the same
// tree.
TEST_P(SoundDescriptorTest, RegionsAreElementsAndOnlyTheBiosRegionIsWalked) {
  // The CRC32 section is tampered with so that its Mismatch verdict, checked at the end, proves
  // that the section in the BIOS region was really examined.
  const ib::Bytes Flash = ib::FlashImage(FlashSize, SoundRegions(BiosVolume(true)), GetParam());
  // Not const, because the driver check below records its results in the tree.
  FwImage::FirmwareImage Image = FwImage::ParseImage(Flash);
  // The tree's elements must account for every byte of the image, padding included.
  EXPECT_TRUE(FwImage::Rebuild(Image.Root) == Flash);
  struct Expected {
    ElementKind Kind;
    unsigned Number;
    std::uint64_t Offset, Size;
  };
  // In offset order and without holes: each entry starts where the one before ends, and the sizes
  // add up to the 2 MiB of the image. The number given for the padding entry is not compared.
  const Expected Layout[] = {
      {ElementKind::Region, 0, 0x0, 0x1000},       {ElementKind::Region, 2, 0x1000, 0x7F000},
      {ElementKind::Region, 3, 0x80000, 0x2000},   {ElementKind::Region, 4, 0x82000, 0x1000},
      {ElementKind::Padding, 0, 0x83000, 0x7D000}, {ElementKind::Region, 1, 0x100000, 0x100000}};
  ASSERT_EQ(Image.Root.Children.size(), std::size(Layout));
  for (std::size_t Index = 0; Index < std::size(Layout); Index++) {
    const Element &Child = Image.Root.Children[Index];
    SCOPED_TRACE(Index);
    EXPECT_EQ(Child.Kind, Layout[Index].Kind);
    EXPECT_EQ(Child.Offset, Layout[Index].Offset);
    EXPECT_EQ(Child.Bytes.size(), Layout[Index].Size);
    // Region may be read only for elements of that kind; the padding entry has none to compare.
    if (Child.Kind == ElementKind::Region) {
      EXPECT_EQ(Child.Region->Number, Layout[Index].Number);
      // Limits are inclusive, so region 2 ends at 0x1000 + 0x7F000 - 1 = 0x7FFFF.
      EXPECT_EQ(Child.Region->Limit, Layout[Index].Offset + Layout[Index].Size - 1);
      // Only the BIOS region holds volumes; the others are kept whole.
      EXPECT_EQ(Child.Children.empty(), Layout[Index].Number != FwImage::BiosRegion);
    }
  }
  // The BIOS region lies highest in the flash and is therefore the last child. Its volume's offset
  // counts from the start of the image, not of the region.
  const Element &Bios = Image.Root.Children.back();
  ASSERT_EQ(Bios.Children.at(0).Kind, ElementKind::Volume);
  EXPECT_EQ(Bios.Children[0].Offset, 0x100000U);

  // Not named again: it works through its constructor and its lifetime, which spans the driver
  // check and the scan.
  const HostBootServices Services(false);
  // Has to come between parsing and scanning, since the report takes its verdicts from the tree.
  FwImage::CheckCrc32SectionsWithDriver(Image.Root);
  const FwImage::ScanReport Report = FwImage::ScanTree(Image.Root);
  EXPECT_TRUE(Report.Problems.empty()) << Report.Problems[0].What;
  ASSERT_EQ(Report.Crc32Sections.size(), 1U);
  EXPECT_EQ(Report.Crc32Sections[0].Facts.Verdict, Crc32Verdict::Mismatch);
  EXPECT_EQ(Report.Crc32Sections[0].At.Labels().at(0), "region 1 (BIOS)");
}

// A number would make a poor test name, so each value gets a name of its own; googletest requires
// these to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(FlashDescriptor, SoundDescriptorTest,
                         ::testing::Values(ib::UnusedRegion, ib::OldUnusedRegion),
                         [](const ::testing::TestParamInfo<std::uint32_t> &Info) {
                           return Info.param == ib::UnusedRegion ? "UnusedRegionsReadBase7FFF"
                                                                 : "UnusedRegionsRead7FFF7FFF";
                         });

// The regions are made by the case that runs.
struct DescriptorFaultCase {
  const char *Name;
  std::size_t Size;
  std::function<std::vector<ib::FlashRegion>()> Regions;
  // A part of the text of the one problem allowed; a second problem fails the case.
  std::string Problem;
  bool BiosWalked; // the BIOS region is an element and its volume is found
};

// Googletest finds this through argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the parameter as raw bytes.
void PrintTo(const DescriptorFaultCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class DescriptorFaultTest : public ::testing::TestWithParam<DescriptorFaultCase> {};

TEST_P(DescriptorFaultTest, IsAProblemAndTheImageStillRoundTrips) {
  const DescriptorFaultCase &Case = GetParam();
  const ib::Bytes Flash = ib::FlashImage(Case.Size, Case.Regions());
  // The driver check is left out: these cases look at regions and volumes, not at CRC32 verdicts.
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Flash);
  // Even regions that overlap or run past the end must not make the tree repeat or lose bytes.
  EXPECT_TRUE(FwImage::Rebuild(Image.Root) == Flash);
  const FwImage::ScanReport Report = FwImage::ScanTree(Image.Root);
  // The message is built only when the count is not 1. If the list is not empty then, it holds at
  // least two problems, so index 1 exists.
  ASSERT_EQ(Report.Problems.size(), 1U) << (Report.Problems.empty() ? "" : Report.Problems[1].What);
  EXPECT_NE(Report.Problems[0].What.find(Case.Problem), std::string::npos)
      << Report.Problems[0].What;
  EXPECT_EQ(Report.Volumes, Case.BiosWalked ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    FlashDescriptor, DescriptorFaultTest,
    ::testing::Values(
        DescriptorFaultCase{"Overlap", FlashSize,
                            [] {
                              // Region 2 reaches 0x1000 bytes into the BIOS region, but its
                              // contents end at 0x7FFFF and do not overwrite the volume, which
                              // must still be found.
                              return std::vector<ib::FlashRegion>{
                                  {0, 0x0, 0xFFF, {}},
                                  {2, 0x1000, 0x100FFF, MeFirmware()},
                                  {1, 0x100000, 0x1FFFFF, BiosVolume()}};
                            },
                            "region 2 (ME, 0x1000 to 0x100FFF) overlaps region 1 (BIOS, "
                            "0x100000 to 0x1FFFFF)",
                            true},
        DescriptorFaultCase{"BiosPastTheEnd", FlashSize,
                            [] {
                              // The image's last offset is 0x1FFFFF. The region's limit is wrong
                              // but its start lies inside, so the part that exists is still
                              // walked.
                              return std::vector<ib::FlashRegion>{
                                  {0, 0x0, 0xFFF, {}}, {1, 0x100000, 0x3FFFFF, BiosVolume()}};
                            },
                            "region 1 (BIOS, 0x100000 to 0x3FFFFF) runs past the end of the "
                            "2,097,152-byte image",
                            true},
        DescriptorFaultCase{"RegionWhollyPastTheEnd", FlashSize,
                            [] {
                              // 0x200000 is 2,097,152, the first offset behind the image, so no
                              // byte of region 4 exists.
                              return std::vector<ib::FlashRegion>{
                                  {0, 0x0, 0xFFF, {}},
                                  {1, 0x100000, 0x1FFFFF, BiosVolume()},
                                  {4, 0x200000, 0x200FFF, {}}};
                            },
                            "region 4 (PDR, 0x200000 to 0x200FFF) starts past the end", true},
        DescriptorFaultCase{"BiosWithoutAVolume", FlashSize,
                            [] {
                              return std::vector<ib::FlashRegion>{
                                  {0, 0x0, 0xFFF, {}}, {1, 0x100000, 0x1FFFFF, ib::Pattern(64)}};
                            },
                            "the BIOS region holds no firmware volume", false},
        DescriptorFaultCase{"NoBiosRegion", FlashSize,
                            [] {
                              // Region 1 is absent altogether, unlike the case above, where it
                              // exists and holds no volume.
                              return std::vector<ib::FlashRegion>{
                                  {0, 0x0, 0xFFF, {}}, {2, 0x1000, 0x7FFFF, MeFirmware()}};
                            },
                            "the flash descriptor places no BIOS region in the image", false}),
    CaseName);

TEST(NotFirmware, TheFirstBytesOfADebianImage) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (!std::filesystem::exists(Path)) {
    GTEST_SKIP() << Path << " is missing";
  }
  ib::Bytes Head = ReadImage(Path);
  // The signature at bytes 40 to 43 survives, so the input is recognized as a volume, but the
  // block map, which ends at 72, is cut off.
  Head.resize(64);
  const Parsed Result = ParseAndScan(Head);
  ASSERT_EQ(Result.Report.Problems.size(), 1U);
  EXPECT_EQ(Result.Report.Problems[0].What,
            "volume header is cut off: 64 bytes remain of the 72 that a header with its block "
            "map needs");
  EXPECT_FALSE(Result.Report.Clean());
}

// Input that is not firmware: no volume, no FFS file and no CRC32 section is found, and that is
// said as a problem of the image, never a clean scan.
struct NotFirmwareCase {
  const char *Name;
  std::function<ib::Bytes()> Build;
  const char *Problem; // a part of the problem's text
};

class NotFirmwareTest : public ::testing::TestWithParam<NotFirmwareCase> {};

// Exactly one problem, at offset 0: the input as a whole is at fault, and no second message may be
// added about its parts.
TEST_P(NotFirmwareTest, SaysNothingWasFoundAndIsNotClean) {
  const NotFirmwareCase &Case = GetParam();
  const Parsed Result = ParseAndScan(Case.Build());
  ASSERT_EQ(Result.Report.Problems.size(), 1U);
  EXPECT_NE(Result.Report.Problems[0].What.find(Case.Problem), std::string::npos)
      << Result.Report.Problems[0].What;
  EXPECT_EQ(Result.Report.Problems[0].At.Offset, 0U);
  EXPECT_FALSE(Result.Report.Clean());
  EXPECT_EQ(Result.Report.Files, 0U);
}

ib::Bytes RandomBytes(std::size_t Length) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so each run scans
  // the same bytes and a failure can be repeated.
  std::mt19937 Generator(15);
  ib::Bytes Out(Length);
  for (std::uint8_t &Byte : Out) {
    // Keeps the low 8 bits of each 32-bit number.
    Byte = static_cast<std::uint8_t>(Generator());
  }
  return Out;
}

// Each text also carries the input's size or what its bytes look like, so the message tells empty,
// blank and zeroed inputs apart.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NotFirmwareTest,
    ::testing::Values(NotFirmwareCase{"Empty", [] { return ib::Bytes(); },
                                      "found in the 0 bytes: the input is empty"},
                      NotFirmwareCase{"RandomBytes", [] { return RandomBytes(4 << 20); },
                                      "found in the 4,194,304 bytes"},
                      NotFirmwareCase{"Text",
                                      [] {
                                        const std::string Text =
                                            "[Defines]\n  PLATFORM_NAME = Ovmf\n";
                                        return ib::Bytes(Text.begin(), Text.end());
                                      },
                                      "found in the 33 bytes"},
                      NotFirmwareCase{"ErasedFlash", [] { return ib::Bytes(8192, 0xFF); },
                                      "every byte is 0xFF (blank flash)"},
                      NotFirmwareCase{"ZeroedFlash", [] { return ib::Bytes(8192, 0x00); },
                                      "8,192 bytes: every byte is 0x00 (all zero, not even"},
                      NotFirmwareCase{"FirstBytesOfAVolume",
                                      [] {
                                        ib::Bytes Volume = OneFileVolume(Sentinel());
                                        // 64 bytes keep the signature but not the whole 72-byte
                                        // header, so the message is about a header cut off and not
                                        // about nothing being found.
                                        Volume.resize(64);
                                        return Volume;
                                      },
                                      "volume header is cut off: 64 bytes remain of the 72"},
                      NotFirmwareCase{"FileCutShort",
                                      [] {
                                        ib::Bytes File = ib::File({.Name = FileName}, Sentinel());
                                        // The size in the file header now claims one byte more
                                        // than there is, and a bare file that does not fit is not
                                        // taken for a file at all.
                                        File.pop_back();
                                        return File;
                                      },
                                      "found in the "},
                      NotFirmwareCase{"SectionCutShort",
                                      [] {
                                        ib::Bytes Section = Sentinel();
                                        // The same for a bare section, whose size field still says
                                        // 332 bytes while 331 are left.
                                        Section.pop_back();
                                        return Section;
                                      },
                                      "found in the "}),
    CaseName);

// Every firmware image that Debian's firmware packages install.
enum class Holds { Code, VariableStore, Nothing };

struct RealImage {
  const char *Name;
  // Used only in the skip message, to say what to install.
  const char *Package;
  const char *Path;
  // Selects which checks RealImageTest applies: what may stay unopened, and whether anything is
  // found at all.
  Holds What;
};

class RealImageTest : public ::testing::TestWithParam<RealImage> {};

// Visits Node and everything below it. The counters are added to and not reset, so the caller must
// start them at 0.
void CheckEveryFile(const Element &Node, std::uint64_t &Volumes, std::uint64_t &DecodedVolumes) {
  if (Node.Kind == ElementKind::File) {
    EXPECT_EQ(Node.HeaderChecksum, FwImage::Checksum::Good) << Node.Id->Text();
    // Looser than the header check on purpose of the comparison: any data checksum state but Bad
    // passes, whereas the header's must be Good.
    EXPECT_NE(Node.DataChecksum, FwImage::Checksum::Bad) << Node.Id->Text();
  }
  if (Node.Kind == ElementKind::Volume) {
    Volumes++;
    // A volume with a Space lies in decoded bytes and not directly in the image; the comparison
    // adds 1 or 0.
    DecodedVolumes += Node.Space != nullptr;
  }
  for (const Element &Child : Node.Children) {
    CheckEveryFile(Child, Volumes, DecodedVolumes);
  }
}

TEST_P(RealImageTest, WalksCleanlyAndRoundTripsExactly) {
  const RealImage &Case = GetParam();
  if (!std::filesystem::exists(Case.Path)) {
    GTEST_SKIP() << Case.Path << " is missing: Debian package " << Case.Package
                 << " is not installed";
  }
  const ib::Bytes Data = ReadImage(Case.Path);
  const Parsed Result = ParseAndScan(Data);

  // Split by content: a blank store must give exactly one problem with this whole text, and every
  // other image none.
  if (Case.What == Holds::Nothing) {
    // A blank store, which the firmware formats on its first boot: finding nothing in it is
    // said, and is not a clean image.
    ASSERT_EQ(Result.Report.Problems.size(), 1U);
    EXPECT_EQ(Result.Report.Problems[0].What,
              "no firmware volume, FFS file or CRC32 GUIDed section found in the " +
                  FwImage::Grouped(Data.size()) +
                  " bytes: every byte is 0x00 (all zero, not even erased flash)");
    EXPECT_FALSE(Result.Report.Clean());
  } else {
    // Reports every problem with its place, where a single failed expectation would only say that
    // there were some.
    for (const FwImage::Finding &Problem : Result.Report.Problems) {
      ADD_FAILURE() << Problem.What << " " << Problem.At.Where();
    }
    EXPECT_TRUE(Result.Report.Clean());
  }
  // Applies to all the images listed: none of Debian's contains a CRC32 GUIDed section, which is
  // why the other tests build their own.
  EXPECT_TRUE(Result.Report.Crc32Sections.empty());
  std::uint64_t Volumes = 0;
  std::uint64_t DecodedVolumes = 0;
  CheckEveryFile(Result.Image.Root, Volumes, DecodedVolumes);
  // The scanner's count is compared with a separate walk over the tree, so a volume counted twice
  // or left out shows up.
  EXPECT_EQ(Volumes, Result.Report.Volumes);
  if (Case.What == Holds::Nothing) {
    EXPECT_EQ(Volumes, 0U);
  } else if (Case.What == Holds::VariableStore) {
    // The NV store (variables) is kept whole: the only thing not opened.
    ASSERT_EQ(Result.Report.NotOpened.size(), 1U);
    // The assertion before this guarantees that index 0 exists.
    EXPECT_NE(Result.Report.NotOpened[0].What.find("NV store"), std::string::npos);
  } else {
    // The DXE volume is found inside its LZMA section, and nothing is left unopened.
    EXPECT_GE(DecodedVolumes, 1U);
    // Lists each element that was kept whole, with its reason and place, since a code image must
    // be opened completely.
    for (const FwImage::Finding &Kept : Result.Report.NotOpened) {
      ADD_FAILURE() << "not opened: " << Kept.What << " " << Kept.At.Where();
    }
  }
  std::cout << Case.Path << ": " << Result.Report.Volumes << " volumes (" << DecodedVolumes
            << " decoded from LZMA), " << Result.Report.Files << " files, "
            << Result.Report.Sections << " sections, round trip exact\n";
}

// OvmfCombined is listed as VariableStore although its file is not a separate variables image: its
// NV store stays unopened, which the Code checks would reject. AavmfVars is the only one expected
// to hold nothing, being all zero.
INSTANTIATE_TEST_SUITE_P(
    Debian, RealImageTest,
    ::testing::Values(
        RealImage{"OvmfCode", "ovmf", "/usr/share/OVMF/OVMF_CODE.fd", Holds::Code},
        RealImage{"OvmfCodeSecboot", "ovmf", "/usr/share/OVMF/OVMF_CODE.secboot.fd", Holds::Code},
        RealImage{"OvmfCode4M", "ovmf", "/usr/share/OVMF/OVMF_CODE_4M.fd", Holds::Code},
        RealImage{"OvmfCode4MSecboot", "ovmf", "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
                  Holds::Code},
        RealImage{"OvmfVars", "ovmf", "/usr/share/OVMF/OVMF_VARS.fd", Holds::VariableStore},
        RealImage{"OvmfVarsMs", "ovmf", "/usr/share/OVMF/OVMF_VARS.ms.fd", Holds::VariableStore},
        RealImage{"OvmfVars4M", "ovmf", "/usr/share/OVMF/OVMF_VARS_4M.fd", Holds::VariableStore},
        RealImage{"OvmfVars4MMs", "ovmf", "/usr/share/OVMF/OVMF_VARS_4M.ms.fd",
                  Holds::VariableStore},
        RealImage{"OvmfVars4MSnakeoil", "ovmf", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
                  Holds::VariableStore},
        RealImage{"OvmfCombined", "ovmf", "/usr/share/ovmf/OVMF.fd", Holds::VariableStore},
        RealImage{"Ovmf32Code4MSecboot", "ovmf-ia32", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
                  Holds::Code},
        RealImage{"Ovmf32Vars4M", "ovmf-ia32", "/usr/share/OVMF/OVMF32_VARS_4M.fd",
                  Holds::VariableStore},
        RealImage{"AavmfCode", "qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_CODE.fd", Holds::Code},
        RealImage{"AavmfVars", "qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_VARS.fd",
                  Holds::Nothing},
        RealImage{"AavmfVarsMs", "qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_VARS.ms.fd",
                  Holds::VariableStore},
        RealImage{"AavmfVarsSnakeoil", "qemu-efi-aarch64",
                  "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd", Holds::VariableStore},
        RealImage{"QemuEfiAarch64", "qemu-efi-aarch64", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd",
                  Holds::Code}),
    CaseName);

} // namespace Crc32Tests
