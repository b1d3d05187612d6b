// SPDX-License-Identifier: MIT
// Insert on images of the independent builder and on every firmware image that Debian
// packages: where the file goes, what keeps its bytes, what is refused.

#include "EditFixture.h"
#include "FileChecks.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace Crc32Tests {

TEST(Insert, KeepsWhatWasThereAndPutsTheFileInTheFreeSpace) {
  const ib::Bytes A = FileOf(NameA, Sections(1));
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, {A});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const ib::Bytes C = FileOf(NameC, ib::Crc32Section(Sections(3)));
  const Edited Out =
      Expect(FwImage::InsertFiles(Image, G(VolumeName), {Ffs(C)}, ProvidedElsewhere()).Image);
  const std::size_t AtC = (FirstFile + A.size() + 7) / 8 * 8;
  ASSERT_EQ(Out.Bytes.size(), Input.size());
  EXPECT_TRUE(Slice(Out.Bytes, 0, AtC) == Slice(Input, 0, AtC));
  EXPECT_TRUE(Slice(Out.Bytes, AtC, C.size()) == C);
  EXPECT_EQ(Out.Report.Crc32Sections.size(), 1U);
  const Element &Volume = Out.Image.Root.Children[0];
  EXPECT_EQ(Volume.Children.back().Kind, ElementKind::FreeSpace);
}

// The volume's alignment exponent of 12 gives 2 to the 12th, 4096 bytes, just enough for the
// file's request. With the builder's default of 4, which is 16 bytes, the insert would be refused,
// as the AlignmentLargerThanTheVolumes case below shows.
TEST(Insert, AnAlignedFileGetsAPadFileBeforeItsData) {
  const ib::Bytes Input =
      ib::Volume({.Name = VolumeName, .Alignment = 12}, {FileOf(NameA, Sections(1))});
  // FFS_ATTRIB_DATA_ALIGNMENT 5: 4 KiB.
  const ib::Bytes C = ib::File({.Name = NameC, .Alignment = 5}, Sections(3));
  const Edited Out =
      Expect(FwImage::InsertFiles(FwImage::ParseImage(Input), G(VolumeName), {Ffs(C)}, {}).Image);
  const Element *File = FileNamed(Out.Image.Root, NameC);
  ASSERT_NE(File, nullptr);
  // The alignment holds for the data behind the 24-byte file header, not for the header itself: a
  // file at 4072 has its data at 4096. The volume starts at offset 0, so the offset in the image
  // can be used directly.
  EXPECT_EQ((File->Offset + 24) % 4096, 0U);
  const std::vector<Element> &Files = Out.Image.Root.Children[0].Children;
  // FileNamed returns a pointer into this same tree, so the element is found by its address. Files
  // has to stay a reference: a copied vector would hold elements at other addresses and the search
  // would find none.
  const auto At = std::find_if(Files.begin(), Files.end(),
                               [&](const Element &Child) { return &Child == File; });
  // std::prev on the first element would be undefined, so the test stops here if nothing precedes
  // the file.
  ASSERT_NE(At, Files.begin());
  EXPECT_EQ(std::prev(At)->Type, PadFile);
}

// The pad file is sized so that the top file ends on the volume's last byte: its data is what
// remains between PadAt and the top file, less the pad file's own 24-byte header. The top file
// takes 24 + 1000 = 1024 bytes and so starts at 65536 - 1024 = 64512, a multiple of 8, which
// leaves no gap behind the pad file.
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
  // Checks the input before the edit: if the pad file's size were off, the later comparison at the
  // end of the volume would say nothing about the insert.
  ASSERT_TRUE(Slice(Input, Length - Top.size(), Top.size()) == Top);

  const ib::Bytes C = FileOf(NameC, Sections(3));
  const Edited Out =
      Expect(FwImage::InsertFiles(FwImage::ParseImage(Input), G(VolumeName), {Ffs(C)}, {}).Image);
  EXPECT_TRUE(Slice(Out.Bytes, Length - Top.size(), Top.size()) == Top);
  // C takes over the place where the pad file began, so room in front of a top file counts as
  // usable although a file occupies it.
  EXPECT_TRUE(Slice(Out.Bytes, PadAt, C.size()) == C);
  const std::vector<Element> &Files = Out.Image.Root.Children[0].Children;
  EXPECT_EQ(Files.back().Id, G(TopFileName));
  // The rest of the old padding has to be a pad file again, since the top file must still be
  // reached by walking from file to file.
  EXPECT_EQ(Files[Files.size() - 2].Type, PadFile);
}

