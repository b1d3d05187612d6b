// SPDX-License-Identifier: MIT
// Edits of the firmware-image model on images of the independent builder, and on every
// firmware image that Debian packages: what changes, what keeps its bytes, what is refused.

#include "Edit.h"
#include "FileChecks.h"
#include "HostBootServices.h"
#include "ImageBuilder.h"
#include "NamedCase.h"
#include "ParseContext.h"
#include "Placement.h"
#include "Scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace Crc32Tests {

namespace ib = ImageBuilder;
using FwImage::Element;
using FwImage::ElementKind;

const ib::GuidBytes VolumeName = ib::Guid("ED170000-0001-4000-8000-000000000001");
const ib::GuidBytes InnerName = ib::Guid("ED170000-0001-4000-8000-000000000002");
const ib::GuidBytes NameA = ib::Guid("ED170000-000A-4000-8000-00000000000A");
const ib::GuidBytes NameB = ib::Guid("ED170000-000B-4000-8000-00000000000B");
const ib::GuidBytes NameC = ib::Guid("ED170000-000C-4000-8000-00000000000C");
const ib::GuidBytes TopFileName = ib::Guid("1BA0062E-C779-4582-8566-336AE8F78F09");
const ib::GuidBytes SomeProtocol = ib::Guid("ED170000-0DE0-4000-8000-0000000000DE");
// The FFS files of the project's driver, the default image's and the strict image's.
const ib::GuidBytes DriverFfs = ib::Guid("2E7B3331-6FB5-4982-8E07-6E1EA48D63DD");
const ib::GuidBytes StrictDriverFfs = ib::Guid("EEA8CF32-90DA-4CD9-BEBB-C80F9DFB34FD");

constexpr std::uint8_t PeimFile = 0x06, PadFile = 0xF0, RawFile = 0x01, DepexSection = 0x13;
constexpr std::uint8_t DepPush = 0x02, DepAnd = 0x03, DepTrue = 0x06, DepEnd = 0x08,
                       DepBefore = 0x00;
constexpr std::uint64_t FirstFile = 96;

FwImage::Guid G(const ib::GuidBytes &Id) {
  return FwImage::Guid::FromBytes(Id.data());
}

ib::Bytes Sections(std::uint8_t Seed = 0, std::size_t Length = 200) {
  return ib::Stream({ib::Section(ib::Raw, ib::Pattern(Length, Seed)), ib::UiSection("Edited")});
}

ib::Bytes FileOf(const ib::GuidBytes &Name, const ib::Bytes &Data, std::uint8_t Type = 0x02) {
  return ib::File({.Name = Name, .Type = Type}, Data);
}

// A DXE driver file under one of the names of the extraction driver's files.
ib::Bytes ExtractionDriverFile(const ib::GuidBytes &Name = DriverFfs, std::uint8_t Type = 0x07) {
  return FileOf(Name, ib::Stream({ib::Section(ib::Pe32, ib::Pattern(300, 9))}), Type);
}

FwImage::FfsFile Ffs(const ib::Bytes &File) {
  return std::get<FwImage::FfsFile>(FwImage::ReadFfsFile(File));
}

// The edit's output, parsed: it must round-trip, and it must scan clean.
struct Edited {
  ib::Bytes Bytes;
  FwImage::FirmwareImage Image;
  FwImage::ScanReport Report;
};

Edited Expect(const FwImage::OrError<ib::Bytes> &Result) {
  if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Result)) {
    ADD_FAILURE() << "refused: " << Refusal->Message;
    return {};
  }
  HostBootServices Services(false);
  Edited Out{std::get<ib::Bytes>(Result), FwImage::ParseImage(std::get<ib::Bytes>(Result)), {}};
  FwImage::CheckCrc32SectionsWithDriver(Out.Image.Root);
  Out.Report = FwImage::ScanTree(Out.Image.Root);
  EXPECT_TRUE(FwImage::Rebuild(Out.Image.Root) == Out.Bytes) << "the output does not round-trip";
  for (const FwImage::Finding &Problem : Out.Report.Problems) {
    ADD_FAILURE() << Problem.What << " " << Problem.At.Where();
  }
  for (const FwImage::Crc32Finding &Section : Out.Report.Crc32Sections) {
    EXPECT_EQ(Section.Facts.Verdict, FwImage::Crc32Verdict::Match) << Section.At.Where();
  }
  return Out;
}

std::string Refusal(const FwImage::OrError<ib::Bytes> &Result) {
  const FwImage::EditError *Error = std::get_if<FwImage::EditError>(&Result);
  return Error != nullptr ? Error->Message : "(not refused)";
}

const Element *FileNamed(const Element &Node, const ib::GuidBytes &Name) {
  const std::vector<const Element *> Found = FwImage::FindFiles(Node, G(Name));
  return Found.size() == 1 ? Found[0] : nullptr;
}

ib::Bytes Slice(const ib::Bytes &Data, std::size_t From, std::size_t Length) {
  return ib::Bytes(Data.begin() + From, Data.begin() + From + Length);
}

TEST(Insert, KeepsWhatWasThereAndPutsTheFileInTheFreeSpace) {
  const ib::Bytes A = FileOf(NameA, Sections(1));
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, {A});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const ib::Bytes C = FileOf(NameC, ib::Crc32Section(Sections(3)));
  const Edited Out = Expect(FwImage::InsertFiles(Image, G(VolumeName), {Ffs(C)}, {}).Image);
  const std::size_t AtC = (FirstFile + A.size() + 7) / 8 * 8;
  ASSERT_EQ(Out.Bytes.size(), Input.size());
  EXPECT_TRUE(Slice(Out.Bytes, 0, AtC) == Slice(Input, 0, AtC));
  EXPECT_TRUE(Slice(Out.Bytes, AtC, C.size()) == C);
  EXPECT_EQ(Out.Report.Crc32Sections.size(), 1U);
  const Element &Volume = Out.Image.Root.Children[0];
  EXPECT_EQ(Volume.Children.back().Kind, ElementKind::FreeSpace);
}

TEST(Insert, AnAlignedFileGetsAPadFileBeforeItsData) {
  const ib::Bytes Input =
      ib::Volume({.Name = VolumeName, .Alignment = 12}, {FileOf(NameA, Sections(1))});
  // FFS_ATTRIB_DATA_ALIGNMENT 5: 4 KiB.
  const ib::Bytes C = ib::File({.Name = NameC, .Alignment = 5}, Sections(3));
  const Edited Out =
      Expect(FwImage::InsertFiles(FwImage::ParseImage(Input), G(VolumeName), {Ffs(C)}, {}).Image);
  const Element *File = FileNamed(Out.Image.Root, NameC);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ((File->Offset + 24) % 4096, 0U);
  const std::vector<Element> &Files = Out.Image.Root.Children[0].Children;
  const auto At = std::find_if(Files.begin(), Files.end(),
                               [&](const Element &Child) { return &Child == File; });
  ASSERT_NE(At, Files.begin());
  EXPECT_EQ(std::prev(At)->Type, PadFile);
}

TEST(Insert, TheVolumeTopFileStaysAtTheEnd) {
  constexpr std::uint64_t Length = 64 * 1024;
  const ib::Bytes A = FileOf(NameA, Sections(1));
  const ib::Bytes Top = FileOf(TopFileName, ib::Pattern(1000), RawFile);
  const std::uint64_t PadAt = (FirstFile + A.size() + 7) / 8 * 8;
  const ib::Bytes Pad = ib::File({.Name = ib::Guid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
                                  .Type = PadFile,
                                  .ChecksumData = false},
                                 ib::Bytes(Length - PadAt - Top.size() - 24, 0xFF));
  const ib::Bytes Input = ib::Volume({.Name = VolumeName, .Length = Length}, {A, Pad, Top});
  ASSERT_TRUE(Slice(Input, Length - Top.size(), Top.size()) == Top);

  const ib::Bytes C = FileOf(NameC, Sections(3));
  const Edited Out =
      Expect(FwImage::InsertFiles(FwImage::ParseImage(Input), G(VolumeName), {Ffs(C)}, {}).Image);
  EXPECT_TRUE(Slice(Out.Bytes, Length - Top.size(), Top.size()) == Top);
  EXPECT_TRUE(Slice(Out.Bytes, PadAt, C.size()) == C);
  const std::vector<Element> &Files = Out.Image.Root.Children[0].Children;
  EXPECT_EQ(Files.back().Id, G(TopFileName));
  EXPECT_EQ(Files[Files.size() - 2].Type, PadFile);
}

TEST(Insert, AnEditThatDoesNotFitSaysHowManyBytesAreMissing) {
  constexpr std::uint64_t Length = 8192;
  const ib::Bytes A = FileOf(NameA, Sections(1, 3000));
  const ib::Bytes Input = ib::Volume({.Name = VolumeName, .Length = Length}, {A});
  const ib::Bytes C = FileOf(NameC, Sections(3, 6000));
  const std::uint64_t End = (FirstFile + A.size() + 7) / 8 * 8 + C.size();
  const std::string Message =
      Refusal(FwImage::InsertFiles(FwImage::ParseImage(Input), G(VolumeName), {Ffs(C)}, {}).Image);
  EXPECT_NE(Message.find(": " + std::to_string((End + 7) / 8 * 8 - Length) + " bytes are missing"),
            std::string::npos)
      << Message;
}

TEST(Insert, ReplaceTakesTheOldPlaceAndWithoutItTheNameIsRefused) {
  const ib::Bytes A = FileOf(NameA, Sections(1));
  const ib::Bytes B = FileOf(NameB, Sections(2));
  const ib::Bytes C = FileOf(NameC, Sections(3));
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, {A, B, C});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const ib::Bytes NewB = FileOf(NameB, Sections(4, 900));
  EXPECT_EQ(Refusal(FwImage::InsertFiles(Image, G(VolumeName), {Ffs(NewB)}, {}).Image),
            "file " + G(NameB).Text() + " is already in volume " + G(VolumeName).Text() +
                " (--replace replaces it)");

  const Edited Out =
      Expect(FwImage::InsertFiles(Image, G(VolumeName), {Ffs(NewB)}, {.Replace = true}).Image);
  const std::size_t AtB = (FirstFile + A.size() + 7) / 8 * 8;
  EXPECT_TRUE(Slice(Out.Bytes, 0, AtB) == Slice(Input, 0, AtB));
  EXPECT_TRUE(Slice(Out.Bytes, AtB, NewB.size()) == NewB);
  const Element *MovedC = FileNamed(Out.Image.Root, NameC);
  ASSERT_NE(MovedC, nullptr);
  EXPECT_EQ(MovedC->Offset, (AtB + NewB.size() + 7) / 8 * 8);
  EXPECT_TRUE(ib::Bytes(MovedC->Bytes.begin(), MovedC->Bytes.end()) == C);
}

TEST(Insert, IntoAVolumeInsideACrc32SectionRenewsItsCrc) {
  const ib::Bytes Inner =
      ib::Volume({.Name = InnerName, .Length = 8192}, {FileOf(NameA, Sections(1))});
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {FileOf(NameB, ib::Crc32Section(ib::Section(ib::VolumeImage, Inner)), ib::VolumeImageFile)});
  const Edited Out = Expect(FwImage::InsertFiles(FwImage::ParseImage(Input), G(InnerName),
                                                 {Ffs(FileOf(NameC, Sections(3)))}, {})
                                .Image);
  EXPECT_NE(FileNamed(Out.Image.Root, NameC), nullptr);
  EXPECT_EQ(Out.Report.Crc32Sections.size(), 1U); // and it matches (Expect checks)
}

