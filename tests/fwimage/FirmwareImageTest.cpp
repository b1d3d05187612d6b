// The firmware-image model on images built here, byte by byte, and on the real firmware images
// that Debian packages.

#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "ImageBuilder.h"
#include "NamedCase.h"
#include "Scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

namespace Crc32Tests {

namespace ib = ImageBuilder;
using FwImage::Crc32Verdict;
using FwImage::Element;
using FwImage::ElementKind;

const ib::GuidBytes VolumeName = ib::Guid("A1B2C3D4-0001-4000-8000-00000000F00D");
const ib::GuidBytes InnerVolumeName = ib::Guid("A1B2C3D4-0002-4000-8000-00000000F00D");
const ib::GuidBytes FileName = ib::Guid("1E5F0000-1111-4222-8333-444455556666");
const ib::GuidBytes OtherFileName = ib::Guid("1E5F0000-2222-4222-8333-444455556666");

std::string Text(const ib::GuidBytes &Id) {
  return FwImage::Guid::FromBytes(Id.data()).Text();
}

// The layout the builder gives: a named volume's first file at 96, a file's first section 24
// bytes on (32 for a large file).
constexpr std::uint64_t FirstFile = 96;
constexpr std::uint64_t FileHeader = 24;

// Every element's children cover its bytes after the header, and decoded bytes are covered by
// the children decoded from them.
void ExpectChildrenCoverTheirParents(const Element &Node) {
  if (Node.Decoded && !Node.Children.empty()) {
    ib::Bytes Rebuilt;
    for (const Element &Child : Node.Children) {
      const ib::Bytes Part = FwImage::Rebuild(Child);
      Rebuilt.insert(Rebuilt.end(), Part.begin(), Part.end());
    }
    EXPECT_TRUE(Rebuilt == *Node.Decoded) << "decoded bytes of the section at " << Node.Offset;
  }
  for (const Element &Child : Node.Children) {
    ExpectChildrenCoverTheirParents(Child);
  }
}

struct Parsed {
  FwImage::FirmwareImage Image;
  FwImage::ScanReport Report;
};

Parsed ParseAndScan(const ib::Bytes &Data) {
  HostBootServices Services(false);
  Parsed Result{FwImage::ParseImage(Data), {}};
  FwImage::CheckCrc32SectionsWithDriver(Result.Image.Root);
  Result.Report = FwImage::ScanTree(Result.Image.Root);
  EXPECT_TRUE(FwImage::Rebuild(Result.Image.Root) == Data) << "the round trip is not exact";
  ExpectChildrenCoverTheirParents(Result.Image.Root);
  return Result;
}

ib::Bytes OneFileVolume(const ib::Bytes &Sections, ib::VolumeFields Fields = {}) {
  Fields.Name = VolumeName;
  return ib::Volume(Fields, {ib::File({.Name = FileName}, Sections)});
}

// A CRC32 section that a test expects scan to find.
struct ExpectedCrc32 {
  std::vector<std::string> Place;
  std::uint64_t Offset; // in the image, or in the bytes Inside names
  std::string Inside;   // empty: in the image
  Crc32Verdict Verdict;
  std::uint32_t AuthenticationStatus;
};

struct BuiltImageCase {
  const char *Name;
  std::function<ib::Bytes()> Build;
  std::vector<ExpectedCrc32> Expected;
};

class BuiltImageTest : public ::testing::TestWithParam<BuiltImageCase> {};

TEST_P(BuiltImageTest, ScanFindsEveryCrc32SectionWithItsVerdictAndPlace) {
  const BuiltImageCase &Case = GetParam();
  const Parsed Result = ParseAndScan(Case.Build());
  EXPECT_TRUE(Result.Report.Problems.empty())
      << Result.Report.Problems.front().What << " at " << Result.Report.Problems.front().At.Offset;
  ASSERT_EQ(Result.Report.Crc32Sections.size(), Case.Expected.size());
  for (std::size_t Index = 0; Index < Case.Expected.size(); Index++) {
    const ExpectedCrc32 &Want = Case.Expected[Index];
    const FwImage::Crc32Finding &Got = Result.Report.Crc32Sections[Index];
    EXPECT_EQ(Got.At.Labels(), Want.Place) << Index;
    EXPECT_EQ(Got.At.Offset, Want.Offset) << Index;
    EXPECT_EQ(Got.At.Space ? Got.At.Space->Text() : "", Want.Inside) << Index;
    EXPECT_EQ(Got.Facts.Verdict, Want.Verdict) << Index << ": " << Got.Facts.Why;
    EXPECT_EQ(Got.Facts.AuthenticationStatus, Want.AuthenticationStatus) << Index;
    EXPECT_TRUE(Got.Facts.DriverChecked);
  }
}

const std::string Volume = "volume " + Text(VolumeName);
const std::string InnerVolume = "volume " + Text(InnerVolumeName);
const std::string TheFile = "file " + Text(FileName);
constexpr std::uint32_t Signed = 0x00020002, Failed = 0x000A000A;

ib::Bytes RawPayload() {
  return ib::Stream({ib::Section(ib::Raw, ib::Pattern(300))});
}

// volume > file > LZMA > volume image > volume > file > CRC32, as firmware keeps its DXE volume.
ib::Bytes CompressedVolume(bool X86) {
  const ib::Bytes Inner = ib::Volume(
      {.Name = InnerVolumeName}, {ib::File({.Name = FileName}, ib::Crc32Section(RawPayload()))});
  const ib::Bytes Lzma = ib::LzmaSection(ib::Section(ib::VolumeImage, Inner), X86);
  return ib::Volume({.Name = VolumeName, .Length = 128 * 1024},
                    {ib::File({.Name = OtherFileName, .Type = ib::VolumeImageFile}, Lzma)});
}

// In an FFS3 volume, a large file of more than 16 MiB whose CRC32 section lies past 16 MiB.
ib::Bytes LargeFileImage() {
  const ib::Bytes Big = ib::Section(ib::Raw, ib::Pattern(17 << 20));
  const ib::Bytes Data = ib::Stream({Big, ib::Crc32Section(RawPayload())});
  return ib::Volume({.FileSystem = ib::Ffs3, .Name = VolumeName, .Length = 18 << 20},
                    {ib::File({.Name = FileName, .Large = true}, Data)});
}

const std::uint64_t BigSectionSize = (17 << 20) + 8;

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
                         return ib::Concat({ib::Bytes(0x3000, 0x5A),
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
                         return ib::Volume({.Name = VolumeName, .ErasePolarity = false},
                                           {ib::File({.Name = FileName, .ErasePolarity = false},
                                                     ib::Crc32Section(RawPayload()))});
                       },
                       {{{Volume, TheFile, "CRC32 section"},
                         FirstFile + FileHeader,
                         "",
                         Crc32Verdict::Match,
                         Signed}}},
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
  for (const bool Polarity : {true, false}) {
    const Parsed Result = ParseAndScan(
        ib::Volume({.Name = VolumeName, .ErasePolarity = Polarity},
                   {ib::File({.Name = FileName, .ErasePolarity = Polarity}, RawPayload())}));
    ASSERT_EQ(Result.Image.Root.Children.size(), 1U);
    const Element &Volume = Result.Image.Root.Children[0];
    EXPECT_EQ(Volume.ErasePolarity, Polarity);
    ASSERT_EQ(Volume.Children.size(), 2U) << Polarity;
    EXPECT_EQ(Volume.Children[0].State, 0x07) << Polarity; // header and data valid
    EXPECT_EQ(Volume.Children[1].Kind, ElementKind::FreeSpace) << Polarity;
    EXPECT_TRUE(Result.Report.Problems.empty()) << Polarity;
  }
}