TEST(Insert, AnEditThatDoesNotFitSaysHowManyBytesAreMissing) {
  constexpr std::uint64_t Length = 8192;
  const ib::Bytes A = FileOf(NameA, Sections(1, 3000));
  const ib::Bytes Input = ib::Volume({.Name = VolumeName, .Length = Length}, {A});
  const ib::Bytes C = FileOf(NameC, Sections(3, 6000));
  // Where C would end if it were placed right after A, on the next 8-byte boundary, with no regard
  // to the volume's length.
  const std::uint64_t End = (FirstFile + A.size() + 7) / 8 * 8 + C.size();
  const std::string Message =
      Refusal(FwImage::InsertFiles(FwImage::ParseImage(Input), G(VolumeName), {Ffs(C)}, {}).Image);
  // The expected number counts up to the 8-byte boundary after C: an end at 9170 would round to
  // 9176, and 9176 - 8192 = 984 bytes are missing. The leading colon and space keep 984 from
  // matching the tail of a longer number such as 1984.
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
  // The whole message is compared, not a part of it, so the wording and the option it names are
  // fixed by this test. The same parsed image then serves the second call.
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
  // C follows the new B on the next boundary, whatever length the old B had. Its bytes are
  // compared separately below, because a move may change its offset but nothing inside it.
  EXPECT_EQ(MovedC->Offset, (AtB + NewB.size() + 7) / 8 * 8);
  EXPECT_TRUE(ib::Bytes(MovedC->Bytes.begin(), MovedC->Bytes.end()) == C);
}

TEST(Insert, IntoAVolumeInsideACrc32SectionRenewsItsCrc) {
  // The inner volume is the payload of a CRC32 section in a file of the outer volume. Inserting by
  // the inner name changes bytes that the CRC covers, and the file's data checksum with them, so
  // both have to be renewed on the way out.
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
                                  {Ffs(FileOf(NewName, ib::Crc32Section(Sections(5))))},
                                  ProvidedElsewhere())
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
  // The GUID-defined header takes 24 bytes: 4 of common header, 16 of GUID, 2 of data offset and 2
  // of attributes. One byte of lc/lp/pb follows, so the dictionary size starts at byte 25 of the
  // section.
  constexpr std::size_t DictionaryField = 24 + 1; // after the GUID-defined header, lc/lp/pb
  // Little-endian 0x81000000, which is 2064 MiB.
  const ib::Bytes Claimed = {0x00, 0x00, 0x00, 0x81};
  // The field is patched before FileOf wraps the section, so that the file's data checksum is
  // taken over the changed bytes.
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
  // Reads the field back from the output at the file's offset + 24 + 25: the new section must
  // carry the claimed size and not the one the encoder worked with.
  EXPECT_TRUE(Slice(Out.Bytes, Holder->Offset + FileHeader + DictionaryField, Claimed.size()) ==
              Claimed);
  EXPECT_NE(FileNamed(Out.Image.Root, NewName), nullptr);
}

// Files that are not what they claim, or that their volume cannot hold, are refused. The
// volume holds one driver, its image for VolumeMachine; the case's file goes in.
struct InsertRefusalCase {
  const char *Name;
  // The raw bytes of a whole file, not a parsed one, so that a case can be refused while it is
  // being read.
  ib::Bytes File;
  std::string Refusal; // empty: the file goes in
  FwImage::InsertOptions Options = {};
  // The machine type of the driver that the volume already holds, against which the new file's
  // image is judged; 0x8664 is x64.
  std::uint16_t VolumeMachine = 0x8664;
  // The builder's defaults make this an FFS2 volume with an alignment of 16 bytes, which the
  // large-file and alignment cases rely on.
  ib::VolumeFields Volume = {.Name = VolumeName};
};