// A volume inside a CRC32 section whose CRC does not match: no edit inside it renews the CRC.
TEST(Edits, InsideACrc32SectionThatDoesNotMatchAreRefused) {
  const ib::Bytes Inner = ib::Volume({.Name = InnerName, .Length = 8192},
                                     {FileOf(NameA, Sections(1)), FileOf(NameB, Sections(2))});
  ib::Bytes Guarded = ib::Crc32Section(ib::Section(ib::VolumeImage, Inner));
  constexpr std::size_t StoredCrc = 24;
  Guarded[StoredCrc] ^= 0xFF;
  const ib::Bytes Input =
      ib::Volume({.Name = VolumeName}, {FileOf(NameC, Guarded, ib::VolumeImageFile)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const std::string Why = "the edit lies in the CRC32 GUIDed section at 0x78 whose verdict is "
                          "mismatch: its content is not what was guarded, and a new CRC would "
                          "hide that";
  const ib::Bytes NewFile = FileOf(ib::Guid("ED170000-000D-4000-8000-00000000000D"), Sections(4));
  EXPECT_EQ(Refusal(FwImage::InsertFiles(Image, G(InnerName), {Ffs(NewFile)}, {}).Image), Why);
  FwImage::GuardOptions Provided;
  Provided.ExtractionProvided = true;
  EXPECT_EQ(Refusal(FwImage::GuardFiles(Image, {G(NameA)}, Provided).Image), Why);
  EXPECT_EQ(Refusal(FwImage::RemoveFiles(Image, {G(NameB)}, false).Image), Why);
}

TEST(Insert, IntoACompressedVolumeReencodesOnlyItsSection) {
  const ib::Bytes Inner =
      ib::Volume({.Name = InnerName, .Length = 16384}, {FileOf(NameA, Sections(1))});
  const ib::Bytes Before = FileOf(NameB, Sections(2));
  const ib::Bytes Input =
      ib::Volume({.Name = VolumeName},
                 {Before, FileOf(NameC, ib::LzmaSection(ib::Section(ib::VolumeImage, Inner)),
                                 ib::VolumeImageFile)});
  const ib::GuidBytes NewName = ib::Guid("ED170000-000D-4000-8000-00000000000D");
  const Edited Out =
      Expect(FwImage::InsertFiles(FwImage::ParseImage(Input), G(InnerName),
                                  {Ffs(FileOf(NewName, ib::Crc32Section(Sections(5))))}, {})
                 .Image);
  EXPECT_TRUE(Slice(Out.Bytes, FirstFile, Before.size()) == Before);
  const Element *Added = FileNamed(Out.Image.Root, NewName);
  ASSERT_NE(Added, nullptr);
  EXPECT_EQ(
      Added->Space->Text(), "the LZMA section at 0x" + [&] {
        char Text[16];
        std::snprintf(
            Text, sizeof(Text), "%llX",
            static_cast<unsigned long long>(FileNamed(Out.Image.Root, NameC)->Offset + 24));
        return std::string(Text);
      }());
  EXPECT_EQ(Out.Report.Crc32Sections.size(), 1U);
}

// An LZMA header may claim a dictionary larger than liblzma encodes with (the decoder needs no
// more than the output): the section is encoded anew all the same, under the properties kept.
TEST(Insert, IntoACompressedVolumeWhoseDictionaryIsPastTheEncoders) {
  const ib::Bytes Inner =
      ib::Volume({.Name = InnerName, .Length = 16384}, {FileOf(NameA, Sections(1))});
  ib::Bytes Compressed = ib::LzmaSection(ib::Section(ib::VolumeImage, Inner));
  constexpr std::size_t DictionaryField = 24 + 1; // after the GUID-defined header, lc/lp/pb
  const ib::Bytes Claimed = {0x00, 0x00, 0x00, 0x81};
  std::copy(Claimed.begin(), Claimed.end(), Compressed.begin() + DictionaryField);
  const ib::Bytes Input =
      ib::Volume({.Name = VolumeName}, {FileOf(NameC, Compressed, ib::VolumeImageFile)});
  const ib::GuidBytes NewName = ib::Guid("ED170000-000D-4000-8000-00000000000D");
  const Edited Out = Expect(FwImage::InsertFiles(FwImage::ParseImage(Input), G(InnerName),
                                                 {Ffs(FileOf(NewName, Sections(5)))}, {})
                                .Image);
  const Element *Holder = FileNamed(Out.Image.Root, NameC);
  ASSERT_NE(Holder, nullptr);
  constexpr std::size_t FileHeader = 24;
  EXPECT_TRUE(Slice(Out.Bytes, Holder->Offset + FileHeader + DictionaryField, Claimed.size()) ==
              Claimed);
  EXPECT_NE(FileNamed(Out.Image.Root, NewName), nullptr);
}

// Files that are not what they claim, or that their volume cannot hold, are refused. The
// volume holds one driver, its image for VolumeMachine; the case's file goes in.
struct InsertRefusalCase {
  const char *Name;
  ib::Bytes File;
  std::string Refusal; // empty: the file goes in
  FwImage::InsertOptions Options = {};
  std::uint16_t VolumeMachine = 0x8664;
  ib::VolumeFields Volume = {.Name = VolumeName};
};

// A PE32 section of the least PE image for Machine.
ib::Bytes Pe32Of(std::uint16_t Machine) {
  return ib::Section(ib::Pe32, ib::PeImage(Machine));
}

// A TE image's header starts "VZ" and its machine type.
ib::Bytes TeOf(std::uint16_t Machine) {
  constexpr std::uint8_t TeSection = 0x12;
  ib::Bytes Image(64, 0);
  Image[0] = 'V';
  Image[1] = 'Z';
  Image[2] = static_cast<std::uint8_t>(Machine);
  Image[3] = static_cast<std::uint8_t>(Machine >> 8);
  return ib::Section(TeSection, Image);
}

ib::Bytes DriverOf(const ib::GuidBytes &Name, const ib::Bytes &Image) {
  return FileOf(Name, ib::Stream({Image, ib::UiSection("Driver")}), 0x07);
}

ib::Bytes WithDataByteFlipped(ib::Bytes File) {
  File.back() ^= 0x01;
  return File;
}

// The state byte is outside both checksums.
ib::Bytes WithState(ib::Bytes File, std::uint8_t State) {
  constexpr std::size_t StateByte = 0x17;
  File[StateByte] = State;
  return File;
}

class InsertRefusalTest : public ::testing::TestWithParam<InsertRefusalCase> {};

TEST_P(InsertRefusalTest, RefusesWhatIsNotWhatItClaims) {
  const InsertRefusalCase &Case = GetParam();
  const ib::Bytes Input = ib::Volume(Case.Volume, {DriverOf(NameA, Pe32Of(Case.VolumeMachine))});
  const FwImage::OrError<FwImage::FfsFile> Read = FwImage::ReadFfsFile(Case.File);
  FwImage::OrError<ib::Bytes> Result = FwImage::EditError{"(not read)"};
  if (const FwImage::EditError *Error = std::get_if<FwImage::EditError>(&Read)) {
    Result = *Error;
  } else {
    const FwImage::InsertOutcome Outcome =
        FwImage::InsertFiles(FwImage::ParseImage(Input), G(VolumeName),
                             {std::get<FwImage::FfsFile>(Read)}, Case.Options);
    Result = Outcome.Image;
    EXPECT_EQ(Outcome.Inserted.size(), Case.Refusal.empty() ? 1U : 0U);
  }
  if (!Case.Refusal.empty()) {
    EXPECT_NE(Refusal(Result).find(Case.Refusal), std::string::npos) << Refusal(Result);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Result)) << Refusal(Result);
  const FwImage::FirmwareImage Out = FwImage::ParseImage(std::get<ib::Bytes>(Result));
  EXPECT_NE(FileNamed(Out.Root, NameC), nullptr);
  EXPECT_TRUE(FwImage::Rebuild(Out.Root) == std::get<ib::Bytes>(Result));
}

const std::string IntoVolume =
    "file " + G(NameC).Text() + " cannot go into volume " + G(VolumeName).Text() + ": ";

INSTANTIATE_TEST_SUITE_P(
    Insert, InsertRefusalTest,
    ::testing::Values(
        InsertRefusalCase{"DataChecksumFails", WithDataByteFlipped(FileOf(NameC, Sections(3))),
                          "its data checksum fails: the file is damaged"},
        // States as a volume of either erase polarity stores them: complete, deleted, and a
        // header whose data never became valid.
        InsertRefusalCase{"CompleteInTheOtherPolarity", WithState(FileOf(NameC, Sections(3)), 0x07),
                          ""},
        InsertRefusalCase{"Deleted", WithState(FileOf(NameC, Sections(3)), 0xE8),
                          "its state 0xE8 says that it was deleted or never became valid"},
        InsertRefusalCase{"DataNeverValid", WithState(FileOf(NameC, Sections(3)), 0xFC),
                          "its state 0xFC says that it was deleted or never became valid"},
        InsertRefusalCase{"Crc32Mismatch", FileOf(NameC, ib::Crc32Section(Sections(3), true)),
                          "file " + G(NameC).Text() +
                              " is damaged: its CRC32 section at 0x18 does not match its CRC"},
        InsertRefusalCase{"Crc32MismatchAllowedForATestImage",
                          FileOf(NameC, ib::Crc32Section(Sections(3), true)),
                          "",
                          {.AllowCrc32Mismatch = true}},
        InsertRefusalCase{"Crc32InTheExtendedForm",
                          FileOf(NameC, ib::Crc32Section(Sections(3), false, true)),
                          "its CRC32 section at 0x18 cannot be opened by the driver",
                          {.AllowCrc32Mismatch = true}},
        InsertRefusalCase{"SectionRunsPastTheFile",
                          FileOf(NameC, ib::Bytes{0x40, 0x00, 0x00, ib::Raw, 1, 2, 3, 4}),
                          "is damaged: section at 0x18 claims 64 bytes"},
        InsertRefusalCase{"AlignmentLargerThanTheVolumes",
                          ib::File({.Name = NameC, .Alignment = 5}, Sections(3)),
                          IntoVolume + "its data alignment of 4096 bytes is larger than the "
                                       "volume's alignment of 16 bytes"},
        InsertRefusalCase{"AlignmentOfTheVolume",
                          ib::File({.Name = NameC, .Alignment = 5}, Sections(3)),
                          "",
                          {},
                          0x8664,
                          {.Name = VolumeName, .Alignment = 12}},
        InsertRefusalCase{"AlignmentWhereTheVolumesIsWeak",
                          ib::File({.Name = NameC, .Alignment = 5}, Sections(3)),
                          "",
                          {},
                          0x8664,
                          {.Name = VolumeName, .WeakAlignment = true}},
        InsertRefusalCase{"LargeFileOutsideFfs3",
                          ib::File({.Name = NameC, .Large = true}, Sections(3)),
                          IntoVolume + "it is a large file, which only an FFS3 volume holds"},
        InsertRefusalCase{"SameProcessor", DriverOf(NameC, Pe32Of(0x8664)), ""},
        InsertRefusalCase{"AArch64IntoX64", DriverOf(NameC, Pe32Of(0xAA64)),
                          IntoVolume + "its PE32 section at 0x18 holds an image for AArch64 "
                                       "(machine 0xAA64), and the other images of the volume "
                                       "are for x64 (machine 0x8664): that processor cannot run "
                                       "it"},
        InsertRefusalCase{"X64IntoAArch64",
                          DriverOf(NameC, Pe32Of(0x8664)),
                          "holds an image for x64 (machine 0x8664), and the other images of the "
                          "volume are for AArch64 (machine 0xAA64)",
                          {},
                          0xAA64},
        InsertRefusalCase{"Ia32TeImageIntoX64", DriverOf(NameC, TeOf(0x014C)),
                          IntoVolume + "its TE section at 0x18 holds an image for IA32 "
                                       "(machine 0x14C)"},
        InsertRefusalCase{"ArmIntoRiscV",
                          DriverOf(NameC, Pe32Of(0x01C2)),
                          "holds an image for 32-bit Arm (machine 0x1C2), and the other images "
                          "of the volume are for RISC-V 64 (machine 0x5064)",
                          {},
                          0x5064},
        InsertRefusalCase{"ArmV7AmongThumbImages", DriverOf(NameC, Pe32Of(0x01C4)), "", {}, 0x01C2},
        InsertRefusalCase{"EfiByteCodeRunsAnywhere", DriverOf(NameC, Pe32Of(0x0EBC)), ""},
        InsertRefusalCase{
            "UnknownMachineAmongUnknown", DriverOf(NameC, Pe32Of(0x1234)), "", {}, 0x1234},
        InsertRefusalCase{"APe32SectionWithoutAnImage",
                          DriverOf(NameC, ib::Section(ib::Pe32, ib::Pattern(300))),
                          IntoVolume + "its PE32 section at 0x18 holds no image: it does not "
                                       "start with a DOS header"}),
    CaseName);

// Guarding: what each kind of file's sections become.
struct GuardCase {
  const char *Name;
  std::uint8_t Type;
  ib::Bytes Depex;         // the file's dependency expression; empty: none
  ib::Bytes ExpectedDepex; // after guarding; empty: none
};

ib::Bytes Push(const ib::GuidBytes &Id) {
  ib::Bytes Out(1 + Id.size());
  Out[0] = DepPush;
  std::copy(Id.begin(), Id.end(), Out.begin() + 1);
  return Out;
}

ib::Bytes ArchitecturalAndCrc32() {
  ib::Bytes Out;
  const char *Protocols[] = {
      "665E3FF6-46CC-11D4-9A38-0090273FC14D", "26BACCB1-6F42-11D4-BCE7-0080C73C8881",
      "26BACCB2-6F42-11D4-BCE7-0080C73C8881", "1DA97072-BDDC-4B30-99F1-72A0B56FFF2A",
      "27CFAC87-46CC-11D4-9A38-0090273FC14D", "27CFAC88-46CC-11D4-9A38-0090273FC14D",
      "B7DFB4E1-052F-449F-87BE-9818FC91B733", "A46423E3-4617-49F1-B9FF-D1BFA9115839",
      "94AB2F58-1438-4EF1-9152-18941A3A0E68", "26BACCB3-6F42-11D4-BCE7-0080C73C8881",
      "1E5668E2-8481-11D4-BCF1-0080C73C8881", "6441F818-6362-4E44-B570-7DBA31DD2453",
      "665E3FF5-46CC-11D4-9A38-0090273FC14D", "5053697E-2CBC-4819-90D9-0580DEEE5754",
      "FC1BCDB0-7D31-49AA-936A-A4600D9DD083"};
  for (std::size_t Index = 0; Index < std::size(Protocols); Index++) {
    const ib::Bytes One = Push(ib::Guid(Protocols[Index]));
    Out.insert(Out.end(), One.begin(), One.end());
    if (Index > 0) {
      Out.push_back(DepAnd);
    }
  }
  Out.push_back(DepEnd);
  return Out;
}

ib::Bytes Concat(std::vector<ib::Bytes> Parts) {
  return ib::Concat(Parts);
}

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTest, WrapsEverySectionButTheDependencyAndRequiresTheDriver) {
  const GuardCase &Case = GetParam();
  std::vector<ib::Bytes> Original;
  if (!Case.Depex.empty()) {
    Original.push_back(ib::Section(DepexSection, Case.Depex));
  }
  Original.push_back(ib::Section(ib::Pe32, ib::Pattern(500, 7)));
  Original.push_back(ib::UiSection("Guarded"));
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName}, {ExtractionDriverFile(), FileOf(NameA, ib::Stream(Original), Case.Type),
                             FileOf(NameB, Sections(2))});
  const FwImage::GuardOutcome Outcome =
      FwImage::GuardFiles(FwImage::ParseImage(Input), {G(NameA)}, {});
  EXPECT_EQ(Outcome.Guarded, 1U);
  const Edited Out = Expect(Outcome.Image);
  const Element *File = FileNamed(Out.Image.Root, NameA);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Name, "Guarded");
  std::vector<const Element *> Sections;
  for (const Element &Child : File->Children) {
    if (Child.Kind == ElementKind::Section) {
      Sections.push_back(&Child);
    }
  }
  ASSERT_EQ(Sections.size(), Case.ExpectedDepex.empty() ? 1U : 2U);
  if (!Case.ExpectedDepex.empty()) {
    EXPECT_EQ(Sections[0]->Type, DepexSection);
    EXPECT_TRUE(ib::Bytes(Sections[0]->Bytes.begin() + 4, Sections[0]->Bytes.end()) ==
                Case.ExpectedDepex);
  }
  const Element &Guarded = *Sections.back();
  ASSERT_TRUE(Guarded.Crc32.has_value());
  EXPECT_EQ(Guarded.Crc32->Attributes, 0x03);
  const std::size_t Kept = Case.Depex.empty() ? 0 : 1;
  EXPECT_TRUE(ib::Bytes(Guarded.Bytes.begin() + 28, Guarded.Bytes.end()) ==
              ib::Stream(std::vector<ib::Bytes>(Original.begin() + Kept, Original.end())));
  // Guarding again leaves the file alone and says so.
  const FwImage::GuardOutcome Again = FwImage::GuardFiles(Out.Image, {G(NameA)}, {});
  ASSERT_EQ(Again.Notes.size(), 1U);
  EXPECT_EQ(Again.Guarded, 0U);
  EXPECT_NE(Again.Notes[0].find("already guarded: left alone"), std::string::npos);
  EXPECT_TRUE(std::get<ib::Bytes>(Again.Image) == Out.Bytes);

  // Unguarding gives the file back as it was, byte for byte, dependency expression and all.
  const FwImage::FileEdit Unguarded = FwImage::UnguardFiles(Out.Image, {G(NameA)});
  const Edited Back = Expect(Unguarded.Image);
  const Element *Restored = FileNamed(Back.Image.Root, NameA);
  EXPECT_TRUE(ib::Bytes(Restored->Bytes.begin(), Restored->Bytes.end()) ==
              FileOf(NameA, ib::Stream(Original), Case.Type));
}

