// SPDX-License-Identifier: MIT
// What changed between two images: the output of each kind of edit against its input, an image
// against itself, and two images that share nothing.

#include "Diff.h"
#include "EditFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace Crc32Tests {

namespace {

std::string SectionTypeText(std::uint8_t Type) {
  std::ostringstream Text;
  Text << "0x" << std::hex << std::uppercase << unsigned(Type);
  return Text.str();
}

// "changed volume ED170000-0001-...", "moved section 0x15", "added file ED170000-000C-...": what
// a difference is about, by what matched it.
std::vector<std::string> DiffLines(const FwImage::ImageDifferences &Found) {
  std::vector<std::string> Lines;
  for (const FwImage::Difference &Entry : Found.Differences) {
    const Element &Node = Entry.Any();
    std::string Line = std::string(FwImage::ChangeName(Entry.What)) + " " +
                       FwImage::KindName(Node.Kind) + " " +
                       (Node.Kind == ElementKind::Section ? SectionTypeText(Node.Type)
                        : Node.Id                         ? Node.Id->Text()
                                                          : "-");
    Lines.push_back(Line);
  }
  return Lines;
}

// Two images parsed and their differences, which point into them.
struct DiffOf {
  FwImage::FirmwareImage Before, After;
  FwImage::ImageDifferences Found;
  DiffOf(const ib::Bytes &One, const ib::Bytes &Other)
      : Before(FwImage::ParseImage(One)), After(FwImage::ParseImage(Other)),
        Found(FwImage::DiffImages(Before, After)) {}
  DiffOf(const DiffOf &) = delete;
};

const std::string VolumeText = G(VolumeName).Text(), AText = G(NameA).Text(),
                  BText = G(NameB).Text(), CText = G(NameC).Text();

// A volume of A (a raw and a UI section), then B (the same shape): an edit of A moves B.
ib::Bytes DiffInput() {
  return ib::Volume({.Name = VolumeName, .Length = 16384},
                    {FileOf(NameA, Sections(1)), FileOf(NameB, Sections(2))});
}

struct DiffCase {
  const char *Name;
  std::function<FwImage::OrError<ib::Bytes>(const FwImage::FirmwareImage &)> Edit;
  std::vector<std::string> Said;
  FwImage::UnchangedCounts Unchanged;
  bool FromGuarded = false; // the edit's input is DiffInput with A guarded
};

class DiffTest : public ::testing::TestWithParam<DiffCase> {};

const DiffCase DiffCases[] = {
    {"Insert",
     [](const FwImage::FirmwareImage &Image) {
       return FwImage::InsertFiles(Image, G(VolumeName), {Ffs(FileOf(NameC, Sections(3)))}, {})
           .Image;
     },
     {"changed volume " + VolumeText, "added file " + CText},
     {.Files = 2, .Sections = 4}},
    // The file's sections move into the CRC32 section that guard adds; the file after it moves.
    {"Guard",
     [](const FwImage::FirmwareImage &Image) {
       return FwImage::GuardFiles(Image, {G(NameA)}, ExtractionProvided()).Image;
     },
     {"changed volume " + VolumeText, "changed file " + AText, "added section 0x2",
      "moved section 0x19", "moved section 0x15", "moved file " + BText},
     {.Sections = 2}},
    // From the guarded image: the CRC32 section leaves, its sections move back out.
    {"Unguard",
     [](const FwImage::FirmwareImage &Image) {
       return FwImage::UnguardFiles(Image, {G(NameA)}).Image;
     },
     {"changed volume " + VolumeText, "changed file " + AText, "removed section 0x2",
      "moved section 0x19", "moved section 0x15", "moved file " + BText},
     {.Sections = 2},
     true},
    {"Remove",
     [](const FwImage::FirmwareImage &Image) {
       return FwImage::RemoveFiles(Image, {G(NameA)}, false).Image;
     },
     {"changed volume " + VolumeText, "removed file " + AText, "moved file " + BText},
     {.Sections = 2}},
    // A longer body: the raw section changes, the UI section after it and the next file move.
    {"Replace",
     [](const FwImage::FirmwareImage &Image) {
       return FwImage::ReplaceSection(Image, G(NameA), ib::Raw, ib::Pattern(260, 7)).Image;
     },
     {"changed volume " + VolumeText, "changed file " + AText, "changed section 0x19",
      "moved section 0x15", "moved file " + BText},
     {.Sections = 2}},
};

} // namespace