// A TE image's header starts "VZ" and its machine type.
ib::Bytes TeOf(std::uint16_t Machine) {
  constexpr std::uint8_t TeSection = 0x12;
  ib::Bytes Image(64, 0);
  Image[0] = 'V';
  Image[1] = 'Z';
  // Stored low byte first: 0x014C becomes 4C 01. The rest of the 64 bytes stays zero.
  Image[2] = static_cast<std::uint8_t>(Machine);
  Image[3] = static_cast<std::uint8_t>(Machine >> 8);
  return ib::Section(TeSection, Image);
}

// The image goes first, so its section starts right after the 24-byte file header, at the 0x18
// that the expected messages name.
ib::Bytes DriverOf(const ib::GuidBytes &Name, const ib::Bytes &Image) {
  return FileOf(Name, ib::Stream({Image, ib::UiSection("Driver")}), 0x07);
}

ib::Bytes WithDataByteFlipped(ib::Bytes File) {
  // The last byte belongs to the data, so the header checksum still holds and only the data
  // checksum fails.
  File.back() ^= 0x01;
  return File;
}

// The state byte is outside both checksums.
ib::Bytes WithState(ib::Bytes File, std::uint8_t State) {
  // The last byte of the 24-byte file header.
  constexpr std::size_t StateByte = 0x17;
  File[StateByte] = State;
  return File;
}

class InsertRefusalTest : public ::testing::TestWithParam<InsertRefusalCase> {};

TEST_P(InsertRefusalTest, RefusesWhatIsNotWhatItClaims) {
  const InsertRefusalCase &Case = GetParam();
  const ib::Bytes Input = ib::Volume(Case.Volume, {DriverOf(NameA, Pe32Of(Case.VolumeMachine))});
  const FwImage::OrError<FwImage::FfsFile> Read = FwImage::ReadFfsFile(Case.File);
  // The variant needs a value before either branch runs; both branches overwrite this one.
  FwImage::OrError<ib::Bytes> Result = FwImage::EditError{"(not read)"};
  // get_if gives null when Read holds a file, so the insert is tried only for a file that could be
  // read.
  if (const FwImage::EditError *Error = std::get_if<FwImage::EditError>(&Read)) {
    Result = *Error;
  } else {
    const FwImage::InsertOutcome Outcome =
        FwImage::InsertFiles(FwImage::ParseImage(Input), G(VolumeName),
                             {std::get<FwImage::FfsFile>(Read)}, Case.Options);
    Result = Outcome.Image;
    // A refused insert must not report a file as inserted, and a successful one reports exactly
    // the one it was given.
    EXPECT_EQ(Outcome.Inserted.size(), Case.Refusal.empty() ? 1U : 0U);
  }
  if (!Case.Refusal.empty()) {
    // Only a part of the message has to match, so a case may give just the words that identify its
    // reason.
    EXPECT_NE(Refusal(Result).find(Case.Refusal), std::string::npos) << Refusal(Result);
    return;
  }
  // Stops here on an unexpected refusal and prints its message; std::get below would otherwise
  // throw.
  ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Result)) << Refusal(Result);
  const FwImage::FirmwareImage Out = FwImage::ParseImage(std::get<ib::Bytes>(Result));
  EXPECT_NE(FileNamed(Out.Root, NameC), nullptr);
  EXPECT_TRUE(FwImage::Rebuild(Out.Root) == std::get<ib::Bytes>(Result));
}

// Starts the messages about a file that is intact but does not suit this volume, which sets them
// apart from those that call the file itself damaged.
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
                          FileOf(NameC, ib::Crc32Section(Sections(3), true)), "",
                          ProvidedElsewhere({.AllowCrc32Mismatch = true})},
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

// Every Debian image: a guarded file goes into the FFS volume with the most free space (for
// OVMF the DXE volume, inside the LZMA section; AAVMF's is full, and its outer volume has no name
// but its file system); the output round-trips and scans clean with the section found.
// Variable stores take no files.
struct DebianImage {
  const char *Name;
  const char *Path;
  // False for the variable stores: they hold no FFS volume, and the tests then expect a refusal
  // and a file count of zero.
  bool TakesFiles;
};

class DebianEditTest : public ::testing::TestWithParam<DebianImage> {};

