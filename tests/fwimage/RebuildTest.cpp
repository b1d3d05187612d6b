// SPDX-License-Identifier: MIT
// What every edit refuses whatever it changes: an image with problems, a CRC32 section whose
// CRC does not match around the change, and files the firmware counts as absent.

#include "EditFixture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

namespace Crc32Tests {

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

} // namespace Crc32Tests
