// SPDX-License-Identifier: MIT
// Remove: what changes, what keeps its bytes, what is refused.

#include "EditFixture.h"
#include "NamedCase.h"
#include "Scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace Crc32Tests {

// The middle of three files is removed. B is given an odd payload length so that its rounding to
// an 8-byte boundary comes into play, and the result is compared with the input by bytes as well
// as through the parsed model.
TEST(Remove, TheFilesAfterMoveUpAndTheFreeSpaceGrows) {
  const ib::Bytes A = FileOf(NameA, Sections(1));
  const ib::Bytes B = FileOf(NameB, Sections(2, 333));
  const ib::Bytes C = FileOf(NameC, Sections(3));
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, {A, B, C});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const Edited Out = Expect(FwImage::RemoveFiles(Image, {G(NameB)}, false).Image);
  // Files start on 8-byte boundaries, so the end of A is rounded up: adding 7 and dividing as
  // integers turns 333 into 336 and leaves 336 as it is. This is where B started, and where C must
  // start once B is gone.
  const std::size_t AtB = (FirstFile + A.size() + 7) / 8 * 8;
  // The compared range includes the volume header, so a removal may not change the volume's length
  // or its header checksum, nor touch the file ahead of the gap.
  EXPECT_TRUE(Slice(Out.Bytes, 0, AtB) == Slice(Input, 0, AtB));
  // C only changes its place: its header, checksums and content are carried over byte for byte.
  EXPECT_TRUE(Slice(Out.Bytes, AtB, C.size()) == C);
  EXPECT_EQ(FileNamed(Out.Image.Root, NameB), nullptr);
  EXPECT_EQ(Out.Report.Files, 2U);
  // After minus before, in unsigned arithmetic: if the free space had shrunk, the difference would
  // wrap to a huge number and fail the comparison below.
  const std::uint64_t Grown =
      FreeSpace(Out.Image.Root.Children[0]) - FreeSpace(Image.Root.Children[0]);
  // The gain is B with the padding behind it, not its bare size: both B and C began on a boundary,
  // so C moves up by a whole multiple of 8.
  EXPECT_EQ(Grown, (B.size() + 7) / 8 * 8);
}

// One volume holds a file for every rule: an a-priori list naming NameA and NameC, the extraction
// driver, one guarded file (NameB) and a volume top file. The image is const, so each removal
// starts from the same full volume and not from the result of the one before.
TEST(Remove, RefusesWhatTheImageNeedsAndTakesAnAPrioriEntryOnlyWhenAsked) {
  constexpr std::uint64_t Length = 64 * 1024;
  const ib::Bytes Top = FileOf(TopFileName, ib::Pattern(1000), RawFile);
  // NameC is listed beside NameA so that taking NameA out leaves a list with an entry in it, whose
  // content can then be compared.
  const ib::Bytes Listing =
      FileOf(ib::DxeAPrioriFile, ib::Stream({ib::Section(ib::Raw, ib::GuidList({NameA, NameC}))}));
  const std::vector<ib::Bytes> Files = {
      Listing, FileOf(NameA, Sections(1)), FileOf(DriverFfs, Sections(2), 0x07),
      FileOf(NameB, ib::Crc32Section(Sections(3))), FileOf(NameC, Sections(4))};
  // End follows the offset at which the next file would start. After the loop it is where the pad
  // file goes, so Files must hold what precedes the pad file, in volume order.
  std::uint64_t End = FirstFile;
  for (const ib::Bytes &File : Files) {
    End = (End + File.size() + 7) / 8 * 8;
  }
  std::vector<ib::Bytes> All = Files;
  // The pad file fills the room up to the top file, which has to end at the last byte of the
  // volume. Its data is what remains after End, the top file and the pad file's own 24-byte
  // header. The top file's 1000 bytes of data and 24 of header make 1024, so it starts at 65536 -
  // 1024 = 64512, already a multiple of 8. The files must leave that much room: the subtraction is
  // unsigned and would wrap.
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
  // NameB is the one guarded file, hence the count of 1 in the message.
  EXPECT_NE(Refusal(FwImage::RemoveFiles(Image, {G(DriverFfs)}, false).Image)
                .find("is the CRC32 section extraction driver, and 1 CRC32 GUIDed section would "
                      "remain that nothing could open: unguard or remove that file first"),
            std::string::npos);
  // The same driver may go when NameB goes with it, although it is named first: what counts is
  // what remains after the whole removal, not after each name in turn.
  Expect(FwImage::RemoveFiles(Image, {G(DriverFfs), G(NameB)}, false).Image);
  // With the last argument false, a listed file is refused and the message points to the option;
  // the same removal with true is accepted below.
  EXPECT_NE(Refusal(FwImage::RemoveFiles(Image, {G(NameA)}, false).Image)
                .find("is named by the DXE a-priori file of volume " + G(VolumeName).Text() +
                      ", which its dispatcher starts first: --from-a-priori"),
            std::string::npos);

  const FwImage::FileEdit Taken = FwImage::RemoveFiles(Image, {G(NameA)}, true);
  const Edited Out = Expect(Taken.Image);
  // ASSERT and not EXPECT, because the next line reads the first note and must not run on an empty
  // list.
  ASSERT_EQ(Taken.Notes.size(), 1U);
  EXPECT_EQ(Taken.Notes[0], "file " + G(NameA).Text() + " left the DXE a-priori file of volume " +
                                G(VolumeName).Text() + " as well");
  const Element *List = FileNamed(Out.Image.Root, ib::DxeAPrioriFile);
  ASSERT_NE(List, nullptr);
  // The first 4 bytes of the raw section are its header, so the comparison starts after them. The
  // list must have closed up to the one GUID left, with no blank entry in NameA's place.
  EXPECT_TRUE(ib::Bytes(List->Children.at(0).Bytes.begin() + 4, List->Children.at(0).Bytes.end()) ==
              ib::GuidList({NameC}));
  // The list lost an entry and NameA left, yet the top file may not move up with the files before
  // it: it must still end where the volume ends.
  EXPECT_TRUE(Slice(Out.Bytes, Length - Top.size(), Top.size()) == Top);
}

