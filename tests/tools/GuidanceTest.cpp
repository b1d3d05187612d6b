// SPDX-License-Identifier: MIT
// What the tool says where a user's command line goes wrong in the ways newcomers meet: each
// message names what it took for what, and what to do next.

#include "ImageBuilder.h"
#include "NamedCase.h"
#include "ToolFixture.h"

#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Crc32Tests {

namespace ib = ImageBuilder;

namespace {

const std::string GuidanceVolume = "6D1D0000-0001-4000-8000-000000000001";
const std::string GuidanceFile = "6D1D0000-000A-4000-8000-00000000000A";
const std::string GuidanceOther = "6D1D0000-000B-4000-8000-00000000000B";

// A command line and the one line it prints on standard error; "@name" in either stands for the
// file of that name in the test's directory.
struct GuidanceCase {
  const char *Name;
  std::vector<std::string> Arguments;
  std::string Said;
};

class GuidanceTest : public SectionToolTest, public ::testing::WithParamInterface<GuidanceCase> {
protected:
  void SetUp() override {
    SectionToolTest::SetUp();
    const ib::Bytes File = ib::File({.Name = ib::Guid(GuidanceFile)},
                                    ib::Stream({ib::Section(ib::Raw, ib::Pattern(64))}));
    WriteFile("image.fd", ib::Volume({.Name = ib::Guid(GuidanceVolume)}, {File}));
    // The DXE a-priori file lists the file: the dispatcher starts it first.
    const ib::Bytes APriori =
        ib::File({.Name = ib::DxeAPrioriFile},
                 ib::Stream({ib::Section(ib::Raw, ib::GuidList({ib::Guid(GuidanceFile)}))}));
    WriteFile("a-priori.fd", ib::Volume({.Name = ib::Guid(GuidanceVolume)}, {APriori, File}));
    WriteFile("other.ffs", ib::File({.Name = ib::Guid(GuidanceOther)},
                                    ib::Stream({ib::Section(ib::Raw, ib::Pattern(32))})));
    WriteFile("driver.efi", ib::PeImage(0x8664));
  }