INSTANTIATE_TEST_SUITE_P(
    Files, GuardTest,
    ::testing::Values(GuardCase{"Freeform", 0x02, {}, {}}, GuardCase{"Application", 0x09, {}, {}},
                      GuardCase{"DriverWithoutDependencies", 0x07, {}, ArchitecturalAndCrc32()},
                      GuardCase{"DriverThatDependsOnNothing",
                                0x07,
                                {DepTrue, DepEnd},
                                Concat({Push(ib::Crc32), {DepEnd}})},
                      GuardCase{"DriverWithDependencies", 0x07,
                                Concat({Push(SomeProtocol), {DepEnd}}),
                                Concat({Push(SomeProtocol), Push(ib::Crc32), {DepAnd, DepEnd}})}),
    CaseName);

TEST(Guard, RefusesWhatTheDriverCannotServe) {
  const ib::Bytes Before =
      Concat({{DepBefore}, ib::Bytes(SomeProtocol.begin(), SomeProtocol.end()), {DepEnd}});
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {ExtractionDriverFile(), FileOf(NameA, Sections(1), PeimFile),
       FileOf(NameB, ib::Stream({ib::Section(DepexSection, Before), Sections(2)}), 0x07)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  EXPECT_NE(Refusal(FwImage::GuardFiles(Image, {G(NameA)}, {}).Image)
                .find("is a PEIM file: only freeform files, DXE drivers and applications"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::GuardFiles(Image, {G(NameB)}, {}).Image).find("BEFORE or AFTER"),
            std::string::npos);
  const FwImage::FirmwareImage Mm = FwImage::ParseImage(
      ib::Volume({.Name = VolumeName}, {ExtractionDriverFile(), FileOf(NameA, Sections(1), 0x0A)}));
  EXPECT_NE(Refusal(FwImage::GuardFiles(Mm, {G(NameA)}, {}).Image).find("is an MM file: only"),
            std::string::npos);
  EXPECT_EQ(Refusal(FwImage::GuardFiles(Image, {G(NameC)}, {}).Image),
            "no file " + G(NameC).Text() + " in the image");
}

// Guards the dispatcher could never honour: a file started before any driver (an a-priori file
// of its volume lists it), an a-priori file, and any file of an image in which nothing provides
// the extraction protocol. Each case is a volume of the files named, NameA the file to guard.
struct GuardRefusalCase {
  const char *Name;
  std::vector<ib::Bytes> Files;
  std::vector<ib::GuidBytes> Guarded;
  FwImage::GuardOptions Options;
  std::string Refusal; // empty: the guard is made
};

ib::Bytes APrioriOf(const ib::GuidBytes &Name, const std::vector<ib::GuidBytes> &Listed) {
  return FileOf(Name, ib::Section(ib::Raw, ib::GuidList(Listed)));
}

const ib::Bytes DriverA =
    FileOf(NameA, ib::Stream({ib::Section(ib::Pe32, ib::Pattern(200, 1))}), 0x07);

class GuardRefusalTest : public ::testing::TestWithParam<GuardRefusalCase> {};

TEST_P(GuardRefusalTest, RefusesWhatCouldNotBoot) {
  const GuardRefusalCase &Case = GetParam();
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, Case.Files);
  std::vector<FwImage::Guid> Names;
  for (const ib::GuidBytes &Name : Case.Guarded) {
    Names.push_back(G(Name));
  }
  const FwImage::GuardOutcome Outcome =
      FwImage::GuardFiles(FwImage::ParseImage(Input), Names, Case.Options);
  if (Case.Refusal.empty()) {
    Expect(Outcome.Image);
    EXPECT_EQ(Outcome.Guarded, Names.size());
    return;
  }
  EXPECT_NE(Refusal(Outcome.Image).find(Case.Refusal), std::string::npos) << Refusal(Outcome.Image);
  EXPECT_EQ(Outcome.Guarded, 0U);
}

const std::string NoExtractor = "no file of the image provides the CRC32 section extraction "
                                "protocol, so nothing could open a guarded file";

// Options built by statements: GCC 12 at -O3 takes a designated initializer's vector, destroyed
// in the generated test names, for uninitialized (a false positive).
FwImage::GuardOptions ExtractorNamed(const ib::GuidBytes &Name) {
  FwImage::GuardOptions Options;
  Options.Extractors.push_back(G(Name));
  return Options;
}

FwImage::GuardOptions ExtractionProvided() {
  FwImage::GuardOptions Options;
  Options.ExtractionProvided = true;
  return Options;
}

// Extraction drivers that the DXE dispatcher could never start before a guarded file needs
// them: in a volume inside a CRC32 GUIDed section, guarded themselves, waiting for the protocol
// they install, or of a type it does not run.
const ib::GuidBytes ConfigEntryDriverFfs = ib::Guid("313F1B1C-77CC-4081-90EF-A26F21ED0B82");
const ib::GuidBytes HolderName = ib::Guid("ED170000-00F1-4000-8000-0000000000F1");

ib::Bytes DriverImage() {
  return ib::Section(ib::Pe32, ib::Pattern(300, 9));
}

ib::Bytes DriverInAGuardedVolume() {
  const ib::Bytes Inner =
      ib::Volume({.Name = InnerName, .Length = 4096}, {ExtractionDriverFile(DriverFfs)});
  return FileOf(HolderName, ib::Crc32Section(ib::Section(ib::VolumeImage, Inner)),
                ib::VolumeImageFile);
}

ib::Bytes GuardedDriver(const ib::GuidBytes &Name = ConfigEntryDriverFfs) {
  return FileOf(Name, ib::Crc32Section(ib::Stream({DriverImage(), ib::UiSection("Driver")})),
                ib::DriverFile);
}

ib::Bytes DependencyOn(const std::vector<std::uint8_t> &Expression) {
  return ib::Section(DepexSection, Expression);
}

std::vector<std::uint8_t> PushCrc32() {
  std::vector<std::uint8_t> Push = {DepPush};
  Push.insert(Push.end(), ib::Crc32.begin(), ib::Crc32.end());
  return Push;
}

ib::Bytes DriverWaitingForItself() {
  std::vector<std::uint8_t> Self = PushCrc32();
  Self.push_back(DepEnd);
  return FileOf(DriverFfs, ib::Stream({DependencyOn(Self), DriverImage()}), ib::DriverFile);
}

// PUSH CRC32 OR TRUE: it may start without the protocol.
ib::Bytes DriverThatMayUseIt() {
  std::vector<std::uint8_t> Either = PushCrc32();
  Either.insert(Either.end(), {DepTrue, 0x04, DepEnd});
  return FileOf(DriverFfs, ib::Stream({DependencyOn(Either), DriverImage()}), ib::DriverFile);
}

const std::string CannotServe = "; no other file of the image provides the CRC32 section "
                                "extraction protocol, so nothing could open a guarded file";