// Removals that leave a firmware that cannot boot, or that are not what they say: a core of a
// phase, a file that holds one in a volume image (even inside an LZMA section), a file whose
// content cannot be read, and a name given twice. Each case is a volume of FileOf(NameA, Data,
// Type) and NameB, the names removed. The data is made by the case that runs, not for every
// case at registration: an LZMA encoder's tables cost every process of the test binary.
struct RemoveRefusalCase {
  const char *Name;
  std::uint8_t Type;
  std::function<ib::Bytes()> Data;
  // Handed to RemoveFiles in this order with repeats kept, which the case of a name given twice
  // depends on.
  std::vector<ib::GuidBytes> Removed;
  // Otherwise a part of the expected message, searched for and not compared whole.
  std::string Refusal; // empty: the file leaves
};

class RemoveRefusalTest : public ::testing::TestWithParam<RemoveRefusalCase> {};

TEST_P(RemoveRefusalTest, RefusesWhatTheFirmwareCannotBootWithout) {
  const RemoveRefusalCase &Case = GetParam();
  FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Volume(
      {.Name = VolumeName}, {FileOf(NameA, Case.Data(), Case.Type), FileOf(NameB, Sections(2))}));
  // Content that cannot be opened is a problem of the image first: accepted, as
  // --allow-unopened does, the refusal is remove's own.
  FwImage::AcceptUnopened(Image.Root);
  std::vector<FwImage::FileChoice> Names;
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

// Wraps the file three deep: a volume, a volume image section, an LZMA section. The file can then
// be found only by looking through the decompressed content. The file must fit in the 16384 bytes
// of the inner volume along with its headers. The driver removal cases below use it too.
ib::Bytes VolumeImageHolding(const ib::Bytes &File) {
  return ib::LzmaSection(
      ib::Section(ib::VolumeImage, ib::Volume({.Name = InnerName, .Length = 16384}, {File})));
}

// A compression type that nothing decodes.
ib::Bytes Unopenable() {
  return ib::CompressionSection(0x07, ib::Pattern(64));
}