TEST(Crc32Facts, ExtendedSizeSectionHasItsCrcCheckedAndTheDriverRefusesIt) {
  const Parsed Result = ParseAndScan(OneFileVolume(ib::Crc32Section(RawPayload(), false, true)));
  ASSERT_EQ(Result.Report.Crc32Sections.size(), 1U);
  const FwImage::Crc32Facts &Facts = Result.Report.Crc32Sections[0].Facts;
  EXPECT_TRUE(Facts.ExtendedHeader);
  EXPECT_EQ(Facts.DataOffset, 32);
  ASSERT_TRUE(Facts.ComputedCrc);
  EXPECT_EQ(*Facts.ComputedCrc, Facts.StoredCrc);
  EXPECT_FALSE(Facts.DriverExtracted);
  EXPECT_NE(Facts.Why.find("its CRC matches"), std::string::npos) << Facts.Why;
}

TEST(Crc32Facts, DataOffsetInsideTheHeaderIsMalformed) {
  ib::Bytes Section = ib::Crc32Section(RawPayload());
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
  std::uint64_t ProblemOffset;
  bool SentinelFound; // the good CRC32 section after the fault
};

class BadImageTest : public ::testing::TestWithParam<BadImageCase> {};

TEST_P(BadImageTest, BecomesAProblemAndTheWalkGoesOn) {
  const BadImageCase &Case = GetParam();
  const Parsed Result = ParseAndScan(Case.Build());
  bool Found = false;
  for (const FwImage::Finding &Problem : Result.Report.Problems) {
    Found |= Problem.What.find(Case.Problem) != std::string::npos &&
             Problem.At.Offset == Case.ProblemOffset;
  }
  EXPECT_TRUE(Found) << "no problem '" << Case.Problem << "' at " << Case.ProblemOffset;
  EXPECT_FALSE(Result.Report.Clean());
  bool Sentinel = false;
  for (const FwImage::Crc32Finding &Section : Result.Report.Crc32Sections) {
    Sentinel |= Section.Facts.Verdict == Crc32Verdict::Match;
  }
  EXPECT_EQ(Sentinel, Case.SentinelFound);
}