INSTANTIATE_TEST_SUITE_P(
    Guard, GuardRefusalTest,
    ::testing::Values(
        GuardRefusalCase{
            "ListedByTheDxeAPrioriFile",
            {ExtractionDriverFile(), APrioriOf(ib::DxeAPrioriFile, {NameB, NameA}), DriverA},
            {NameA},
            {},
            "file " + G(NameA).Text() + " is listed by the DXE a-priori file of volume " +
                G(VolumeName).Text() + ": the dispatcher starts it before any other driver"},
        GuardRefusalCase{"ListedByThePeiAPrioriFile",
                         {ExtractionDriverFile(), APrioriOf(ib::PeiAPrioriFile, {NameA}), DriverA},
                         {NameA},
                         {},
                         "is listed by the PEI a-priori file"},
        GuardRefusalCase{"TheAPrioriFileItself",
                         {ExtractionDriverFile(), APrioriOf(ib::DxeAPrioriFile, {NameB})},
                         {ib::DxeAPrioriFile},
                         {},
                         "is an a-priori file, which the dispatcher reads before any driver"},
        GuardRefusalCase{
            "AnAPrioriFileThatCannotBeRead",
            {ExtractionDriverFile(), FileOf(ib::DxeAPrioriFile, ib::UiSection("A")), DriverA},
            {NameA},
            {},
            "file " + G(NameA).Text() + " is in volume " + G(VolumeName).Text() +
                ", whose DXE a-priori file cannot be read (it holds no raw "
                "section), so whether the dispatcher starts this file first is not "
                "known"},
        GuardRefusalCase{"AnAPrioriListCutShort",
                         {ExtractionDriverFile(),
                          FileOf(ib::DxeAPrioriFile, ib::Section(ib::Raw, ib::Pattern(20))),
                          DriverA},
                         {NameA},
                         {},
                         "the image has problems: the DXE a-priori file's list of the files its "
                         "dispatcher starts first cannot be read: its raw section holds 20 bytes, "
                         "not a whole number of GUIDs at 0x"},
        GuardRefusalCase{"NotListed",
                         {ExtractionDriverFile(), APrioriOf(ib::DxeAPrioriFile, {NameB}), DriverA},
                         {NameA},
                         {},
                         ""},
        GuardRefusalCase{"NoExtractor", {DriverA}, {NameA}, {}, NoExtractor},
        GuardRefusalCase{"NoExtractorSaysTheFix",
                         {DriverA},
                         {NameA},
                         {},
                         "insert the driver's file first (Crc32SectionExtract.ffs, "
                         "Crc32SectionExtractConfigEntry.ffs or Crc32SectionExtractStrict.ffs), "
                         "name a file that provides it with --extractor, or say with "
                         "--extraction-provided that the firmware brings its own (as AAVMF "
                         "does)"},
        GuardRefusalCase{"TheDriverLiesInsideAGuardedVolume",
                         {DriverInAGuardedVolume(), DriverA},
                         {NameA},
                         {},
                         "the CRC32 section extraction driver's file " + G(DriverFfs).Text() +
                             " lies inside a CRC32 GUIDed section of file " + G(HolderName).Text() +
                             ", which nothing opens before it runs: nothing could open it" +
                             CannotServe},
        GuardRefusalCase{"TheDriverIsItselfGuarded",
                         {GuardedDriver(), DriverA},
                         {NameA},
                         {},
                         "the CRC32 section extraction driver's file " +
                             G(ConfigEntryDriverFfs).Text() +
                             " (Driver) is itself guarded: nothing could open it" + CannotServe},
        GuardRefusalCase{"TheDriverWaitsForItsOwnProtocol",
                         {DriverWaitingForItself(), DriverA},
                         {NameA},
                         {},
                         "the CRC32 section extraction driver's file " + G(DriverFfs).Text() +
                             " has a dependency expression that requires CRC32_SECTION_GUID: it "
                             "would wait for the protocol it installs itself, and never start"},
        GuardRefusalCase{"TheDriverIsAPeim",
                         {ExtractionDriverFile(DriverFfs, PeimFile), DriverA},
                         {NameA},
                         {},
                         "the CRC32 section extraction driver's file " + G(DriverFfs).Text() +
                             " is a file of type PEIM: only a DXE driver"},
        GuardRefusalCase{"EveryDriverFoundIsNamed",
                         {GuardedDriver(), GuardedDriver(StrictDriverFfs), DriverA},
                         {NameA},
                         {},
                         G(ConfigEntryDriverFfs).Text() +
                             " (Driver) is itself guarded: nothing could open it; the CRC32 "
                             "section extraction driver's file " +
                             G(StrictDriverFfs).Text() + " (Driver) is itself guarded"},
        GuardRefusalCase{
            "ADriverThatMayStartWithoutItServes", {DriverThatMayUseIt(), DriverA}, {NameA}, {}, ""},
        GuardRefusalCase{"AnotherDriverServesWhereOneCannot",
                         {GuardedDriver(), ExtractionDriverFile(StrictDriverFfs), DriverA},
                         {NameA},
                         {},
                         ""},
        GuardRefusalCase{"TheNamedProviderIsGuarded",
                         {GuardedDriver(NameC), ExtractionDriverFile(), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         "--extractor names file " + G(NameC).Text() +
                             " (Driver), which is itself guarded: nothing could open it"},
        GuardRefusalCase{"TheFirmwareProvidesItBesideAGuardedDriver",
                         {GuardedDriver(), DriverA},
                         {NameA},
                         ExtractionProvided(),
                         ""},
        GuardRefusalCase{"TheStrictDriverProvidesIt",
                         {ExtractionDriverFile(StrictDriverFfs), DriverA},
                         {NameA},
                         {},
                         ""},
        GuardRefusalCase{"TheFirmwareProvidesIt", {DriverA}, {NameA}, ExtractionProvided(), ""},
        GuardRefusalCase{"AFileNamedProvidesIt",
                         {FileOf(NameC, Sections(3), 0x07), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         ""},
        GuardRefusalCase{"TheNamedProviderIsAFreeformFile",
                         {FileOf(NameC, Sections(3)), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         "--extractor names file " + G(NameC).Text() +
                             " (Edited), which is a file of type freeform: only a DXE driver"},
        GuardRefusalCase{"TheNamedProviderIsAnApplication",
                         {FileOf(NameC, Sections(3), 0x09), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         "which is a file of type application: only a DXE driver"},
        GuardRefusalCase{"AnMmAndDxeDriverProvidesIt",
                         {FileOf(NameC, Sections(3), 0x0C), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         ""},
        GuardRefusalCase{"TheNamedProviderIsMissing",
                         {DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         "no file " + G(NameC).Text() + " in the image, which --extractor says"},
        GuardRefusalCase{"TheNamedProviderItself",
                         {FileOf(NameC, Sections(3), 0x07), DriverA},
                         {NameC},
                         ExtractorNamed(NameC),
                         "provides the CRC32 section extraction protocol (--extractor): guarded, "
                         "nothing could open it"},
        GuardRefusalCase{"TheDriversOwnFile",
                         {ExtractionDriverFile(StrictDriverFfs)},
                         {StrictDriverFfs},
                         {},
                         "is the CRC32 section extraction driver: guarded, nothing could open it"},
        GuardRefusalCase{"GivenTwice",
                         {ExtractionDriverFile(), DriverA},
                         {NameA, NameA},
                         {},
                         "file " + G(NameA).Text() + " is given twice"}),
    CaseName);

// Insert and replace, like guard, leave no guarded file where a dispatcher starts it before the
// extraction driver: whether the guarded file or the a-priori list that names it is what
// changes. The volume holds the extraction driver, a DXE list naming NameA and NameB, a PEI
// list naming NameD, the plain driver NameA and the guarded freeform file NameC; the case
// inserts its file (Replace: in place of the one of its name) or gives its a-priori file's raw
// section a new body.
struct APrioriEditCase {
  const char *Name;
  ib::Bytes File;           // inserted; empty: a list is replaced
  bool Replace = false;     // the inserted file takes the place of the one of its name
  ib::GuidBytes List = {};  // the a-priori file whose raw section is replaced
  ib::Bytes Body = {};      // its new raw section body
  std::string Refusal = {}; // empty: the edit is made
};

const ib::GuidBytes NameD = ib::Guid("ED170000-000D-4000-8000-00000000000D");

// A file as guard writes it: a driver's dependency expression requires the extraction driver.
ib::Bytes GuardedOf(const ib::GuidBytes &Name, std::uint8_t Type = ib::DriverFile) {
  const ib::Bytes Guarded = ib::Crc32Section(Pe32Of(0x8664));
  if (Type != ib::DriverFile) {
    return FileOf(Name, Guarded, Type);
  }
  return FileOf(
      Name, ib::Stream({ib::Section(DepexSection, Concat({Push(ib::Crc32), {DepEnd}})), Guarded}),
      Type);
}

std::string StartedFirst(const ib::GuidBytes &Name, const char *Phase) {
  return "file " + G(Name).Text() + ", which holds a CRC32 GUIDed section, is listed by the " +
         Phase + " a-priori file of volume " + G(VolumeName).Text() +
         ": the dispatcher starts it before any other driver, whatever its dependencies, so "
         "before the CRC32 section extraction driver that would open it";
}

const std::string NotAList = "the new body is not an a-priori list, the names of the files the "
                             "dispatcher starts first one GUID after another: its raw section "
                             "holds 17 bytes, not a whole number of GUIDs";

class APrioriEditTest : public ::testing::TestWithParam<APrioriEditCase> {};

TEST_P(APrioriEditTest, LeavesNoGuardedFileStartedBeforeTheExtractionDriver) {
  const APrioriEditCase &Case = GetParam();
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Volume(
      {.Name = VolumeName},
      {ExtractionDriverFile(), APrioriOf(ib::DxeAPrioriFile, {NameA, NameB}),
       APrioriOf(ib::PeiAPrioriFile, {NameD}), DriverA, GuardedOf(NameC, ib::FreeformFile)}));
  FwImage::OrError<ib::Bytes> Result = FwImage::EditError{"(no edit)"};
  if (Case.File.empty()) {
    Result = FwImage::ReplaceSection(Image, G(Case.List), ib::Raw, Case.Body).Image;
  } else if (const FwImage::OrError<FwImage::FfsFile> Read = FwImage::ReadFfsFile(Case.File);
             const FwImage::EditError *Error = std::get_if<FwImage::EditError>(&Read)) {
    Result = *Error;
  } else {
    const FwImage::InsertOutcome Outcome =
        FwImage::InsertFiles(Image, G(VolumeName), {std::get<FwImage::FfsFile>(Read)},
                             {.Replace = Case.Replace, .AllowCrc32Mismatch = false});
    Result = Outcome.Image;
    EXPECT_EQ(Outcome.Inserted.size() + Outcome.Replaced.size(), Case.Refusal.empty() ? 1U : 0U);
  }
  if (Case.Refusal.empty()) {
    Expect(Result);
  } else {
    EXPECT_NE(Refusal(Result).find(Case.Refusal), std::string::npos) << Refusal(Result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, APrioriEditTest,
    ::testing::Values(
        APrioriEditCase{"AGuardedFileInPlaceOfAListedOne",
                        GuardedOf(NameA),
                        true,
                        {},
                        {},
                        StartedFirst(NameA, "DXE")},
        APrioriEditCase{"APlainFileInPlaceOfAListedOne",
                        FileOf(NameA, Pe32Of(0x8664), ib::DriverFile), true},
        APrioriEditCase{"ANewGuardedFileTheDxeListNames",
                        GuardedOf(NameB),
                        false,
                        {},
                        {},
                        StartedFirst(NameB, "DXE")},
        APrioriEditCase{"ANewGuardedFileThePeiListNames",
                        GuardedOf(NameD, ib::FreeformFile),
                        false,
                        {},
                        {},
                        StartedFirst(NameD, "PEI")},
        APrioriEditCase{"ANewGuardedFileNoListNames",
                        GuardedOf(ib::Guid("ED170000-000E-4000-8000-00000000000E"))},
        APrioriEditCase{"ADxeListNamingTheGuardedFileInPlaceOfTheList",
                        APrioriOf(ib::DxeAPrioriFile, {NameA, NameC}),
                        true,
                        {},
                        {},
                        StartedFirst(NameC, "DXE")},
        APrioriEditCase{"AGuardedListInPlaceOfTheList",
                        FileOf(ib::DxeAPrioriFile,
                               ib::Crc32Section(ib::Section(ib::Raw, ib::GuidList({NameA})))),
                        true,
                        {},
                        {},
                        "file " + G(ib::DxeAPrioriFile).Text() +
                            ", which holds a CRC32 GUIDed section, is an a-priori file, which "
                            "the dispatcher reads before any driver has started"},
        APrioriEditCase{"AListCutShortInPlaceOfTheList",
                        FileOf(ib::DxeAPrioriFile, ib::Section(ib::Raw, ib::Pattern(17))),
                        true,
                        {},
                        {},
                        "is damaged: the DXE a-priori file's list of the files its dispatcher "
                        "starts first cannot be read: its raw section holds 17 bytes, not a "
                        "whole number of GUIDs"},
        APrioriEditCase{"ADxeListThatAddsTheGuardedFile",
                        {},
                        false,
                        ib::DxeAPrioriFile,
                        ib::GuidList({NameA, NameB, NameC}),
                        StartedFirst(NameC, "DXE")},
        APrioriEditCase{"APeiListThatAddsTheGuardedFile",
                        {},
                        false,
                        ib::PeiAPrioriFile,
                        ib::GuidList({NameC, NameD}),
                        StartedFirst(NameC, "PEI")},
        APrioriEditCase{
            "ADxeListOfPlainFiles", {}, false, ib::DxeAPrioriFile, ib::GuidList({NameB, NameD})},
        APrioriEditCase{"AnEmptyDxeList", {}, false, ib::DxeAPrioriFile, {}},
        APrioriEditCase{
            "ADxeListCutShort", {}, false, ib::DxeAPrioriFile, ib::Pattern(17), NotAList},
        APrioriEditCase{"APeiListCutShort",
                        {},
                        false,
                        ib::PeiAPrioriFile,
                        Concat({ib::GuidList({NameD}), {0}}),
                        NotAList}),
    CaseName);

// Every edit refuses an image in which the model found problems, naming the first and where it
// lies: its layout, sizes and checksums would rest on a misreading or carry the damage on. Each
// case damages a volume of NameA (a freeform file first), the extraction driver and NameB.
struct DamagedImageCase {
  const char *Name;
  std::size_t At; // the byte patched, or where the image is cut when Cut
  std::vector<std::uint8_t> With;
  bool Cut;
  std::string Problem; // the first problem
  std::string Where;
};

class DamagedImageTest : public ::testing::TestWithParam<DamagedImageCase> {};

constexpr std::size_t VolumeChecksumField = 0x32, FileSizeField = 20, FileStateField = 23;

ib::Bytes EditableVolume() {
  const ib::Bytes NoChecksum =
      ib::File({.Name = NameB, .ChecksumData = false},
               ib::Stream({ib::Section(ib::Raw, ib::Pattern(64, 5)), ib::UiSection("B")}));
  return ib::Volume({.Name = VolumeName, .Length = 16384},
                    {FileOf(NameA, Sections(1)), ExtractionDriverFile(), NoChecksum});
}

// Where NameB's first section starts (the volume's files lie on 8-byte boundaries).
std::size_t SectionOfB() {
  const std::size_t A = FileOf(NameA, Sections(1)).size();
  const std::size_t Driver = ExtractionDriverFile().size();
  return ((FirstFile + A + 7) / 8 * 8 + Driver + 7) / 8 * 8 + 24;
}

TEST_P(DamagedImageTest, EveryEditRefusesIt) {
  const DamagedImageCase &Case = GetParam();
  ib::Bytes Input = EditableVolume();
  if (Case.Cut) {
    Input.resize(Case.At);
  } else {
    std::copy(Case.With.begin(), Case.With.end(), Input.begin() + Case.At);
  }
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const std::string Expected = "the image has problems: " + Case.Problem;
  const std::string Where = " " + Case.Where + "; an edit would carry them into the output";
  const ib::Bytes NewFile = FileOf(NameC, Sections(3));
  const std::vector<std::pair<const char *, FwImage::OrError<ib::Bytes>>> Edits = {
      {"guard", FwImage::GuardFiles(Image, {G(NameA)}, {}).Image},
      {"unguard", FwImage::UnguardFiles(Image, {G(NameA)}).Image},
      {"insert", FwImage::InsertFiles(Image, G(VolumeName), {Ffs(NewFile)}, {}).Image},
      {"remove", FwImage::RemoveFiles(Image, {G(NameA)}, false).Image},
      {"replace", FwImage::ReplaceSection(Image, G(NameA), ib::Raw, ib::Pattern(10)).Image}};
  for (const auto &[Edit, Result] : Edits) {
    EXPECT_NE(Refusal(Result).find(Expected), std::string::npos) << Edit << ": " << Refusal(Result);
    EXPECT_NE(Refusal(Result).find(Where), std::string::npos) << Edit << ": " << Refusal(Result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, DamagedImageTest,
    ::testing::Values(
        DamagedImageCase{"AVolumeHeaderChecksum",
                         VolumeChecksumField,
                         {0x5A, 0xA5},
                         false,
                         "volume header checksum fails",
                         "at 0x0"},
        DamagedImageCase{"ATruncatedVolume",
                         8192,
                         {},
                         true,
                         "volume header: FvLength 0x4000 runs past the 0x2000 bytes that remain",
                         "at 0x0"},
        DamagedImageCase{"AFileThatOverrunsItsVolume",
                         (FirstFile + FileOf(NameA, Sections(1)).size() + 7) / 8 * 8 +
                             FileSizeField,
                         {0x00, 0x80, 0x00},
                         false,
                         "file " + G(DriverFfs).Text() +
                             " at 0x158 claims 32,768 bytes, but 16,040 remain in its volume",
                         "at 0x158"},
        DamagedImageCase{"ASectionThatOverrunsItsFile",
                         SectionOfB(),
                         {0x00, 0x10, 0x00},
                         false,
                         "section at 0x2B8 claims 4,096 bytes, but 76 remain in its parent",
                         "at 0x2B8"}),
    CaseName);

// A file whose state says deleted (or whose header or data never became valid) is absent to the
// firmware, and so to every edit: no edit can choose it, and a new file may take its name. Its
// bytes stay where they are.
struct DeadFileCase {
  const char *Name;
  std::uint8_t State; // the state bits, before the erase polarity inverts them
};

class DeadFileTest : public ::testing::TestWithParam<DeadFileCase> {};

TEST_P(DeadFileTest, IsAbsentToEveryEdit) {
  ib::Bytes Input = EditableVolume();
  Input[FirstFile + FileStateField] = static_cast<std::uint8_t>(~GetParam().State);
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  EXPECT_TRUE(FwImage::FindFiles(Image.Root, G(NameA)).empty());
  const std::string Absent = "no file " + G(NameA).Text() + " in the image";
  EXPECT_NE(Refusal(FwImage::GuardFiles(Image, {G(NameA)}, {}).Image).find(Absent),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::UnguardFiles(Image, {G(NameA)}).Image).find(Absent),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::RemoveFiles(Image, {G(NameA)}, false).Image).find(Absent),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::Raw, ib::Pattern(10)).Image)
                .find(Absent),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::GuardFiles(Image, {G(NameB)}, ExtractorNamed(NameA)).Image)
                .find("no file " + G(NameA).Text() + " in the image, which --extractor says"),
            std::string::npos);

  const ib::Bytes Again = FileOf(NameA, Sections(7));
  const FwImage::InsertOutcome Inserted =
      FwImage::InsertFiles(Image, G(VolumeName), {Ffs(Again)}, {});
  const Edited Out = Expect(Inserted.Image);
  EXPECT_EQ(Inserted.Inserted.size(), 1U);
  ASSERT_NE(FileNamed(Out.Image.Root, NameA), nullptr);
  EXPECT_TRUE(ib::Bytes(FileNamed(Out.Image.Root, NameA)->Bytes.begin(),
                        FileNamed(Out.Image.Root, NameA)->Bytes.end()) == Again);
  EXPECT_TRUE(Slice(Out.Bytes, 0, FirstFile + 24) == Slice(Input, 0, FirstFile + 24))
      << "the dead file's bytes moved";
}

constexpr std::uint8_t HeaderValid = 0x03, Deleted = 0x17, HeaderInvalid = 0x27;

INSTANTIATE_TEST_SUITE_P(Edits, DeadFileTest,
                         ::testing::Values(DeadFileCase{"Deleted", Deleted},
                                           DeadFileCase{"HeaderInvalid", HeaderInvalid},
                                           DeadFileCase{"DataNeverValid", HeaderValid}),
                         CaseName);

// Every Debian image: a guarded file goes into the FFS volume with the most free space (for
// OVMF the DXE volume, inside the LZMA section; AAVMF's is full, and its outer volume has no name
// but its file system); the output round-trips and scans clean with the section found.
// Variable stores take no files.
struct DebianImage {
  const char *Name;
  const char *Path;
  bool TakesFiles;
};

class DebianEditTest : public ::testing::TestWithParam<DebianImage> {};

// A firmware image file's bytes (in FirmwareImageTest.cpp).
ib::Bytes ReadImage(const char *Path);

TEST(Edits, ADebianImageCutShortIsRefused) {
  ib::Bytes Input = ReadImage("/usr/share/OVMF/OVMF_CODE_4M.fd");
  Input.resize(3000000);
  const FwImage::GuardOutcome Outcome = FwImage::GuardFiles(
      FwImage::ParseImage(Input), {G(ib::Guid("28A03FF4-12B3-4305-A417-BB1A4F94081E"))},
      ExtractionProvided());
  EXPECT_NE(Refusal(Outcome.Image)
                .find("the image has problems: volume header: FvLength 0x348000 runs past the "
                      "0x2DC6C0 bytes that remain at 0x0"),
            std::string::npos)
      << Refusal(Outcome.Image);
}

// The two ways past guard's refusal that Debian's OVMF showed: a guarded RamDiskDxe in place of
// the plain one that the DXE a-priori file lists, and that list given RamDiskDxe's name once it
// is guarded. Both are refused in guard's words.
TEST(Edits, DebiansOvmfGetsNoGuardedFileInItsDxeAPrioriList) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (!std::filesystem::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: install the ovmf package";
  }
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Path));
  const ib::GuidBytes RamDiskDxe = ib::Guid("28A03FF4-12B3-4305-A417-BB1A4F94081E");
  const FwImage::Guid DxeVolume = *FwImage::Guid::Parse("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1");
  const Edited Guarded =
      Expect(FwImage::GuardFiles(Image, {G(RamDiskDxe)}, ExtractionProvided()).Image);
  const Element *List = FileNamed(Image.Root, ib::DxeAPrioriFile);
  ASSERT_NE(List, nullptr);
  const Element &Raw = *FwImage::FindSections(*List, ib::Raw).at(0);
  const ib::Bytes Longer =
      Concat({ib::Bytes(Raw.Bytes.begin() + 4, Raw.Bytes.end()), ib::GuidList({RamDiskDxe})});
  const std::string Label = "file " + G(RamDiskDxe).Text() + " (RamDiskDxe)";
  const std::string Why = " is listed by the DXE a-priori file of volume " + DxeVolume.Text() +
                          ": the dispatcher starts it before any other driver, whatever its "
                          "dependencies, so before the CRC32 section extraction driver that "
                          "would open it";
  const std::string Refused = Label + ", which holds a CRC32 GUIDed section," + Why;

  EXPECT_EQ(
      Refusal(FwImage::ReplaceSection(Guarded.Image, G(ib::DxeAPrioriFile), ib::Raw, Longer).Image),
      Refused);
  const Edited Listed =
      Expect(FwImage::ReplaceSection(Image, G(ib::DxeAPrioriFile), ib::Raw, Longer).Image);
  EXPECT_EQ(Refusal(FwImage::GuardFiles(Listed.Image, {G(RamDiskDxe)}, ExtractionProvided()).Image),
            Label + Why);
  const Element *GuardedFile = FileNamed(Guarded.Image.Root, RamDiskDxe);
  ASSERT_NE(GuardedFile, nullptr);
  const FwImage::InsertOutcome Inserted =
      FwImage::InsertFiles(Listed.Image, DxeVolume,
                           {Ffs(ib::Bytes(GuardedFile->Bytes.begin(), GuardedFile->Bytes.end()))},
                           {.Replace = true, .AllowCrc32Mismatch = false});
  EXPECT_EQ(Refusal(Inserted.Image), Refused);
  EXPECT_TRUE(Inserted.Replaced.empty());
}

std::uint64_t FreeSpace(const Element &Volume) {
  return !Volume.Children.empty() && Volume.Children.back().Kind == ElementKind::FreeSpace
             ? Volume.Children.back().Bytes.size()
             : 0;
}

const Element *RoomiestFfsVolume(const Element &Node, const Element *Best = nullptr) {
  if (Node.Kind == ElementKind::Volume && Node.NotOpened.empty() &&
      (Best == nullptr || FreeSpace(Node) > FreeSpace(*Best))) {
    Best = &Node;
  }
  for (const Element &Child : Node.Children) {
    Best = RoomiestFfsVolume(Child, Best);
  }
  return Best;
}

TEST_P(DebianEditTest, AnInsertedGuardedFileRoundTripsAndScansClean) {
  const DebianImage &Case = GetParam();
  if (!std::filesystem::exists(Case.Path)) {
    GTEST_SKIP() << Case.Path << " is missing: its Debian package is not installed";
  }
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Case.Path));
  const Element *Volume = RoomiestFfsVolume(Image.Root);
  const ib::Bytes Guarded = FileOf(NameA, ib::Crc32Section(Sections(1)));
  if (!Case.TakesFiles) {
    ASSERT_EQ(Volume, nullptr);
    for (const Element &Store : Image.Root.Children) {
      if (Store.Kind == ElementKind::Volume) {
        EXPECT_NE(Refusal(FwImage::InsertFiles(Image, *Store.Id, {Ffs(Guarded)}, {}).Image)
                      .find("cannot take files: file system"),
                  std::string::npos);
      }
    }
    return;
  }
  ASSERT_NE(Volume, nullptr);
  const Edited Out = Expect(FwImage::InsertFiles(Image, *Volume->Id, {Ffs(Guarded)}, {}).Image);
  ASSERT_EQ(Out.Report.Crc32Sections.size(), 1U);
  EXPECT_EQ(Out.Report.Volumes, FwImage::ScanTree(Image.Root).Volumes);
  EXPECT_EQ(Out.Report.Files, FwImage::ScanTree(Image.Root).Files + 1);
}