  std::string InDirectory(std::string Text) const {
    for (std::size_t At = Text.find('@'); At != std::string::npos; At = Text.find('@', At)) {
      std::size_t End = At + 1;
      while (End < Text.size() && (std::isalnum(static_cast<unsigned char>(Text[End])) ||
                                   Text[End] == '.' || Text[End] == '-')) {
        End++;
      }
      const std::string Path = PathOf(Text.substr(At + 1, End - At - 1));
      Text.replace(At, End - At, Path);
      At += Path.size();
    }
    return Text;
  }
};

TEST_P(GuidanceTest, SaysWhatItTookAndWhatToDo) {
  const GuidanceCase &Case = GetParam();
  std::vector<std::string> Arguments;
  for (const std::string &Argument : Case.Arguments) {
    Arguments.push_back(InDirectory(Argument));
  }
  EXPECT_EQ(Run(Arguments), ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: " + InDirectory(Case.Said) + "\n");
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, GuidanceTest,
    ::testing::Values(
        GuidanceCase{
            "ImageMissing",
            {"guard", "--extraction-provided", "--file", GuidanceFile, "@new.fd", "@out.fd"},
            "cannot read '@new.fd', taken as IMAGE (OUTPUT is '@out.fd'): No such file "
            "or directory"},
        // An OUTPUT that is a firmware image stays one to replace; the refusal is IMAGE's.
        GuidanceCase{"ImageAndOutputSwapped",
                     {"insert", "--volume", GuidanceVolume, "@out.fd", "@image.fd", "@other.ffs"},
                     "cannot read '@out.fd', taken as IMAGE (OUTPUT is '@image.fd'): No such file "
                     "or directory; '@image.fd' is a firmware image: were the two given the other "
                     "way round? IMAGE, the image read, comes first, then OUTPUT, the one written"},
        GuidanceCase{"StandardInputTwice",
                     {"insert", "--volume", GuidanceVolume, "-", "@out.fd", "-"},
                     "standard input can be read only once, and IMAGE and FILE are both -: give "
                     "all but one of them as files (see --help)"},
        GuidanceCase{"ValueOfFileForgotten",
                     {"guard", "--file", "@image.fd", "@out.fd"},
                     "guard takes IMAGE OUTPUT, and '@image.fd', a file, was taken as the value "
                     "of --file: give --file its own value before it (see --help)"},
        GuidanceCase{"PeImageInserted",
                     {"insert", "--volume", GuidanceVolume, "@image.fd", "@out.fd", "@driver.efi"},
                     "'@driver.efi': a PE image for x64 (machine 0x8664), not an FFS file: ffs "
                     "--type driver (or application) makes an FFS file of it to insert"},
        GuidanceCase{
            "GuardOfAFileStartedFirst",
            {"guard", "--extraction-provided", "--file", GuidanceFile, "@a-priori.fd", "@out.fd"},
            "file " + GuidanceFile + " is listed by the DXE a-priori file of volume " +
                GuidanceVolume +
                ": the dispatcher starts it before any other driver, whatever its "
                "dependencies, so before the CRC32 section extraction driver that would "
                "open it; leave it out of --file and guard the others without it: it "
                "stays unguarded"},
        GuidanceCase{"UnknownVolume",
                     {"insert", "--volume", GuidanceOther, "@image.fd", "@out.fd", "@other.ffs"},
                     "no volume " + GuidanceOther +
                         " in the image (by name or file system); the image's volumes: " +
                         GuidanceVolume + " at 0x0"},
        GuidanceCase{"UnknownVolumePlace",
                     {"extract", "--volume-at", "0x10", "@image.fd", "@out.fd"},
                     "no volume at 0x10 (an offset as tree prints it; inside decoded bytes, the "
                     "decoded section's offset, a colon and the offset in its bytes); the "
                     "image's volumes: " +
                         GuidanceVolume + " at 0x0"},
        GuidanceCase{
            "VolumeNamedAsAFile",
            {"guard", "--extraction-provided", "--file", GuidanceVolume, "@image.fd", "@out.fd"},
            "no file " + GuidanceVolume +
                " in the image: that is the GUID of the volume at 0x0; a file is chosen by its "
                "own GUID or UI name, as tree lists them after the word file"}),
    CaseName);

// A command's synopsis is wrapped between its options: no line ends inside a bracket or leaves
// an option's word, or the arguments at the end, alone on the next.
TEST_F(SectionToolTest, HelpWrapsEachSynopsisBetweenItsOptions) {
  for (const char *Command : {"pack", "inspect", "unpack", "scan", "tree", "ffs", "insert", "guard",
                              "extract", "remove", "unguard", "replace"}) {
    ASSERT_EQ(Run({"help", Command}), ToolSuccess);
    std::istringstream Lines(Out.str());
    for (std::string Line; std::getline(Lines, Line) && !Line.starts_with("    ");) {
      EXPECT_LE(Line.size(), 100U) << Line;
      EXPECT_EQ(std::count(Line.begin(), Line.end(), '['),
                std::count(Line.begin(), Line.end(), ']'))
          << Line;
      EXPECT_EQ(std::count(Line.begin(), Line.end(), '('),
                std::count(Line.begin(), Line.end(), ')'))
          << Line;
      const std::string Words = Line.substr(Line.find_first_not_of(' '));
      EXPECT_TRUE(Words.find(' ') != std::string::npos || Words.starts_with('[')) << Line;
      // Each line after a synopsis's first stands under its first option.
      if (!Words.starts_with("usage: ") && !Words.starts_with("crc32-section ")) {
        EXPECT_EQ(Line.size() - Words.size(),
                  std::string("usage: crc32-section  ").size() + std::string(Command).size())
            << Line;
      }
    }
  }
}

// The prose of --help and of each command's help is wrapped at word boundaries within 100
// columns: no line of a paragraph is cut short in mid-sentence, as a phrase added to a line
// without wrapping it again leaves it. The commands are those --help lists.
TEST_F(SectionToolTest, HelpProseIsWrappedWithoutLinesCutShort) {
  ASSERT_EQ(Run({"--help"}), ToolSuccess);
  const std::string Overview = Out.str();
  std::vector<std::pair<std::string, std::string>> Texts = {{"--help", Overview}};
  std::istringstream Listed(Overview);
  bool InCommands = false;
  for (std::string Line; std::getline(Listed, Line);) {
    if (Line == "commands:") {
      InCommands = true;
    } else if (InCommands && !Line.starts_with("  ")) {
      break;
    } else if (InCommands && Line.size() > 2 && std::islower(Line[2]) != 0) {
      const std::string Command = Line.substr(2, Line.find(' ', 2) - 2);
      if (Texts.back().first != Command) {
        ASSERT_EQ(Run({"help", Command}), ToolSuccess) << Command;
        Texts.emplace_back(Command, Out.str());
      }
    }
  }
  ASSERT_GT(Texts.size(), 10U) << "the commands were not found in --help";
  constexpr std::size_t Short = 70; // a line of prose this short ends a paragraph or a sentence
  for (const auto &[Name, Text] : Texts) {
    SCOPED_TRACE(Name);
    std::istringstream Lines(Text);
    std::string Previous;
    for (std::string Line; std::getline(Lines, Line); Previous = Line) {
      EXPECT_LE(Line.size(), 100U) << Line;
      const std::size_t Indent = Line.find_first_not_of(' ');
      // Prose: indented as the line before it, and no JSON member list nor a synopsis's
      // options, which wrap between groups that may be long.
      if (Previous.empty() || Indent == std::string::npos || Indent < 4 ||
          Previous.find_first_not_of(' ') != Indent || Previous.find('"') != std::string::npos ||
          Previous[Indent] == '[' || Previous[Indent] == '(') {
        continue;
      }
      const char Last = Previous.back();
      EXPECT_FALSE(Previous.size() < Short && Last != '.' && Last != ':' && Last != ')')
          << "cut short: " << Previous;
    }
  }
}

} // namespace

} // namespace Crc32Tests