TEST_P(DiffTest, SaysWhatTheEditChanged) {
  const DiffCase &Case = GetParam();
  const ib::Bytes Input = Case.FromGuarded
                              ? Expect(FwImage::GuardFiles(FwImage::ParseImage(DiffInput()),
                                                           {G(NameA)}, ExtractionProvided())
                                           .Image)
                                    .Bytes
                              : DiffInput();
  const ib::Bytes Output = Expect(Case.Edit(FwImage::ParseImage(Input))).Bytes;
  const DiffOf Run(Input, Output);
  const FwImage::ImageDifferences &Found = Run.Found;
  EXPECT_EQ(DiffLines(Found), Case.Said);
  EXPECT_FALSE(Found.Identical);
  EXPECT_EQ(Found.Unchanged.Volumes, Case.Unchanged.Volumes);
  EXPECT_EQ(Found.Unchanged.Files, Case.Unchanged.Files);
  EXPECT_EQ(Found.Unchanged.Sections, Case.Unchanged.Sections);
  // Each element is at its place in its own image: the file moved lies where the output has it.
  for (const FwImage::Difference &Entry : Found.Differences) {
    for (const auto *Side : {&Entry.Before, &Entry.After}) {
      if (*Side) {
        EXPECT_EQ((*Side)->At.back(), (*Side)->Node->Offset);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEdit, DiffTest, ::testing::ValuesIn(DiffCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Two images that share nothing: every element of each is added or removed, with all it holds,
// and nothing is counted unchanged. Reversed, the same account the other way.
TEST(Diff, OfUnrelatedImagesAddsAndRemovesEverything) {
  const ib::Bytes One = DiffInput();
  const ib::Bytes Other = ib::Volume(
      {.Name = InnerName, .Length = 8192},
      {FileOf(NameC, ib::LzmaSection(ib::Stream({ib::Section(ib::Raw, ib::Pattern(90, 4))})))});
  const DiffOf Run(One, Other);
  const FwImage::ImageDifferences &Found = Run.Found;
  ASSERT_EQ(DiffLines(Found), (std::vector<std::string>{"removed volume " + VolumeText,
                                                        "added volume " + G(InnerName).Text()}));
  EXPECT_EQ(Found.Differences[0].Inside, 6U); // 2 files of 2 sections
  EXPECT_EQ(Found.Differences[1].Inside, 3U); // a file, its LZMA section and the raw in it
  EXPECT_EQ(Found.Unchanged.Total(), 0U);
  EXPECT_FALSE(Found.Identical);
  EXPECT_EQ(DiffLines(DiffOf(Other, One).Found),
            (std::vector<std::string>{"removed volume " + G(InnerName).Text(),
                                      "added volume " + VolumeText}));
}

// An image against itself, and against a copy of it with one byte changed inside an LZMA
// section: the elements inside decoded bytes are matched at their places there.
TEST(Diff, FindsTheOneChangeInsideDecodedBytes) {
  const ib::Bytes Inner = ib::Volume({.Name = InnerName, .Length = 8192},
                                     {FileOf(NameA, Sections(1)), FileOf(NameB, Sections(2))});
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {FileOf(NameC, ib::LzmaSection(ib::Section(ib::VolumeImage, Inner)), ib::VolumeImageFile)});
  const DiffOf Again(Input, Input);
  const FwImage::ImageDifferences &Same = Again.Found;
  EXPECT_TRUE(Same.Identical);
  EXPECT_TRUE(Same.Differences.empty());
  // The outer volume, the inner one, 3 files, and 7 sections: LZMA, volume image, and 2 each.
  EXPECT_EQ(Same.Unchanged.Volumes, 2U);
  EXPECT_EQ(Same.Unchanged.Files, 3U);
  EXPECT_EQ(Same.Unchanged.Sections, 6U);

  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const ib::Bytes Output =
      Expect(FwImage::ReplaceSection(Image, G(NameB), ib::Raw, ib::Pattern(200, 9)).Image).Bytes;
  const DiffOf Run(Input, Output);
  const FwImage::ImageDifferences &Found = Run.Found;
  EXPECT_EQ(DiffLines(Found),
            (std::vector<std::string>{"changed volume " + VolumeText, "changed file " + CText,
                                      "changed section 0x2", "changed section 0x17",
                                      "changed volume " + G(InnerName).Text(),
                                      "changed file " + BText, "changed section 0x19"}));
  const FwImage::Difference &Raw = Found.Differences.back();
  EXPECT_EQ(FwImage::LocationText(Raw.After->At), FwImage::LocationText(Raw.Before->At));
  EXPECT_EQ(Raw.After->At.size(), 2U) << "inside the LZMA section's decoded bytes";
  EXPECT_EQ(Found.Unchanged.Files, 1U);
  EXPECT_EQ(Found.Unchanged.Sections, 3U);
}

// A capsule's parts are matched as the rest: its payload by number, the volume of the payload's
// image by name, and the file in it by GUID; the change found is the file's.
TEST(Diff, MatchesACapsulesPayloadAndWhatItsImageHolds) {
  const auto CapsuleOf = [](std::uint8_t Seed) {
    const ib::Bytes Volume =
        ib::Volume({.Name = VolumeName, .Length = 8192},
                   {FileOf(NameA, Sections(1)), FileOf(NameB, Sections(Seed))});
    return ib::Capsule({}, ib::FmpBody({}, {ib::FmpPayload({}, Volume)}));
  };
  const DiffOf Run(CapsuleOf(2), CapsuleOf(3));
  EXPECT_EQ(DiffLines(Run.Found),
            (std::vector<std::string>{"changed capsule " + G(ib::FmpCapsule).Text(),
                                      "changed payload -", "changed volume " + VolumeText,
                                      "changed file " + BText, "changed section 0x19"}));
  EXPECT_EQ(Run.Found.Unchanged.Files, 1U);
  EXPECT_EQ(Run.Found.Unchanged.Sections, 3U); // A's two and B's UI section
}

} // namespace Crc32Tests