// What insert refuses, Debian does not ship: every file of every FFS volume is intact, has an
// alignment its volume allows and images for its volume's processor.
void ExpectEveryFilePassesTheChecksOfInsert(const Element &Node, std::size_t &Files) {
  if (Node.Kind == ElementKind::Volume && Node.NotOpened.empty()) {
    const std::set<std::uint16_t> Processors = FwImage::ImageProcessors(Node, {});
    EXPECT_LE(Processors.size(), 1U) << "volume " << Node.Id->Text();
    for (const Element &File : Node.Children) {
      if (File.Kind == ElementKind::File) {
        Files++;
        EXPECT_EQ(FwImage::FileFault(File, false).value_or(""), "") << File.Id->Text();
        EXPECT_EQ(FwImage::VolumeFault(File, Node, Processors).value_or(""), "") << File.Id->Text();
      }
    }
  }
  for (const Element &Child : Node.Children) {
    ExpectEveryFilePassesTheChecksOfInsert(Child, Files);
  }
}

TEST_P(DebianEditTest, EveryFileShippedPassesTheChecksOfInsert) {
  const DebianImage &Case = GetParam();
  if (!std::filesystem::exists(Case.Path)) {
    GTEST_SKIP() << Case.Path << " is missing: its Debian package is not installed";
  }
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Case.Path));
  std::size_t Files = 0;
  ExpectEveryFilePassesTheChecksOfInsert(Image.Root, Files);
  EXPECT_EQ(Files > 0, Case.TakesFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Debian, DebianEditTest,
    ::testing::Values(
        DebianImage{"OvmfCode", "/usr/share/OVMF/OVMF_CODE.fd", true},
        DebianImage{"OvmfCodeSecboot", "/usr/share/OVMF/OVMF_CODE.secboot.fd", true},
        DebianImage{"OvmfCode4M", "/usr/share/OVMF/OVMF_CODE_4M.fd", true},
        DebianImage{"OvmfCode4MSecboot", "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", true},
        DebianImage{"OvmfVars", "/usr/share/OVMF/OVMF_VARS.fd", false},
        DebianImage{"OvmfVarsMs", "/usr/share/OVMF/OVMF_VARS.ms.fd", false},
        DebianImage{"OvmfVars4M", "/usr/share/OVMF/OVMF_VARS_4M.fd", false},
        DebianImage{"OvmfVars4MMs", "/usr/share/OVMF/OVMF_VARS_4M.ms.fd", false},
        DebianImage{"OvmfVars4MSnakeoil", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", false},
        DebianImage{"OvmfCombined", "/usr/share/ovmf/OVMF.fd", true},
        DebianImage{"Ovmf32Code4MSecboot", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", true},
        DebianImage{"Ovmf32Vars4M", "/usr/share/OVMF/OVMF32_VARS_4M.fd", false},
        DebianImage{"AavmfCode", "/usr/share/AAVMF/AAVMF_CODE.fd", true},
        DebianImage{"AavmfVars", "/usr/share/AAVMF/AAVMF_VARS.fd", false},
        DebianImage{"AavmfVarsMs", "/usr/share/AAVMF/AAVMF_VARS.ms.fd", false},
        DebianImage{"AavmfVarsSnakeoil", "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd", false},
        DebianImage{"QemuEfiAarch64", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd", true}),
    CaseName);

// Removing, unguarding and replacing: what changes, what keeps its bytes, what is refused.

TEST(Remove, TheFilesAfterMoveUpAndTheFreeSpaceGrows) {
  const ib::Bytes A = FileOf(NameA, Sections(1));
  const ib::Bytes B = FileOf(NameB, Sections(2, 333));
  const ib::Bytes C = FileOf(NameC, Sections(3));
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, {A, B, C});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const Edited Out = Expect(FwImage::RemoveFiles(Image, {G(NameB)}, false).Image);
  const std::size_t AtB = (FirstFile + A.size() + 7) / 8 * 8;
  EXPECT_TRUE(Slice(Out.Bytes, 0, AtB) == Slice(Input, 0, AtB));
  EXPECT_TRUE(Slice(Out.Bytes, AtB, C.size()) == C);
  EXPECT_EQ(FileNamed(Out.Image.Root, NameB), nullptr);
  EXPECT_EQ(Out.Report.Files, 2U);
  const std::uint64_t Grown =
      FreeSpace(Out.Image.Root.Children[0]) - FreeSpace(Image.Root.Children[0]);
  EXPECT_EQ(Grown, (B.size() + 7) / 8 * 8);
}

TEST(Remove, RefusesWhatTheImageNeedsAndTakesAnAPrioriEntryOnlyWhenAsked) {
  constexpr std::uint64_t Length = 64 * 1024;
  const ib::Bytes Top = FileOf(TopFileName, ib::Pattern(1000), RawFile);
  const ib::Bytes Listing =
      FileOf(ib::DxeAPrioriFile, ib::Stream({ib::Section(ib::Raw, ib::GuidList({NameA, NameC}))}));
  const std::vector<ib::Bytes> Files = {
      Listing, FileOf(NameA, Sections(1)), FileOf(DriverFfs, Sections(2), 0x07),
      FileOf(NameB, ib::Crc32Section(Sections(3))), FileOf(NameC, Sections(4))};
  std::uint64_t End = FirstFile;
  for (const ib::Bytes &File : Files) {
    End = (End + File.size() + 7) / 8 * 8;
  }
  std::vector<ib::Bytes> All = Files;
  All.push_back(ib::File({.Name = ib::Guid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
                          .Type = PadFile,
                          .ChecksumData = false},
                         ib::Bytes(Length - End - Top.size() - 24, 0xFF)));
  All.push_back(Top);
  const FwImage::FirmwareImage Image =
      FwImage::ParseImage(ib::Volume({.Name = VolumeName, .Length = Length}, All));

  EXPECT_NE(Refusal(FwImage::RemoveFiles(Image, {G(TopFileName)}, false).Image)
                .find("is the volume top file of volume"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::RemoveFiles(Image, {G(DriverFfs)}, false).Image)
                .find("is the CRC32 section extraction driver, and 1 CRC32 GUIDed section would "
                      "remain that nothing could open: unguard or remove that file first"),
            std::string::npos);
  Expect(FwImage::RemoveFiles(Image, {G(DriverFfs), G(NameB)}, false).Image);
  EXPECT_NE(Refusal(FwImage::RemoveFiles(Image, {G(NameA)}, false).Image)
                .find("is named by the DXE a-priori file of volume " + G(VolumeName).Text() +
                      ", which its dispatcher starts first: --from-a-priori"),
            std::string::npos);

  const FwImage::FileEdit Taken = FwImage::RemoveFiles(Image, {G(NameA)}, true);
  const Edited Out = Expect(Taken.Image);
  ASSERT_EQ(Taken.Notes.size(), 1U);
  EXPECT_EQ(Taken.Notes[0], "file " + G(NameA).Text() + " left the DXE a-priori file of volume " +
                                G(VolumeName).Text() + " as well");
  const Element *List = FileNamed(Out.Image.Root, ib::DxeAPrioriFile);
  ASSERT_NE(List, nullptr);
  EXPECT_TRUE(ib::Bytes(List->Children.at(0).Bytes.begin() + 4, List->Children.at(0).Bytes.end()) ==
              ib::GuidList({NameC}));
  EXPECT_TRUE(Slice(Out.Bytes, Length - Top.size(), Top.size()) == Top);
}

// Removals that leave a firmware that cannot boot, or that are not what they say: a core of a
// phase, a file that holds one in a volume image (even inside an LZMA section), a file whose
// content cannot be read, and a name given twice. Each case is a volume of FileOf(NameA, Data,
// Type) and NameB, the names removed.
struct RemoveRefusalCase {
  const char *Name;
  std::uint8_t Type;
  ib::Bytes Data;
  std::vector<ib::GuidBytes> Removed;
  std::string Refusal; // empty: the file leaves
};

class RemoveRefusalTest : public ::testing::TestWithParam<RemoveRefusalCase> {};

TEST_P(RemoveRefusalTest, RefusesWhatTheFirmwareCannotBootWithout) {
  const RemoveRefusalCase &Case = GetParam();
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Volume(
      {.Name = VolumeName}, {FileOf(NameA, Case.Data, Case.Type), FileOf(NameB, Sections(2))}));
  std::vector<FwImage::Guid> Names;
  for (const ib::GuidBytes &Name : Case.Removed) {
    Names.push_back(G(Name));
  }
  const FwImage::FileEdit Edit = FwImage::RemoveFiles(Image, Names, false);
  if (Case.Refusal.empty()) {
    const Edited Out = Expect(Edit.Image);
    EXPECT_EQ(FileNamed(Out.Image.Root, NameA), nullptr);
  } else {
    EXPECT_NE(Refusal(Edit.Image).find(Case.Refusal), std::string::npos) << Refusal(Edit.Image);
  }
}

ib::Bytes VolumeImageHolding(const ib::Bytes &File) {
  return ib::LzmaSection(
      ib::Section(ib::VolumeImage, ib::Volume({.Name = InnerName, .Length = 16384}, {File})));
}

// A section of EFI compression, which the model does not decode.
ib::Bytes EfiCompressed() {
  constexpr std::uint8_t CompressionSection = 0x01, StandardCompression = 0x01;
  return ib::Section(CompressionSection,
                     Concat({{0x00, 0x10, 0x00, 0x00, StandardCompression}, ib::Pattern(64)}));
}

INSTANTIATE_TEST_SUITE_P(
    Remove, RemoveRefusalTest,
    ::testing::Values(
        RemoveRefusalCase{"SecCore", 0x03, Sections(1), {NameA}, "is the SEC core, without which"},
        RemoveRefusalCase{"PeiCore", 0x04, Sections(1), {NameA}, "is the PEI core, without which"},
        RemoveRefusalCase{"DxeCore", 0x05, Sections(1), {NameA}, "is the DXE core, without which"},
        RemoveRefusalCase{"AVolumeImageHoldingTheDxeCore",
                          ib::VolumeImageFile,
                          VolumeImageHolding(FileOf(NameC, Sections(3), 0x05)),
                          {NameA},
                          "file " + G(NameA).Text() + " holds file " + G(NameC).Text() +
                              " (Edited), the DXE core, without which"},
        RemoveRefusalCase{"AVolumeImageOfDrivers",
                          ib::VolumeImageFile,
                          VolumeImageHolding(FileOf(NameC, Sections(3), 0x07)),
                          {NameA},
                          ""},
        RemoveRefusalCase{"ContentThatCannotBeRead",
                          ib::FreeformFile,
                          EfiCompressed(),
                          {NameA},
                          "whether it holds a core of the firmware cannot be told"},
        RemoveRefusalCase{"GivenTwice",
                          PeimFile,
                          Sections(1),
                          {NameA, NameB, NameA},
                          "file " + G(NameA).Text() + " is given twice"}),
    CaseName);

// The extraction driver's file leaves while guarded files stay only when another driver's file
// that the DXE dispatcher can start stays to open them. Each case is a volume of the files and
// a guarded NameB, the names removed.
struct DriverRemovalCase {
  const char *Name;
  std::vector<ib::Bytes> Files;
  std::vector<ib::GuidBytes> Removed;
  std::string Refusal; // empty: the files leave
};

class DriverRemovalTest : public ::testing::TestWithParam<DriverRemovalCase> {};

TEST_P(DriverRemovalTest, LeavesOnlyWhileAnotherDriverOpensTheGuardedFiles) {
  const DriverRemovalCase &Case = GetParam();
  std::vector<ib::Bytes> Files = Case.Files;
  Files.push_back(FileOf(NameB, ib::Crc32Section(Sections(2))));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Volume({.Name = VolumeName}, Files));
  std::vector<FwImage::Guid> Names;
  for (const ib::GuidBytes &Name : Case.Removed) {
    Names.push_back(G(Name));
  }
  const FwImage::FileEdit Edit = FwImage::RemoveFiles(Image, Names, false);
  if (!Case.Refusal.empty()) {
    EXPECT_NE(Refusal(Edit.Image).find(Case.Refusal), std::string::npos) << Refusal(Edit.Image);
    return;
  }
  const Edited Out = Expect(Edit.Image);
  for (const ib::GuidBytes &Name : Case.Removed) {
    EXPECT_EQ(FileNamed(Out.Image.Root, Name), nullptr);
  }
  EXPECT_NE(FileNamed(Out.Image.Root, NameB), nullptr);
}

const std::string OneLeft = " is the CRC32 section extraction driver, and 1 CRC32 GUIDed section "
                            "would remain that nothing could open";

INSTANTIATE_TEST_SUITE_P(
    Remove, DriverRemovalTest,
    ::testing::Values(
        DriverRemovalCase{
            "TheStrictDriverStays",
            {ExtractionDriverFile(ConfigEntryDriverFfs), ExtractionDriverFile(StrictDriverFfs)},
            {ConfigEntryDriverFfs},
            ""},
        DriverRemovalCase{"NoOtherDriverStays",
                          {ExtractionDriverFile(ConfigEntryDriverFfs)},
                          {ConfigEntryDriverFfs},
                          "file " + G(ConfigEntryDriverFfs).Text() + OneLeft},
        DriverRemovalCase{
            "BothLeave",
            {ExtractionDriverFile(ConfigEntryDriverFfs), ExtractionDriverFile(StrictDriverFfs)},
            {ConfigEntryDriverFfs, StrictDriverFfs},
            "file " + G(ConfigEntryDriverFfs).Text() + OneLeft},
        DriverRemovalCase{
            "TheDriverThatStaysIsGuarded",
            {ExtractionDriverFile(ConfigEntryDriverFfs), GuardedDriver(StrictDriverFfs)},
            {ConfigEntryDriverFfs},
            " CRC32 GUIDed sections would remain that nothing could open: unguard "
            "or remove those files first; the CRC32 section extraction driver's "
            "file " +
                G(StrictDriverFfs).Text() + " (Driver) is itself guarded: nothing could open it"},
        DriverRemovalCase{"TheDriverThatStaysIsAPeim",
                          {ExtractionDriverFile(ConfigEntryDriverFfs),
                           ExtractionDriverFile(StrictDriverFfs, PeimFile)},
                          {ConfigEntryDriverFfs},
                          " is a file of type PEIM: only a DXE driver"},
        DriverRemovalCase{"TheDriverThatStaysWaitsForItself",
                          {ExtractionDriverFile(ConfigEntryDriverFfs), DriverWaitingForItself()},
                          {ConfigEntryDriverFfs},
                          "requires CRC32_SECTION_GUID"},
        DriverRemovalCase{"TheDriverThatStaysLiesInAGuardedVolume",
                          {ExtractionDriverFile(ConfigEntryDriverFfs), DriverInAGuardedVolume()},
                          {ConfigEntryDriverFfs},
                          "lies inside a CRC32 GUIDed section of file " + G(HolderName).Text()},
        DriverRemovalCase{
            "TheVolumeImageOfTheOtherDriverLeavesWithIt",
            {ExtractionDriverFile(ConfigEntryDriverFfs),
             FileOf(HolderName, VolumeImageHolding(ExtractionDriverFile(StrictDriverFfs)),
                    ib::VolumeImageFile)},
            {ConfigEntryDriverFfs, HolderName},
            "file " + G(ConfigEntryDriverFfs).Text() + OneLeft},
        DriverRemovalCase{
            "TheVolumeImageOfTheOnlyDriverLeaves",
            {FileOf(HolderName, VolumeImageHolding(ExtractionDriverFile(StrictDriverFfs)),
                    ib::VolumeImageFile)},
            {HolderName},
            "file " + G(HolderName).Text() + " holds the CRC32 section extraction driver's file " +
                G(StrictDriverFfs).Text() +
                ", and 1 CRC32 GUIDed section would remain that nothing could "
                "open"},
        DriverRemovalCase{
            "TheVolumeImageOfTheOtherDriverStays",
            {ExtractionDriverFile(ConfigEntryDriverFfs),
             FileOf(HolderName, VolumeImageHolding(ExtractionDriverFile(StrictDriverFfs)),
                    ib::VolumeImageFile)},
            {ConfigEntryDriverFfs},
            ""}),
    CaseName);

// Debian's OVMF: its SEC, PEI and DXE cores stay, and so does the volume image that holds the PEI
// and DXE volumes.
TEST(Remove, TheCoresOfDebiansOvmfStay) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (!std::filesystem::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: its Debian package is not installed";
  }
  std::ifstream File(Path, std::ios::binary);
  ib::Bytes Data(std::filesystem::file_size(Path));
  File.read(reinterpret_cast<char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Data);
  const std::pair<const char *, const char *> Cores[] = {
      {"DF1CCEF6-F301-4A63-9661-FC6030DCC880", "(SecMain) is the SEC core"},
      {"52C05B14-0B98-496C-BC3B-04B50211D680", "(PeiCore) is the PEI core"},
      {"D6A2CB7F-6A18-4E2F-B43B-9920A733700A", "(DxeCore) is the DXE core"},
      {"9E21FD93-9C72-4C15-8C4B-E77F1DB2D792", "holds file 52C05B14-0B98-496C-BC3B-04B50211D680"}};
  for (const auto &[Name, Why] : Cores) {
    const std::string Message =
        Refusal(FwImage::RemoveFiles(Image, {*FwImage::Guid::Parse(Name)}, false).Image);
    EXPECT_NE(Message.find(Why), std::string::npos) << Message;
  }
}