// The two volume image cases differ only in the type of the inner file: 0x05, a DXE core, keeps
// the outer file in place, while 0x07, a driver, lets it go. In the last case the repeated name
// has another between its two uses, so comparing neighbours alone would not find it.
INSTANTIATE_TEST_SUITE_P(
    Remove, RemoveRefusalTest,
    ::testing::Values(
        RemoveRefusalCase{
            "SecCore", 0x03, [] { return Sections(1); }, {NameA}, "is the SEC core, without which"},
        RemoveRefusalCase{
            "PeiCore", 0x04, [] { return Sections(1); }, {NameA}, "is the PEI core, without which"},
        RemoveRefusalCase{
            "DxeCore", 0x05, [] { return Sections(1); }, {NameA}, "is the DXE core, without which"},
        RemoveRefusalCase{"AVolumeImageHoldingTheDxeCore",
                          ib::VolumeImageFile,
                          [] { return VolumeImageHolding(FileOf(NameC, Sections(3), 0x05)); },
                          {NameA},
                          "file " + G(NameA).Text() + " holds file " + G(NameC).Text() +
                              " (Edited), the DXE core, without which"},
        RemoveRefusalCase{"AVolumeImageOfDrivers",
                          ib::VolumeImageFile,
                          [] { return VolumeImageHolding(FileOf(NameC, Sections(3), 0x07)); },
                          {NameA},
                          ""},
        RemoveRefusalCase{"ContentThatCannotBeRead",
                          ib::FreeformFile,
                          Unopenable,
                          {NameA},
                          "whether it holds a core of the firmware cannot be told"},
        RemoveRefusalCase{"GivenTwice",
                          PeimFile,
                          [] { return Sections(1); },
                          {NameA, NameB, NameA},
                          "file " + G(NameA).Text() + " is given twice"}),
    CaseName);

// The extraction driver's file leaves while guarded files stay only when another driver's file
// that the DXE dispatcher can start stays to open them. Each case is a volume of the files and
// a guarded NameB, the names removed; the files are made by the case that runs.
struct DriverRemovalCase {
  const char *Name;
  std::function<std::vector<ib::Bytes>()> Files;
  std::vector<ib::GuidBytes> Removed;
  std::string Refusal; // empty: the files leave
};

class DriverRemovalTest : public ::testing::TestWithParam<DriverRemovalCase> {};

TEST_P(DriverRemovalTest, LeavesOnlyWhileAnotherDriverOpensTheGuardedFiles) {
  const DriverRemovalCase &Case = GetParam();
  std::vector<ib::Bytes> Files = Case.Files();
  Files.push_back(FileOf(NameB, ib::Crc32Section(Sections(2))));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Volume({.Name = VolumeName}, Files));
  std::vector<FwImage::FileChoice> Names;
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

// Starts with a space because it follows a GUID's text. The count is 1 and the noun singular, so
// it fits only cases in which NameB is the sole guarded section left.
const std::string OneLeft = " is the CRC32 section extraction driver, and 1 CRC32 GUIDed section "
                            "would remain that nothing could open";

