// SPDX-License-Identifier: MIT
// The used-size extension entry of a volume's extended header: the edits keep what it said of the
// volume or refuse, and scan finds one that cannot be right.

#include "EditFixture.h"
#include "ParseContext.h"

#include <gtest/gtest.h>

#include <functional>

namespace Crc32Tests {

namespace {

constexpr std::uint64_t Length = 32 << 10;

// An OEM extension entry before the used-size entry, which the reader must step over.
ib::Bytes OemEntry() {
  ib::Bytes Entry = {24, 0, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  const ib::GuidBytes Type = ib::Guid("ED170000-0E00-4000-8000-0000000000EE");
  Entry.insert(Entry.end(), Type.begin(), Type.end());
  return Entry;
}

// Where the extended header lies, and what comes before the used-size entry in it.
struct Placing {
  const char *Name;
  bool InPadFile;
  ib::Bytes Before;
};

ib::VolumeFields FieldsOf(const Placing &Case, std::uint32_t UsedSize) {
  return {.Name = VolumeName,
          .Length = Length,
          .ExtensionEntries = Concat({Case.Before, ib::UsedSizeEntry(UsedSize)}),
          .ExtHeaderInPadFile = Case.InPadFile};
}

// Where the free space of the builder's volume of Files begins: after the last file.
std::uint64_t FilesEnd(const Placing &Case, const std::vector<ib::Bytes> &Files) {
  constexpr std::uint64_t PadFileHeader = 24, HeaderLength = 72, ExtHeader = 20, UsedSizeSize = 8;
  std::uint64_t End = HeaderLength + (Case.InPadFile ? PadFileHeader : 0) + ExtHeader +
                      Case.Before.size() + UsedSizeSize;
  for (const ib::Bytes &File : Files) {
    End = (End + 7) / 8 * 8 + File.size();
  }
  return End;
}

} // namespace

// Insert and remove move the start of the free space: an entry that said where it began says
// where it begins now, one that said FvLength stays, and of any other the edit cannot tell what
// it should become. The output is the builder's volume of the files left with the entry as it
// should read, byte for byte, with the data checksum of a pad file that wraps the header.
TEST(UsedSize, TheEditsKeepWhatTheEntrySaidOrRefuse) {
  const ib::Bytes A = FileOf(NameA, Sections(1));
  const ib::Bytes B = FileOf(NameB, Sections(2, 333));
  const ib::Bytes C = FileOf(NameC, Sections(3, 77));
  struct Edit {
    const char *Name;
    std::vector<ib::Bytes> After;
    std::function<FwImage::OrError<ib::Bytes>(const FwImage::FirmwareImage &)> Run;
  };
  const std::vector<Edit> Edits = {
      {"insert",
       {A, B, C},
       [&](const FwImage::FirmwareImage &Image) {
         return FwImage::InsertFiles(Image, G(VolumeName), {Ffs(C)}, {}).Image;
       }},
      {"remove", {A}, [&](const FwImage::FirmwareImage &Image) {
         return FwImage::RemoveFiles(Image, {G(NameB)}, false).Image;
       }}};
  const std::vector<Placing> Placings = {{"AfterTheHeader", false, {}},
                                         {"InAPadFileAfterAnOemEntry", true, OemEntry()}};
  for (const Placing &Case : Placings) {
    const std::uint64_t Was = FilesEnd(Case, {A, B});
    for (const Edit &One : Edits) {
      SCOPED_TRACE(std::string(Case.Name) + ", " + One.Name);
      const std::uint64_t Now = FilesEnd(Case, One.After);
      const struct { std::uint64_t Says, Then; } Relations[] = {{Was, Now}, {Length, Length}};
      for (const auto &Relation : Relations) {
        const FwImage::FirmwareImage Image = FwImage::ParseImage(
            ib::Volume(FieldsOf(Case, static_cast<std::uint32_t>(Relation.Says)), {A, B}));
        const Edited Out = Expect(One.Run(Image));
        EXPECT_TRUE(
            Out.Bytes ==
            ib::Volume(FieldsOf(Case, static_cast<std::uint32_t>(Relation.Then)), One.After))
            << "UsedSize " << Relation.Says;
      }
      const std::uint64_t Other = Was + 8;
      const FwImage::FirmwareImage Image = FwImage::ParseImage(
          ib::Volume(FieldsOf(Case, static_cast<std::uint32_t>(Other)), {A, B}));
      EXPECT_EQ(FwImage::ScanTree(Image.Root).Problems.size(), 0U);
      EXPECT_EQ(Refusal(One.Run(Image)),
                "volume " + G(VolumeName).Text() +
                    ": its used-size extension entry says UsedSize " + FwImage::HexText(Other) +
                    ", neither where its free space begins (" + FwImage::HexText(Was) +
                    ") nor its FvLength (" + FwImage::HexText(Length) +
                    "), and the edit cannot tell what it should say once the free space begins "
                    "at " +
                    FwImage::HexText(Now));
    }
  }
}

// An entry past FvLength, or short of the last file's end, is a problem of the volume with both
// values; one from the last file's end to FvLength is none.
TEST(UsedSize, PastFvLengthOrShortOfTheLastFileIsAProblemOfTheVolume) {
  const Placing Case = {"AfterTheHeader", false, {}};
  const std::vector<ib::Bytes> Files = {FileOf(NameA, Sections(1)),
                                        FileOf(NameB, Sections(2, 333))};
  const std::uint64_t End = FilesEnd(Case, Files);
  const std::string Says = "volume header: the used-size extension entry says UsedSize ";
  const struct {
    std::uint64_t UsedSize;
    std::string Problem; // empty: none
  } Cases[] = {
      {Length + 1,
       Says + FwImage::HexText(Length + 1) + ", more than FvLength " + FwImage::HexText(Length)},
      {End - 1, Says + FwImage::HexText(End - 1) + ", less than the end of the last file at " +
                    FwImage::HexText(End)},
      {End, ""},
      {Length, ""},
  };
  for (const auto &One : Cases) {
    SCOPED_TRACE(One.UsedSize);
    const FwImage::FirmwareImage Image = FwImage::ParseImage(
        ib::Volume(FieldsOf(Case, static_cast<std::uint32_t>(One.UsedSize)), Files));
    const Element &Volume = Image.Root.Children.at(0);
    std::vector<std::string> Problems;
    for (const FwImage::Problem &Problem : Volume.Problems) {
      Problems.push_back(Problem.What);
    }
    EXPECT_EQ(Problems, One.Problem.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{One.Problem});
    EXPECT_EQ(FwImage::ScanTree(Image.Root).Problems.size(), One.Problem.empty() ? 0U : 1U);
  }
}

} // namespace Crc32Tests