// The least PE image there is for the purpose: "MZ", e_lfanew, "PE\0\0" and the machine type.
TEST(Replace, TheBodyChangesAndTheFileAndItsGuardStay) {
  constexpr std::uint16_t X64 = 0x8664, AArch64 = 0xAA64;
  const ib::Bytes Driver =
      ib::File({.Name = NameA, .Type = 0x07},
               ib::Stream({ib::Section(DepexSection, {DepTrue, DepEnd}),
                           ib::Crc32Section(ib::Stream({ib::Section(ib::Pe32, ib::PeImage(X64)),
                                                        ib::UiSection("Replaced")}))}));
  const ib::Bytes Input =
      ib::Volume({.Name = VolumeName},
                 {FileOf(NameC,
                         ib::LzmaSection(ib::Section(
                             ib::VolumeImage, ib::Volume({.Name = InnerName, .Length = 16384},
                                                         {Driver, FileOf(NameB, Sections(2))}))),
                         ib::VolumeImageFile)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const ib::Bytes NewImage = ib::PeImage(X64, 3000);
  const Edited Out = Expect(FwImage::ReplaceSection(Image, G(NameA), ib::Pe32, NewImage).Image);
  const Element *File = FileNamed(Out.Image.Root, NameA);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Type, 0x07);
  EXPECT_EQ(File->Name, "Replaced");
  const Element &Guard = File->Children.at(2);
  ASSERT_TRUE(Guard.Crc32.has_value()); // and it matches the new content (Expect checks)
  const Element &Pe32 = Guard.Children.at(0);
  EXPECT_TRUE(ib::Bytes(Pe32.Bytes.begin() + 4, Pe32.Bytes.end()) == NewImage);
  // The dependency section before the guard keeps its bytes.
  const Element &Depex = FileNamed(Image.Root, NameA)->Children.at(0);
  EXPECT_TRUE(std::equal(Depex.Bytes.begin(), Depex.Bytes.end(), File->Children.at(0).Bytes.begin(),
                         File->Children.at(0).Bytes.end()));

  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::Pe32, ib::PeImage(AArch64)).Image)
                .find("the new image is for AArch64 (machine 0xAA64), and the one it replaces for "
                      "x64 (machine 0x8664)"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::Pe32, ib::Pattern(300)).Image)
                .find("the new body is not a PE image"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::GuidDefined, NewImage).Image)
                .find("is an encapsulation"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameB), ib::Pe32, NewImage).Image)
                .find("has no PE32 section"),
            std::string::npos);
}