// Walks the tree depth first and hands the best volume so far into each call and back out of it.
// Volumes with a NotOpened reason are passed over, and null comes back when there is no other. On
// equal free space the first one met stays, as the comparison is strict. The result points into
// the tree and is valid only as long as the image it came from.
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
  // No Debian firmware holds the extraction driver: the one that opens the file is loaded from
  // elsewhere (or, in AAVMF, the firmware's own).
  const Edited Out =
      Expect(FwImage::InsertFiles(Image, *Volume->Id, {Ffs(Guarded)}, ProvidedElsewhere()).Image);
  ASSERT_EQ(Out.Report.Crc32Sections.size(), 1U);
  EXPECT_EQ(Out.Report.Volumes, FwImage::ScanTree(Image.Root).Volumes);
  EXPECT_EQ(Out.Report.Files, FwImage::ScanTree(Image.Root).Files + 1);
}

// What insert refuses, Debian does not ship: every file of every FFS volume is intact, has an
// alignment its volume allows and images for its volume's processor.
void ExpectEveryFilePassesTheChecksOfInsert(const Element &Node, std::size_t &Files) {
  if (Node.Kind == ElementKind::Volume && Node.NotOpened.empty()) {
    const std::set<std::uint16_t> Processors = FwImage::ImageProcessors(Node, {});
    // At most one processor, not exactly one, since a volume may hold no images at all and then
    // gives an empty set.
    EXPECT_LE(Processors.size(), 1U) << "volume " << Node.Id->Text();
    for (const Element &File : Node.Children) {
      if (File.Kind == ElementKind::File) {
        // The caller's counter is raised through the whole recursion, which lets the test notice a
        // walk that met no files.
        Files++;
        // Turning a missing fault into an empty string makes a failure print the fault's own text.
        EXPECT_EQ(FwImage::FileFault(File, false).value_or(""), "") << File.Id->Text();
        EXPECT_EQ(FwImage::VolumeFault(File, Node, Processors).value_or(""), "") << File.Id->Text();
      }
    }
  }
  // Goes into every child, not just volumes, because a volume can lie inside a section of a file
  // in another volume.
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
  // Without this the test would pass on an image in which no file was found, as no check would
  // have run.
  EXPECT_EQ(Files > 0, Case.TakesFiles);
}

// Both tests of the suite run for each image, so the 17 entries make 34 tests, and a missing
// package skips only those of its own images.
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

// A guarded file goes in only where something can open it: one of the driver's files that the
// DXE dispatcher can start (there already or coming with it), a file that --extractor names, or
// the protocol said to come from elsewhere; a guarded driver's file never goes in.
struct UnopenedGuardCase {
  const char *Name;
  std::vector<ib::Bytes> There; // beside a plain file NameB
  std::vector<ib::Bytes> Incoming;
  std::string Refusal; // empty: the files go in
  FwImage::InsertOptions Options = {};
};

const ib::Bytes GuardedA = FileOf(NameA, ib::Crc32Section(Sections(1)));
const std::string LabelA = "file " + G(NameA).Text() + " (Edited)";
const ib::Bytes ProviderC = FileOf(NameC, ib::Stream({DriverImage()}), ib::DriverFile);
// Driver files that go in, whose images insert checks.
ib::Bytes IncomingDriver(const ib::GuidBytes &Name, bool Guarded, const ib::Bytes &Depex = {}) {
  std::vector<ib::Bytes> Sections;
  if (!Depex.empty()) {
    Sections.push_back(DependencyOn(Depex));
  }
  const ib::Bytes Image = Pe32Of(0x8664);
  Sections.push_back(Guarded ? ib::Crc32Section(Image) : Image);
  return FileOf(Name, ib::Stream(Sections), ib::DriverFile);
}
ib::Bytes WaitingForItself() {
  ib::Bytes Self = PushCrc32();
  Self.push_back(DepEnd);
  return Self;
}

FwImage::InsertOptions ExtractorC(FwImage::InsertOptions Options = {}) {
  Options.Extraction.Extractors = {G(NameC)};
  return Options;
}

const std::string NothingOpensA =
    LabelA + " is guarded, and no file of the image provides the CRC32 section extraction "
             "protocol, so nothing could open a guarded file and a guarded driver would never "
             "start: insert the driver's file first";

class UnopenedGuardTest : public ::testing::TestWithParam<UnopenedGuardCase> {};