INSTANTIATE_TEST_SUITE_P(
    Remove, DriverRemovalTest,
    ::testing::Values(
        DriverRemovalCase{"TheStrictDriverStays",
                          [] {
                            return std::vector<ib::Bytes>{
                                ExtractionDriverFile(ConfigEntryDriverFfs),
                                ExtractionDriverFile(StrictDriverFfs)};
                          },
                          {ConfigEntryDriverFfs},
                          ""},
        DriverRemovalCase{
            "NoOtherDriverStays",
            [] { return std::vector<ib::Bytes>{ExtractionDriverFile(ConfigEntryDriverFfs)}; },
            {ConfigEntryDriverFfs},
            "file " + G(ConfigEntryDriverFfs).Text() + OneLeft},
        DriverRemovalCase{"BothLeave",
                          [] {
                            // Either driver could stand in for the other, but both are in the list
                            // of names. A check that took each name alone would let both go; the
                            // refusal names the first one given.
                            return std::vector<ib::Bytes>{
                                ExtractionDriverFile(ConfigEntryDriverFfs),
                                ExtractionDriverFile(StrictDriverFfs)};
                          },
                          {ConfigEntryDriverFfs, StrictDriverFfs},
                          "file " + G(ConfigEntryDriverFfs).Text() + OneLeft},
        DriverRemovalCase{
            "TheDriverThatStaysIsGuarded",
            [] {
              // The driver that stays would have to open its own section before it could run. It
              // is a second guarded section beside NameB, so the expected text is in the plural
              // and starts after the count.
              return std::vector<ib::Bytes>{ExtractionDriverFile(ConfigEntryDriverFfs),
                                            GuardedDriver(StrictDriverFfs)};
            },
            {ConfigEntryDriverFfs},
            " CRC32 GUIDed sections would remain that nothing could open: unguard "
            "or remove those files first; the CRC32 section extraction driver's "
            "file " +
                G(StrictDriverFfs).Text() + " (Driver) is itself guarded: nothing could open it"},
        DriverRemovalCase{"TheDriverThatStaysIsAPeim",
                          [] {
                            return std::vector<ib::Bytes>{
                                ExtractionDriverFile(ConfigEntryDriverFfs),
                                ExtractionDriverFile(StrictDriverFfs, PeimFile)};
                          },
                          {ConfigEntryDriverFfs},
                          " is a file of type PEIM: only a DXE driver"},
        DriverRemovalCase{"TheDriverThatStaysWaitsForItself",
                          [] {
                            return std::vector<ib::Bytes>{
                                ExtractionDriverFile(ConfigEntryDriverFfs),
                                DriverWaitingForItself()};
                          },
                          {ConfigEntryDriverFfs},
                          "requires CRC32_SECTION_GUID"},
        DriverRemovalCase{"TheDriverThatStaysLiesInAGuardedVolume",
                          [] {
                            // The driver's own file is not guarded in this case, but the volume
                            // around it is, so the enclosing sections have to be checked as well
                            // as the file.
                            return std::vector<ib::Bytes>{
                                ExtractionDriverFile(ConfigEntryDriverFfs),
                                DriverInAGuardedVolume()};
                          },
                          {ConfigEntryDriverFfs},
                          "lies inside a CRC32 GUIDed section of file " + G(HolderName).Text()},
        DriverRemovalCase{"TheVolumeImageOfTheOtherDriverLeavesWithIt",
                          [] {
                            // The second driver is never named for removal: it goes because its
                            // holder does. The last case has the same files but keeps the holder,
                            // and is accepted.
                            return std::vector<ib::Bytes>{
                                ExtractionDriverFile(ConfigEntryDriverFfs),
                                FileOf(HolderName,
                                       VolumeImageHolding(ExtractionDriverFile(StrictDriverFfs)),
                                       ib::VolumeImageFile)};
                          },
                          {ConfigEntryDriverFfs, HolderName},
                          "file " + G(ConfigEntryDriverFfs).Text() + OneLeft},
        DriverRemovalCase{
            "TheVolumeImageOfTheOnlyDriverLeaves",
            [] {
              // The file removed is not a driver itself, so the message has to name both the
              // holder and the driver inside it.
              return std::vector<ib::Bytes>{
                  FileOf(HolderName, VolumeImageHolding(ExtractionDriverFile(StrictDriverFfs)),
                         ib::VolumeImageFile)};
            },
            {HolderName},
            "file " + G(HolderName).Text() + " holds the CRC32 section extraction driver's file " +
                G(StrictDriverFfs).Text() +
                ", and 1 CRC32 GUIDed section would remain that nothing could "
                "open"},
        DriverRemovalCase{"TheVolumeImageOfTheOtherDriverStays",
                          [] {
                            return std::vector<ib::Bytes>{
                                ExtractionDriverFile(ConfigEntryDriverFfs),
                                FileOf(HolderName,
                                       VolumeImageHolding(ExtractionDriverFile(StrictDriverFfs)),
                                       ib::VolumeImageFile)};
                          },
                          {ConfigEntryDriverFfs},
                          ""}),
    CaseName);

// Debian's OVMF: its SEC, PEI and DXE cores stay, and so does the volume image that holds the PEI
// and DXE volumes.
TEST(Remove, TheCoresOfDebiansOvmfStay) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  // The image comes from a system package, so its absence skips the test instead of failing it.
  if (!std::filesystem::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: its Debian package is not installed";
  }
  std::ifstream File(Path, std::ios::binary);
  // Sized to the whole file first, because read fills existing bytes and does not grow the vector.
  ib::Bytes Data(std::filesystem::file_size(Path));
  File.read(reinterpret_cast<char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Data);
  // Each GUID is paired with a part of the refusal expected for it. The first three are the cores
  // themselves; the last is the volume image file, whose refusal names the PEI core by the GUID of
  // the second row.
  const std::pair<const char *, const char *> Cores[] = {
      {"DF1CCEF6-F301-4A63-9661-FC6030DCC880", "(SecMain) is the SEC core"},
      {"52C05B14-0B98-496C-BC3B-04B50211D680", "(PeiCore) is the PEI core"},
      {"D6A2CB7F-6A18-4E2F-B43B-9920A733700A", "(DxeCore) is the DXE core"},
      {"9E21FD93-9C72-4C15-8C4B-E77F1DB2D792", "holds file 52C05B14-0B98-496C-BC3B-04B50211D680"}};
  for (const auto &[Name, Why] : Cores) {
    // The result of Parse is dereferenced directly, so each name in the table must be a
    // well-formed GUID.
    const std::string Message =
        Refusal(FwImage::RemoveFiles(Image, {*FwImage::Guid::Parse(Name)}, false).Image);
    EXPECT_NE(Message.find(Why), std::string::npos) << Message;
  }
}

} // namespace Crc32Tests