// New bodies that are not what their section claims, or that drop the guard's wait for the
// extraction driver; NameA is a guarded driver, NameB a plain one, each with a dependency
// section, a name and a version.
struct ReplaceBodyCase {
  const char *Name;
  const ib::GuidBytes *File;
  std::uint8_t Type;
  ib::Bytes Body;
  std::string Refusal; // empty: the body goes in
};

class ReplaceBodyTest : public ::testing::TestWithParam<ReplaceBodyCase> {};

constexpr std::uint8_t VersionSection = 0x14, UiSectionType = 0x15;

ib::Bytes Ucs2(const std::string &Text, bool Nul = true) {
  ib::Bytes Out;
  for (const char Character : Text) {
    Out.push_back(static_cast<std::uint8_t>(Character));
    Out.push_back(0);
  }
  if (Nul) {
    Out.insert(Out.end(), {0, 0});
  }
  return Out;
}

TEST_P(ReplaceBodyTest, RefusesABodyThatIsNotWhatItsSectionClaims) {
  const ReplaceBodyCase &Case = GetParam();
  const ib::Bytes Named =
      ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664)), ib::UiSection("Driver"),
                  ib::Section(VersionSection, Concat({{1, 0}, Ucs2("1.0")}))});
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {ExtractionDriverFile(),
       FileOf(
           NameA,
           ib::Stream({ib::Section(DepexSection,
                                   Concat({Push(SomeProtocol), Push(ib::Crc32), {DepAnd, DepEnd}})),
                       ib::Crc32Section(Named)}),
           0x07),
       FileOf(NameB, ib::Stream({ib::Section(DepexSection, {DepTrue, DepEnd}), Named}), 0x07)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const FwImage::FileEdit Edit =
      FwImage::ReplaceSection(Image, G(*Case.File), Case.Type, Case.Body);
  if (Case.Refusal.empty()) {
    const Edited Out = Expect(Edit.Image);
    EXPECT_NE(FileNamed(Out.Image.Root, *Case.File), nullptr);
  } else {
    EXPECT_NE(Refusal(Edit.Image).find(Case.Refusal), std::string::npos) << Refusal(Edit.Image);
  }
}

const std::string DropsTheGuard =
    "does not require CRC32_SECTION_GUID, so the dispatcher could "
    "start the file before anything can open its CRC32 GUIDed section";

INSTANTIATE_TEST_SUITE_P(
    Replace, ReplaceBodyTest,
    ::testing::Values(
        ReplaceBodyCase{
            "TrueInAGuardedFile", &NameA, DepexSection, {DepTrue, DepEnd}, DropsTheGuard},
        ReplaceBodyCase{"NotCrc32InAGuardedFile", &NameA, DepexSection,
                        Concat({Push(ib::Crc32), {0x05, DepEnd}}), DropsTheGuard},
        ReplaceBodyCase{"Crc32OrAnotherInAGuardedFile", &NameA, DepexSection,
                        Concat({Push(ib::Crc32), Push(SomeProtocol), {0x04, DepEnd}}),
                        DropsTheGuard},
        ReplaceBodyCase{"AnotherAndCrc32InAGuardedFile", &NameA, DepexSection,
                        Concat({Push(ib::Crc32), Push(SomeProtocol), {DepAnd, DepEnd}}), ""},
        ReplaceBodyCase{"TrueInAPlainFile", &NameB, DepexSection, {DepTrue, DepEnd}, ""},
        ReplaceBodyCase{"TextAsADependency",
                        &NameB,
                        DepexSection,
                        {'h', 'e', 'l', 'l', 'o', '\n'},
                        "the new body is not a dependency expression: unknown opcode"},
        ReplaceBodyCase{"ADependencyWithoutEnd",
                        &NameB,
                        DepexSection,
                        {DepTrue},
                        "the new body is not a dependency expression"},
        ReplaceBodyCase{"AnOddLengthName", &NameA, UiSectionType, ib::Pattern(15, 'a'),
                        "the new body is not a name: its text takes 15 bytes"},
        ReplaceBodyCase{"ANameWithoutNul", &NameB, UiSectionType, Ucs2("Renamed", false),
                        "does not end in a NUL character"},
        ReplaceBodyCase{"ANameWithANulInside", &NameB, UiSectionType,
                        Concat({Ucs2("Re"), Ucs2("named")}),
                        "holds a NUL character before its end"},
        ReplaceBodyCase{"AName", &NameA, UiSectionType, Ucs2("Renamed"), ""},
        ReplaceBodyCase{"AVersionWithoutItsBuildNumber",
                        &NameB,
                        VersionSection,
                        {0},
                        "lacks the 16-bit build number"},
        ReplaceBodyCase{"AVersionOfOddText", &NameB, VersionSection,
                        Concat({{2, 0}, Ucs2("2.0"), {0}}),
                        "the new body is not a version (a 16-bit build number, then text)"},
        ReplaceBodyCase{"AVersion", &NameB, VersionSection, Concat({{2, 0}, Ucs2("2.0")}), ""}),
    CaseName);