ib::Bytes Patched(ib::Bytes Data, std::size_t At, std::vector<std::uint8_t> Values) {
  std::copy(Values.begin(), Values.end(), Data.begin() + At);
  return Data;
}

ib::Bytes Sentinel() {
  return ib::Crc32Section(RawPayload());
}

// Two files: the first holds FirstData, the second the sentinel.
ib::Bytes TwoFiles(const ib::Bytes &FirstData) {
  return ib::Volume(
      {.Name = VolumeName, .Length = 128 * 1024},
      {ib::File({.Name = OtherFileName}, FirstData), ib::File({.Name = FileName}, Sentinel())});
}

ib::Bytes Nested(unsigned Depth) {
  ib::Bytes Section = RawPayload();
  for (unsigned Level = 0; Level < Depth; Level++) {
    Section = ib::Crc32Section(Section);
  }
  return Section;
}

const std::uint64_t SecondVolume = 64 * 1024;
// The sentinel's file: its header, the CRC32 section's 28 bytes and the 304-byte raw section,
// rounded up to the 8-byte file alignment.
const std::uint64_t SentinelFileSpan = 24 + 28 + 304 + 4;
const std::uint64_t FirstSection = FirstFile + FileHeader;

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
                     "claims 1048576 bytes", FirstFile, true},
        BadImageCase{"SectionRunsPastItsFile",
                     [] {
                       return TwoFiles(Patched(RawPayload(), 0, {0x00, 0x10, 0x00}));
                     },
                     "claims 4096 bytes", FirstSection, true},
        BadImageCase{"FileHeaderChecksumFails",
                     [] { return Patched(TwoFiles(RawPayload()), FirstFile + 16, {0x00}); },
                     "file header checksum fails", FirstFile, true},
        BadImageCase{"FileDataChecksumFails",
                     [] { return Patched(TwoFiles(RawPayload()), FirstFile + 17, {0x00}); },
                     "file data checksum fails", FirstFile, true},
        BadImageCase{"VolumeHeaderChecksumFails",
                     [] {
                       return Patched(OneFileVolume(Sentinel()), 50, {0x00, 0x00});
                     },
                     "volume header checksum fails", 0, true},
        BadImageCase{
            "VolumeRunsPastTheImage",
            [] {
              ib::Bytes Image = ib::Concat({OneFileVolume(Sentinel()), OneFileVolume(Sentinel())});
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
                       for (std::size_t At = 40; At < Section.size(); At += 7) {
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

// Every firmware image that Debian's firmware packages install.
enum class Holds { Code, VariableStore, Nothing };

struct RealImage {
  const char *Name;
  const char *Package;
  const char *Path;
  Holds What;
};

class RealImageTest : public ::testing::TestWithParam<RealImage> {};

void CheckEveryFile(const Element &Node, std::uint64_t &Volumes, std::uint64_t &DecodedVolumes) {
  if (Node.Kind == ElementKind::File) {
    EXPECT_EQ(Node.HeaderChecksum, FwImage::Checksum::Good) << Node.Id->Text();
    EXPECT_EQ(Node.DataChecksum, FwImage::Checksum::Good) << Node.Id->Text();
  }
  if (Node.Kind == ElementKind::Volume) {
    Volumes++;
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
  std::ifstream File(Case.Path, std::ios::binary);
  ib::Bytes Data(std::filesystem::file_size(Case.Path));
  File.read(reinterpret_cast<char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  ASSERT_TRUE(File) << Case.Path;
  const Parsed Result = ParseAndScan(Data);

  for (const FwImage::Finding &Problem : Result.Report.Problems) {
    ADD_FAILURE() << Problem.What << " " << Problem.At.Where();
  }
  EXPECT_TRUE(Result.Report.Crc32Sections.empty());
  EXPECT_TRUE(Result.Report.Clean());
  std::uint64_t Volumes = 0;
  std::uint64_t DecodedVolumes = 0;
  CheckEveryFile(Result.Image.Root, Volumes, DecodedVolumes);
  EXPECT_EQ(Volumes, Result.Report.Volumes);
  if (Case.What == Holds::Nothing) {
    // A blank store, which the firmware formats on its first boot.
    EXPECT_EQ(Volumes, 0U);
  } else if (Case.What == Holds::VariableStore) {
    // The NV store (variables) is kept whole: the only thing not opened.
    ASSERT_EQ(Result.Report.NotOpened.size(), 1U);
    EXPECT_NE(Result.Report.NotOpened[0].What.find("NV store"), std::string::npos);
  } else {
    // The DXE volume is found inside its LZMA section, and nothing is left unopened.
    EXPECT_GE(DecodedVolumes, 1U);
    for (const FwImage::Finding &Kept : Result.Report.NotOpened) {
      ADD_FAILURE() << "not opened: " << Kept.What << " " << Kept.At.Where();
    }
  }
  std::cout << Case.Path << ": " << Result.Report.Volumes << " volumes (" << DecodedVolumes
            << " decoded from LZMA), " << Result.Report.Files << " files, "
            << Result.Report.Sections << " sections, round trip exact\n";
}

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