TEST_P(UnopenedGuardTest, InsertPutsInOnlyAGuardedFileThatCanBeOpened) {
  const UnopenedGuardCase &Case = GetParam();
  std::vector<ib::Bytes> Files = {FileOf(NameB, Sections(2))};
  Files.insert(Files.end(), Case.There.begin(), Case.There.end());
  const ib::Bytes Input = ib::Volume({.Name = VolumeName, .Length = 16384}, Files);
  std::vector<FwImage::FfsFile> Incoming;
  for (const ib::Bytes &File : Case.Incoming) {
    Incoming.push_back(Ffs(File));
  }
  const FwImage::InsertOutcome Outcome = FwImage::InsertFiles(
      FwImage::ParseImage(Input), G(VolumeName), Incoming,
      {.Replace = true, .AllowSeveralExtractors = true, .Extraction = Case.Options.Extraction});
  if (Case.Refusal.empty()) {
    const Edited Out = Expect(Outcome.Image);
    EXPECT_EQ(Outcome.Inserted.size() + Outcome.Replaced.size(), Case.Incoming.size());
    return;
  }
  EXPECT_NE(Refusal(Outcome.Image).find(Case.Refusal), std::string::npos) << Refusal(Outcome.Image);
  EXPECT_TRUE(Outcome.Inserted.empty() && Outcome.Replaced.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Insert, UnopenedGuardTest,
    ::testing::Values(
        UnopenedGuardCase{"WithoutAProvider", {}, {GuardedA}, NothingOpensA},
        UnopenedGuardCase{
            "WithTheDriverItComesWith", {}, {GuardedA, IncomingDriver(DriverFfs, false)}, ""},
        UnopenedGuardCase{
            "BesideTheDriver", {ExtractionDriverFile(StrictDriverFfs)}, {GuardedA}, ""},
        UnopenedGuardCase{"ProvidedElsewhere", {}, {GuardedA}, "", ProvidedElsewhere()},
        UnopenedGuardCase{
            "BesideTheFileThatExtractorNames", {ProviderC}, {GuardedA}, "", ExtractorC()},
        UnopenedGuardCase{"WithTheFileThatExtractorNames",
                          {},
                          {GuardedA, IncomingDriver(NameC, false)},
                          "",
                          ExtractorC()},
        UnopenedGuardCase{"ExtractorNamedButNotThere",
                          {},
                          {GuardedA},
                          "no file " + G(NameC).Text() +
                              " in the image, which --extractor says provides",
                          ExtractorC()},
        // Where the only driver lies in a guarded volume image, nothing opens either.
        UnopenedGuardCase{"BesideADriverThatIsGuardedItself",
                          {DriverInAGuardedVolume()},
                          {GuardedA},
                          LabelA + " is guarded, and the CRC32 section extraction driver's file " +
                              G(DriverFfs).Text() + " lies inside a CRC32 GUIDed section"},
        // The driver's own file guarded, under its own name, or a file that --extractor names:
        // refused whatever provides the protocol.
        UnopenedGuardCase{"TheDriversOwnFileGuarded",
                          {},
                          {IncomingDriver(DriverFfs, true)},
                          "file " + G(DriverFfs).Text() +
                              " is the CRC32 section extraction driver: guarded, nothing could "
                              "open it",
                          ProvidedElsewhere()},
        UnopenedGuardCase{"TheExtractorsOwnFileGuarded",
                          {},
                          {IncomingDriver(NameC, true)},
                          "file " + G(NameC).Text() +
                              " provides the CRC32 section extraction protocol (--extractor): "
                              "guarded, nothing could open it",
                          ExtractorC(ProvidedElsewhere())},
        // A driver's file put in the place of the one that opened the guarded files, which
        // cannot start: the guarded file that stays is named.
        UnopenedGuardCase{"TheDriverReplacedByOneThatWaitsForItself",
                          {ExtractionDriverFile(), GuardedA},
                          {IncomingDriver(DriverFfs, false, WaitingForItself())},
                          LabelA + " is guarded, and the CRC32 section extraction driver's file " +
                              G(DriverFfs).Text() + " has a dependency expression that requires"},
        // What nothing opened before is not the edit's doing: scan notes it.
        UnopenedGuardCase{"AnotherFileBesideAGuardAlreadyUnopened",
                          {GuardedA},
                          {FileOf(NameC, Sections(3))},
                          ""}),
    CaseName);

} // namespace Crc32Tests