TEST(FileEdits, AGuardWhoseCrcFailsIsNeitherUnguardedNorGuardedAgain) {
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {FileOf(NameA, ib::Crc32Section(Sections(1), true)),
       FileOf(
           NameB,
           ib::Stream({ib::Section(DepexSection,
                                   Concat({Push(ib::Crc32), Push(SomeProtocol), {DepAnd, DepEnd}})),
                       ib::Crc32Section(Sections(2))}),
           0x07),
       FileOf(NameC, Sections(3))});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  EXPECT_NE(Refusal(FwImage::UnguardFiles(Image, {G(NameA)}).Image)
                .find("its CRC32 section's verdict is mismatch"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::Raw, ib::Pattern(9)).Image)
                .find("lies in a CRC32 section whose verdict is mismatch: its content is not "
                      "what was guarded, and a new CRC would hide that"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::UnguardFiles(Image, {G(NameB)}).Image)
                .find("requires CRC32_SECTION_GUID in a form that guard does not write"),
            std::string::npos);
  const FwImage::FileEdit Plain = FwImage::UnguardFiles(Image, {G(NameC)});
  ASSERT_EQ(Plain.Notes.size(), 1U);
  EXPECT_NE(Plain.Notes[0].find("is not guarded: left alone"), std::string::npos);
  EXPECT_TRUE(std::get<ib::Bytes>(Plain.Image) == Input);
}

// Volumes that run their images in place (the PEIMs of a PEI volume): an edit may not move one
// of their images, nor put one where it is not linked to run.
constexpr std::uint64_t PeiBase = 0x820000;
constexpr std::uint16_t TeStripped = 0x1C0; // the PE headers a TE image's 40-byte header replaces
constexpr std::uint64_t TeHeader = 40, FileHeader = 24, SectionHeader = 4;

struct PlacedFile {
  const ib::GuidBytes *Name;
  bool Te;
  std::size_t Length;
};

// Each file one image section and a name, the image linked for where it lies when the volume
// runs at Base (0: linked for 0, as the images of a DXE volume are).
ib::Bytes ImageFile(const ib::GuidBytes &Name, bool Te, std::size_t Length, std::uint64_t Linked) {
  const ib::Bytes Image = Te ? ib::TeImage(Linked - TeStripped + TeHeader, TeStripped, Length)
                             : ib::LinkedPeImage(static_cast<std::uint32_t>(Linked), Length);
  return FileOf(Name, ib::Stream({ib::Section(Te ? ib::Te : ib::Pe32, Image), ib::UiSection("P")}),
                PeimFile);
}

ib::Bytes DxeDriverFile() {
  return FileOf(ib::Guid("ED170000-000D-4000-8000-00000000000D"),
                ib::Stream({ib::Section(ib::Pe32, ib::LinkedPeImage(0))}), ib::DriverFile);
}

std::vector<ib::Bytes> PlacedFiles(std::uint64_t Base, const std::vector<PlacedFile> &Files) {
  std::vector<ib::Bytes> Out;
  std::uint64_t At = FirstFile;
  for (const PlacedFile &File : Files) {
    const std::uint64_t Linked = Base == 0 ? 0 : Base + At + FileHeader + SectionHeader;
    Out.push_back(ImageFile(*File.Name, File.Te, File.Length, Linked));
    At = (At + Out.back().size() + 7) / 8 * 8;
  }
  return Out;
}

const std::vector<PlacedFile> ThreePeims = {
    {&NameA, true, 512}, {&NameB, false, 768}, {&NameC, true, 256}};

TEST(Placement, AVolumeRunsItsImagesInPlaceOnlyWhereAllOfThemAgree) {
  const auto Base = [](const std::vector<ib::Bytes> &Files) {
    const FwImage::FirmwareImage Image =
        FwImage::ParseImage(ib::Volume({.Name = VolumeName}, Files));
    return FwImage::PlacedVolumeBase(Image.Root.Children[0]);
  };
  EXPECT_EQ(Base(PlacedFiles(PeiBase, ThreePeims)), PeiBase);
  EXPECT_EQ(Base(PlacedFiles(PeiBase, {{&NameA, true, 512}, {&NameB, false, 256}})), PeiBase);
  // A DXE driver's image is loaded and relocated wherever it lies: it counts for nothing.
  std::vector<ib::Bytes> WithDriver = PlacedFiles(PeiBase, ThreePeims);
  WithDriver.push_back(DxeDriverFile());
  EXPECT_EQ(Base(WithDriver), PeiBase);
  // Base-0 images (a DXE volume's), one image alone, one image that disagrees: not placed.
  EXPECT_EQ(Base(PlacedFiles(0, ThreePeims)), std::nullopt);
  EXPECT_EQ(Base(PlacedFiles(PeiBase, {{&NameA, true, 512}})), std::nullopt);
  std::vector<ib::Bytes> Disagreeing = PlacedFiles(PeiBase, ThreePeims);
  Disagreeing[1] = ImageFile(NameB, false, 768, PeiBase);
  EXPECT_EQ(Base(Disagreeing), std::nullopt);
}

struct PlacementCase {
  const char *Name;
  std::uint64_t Base;
  std::function<FwImage::OrError<ib::Bytes>(const FwImage::FirmwareImage &)> Edit;
  std::string Refusal; // empty: the edit goes through
};

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, RefusesAnEditThatMovesAPlacedImage) {
  const PlacementCase &Case = GetParam();
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, PlacedFiles(Case.Base, ThreePeims));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const FwImage::OrError<ib::Bytes> Result = Case.Edit(Image);
  if (Case.Refusal.empty()) {
    const Edited Out = Expect(Result);
    EXPECT_EQ(FwImage::PlacedVolumeBase(Out.Image.Root.Children[0]),
              Case.Base == 0 ? std::nullopt : std::optional<std::uint64_t>(Case.Base));
    return;
  }
  EXPECT_NE(Refusal(Result).find(Case.Refusal), std::string::npos) << Refusal(Result);
}

const std::string Runs = "the volume ED170000-0001-4000-8000-000000000001 runs its images in "
                         "place at 0x820000: ";
// Where the image of B lies: after A's file (24 + 4 + 512 + the name's 8 bytes and alignment).
constexpr std::uint64_t BImageAt = PeiBase + 96 + 552 + FileHeader + SectionHeader;

FwImage::OrError<ib::Bytes> RemoveA(const FwImage::FirmwareImage &Image) {
  return FwImage::RemoveFiles(Image, {G(NameA)}, false).Image;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, PlacementTest,
    ::testing::Values(
        PlacementCase{"RemovingAFileBeforeThem", PeiBase, RemoveA,
                      Runs +
                          "moving file ED170000-000B-4000-8000-00000000000B (P) back by 0x228, "
                          "to 0x82007C, would leave it where it is not linked to run (it is "
                          "linked for " +
                          FwImage::HexText(BImageAt) + ")"},
        PlacementCase{"RemovingTheLastFile", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::RemoveFiles(Image, {G(NameC)}, false).Image;
                      },
                      ""},
        PlacementCase{"ANameOfAnotherLength", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::ReplaceSection(Image, G(NameA), UiSectionType,
                                                       Ucs2("A longer name"))
                            .Image;
                      },
                      Runs + "moving file ED170000-000B-4000-8000-00000000000B (P) forward by"},
        PlacementCase{"AnImageNotLinkedForItsPlace", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::ReplaceSection(Image, G(NameB), ib::Pe32,
                                                       ib::LinkedPeImage(PeiBase, 768))
                            .Image;
                      },
                      Runs +
                          "the image of file ED170000-000B-4000-8000-00000000000B (P) would "
                          "lie at " +
                          FwImage::HexText(BImageAt) +
                          ", and it is linked to run at 0x820000: give an image linked for its "
                          "place"},
        PlacementCase{"AnImageLinkedForItsPlace", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        ib::Bytes Same =
                            ib::LinkedPeImage(static_cast<std::uint32_t>(BImageAt), 768);
                        Same.back() = 0x5A;
                        return FwImage::ReplaceSection(Image, G(NameB), ib::Pe32, Same).Image;
                      },
                      ""},
        PlacementCase{"AFileInsertedAfterThem", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::InsertFiles(
                                   Image, G(VolumeName),
                                   {Ffs(FileOf(ib::Guid("ED170000-000D-4000-8000-00000000000D"),
                                               Sections(4)))},
                                   {})
                            .Image;
                      },
                      ""},
        PlacementCase{
            "ADxeDriverInsertedAfterThem", PeiBase,
            [](const FwImage::FirmwareImage &Image) {
              return FwImage::InsertFiles(Image, G(VolumeName), {Ffs(DxeDriverFile())}, {}).Image;
            },
            ""},
        PlacementCase{"AFileReplacedByALargerOne", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::InsertFiles(Image, G(VolumeName),
                                                    {Ffs(FileOf(NameA, Sections(4, 700)))},
                                                    {.Replace = true, .AllowCrc32Mismatch = false})
                            .Image;
                      },
                      Runs + "moving file ED170000-000B-4000-8000-00000000000B (P) forward by"},
        PlacementCase{"ADxeVolumeOfBase0Images", 0, RemoveA, ""}),
    CaseName);

// Debian's PEI volumes run their PEIMs in place: AAVMF's in flash (TE images), OVMF's where the
// firmware decodes its LZMA section to (PE32 images at 0x820000).
TEST(Placement, EditsThatWouldMoveDebiansPeimsAreRefused) {
  struct DebianCase {
    const char *Path;
    const char *File;
    std::string Refusal;
  };
  const DebianCase Cases[] = {
      {"/usr/share/AAVMF/AAVMF_CODE.fd", "BF7F2B0C-9F2F-4889-AB5C-12460022BE87",
       "the volume 8C8CE578-8A3D-4F1C-9935-896185C32DD3 runs its images in place at 0x1000: "
       "moving file A0C98B77-CBA5-4BB8-993B-4AF6CE33ECE4 (Tcg2Pei) back by 0x1000, to 0x21160, "
       "would leave it where it is not linked to run (it is linked for 0x22160)"},
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", "A3610442-E69F-4DF3-82CA-2360C4031A23",
       "the volume 6938079B-B503-4E3D-9D24-B28337A25806 inside the LZMA section at 0x90 runs its "
       "images in place at 0x820000: moving file"}};
  for (const DebianCase &Case : Cases) {
    if (!std::filesystem::exists(Case.Path)) {
      GTEST_SKIP() << Case.Path << " is missing: its Debian package is not installed";
    }
    const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Case.Path));
    const std::string Message =
        Refusal(FwImage::RemoveFiles(Image, {*FwImage::Guid::Parse(Case.File)}, false).Image);
    EXPECT_NE(Message.find(Case.Refusal), std::string::npos) << Message;
  }
  const char *Aavmf = "/usr/share/AAVMF/AAVMF_CODE.fd";
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Aavmf));
  // CpuPei's TE image given MemoryInit's, which is linked for MemoryInit's place.
  const FwImage::Element *MemoryInit =
      FwImage::FindFiles(Image.Root, *FwImage::Guid::Parse("0FBFFD44-F98F-4E1C-9922-E9B21F13C3F8"))
          .at(0);
  const FwImage::Element *Te = FwImage::FindSections(*MemoryInit, ib::Te).at(0);
  const std::string Message = Refusal(
      FwImage::ReplaceSection(Image, *FwImage::Guid::Parse("2FD8B7AD-F8FA-4021-9FC0-0AA572147CDC"),
                              ib::Te, ib::Bytes(Te->Bytes.begin() + SectionHeader, Te->Bytes.end()))
          .Image);
  EXPECT_NE(Message.find("the image of file 2FD8B7AD-F8FA-4021-9FC0-0AA572147CDC (CpuPei) would "
                         "lie at 0x18160, and it is linked to run at 0x16160"),
            std::string::npos)
      << Message;
}

} // namespace Crc32Tests
