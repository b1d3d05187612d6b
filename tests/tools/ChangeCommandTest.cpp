// SPDX-License-Identifier: MIT
// crc32-section remove, unguard and replace, and the JSON that every edit command writes: on
// images of the independent builder and on Debian's OVMF; refusals write nothing.

#include "HandRead.h"
#include "ImageBuilder.h"
#include "StandardCompressionEncoder.h"
#include "ToolFixture.h"

#include <nlohmann/json.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>

namespace Crc32Tests {

namespace ib = ImageBuilder;
using Json = nlohmann::json;

// Drives the edit commands of crc32-section and compares exit status, both output streams and the
// bytes left on disk. The fixture's image holds the edited volume inside an LZMA section of an
// outer volume, so an edit must decode, change and encode again before it can write. Tables of
// words give the cases: a loop turns the file names among them into paths, runs the command and
// checks the outcome. Outputs mostly share the name out.fd, so a loop removes it after a run that
// wrote it, or a later check that nothing was written would fail.
const std::string VolumeAText = "C4A60000-0001-4000-8000-000000000001";
const std::string KeptText = "C4A60000-000A-4000-8000-00000000000A";
// Has the larger raw section of the two files, 500 bytes, so removing it or replacing its data
// with body.bin leaves visibly more free space.
const std::string GoneText = "C4A60000-000B-4000-8000-00000000000B";
// In no image that the fixture builds: one test gives it to new.ffs, another uses it as a name
// that cannot be found.
const std::string NewText = "C4A60000-000C-4000-8000-00000000000C";

// Gives every test a fresh image.fd and body.bin, so a test may compare an input with its first
// bytes without regard to what another test did.
class ChangeCommandTest : public SectionToolTest {
protected:
  void SetUp() override {
    SectionToolTest::SetUp();
    // The raw sections hold 100 and 500 bytes. The volume's length is fixed at 16384, so an edit
    // moves the border between files and free space and never changes how long the volume is.
    const ib::Bytes Inner =
        ib::Volume({.Name = ib::Guid(VolumeAText), .Length = 16384},
                   {ib::File({.Name = ib::Guid(KeptText)},
                             ib::Stream({ib::Section(ib::Raw, ib::Pattern(100, 1))})),
                    ib::File({.Name = ib::Guid(GoneText)},
                             ib::Stream({ib::Section(ib::Raw, ib::Pattern(500, 2))}))});
    // The outer volume holds one volume-image file, whose LZMA section decodes to a section with
    // the inner volume. Places in the inner volume therefore read as a path, the LZMA section's
    // offset, a colon and an offset in the decoded data.
    WriteFile("image.fd",
              ib::Volume({.Name = ib::Guid("C4A60000-0002-4000-8000-000000000002")},
                         {ib::File({.Name = ib::Guid("C4A60000-000D-4000-8000-00000000000D"),
                                    .Type = ib::VolumeImageFile},
                                   ib::LzmaSection(ib::Section(ib::VolumeImage, Inner)))}));
    // 300 bytes lie between the 100 and the 500 of the two files: put in place of the 500 they
    // free space.
    WriteFile("body.bin", ib::Pattern(300, 7));
  }

  // Runs a command that must succeed and parses its standard output. After a failure it returns a
  // null document instead of parsing, so the failed status and the text on standard error are what
  // the log shows first.
  Json RunJson(const std::vector<std::string> &Arguments) {
    const int Status = Run(Arguments);
    EXPECT_EQ(Status, ToolSuccess) << Err.str();
    return Status == ToolSuccess ? Json::parse(Out.str()) : Json();
  }
};

// Each edit says what it did to which file, each volume's free space before and after, and the
// LZMA section it encoded anew with its sizes.
TEST_F(ChangeCommandTest, EveryEditSaysWhatItDidInJson) {
  ASSERT_EQ(
      Run({"ffs", "--type", "freeform", "--name", NewText, PathOf("body.bin"), PathOf("new.ffs")}),
      ToolSuccess);
  const struct {
    std::vector<std::string> Arguments;
    const char *Action;
    const char *File;
    bool Grows; // the volume's free space
  } Cases[] = {
      {{"insert", "--volume", VolumeAText, "image.fd", "out.fd", "new.ffs"}, "added", "new", false},
      {{"guard", "--extraction-provided", "--file", KeptText, "image.fd", "out.fd"},
       "guarded",
       "kept",
       false},
      {{"unguard", "--file", KeptText, "guarded.fd", "out.fd"}, "unguarded", "kept", true},
      {{"remove", "--file", GoneText, "image.fd", "out.fd"}, "removed", "gone", true},
      {{"replace", "--file", GoneText, "--section", "raw", "--with", "body.bin", "image.fd",
        "out.fd"},
       "replaced",
       "gone",
       true},
  };
  ASSERT_EQ(Run({"guard", "--extraction-provided", "--file", KeptText, PathOf("image.fd"),
                 PathOf("guarded.fd")}),
            ToolSuccess);
  for (const auto &Case : Cases) {
    std::vector<std::string> Arguments = {Case.Arguments[0], "--json"};
    for (auto Word = Case.Arguments.begin() + 1; Word != Case.Arguments.end(); ++Word) {
      Arguments.push_back(Word->find('.') != std::string::npos ? PathOf(*Word) : *Word);
    }
    const Json Document = RunJson(Arguments);
    SCOPED_TRACE(Case.Action);
    ASSERT_EQ(Document["command"], Case.Arguments[0]);
    ASSERT_EQ(Document["files"].size(), 1U);
    const std::string Name = std::string(Case.File) == "new"    ? NewText
                             : std::string(Case.File) == "kept" ? KeptText
                                                                : GoneText;
    EXPECT_EQ(Document["files"][0]["guid"], Name);
    EXPECT_EQ(Document["files"][0]["action"], Case.Action);
    // The CRC32 sections of the file: one that guard puts in and unguard takes off.
    const std::string Action = Case.Action;
    EXPECT_EQ(Document["files"][0]["crc32_sections_before"], Action == "unguarded" ? 1 : 0);
    EXPECT_EQ(Document["files"][0]["crc32_sections_after"], Action == "guarded" ? 1 : 0);
    ASSERT_EQ(Document["volumes"].size(), 1U);
    const Json &Volume = Document["volumes"][0];
    EXPECT_EQ(Volume["guid"], VolumeAText);
    EXPECT_EQ(Volume["free_after"] > Volume["free_before"], Case.Grows) << Volume;
    // The volume lies inside the LZMA section, which is encoded anew.
    ASSERT_EQ(Document["lzma_sections"].size(), 1U);
    const Json &Lzma = Document["lzma_sections"][0];
    EXPECT_EQ(Lzma["encoded_anew"], true);
    EXPECT_EQ(Lzma["decoded_size_after"], Lzma["decoded_size_before"]);
    EXPECT_EQ(Volume["at"].get<std::string>().rfind(Lzma["at"].get<std::string>() + ":", 0), 0U)
        << Volume["at"];
    ASSERT_EQ(Run({"scan", PathOf("out.fd")}), ToolSuccess) << Out.str();
    fs::remove(PathOf("out.fd"));
  }

  // An edit that changes nothing encodes nothing anew.
  const Json Again = RunJson({"guard", "--json", "--extraction-provided", "--file", KeptText,
                              PathOf("guarded.fd"), PathOf("out.fd")});
  EXPECT_EQ(Again["files"][0]["action"], "left alone");
  EXPECT_TRUE(Again["lzma_sections"].empty());
  EXPECT_EQ(Again["notes"].size(), 1U);
}

// A vendor's guarded file, whose CRC32 sections lie inside its compression section: guard leaves
// it alone, unguard takes each off, and the counts in text and JSON say so.
TEST_F(ChangeCommandTest, GuardsInsideACompressionSectionCountAsTheFilesGuard) {
  const ib::Bytes Guarded =
      ib::Stream({ib::Crc32Section(ib::Section(ib::Pe32, ib::Pattern(300, 5))),
                  ib::Crc32Section(ib::Section(ib::Raw, ib::Pattern(40, 6))),
                  ib::Crc32Section(ib::Section(ib::Raw, ib::Pattern(50, 7)))});
  WriteFile("vendor.fd", ib::Volume({.Name = ib::Guid(VolumeAText), .Length = 16384},
                                    {ib::File({.Name = ib::Guid(KeptText), .Type = 0x07},
                                              ib::UncompressedSection(Guarded))}));
  ASSERT_EQ(Run({"scan", "--file", KeptText, PathOf("vendor.fd")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("3 CRC32 GUIDed sections, 0 problems in 1 selected file"),
            std::string::npos)
      << Out.str();

  const Json Left = RunJson({"guard", "--json", "--extraction-provided", "--file", KeptText,
                             PathOf("vendor.fd"), PathOf("guarded.fd")});
  EXPECT_EQ(Err.str(), "crc32-section: file " + KeptText +
                           " is already guarded: left alone\ncrc32-section: guarded 0 of 1 file\n");
  EXPECT_EQ(Left["files"][0]["action"], "left alone");
  EXPECT_EQ(Left["files"][0]["crc32_sections_before"], 3);
  EXPECT_EQ(Left["files"][0]["crc32_sections_after"], 3);
  EXPECT_TRUE(ReadFile("guarded.fd") == ReadFile("vendor.fd"));

  const Json Taken =
      RunJson({"unguard", "--json", "--file", KeptText, PathOf("vendor.fd"), PathOf("out.fd")});
  EXPECT_EQ(Err.str(), "crc32-section: unguarded 1 file (3 CRC32 GUIDed sections taken off)\n");
  EXPECT_EQ(Taken["files"][0]["action"], "unguarded");
  EXPECT_EQ(Taken["files"][0]["crc32_sections_before"], 3);
  EXPECT_EQ(Taken["files"][0]["crc32_sections_after"], 0);
  ASSERT_EQ(Run({"scan", PathOf("out.fd")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("0 CRC32 GUIDed sections, 0 problems"), std::string::npos) << Out.str();
  ASSERT_EQ(Run({"unguard", "--file", KeptText, PathOf("out.fd"), PathOf("again.fd")}),
            ToolSuccess);
  EXPECT_EQ(Err.str(), "crc32-section: file " + KeptText +
                           " is not guarded: left alone\ncrc32-section: unguarded 0 files (0 "
                           "CRC32 GUIDed sections taken off)\n");
}

// An edit inside a file's own encoded sections (a compression section, Brotli, LZMA, one inside
// another) lists each section it encoded anew, outermost first, with its encoding, the variant
// written and its sizes before and after, as the output holds them; the sections around that
// hold nothing changed are not listed.
TEST_F(ChangeCommandTest, AnEditInsideAFilesOwnEncodingListsEachSectionEncodedAnew) {
  const ib::Bytes Content =
      ib::Stream({ib::UiSection("Encoded"), ib::Section(ib::Raw, ib::Pattern(700, 3))});
  const auto Compressed = [](const ib::Bytes &Inside) {
    return ib::CompressionSection(std::get<ib::Bytes>(FwImage::EncodeStandardCompression(
                                      Inside, FwImage::StandardCompressionVariant::Efi11)),
                                  static_cast<std::uint32_t>(Inside.size()));
  };
  const struct {
    const char *Name;
    ib::Bytes Sections; // of the file
    std::vector<std::string> Encodings;
    std::vector<const char *> Variants;
  } Cases[] = {
      {"compression section", Compressed(Content), {"standard-compression"}, {"EFI 1.1"}},
      {"Brotli", ib::BrotliSection(Content), {"Brotli"}, {nullptr}},
      {"LZMA", ib::LzmaSection(Content), {"LZMA"}, {nullptr}},
      {"LZMA inside a compression section",
       Compressed(ib::Stream({ib::LzmaSection(Content), ib::Section(ib::Raw, ib::Pattern(64))})),
       {"standard-compression", "LZMA"},
       {"EFI 1.1", nullptr}},
      // The Brotli section beside the one edited holds nothing that changed.
      {"Brotli beside an LZMA section",
       ib::Stream(
           {ib::BrotliSection(ib::Stream({ib::UiSection("Beside")})), ib::LzmaSection(Content)}),
       {"LZMA"},
       {nullptr}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    WriteFile("encoded.fd", ib::Volume({.Name = ib::Guid(VolumeAText)},
                                       {ib::File({.Name = ib::Guid(KeptText)}, Case.Sections)}));
    const Json Document =
        RunJson({"replace", "--json", "--file", KeptText, "--section", "raw", "--with",
                 PathOf("body.bin"), PathOf("encoded.fd"), PathOf("out.fd")});
    const Json &Listed = Document["lzma_sections"];
    ASSERT_EQ(Listed.size(), Case.Encodings.size()) << Listed;
    ASSERT_EQ(Run({"tree", "--json", PathOf("out.fd")}), ToolSuccess) << Out.str();
    const Json File = Json::parse(Out.str())["tree"]["children"][0]["children"][0];
    const Json *Inside = &File;
    for (std::size_t Index = 0; Index < Listed.size(); Index++) {
      const Json &Section = Listed[Index];
      EXPECT_EQ(Section["encoding"], Case.Encodings[Index]);
      EXPECT_EQ(Section["compression_variant"],
                Case.Variants[Index] ? Json(Case.Variants[Index]) : Json(nullptr));
      EXPECT_EQ(Section["encoded_anew"], true);
      // The section written, where the output holds it: the one encoded section on the way
      // down to the raw section replaced.
      const auto Encoded =
          std::find_if((*Inside)["children"].begin(), (*Inside)["children"].end(),
                       [&](const Json &Child) { return Child["offset"] == Section["offset"]; });
      ASSERT_NE(Encoded, (*Inside)["children"].end()) << Section;
      EXPECT_EQ(Section["size_after"], (*Encoded)["size"]);
      EXPECT_EQ(Section["decoded_size_after"], (*Encoded)["decoded_size"]);
      EXPECT_NE(Section["size_after"], Section["size_before"]);
      Inside = &*Encoded;
    }
    // The innermost holds the raw section itself, 400 bytes shorter.
    EXPECT_EQ(Listed.back()["decoded_size_before"].get<int>() -
                  Listed.back()["decoded_size_after"].get<int>(),
              400);
    EXPECT_EQ(Document["files"][0]["action"], "replaced");
    fs::remove(PathOf("out.fd"));
  }
}

TEST_F(ChangeCommandTest, RefusalsWriteNothing) {
  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } Cases[] = {
      {{"remove", "--file", NewText, "image.fd", "out.fd"}, "no file " + NewText + " in the image"},
      {{"remove", "image.fd", "out.fd"}, "remove needs --file GUID"},
      {{"unguard", "--file", "x", "image.fd", "out.fd"}, "no file \"x\" in the image"},
      {{"unguard", "--file", "", "image.fd", "out.fd"},
       "--file takes a file's GUID or its UI name"},
      {{"replace", "--file", GoneText, "--section", "raw", "image.fd", "out.fd"},
       "replace needs --file GUID|NAME, --section TYPE and --with FILE"},
      {{"replace", "--file", GoneText, "--section", "pe32", "--with", "body.bin", "image.fd",
        "out.fd"},
       "has no PE32 section"},
      {{"remove", "--json", "--file", GoneText, "image.fd", "-"},
       "--json writes to standard output: OUTPUT cannot be - as well"},
      {{"insert", "--volume", VolumeAText, "--volume-at", "0x0", "image.fd", "out.fd", "body.bin"},
       "insert needs --volume GUID (the volume's name or file system) or --volume-at OFFSET"},
      {{"remove", "--file", GoneText, "image.fd", "image.fd"}, "is an input of this command"},
  };
  for (const auto &Case : Cases) {
    std::vector<std::string> Arguments;
    for (const std::string &Word : Case.Arguments) {
      Arguments.push_back(Word.ends_with(".fd") || Word.ends_with(".bin") ? PathOf(Word) : Word);
    }
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message), std::string::npos) << Err.str();
    EXPECT_TRUE(Out.str().empty()) << Case.Message;
    EXPECT_FALSE(fs::exists(PathOf("out.fd"))) << Case.Message;
  }
}

// No command writes over one of its inputs, whichever input it is and however it is named: the
// output is refused and every input keeps its bytes.
TEST_F(ChangeCommandTest, NoCommandWritesOverAnInput) {
  ASSERT_EQ(
      Run({"ffs", "--type", "freeform", "--name", NewText, PathOf("body.bin"), PathOf("new.ffs")}),
      ToolSuccess);
  ASSERT_EQ(Run({"pack", PathOf("body.bin"), PathOf("body.sec")}), ToolSuccess);
  // With --all, extract adds a number to the name it is given, so the output "all" would make
  // all.0 its first file. That is why the copy of the image bears this name.
  WriteFile("all.0", ReadFile("image.fd"));
  // The link has another path than the input but leads to the same file; a comparison of names
  // alone would let the guard case through and overwrite image.fd.
  fs::create_symlink(PathOf("image.fd"), PathOf("link.fd"));
  const std::vector<std::string> Inputs = {"body.bin", "body.sec", "new.ffs", "image.fd", "all.0"};
  // Taken after all the inputs are made and before the first refused command, as the state that
  // must hold after each case.
  std::vector<ib::Bytes> Before;
  for (const std::string &Input : Inputs) {
    Before.push_back(ReadFile(Input));
  }
  const struct {
    std::vector<std::string> Arguments;
    // Differs from the output word in two cases: link.fd leads to image.fd, and "all" would write
    // all.0. The message must name the input that would be lost.
    std::string Overwritten; // the input the output names
  } Cases[] = {
      {{"pack", "body.bin", "body.bin"}, "body.bin"},
      {{"ffs", "--type", "freeform", "--name", NewText, "body.bin", "body.bin"}, "body.bin"},
      {{"unpack", "body.sec", "body.sec"}, "body.sec"},
      {{"insert", "--volume", VolumeAText, "image.fd", "new.ffs", "new.ffs"}, "new.ffs"},
      {{"replace", "--file", GoneText, "--section", "raw", "--with", "body.bin", "image.fd",
        "body.bin"},
       "body.bin"},
      {{"extract", "--file", GoneText, "image.fd", "image.fd"}, "image.fd"},
      {{"extract", "--file", GoneText, "--section", "raw", "--all", "all.0", "all"}, "all.0"},
      {{"guard", "--extraction-provided", "--file", GoneText, "image.fd", "link.fd"}, "image.fd"},
  };
  for (const auto &Case : Cases) {
    std::vector<std::string> Arguments;
    for (const std::string &Word : Case.Arguments) {
      // "all" has no dot but is a file name prefix, so it is let through by name; the option --all
      // is a different word and stays as it is.
      Arguments.push_back(Word.find('.') != std::string::npos || Word == "all" ? PathOf(Word)
                                                                               : Word);
    }
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Arguments[0] << ": " << Err.str();
    // The message begins in one of two ways, "is an input" or "is the input" with its path, so
    // only the part common to both is compared here.
    EXPECT_NE(Err.str().find(" of this command: inputs are never modified, so write the output "
                             "to another file"),
              std::string::npos)
        << Err.str();
    EXPECT_NE(Err.str().find(PathOf(Case.Overwritten)), std::string::npos) << Err.str();
    for (std::size_t Index = 0; Index < Inputs.size(); Index++) {
      // All five inputs are compared after each case, not just the one named, so a command that
      // spoils another input on its way to the refusal is caught as well.
      EXPECT_TRUE(ReadFile(Inputs[Index]) == Before[Index]) << Arguments[0] << " " << Inputs[Index];
    }
  }
}

// A name that two live files hold (here two copies of one image): each edit refuses it, saying
// where each lies, unless --all-of-name acts on each; counts are of files acted on, in the
// message and in JSON.
TEST_F(ChangeCommandTest, ANameThatTwoFilesHoldIsEditedOnlyWithAllOfName) {
  const ib::Bytes Image = ReadFile("image.fd");
  WriteFile("double.fd", ib::Concat({Image, Image}));
  ASSERT_EQ(Run({"guard", "--all-of-name", "--extraction-provided", "--file", KeptText,
                 PathOf("double.fd"), PathOf("guarded.fd")}),
            ToolSuccess)
      << Err.str();
  EXPECT_EQ(Err.str(), "crc32-section: guarded 2 of 2 files\n");
  const struct {
    std::vector<std::string> Arguments;
    std::string Name;
    std::string Done;
  } Cases[] = {
      {{"guard", "--extraction-provided", "--file", KeptText, "double.fd"},
       KeptText,
       "guarded 2 of 2 files"},
      {{"unguard", "--file", KeptText, "guarded.fd"},
       KeptText,
       "unguarded 2 files (2 CRC32 GUIDed sections taken off)"},
      {{"remove", "--file", GoneText, "double.fd"}, GoneText, "removed 2 files"},
      {{"replace", "--file", GoneText, "--section", "raw", "--with", "body.bin", "double.fd"},
       GoneText,
       "replaced the raw section of 2 files with 300 bytes"},
  };
  for (const auto &Case : Cases) {
    std::vector<std::string> Arguments;
    for (const std::string &Word : Case.Arguments) {
      Arguments.push_back(Word.find('.') != std::string::npos ? PathOf(Word) : Word);
    }
    Arguments.push_back(PathOf("out.fd"));
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Done;
    EXPECT_NE(Err.str().find("2 files are named " + Case.Name + " (they lie at 0x78:0x"),
              std::string::npos)
        << Err.str();
    EXPECT_NE(Err.str().find(", 0x10078:0x"), std::string::npos) << Err.str();
    EXPECT_NE(Err.str().find("): --all-of-name acts on each of them"), std::string::npos)
        << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.fd")));

    Arguments.insert(Arguments.begin() + 1, {"--all-of-name", "--json"});
    const Json Document = RunJson(Arguments);
    EXPECT_NE(Err.str().find("crc32-section: " + Case.Done + "\n"), std::string::npos) << Err.str();
    ASSERT_EQ(Document["files"].size(), 1U) << Document.dump();
    EXPECT_EQ(Document["files"][0]["count"], 2) << Document.dump();
    fs::remove(PathOf("out.fd"));
  }
}

// A file is chosen by its UI name as by its GUID, in every command that chooses one: the
// output is the same byte for byte. Names match exactly as the UI section holds them, and a
// name that two files hold is refused with both GUIDs and places, unless --all-of-name.
TEST_F(ChangeCommandTest, FilesAreChosenByTheirUiNameAsByTheirGuid) {
  const std::string AlphaText = "C4A60000-00A1-4000-8000-0000000000A1";
  const std::string LowerText = "C4A60000-00A2-4000-8000-0000000000A2";
  const std::string BetaText = "C4A60000-00B1-4000-8000-0000000000B1";
  const std::string OtherBetaText = "C4A60000-00B2-4000-8000-0000000000B2";
  const std::string ProviderText = "C4A60000-00C1-4000-8000-0000000000C1";
  const auto Named = [](const std::string &Id, const std::string &Name, std::uint8_t Seed,
                        std::uint8_t Type = ib::FreeformFile) {
    return ib::File(
        {.Name = ib::Guid(Id), .Type = Type},
        ib::Stream({ib::Section(ib::Raw, ib::Pattern(120, Seed)), ib::UiSection(Name)}));
  };
  WriteFile("named.fd", ib::Volume({.Name = ib::Guid(VolumeAText)},
                                   {Named(AlphaText, "Alpha", 1), Named(LowerText, "alpha", 2),
                                    Named(BetaText, "Beta", 3), Named(OtherBetaText, "Beta", 4),
                                    Named(ProviderText, "Provider", 5, 0x07)}));
  ASSERT_EQ(Run({"guard", "--extraction-provided", "--file", AlphaText, PathOf("named.fd"),
                 PathOf("guarded.fd")}),
            ToolSuccess)
      << Err.str();
  const struct {
    std::vector<std::string> ByName;
    std::vector<std::string> ByGuid;
  } Cases[] = {
      {{"guard", "--extraction-provided", "--file", "Alpha", "named.fd"},
       {"guard", "--extraction-provided", "--file", AlphaText, "named.fd"}},
      {{"guard", "--extraction-provided", "--file", "alpha", "named.fd"},
       {"guard", "--extraction-provided", "--file", LowerText, "named.fd"}},
      {{"guard", "--extractor", "Provider", "--file", "Alpha", "named.fd"},
       {"guard", "--extractor", ProviderText, "--file", AlphaText, "named.fd"}},
      {{"guard", "--extraction-provided", "--all-of-name", "--file", "Beta", "named.fd"},
       {"guard", "--extraction-provided", "--file", BetaText, "--file", OtherBetaText, "named.fd"}},
      {{"unguard", "--file", "Alpha", "guarded.fd"},
       {"unguard", "--file", AlphaText, "guarded.fd"}},
      {{"remove", "--file", "alpha", "--file", "Alpha", "named.fd"},
       {"remove", "--file", LowerText, "--file", AlphaText, "named.fd"}},
      {{"replace", "--extractor", "Provider", "--file", "Alpha", "--section", "raw", "--with",
        "body.bin", "guarded.fd"},
       {"replace", "--extractor", ProviderText, "--file", AlphaText, "--section", "raw", "--with",
        "body.bin", "guarded.fd"}},
      {{"extract", "--file", "Alpha", "--section", "raw", "guarded.fd"},
       {"extract", "--file", AlphaText, "--section", "raw", "guarded.fd"}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.ByName[0] + " " + Case.ByName[Case.ByName.size() - 2]);
    std::vector<ib::Bytes> Outputs;
    for (const std::vector<std::string> &Words : {Case.ByName, Case.ByGuid}) {
      std::vector<std::string> Arguments;
      for (const std::string &Word : Words) {
        Arguments.push_back(Word.find('.') != std::string::npos ? PathOf(Word) : Word);
      }
      Arguments.push_back(PathOf("out.fd"));
      ASSERT_EQ(Run(Arguments), ToolSuccess) << Err.str();
      Outputs.push_back(ReadFile("out.fd"));
      fs::remove(PathOf("out.fd"));
    }
    EXPECT_TRUE(Outputs[0] == Outputs[1]);
  }

  // tree and scan choose by name as well: only Alpha, not alpha.
  ASSERT_EQ(Run({"tree", "--file", "Alpha", PathOf("named.fd")}), ToolSuccess) << Err.str();
  EXPECT_NE(Out.str().find(AlphaText), std::string::npos) << Out.str();
  EXPECT_EQ(Out.str().find(LowerText), std::string::npos) << Out.str();
  ASSERT_EQ(Run({"scan", "--json", "--file", "Beta", PathOf("named.fd")}), ToolSuccess);
  EXPECT_EQ(Json::parse(Out.str())["images"][0]["selected_files"], 2) << Out.str();

  const std::string Both = "2 files have the UI name \"Beta\" (" + BetaText + " at 0x1B0, " +
                           OtherBetaText + " at 0x258): name the one meant by its GUID";
  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } Refused[] = {
      {{"guard", "--extraction-provided", "--file", "Beta"}, Both},
      {{"remove", "--file", "Beta"}, Both},
      {{"unguard", "--file", "Beta"}, Both},
      {{"replace", "--file", "Beta", "--section", "raw", "--with", PathOf("body.bin")}, Both},
      {{"extract", "--file", "Beta"}, "2 files have the UI name \"Beta\" (" + BetaText},
      {{"guard", "--extraction-provided", "--file", "ALPHA"}, "no file \"ALPHA\" in the image"},
      {{"guard", "--extraction-provided", "--file", "Alpha", "--file", "Alpha"},
       "file \"Alpha\" is given twice"},
      {{"guard", "--extractor", "Nobody", "--file", "Alpha"}, "no file \"Nobody\" in the image"},
      {{"guard", "--extractor", "Beta", "--file", "Alpha"},
       "2 files have the UI name \"Beta\" (" + BetaText + " at 0x1B0, " + OtherBetaText +
           " at 0x258), which --extractor names: name the one that provides"},
  };
  for (const auto &Case : Refused) {
    std::vector<std::string> Arguments = Case.Arguments;
    Arguments.insert(Arguments.end(), {PathOf("named.fd"), PathOf("out.fd")});
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.fd"))) << Case.Message;
  }
}

// diff says what changed, as cmp exits: 0 for the same bytes, 1 when they differ, 2 when it
// cannot tell; a CRC32 section's verdict before and after.
TEST_F(ChangeCommandTest, DiffSaysWhatChangedAndExitsAsCmp) {
  const std::string GuardedText = "C4A60000-00D1-4000-8000-0000000000D1";
  ib::Bytes Guarded = ib::Volume(
      {.Name = ib::Guid(VolumeAText), .Length = 8192},
      {ib::File({.Name = ib::Guid(GuardedText)},
                ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(64, 3))})))});
  WriteFile("guarded.fd", Guarded);
  constexpr std::size_t PayloadByte = 0x60 + 24 + 28 + 4 + 10; // in the raw section's data
  Guarded[PayloadByte] ^= 0x01;
  WriteFile("tampered.fd", Guarded);

  ASSERT_EQ(Run({"diff", PathOf("guarded.fd"), PathOf("tampered.fd")}), ToolSectionRejected)
      << Err.str();
  EXPECT_EQ(Out.str(),
            "changed volume FFS2 " + VolumeAText +
                " at 0x0 size 0x2000\n"
                "  changed file freeform " +
                GuardedText +
                " at 0x60 size 0x78\n"
                "    changed section GUID-defined FC1BCDB0-7D31-49AA-936A-A4600D9DD083 (CRC32) at "
                "0x78 size 0x60\n        crc match to mismatch\n"
                "    changed section raw at 0x94 size 0x44\n"
                "4 differences; unchanged: 0 volumes, 0 files and 0 sections\n");
  // What is wrong in an image is said beside, for scan to list: the mismatch, and then the
  // volume's header checksum as well.
  EXPECT_EQ(Err.str(),
            "crc32-section: " + PathOf("tampered.fd") + " has 1 problem (scan lists them)\n");
  constexpr std::size_t VolumeChecksum = 0x32;
  Guarded[VolumeChecksum] ^= 0xFF;
  WriteFile("broken.fd", Guarded);
  ASSERT_EQ(Run({"diff", "--json", PathOf("guarded.fd"), PathOf("broken.fd")}),
            ToolSectionRejected);
  EXPECT_EQ(Json::parse(Out.str())["problems"], Json({{"before", 0}, {"after", 2}})) << Out.str();
  EXPECT_EQ(Err.str(),
            "crc32-section: " + PathOf("broken.fd") + " has 2 problems (scan lists them)\n");

  ASSERT_EQ(Run({"diff", PathOf("image.fd"), PathOf("image.fd")}), ToolSuccess) << Err.str();
  EXPECT_EQ(Out.str(), "identical; unchanged: 2 volumes, 3 files and 4 sections\n");

  // Removed from inside the LZMA section: the file after it moves there.
  ASSERT_EQ(Run({"remove", "--file", KeptText, PathOf("image.fd"), PathOf("removed.fd")}),
            ToolSuccess);
  ASSERT_EQ(Run({"diff", "--json", PathOf("image.fd"), PathOf("removed.fd")}), ToolSectionRejected);
  const Json Document = Json::parse(Out.str());
  EXPECT_EQ(Document["identical"], false);
  std::vector<std::string> Said;
  for (const Json &Entry : Document["differences"]) {
    Said.push_back(Entry["change"].get<std::string>() + " " + Entry["kind"].get<std::string>());
  }
  EXPECT_EQ(Said, (std::vector<std::string>{"changed volume", "changed file", "changed section",
                                            "changed section", "changed volume", "removed file",
                                            "moved file"}));
  const Json &Removed = Document["differences"][5];
  EXPECT_EQ(Removed["guid"], KeptText);
  EXPECT_TRUE(Removed["after"].is_null());
  EXPECT_EQ(Removed["elements_inside"], 1);
  const Json &Moved = Document["differences"][6];
  EXPECT_EQ(Moved["guid"], GoneText);
  EXPECT_EQ(Moved["after"]["inside"]["encapsulation"], "LZMA");
  EXPECT_LT(Moved["after"]["offset"], Moved["before"]["offset"]);
  EXPECT_EQ(Document["unchanged"]["sections"], 1) << "the moved file's raw section";

  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } Refused[] = {
      {{"diff", PathOf("image.fd")}, "diff takes IMAGE1 IMAGE2"},
      {{"diff", "-", "-"}, "only one of them can be standard input"},
      {{"diff", PathOf("image.fd"), PathOf("body.bin")},
       "not a firmware image: " + PathOf("body.bin")},
      {{"diff", PathOf("image.fd"), PathOf("missing.fd")}, "cannot read"},
  };
  for (const auto &Case : Refused) {
    EXPECT_EQ(Run(Case.Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message), std::string::npos) << Err.str();
    EXPECT_TRUE(Out.str().empty()) << Out.str();
  }
}

// The tool run as the unprivileged user nobody, in a child process: its exit status and what it
// said on standard error; nothing when this process cannot become nobody (it is not root).
std::optional<std::pair<int, std::string>> RunAsNobody(const std::vector<std::string> &Arguments) {
  // Tells a child that could not change its user from a tool that ran. It must stay apart from the
  // exit statuses of the tool, or a real result would be taken for no result.
  constexpr int CannotDrop = 120;
  int Pipe[2];
  if (::pipe(Pipe) != 0) {
    return std::nullopt;
  }
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    // Looked up in the child. getpwnam may reuse its result, so a pointer the parent holds from
    // its own call stays as it was.
    const passwd *Nobody = ::getpwnam("nobody");
    // The order matters: supplementary groups and the group go first, because once setuid has
    // given up root the process may no longer change them.
    if (Nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(Nobody->pw_gid) != 0 ||
        ::setuid(Nobody->pw_uid) != 0) {
      ::_exit(CannotDrop);
    }
    std::istringstream In;
    std::ostringstream Out, Err;
    // The child calls the tool's function directly and ends with _exit, so it runs none of the
    // test program's destructors or exit handlers and flushes none of its buffered output a second
    // time.
    const int Status = RunSectionTool(Arguments, In, Out, Err);
    const std::string Said = Err.str();
    [[maybe_unused]] const ssize_t Written = ::write(Pipe[1], Said.data(), Said.size());
    ::_exit(Status);
  }
  ::close(Pipe[1]);
  std::string Said;
  char Buffer[4096];
  // Reading ends when the last writing end is closed, hence the close of the parent's own just
  // before. It comes before waitpid because a child with more to say than the pipe holds would
  // block in write and never exit.
  for (ssize_t Got; (Got = ::read(Pipe[0], Buffer, sizeof(Buffer))) > 0;) {
    Said.append(Buffer, static_cast<std::size_t>(Got));
  }
  ::close(Pipe[0]);
  int Status = 0;
  // A fork that failed, a child ended by a signal and a child that stayed root all count as no
  // result.
  if (Child < 0 || ::waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) ||
      WEXITSTATUS(Status) == CannotDrop) {
    return std::nullopt;
  }
  return std::make_pair(WEXITSTATUS(Status), Said);
}

// An output that its owner made read-only is refused by every command that writes (exit 2, the
// file left as it was), though writing a new file beside it and renaming it over it would pass:
// as cp and > refuse it. Run as an unprivileged user who owns the directory and the output (root
// may write any file, so the protection binds only others).
TEST_F(ChangeCommandTest, AnOutputItsOwnerMadeReadOnlyIsNotReplaced) {
  ASSERT_EQ(
      Run({"ffs", "--type", "freeform", "--name", NewText, PathOf("body.bin"), PathOf("new.ffs")}),
      ToolSuccess);
  ASSERT_EQ(Run({"pack", PathOf("body.bin"), PathOf("body.sec")}), ToolSuccess);
  ASSERT_EQ(Run({"guard", "--extraction-provided", "--file", KeptText, PathOf("image.fd"),
                 PathOf("guarded.fd")}),
            ToolSuccess);
  const bool AsRoot = ::geteuid() == 0;
  const passwd *Nobody = ::getpwnam("nobody");
  if (AsRoot && Nobody == nullptr) {
    GTEST_SKIP() << "running as root, and there is no user nobody to run the tool as";
  }
  // Does nothing when the tests run unprivileged, since the user then owns the files already. As
  // root it hands a file over, so the child acts as the owner.
  const auto Owned = [&](const std::string &Name) {
    if (AsRoot) {
      ASSERT_EQ(::chown(PathOf(Name).c_str(), Nobody->pw_uid, Nobody->pw_gid), 0) << Name;
    }
  };
  // The empty name stands for the directory itself. Its owner may create and rename files in it,
  // which is what makes the read-only mode of out.fd the only obstacle left.
  Owned("");
  // Gives both ways of running one shape, status and standard error, so the checks below need not
  // know which user runs them.
  const auto RunUnprivileged =
      [&](const std::vector<std::string> &Arguments) -> std::optional<std::pair<int, std::string>> {
    if (!AsRoot) {
      const int Status = Run(Arguments);
      return std::make_pair(Status, Err.str());
    }
    return RunAsNobody(Arguments);
  };
  const ib::Bytes Before = {0xEE, 0xEE};
  // What each command writes into a writable output shows that the user could replace it.
  WriteFile("out.fd", Before);
  Owned("out.fd");
  // The control run: the same user, directory and output name with a writable file must succeed.
  // Without it a refusal below could come from the directory or from a failed change of user.
  const std::optional<std::pair<int, std::string>> Control =
      RunUnprivileged({"pack", PathOf("body.bin"), PathOf("out.fd")});
  if (!Control) {
    GTEST_SKIP() << "this process is root but cannot become the user nobody (setuid fails)";
  }
  ASSERT_EQ(Control->first, ToolSuccess) << Control->second;
  ASSERT_FALSE(ReadFile("out.fd") == Before);
  const std::vector<std::vector<std::string>> Cases = {
      {"pack", "body.bin"},
      {"unpack", "body.sec"},
      {"ffs", "--type", "freeform", "--name", NewText, "body.bin"},
      {"insert", "--volume", VolumeAText, "image.fd", "new.ffs"},
      {"guard", "--extraction-provided", "--file", KeptText, "image.fd"},
      {"unguard", "--file", KeptText, "guarded.fd"},
      {"remove", "--file", GoneText, "image.fd"},
      {"replace", "--file", GoneText, "--section", "raw", "--with", "body.bin", "image.fd"},
      {"extract", "--file", GoneText, "image.fd"},
  };
  for (const std::vector<std::string> &Case : Cases) {
    std::vector<std::string> Arguments;
    for (const std::string &Word : Case) {
      Arguments.push_back(Word.find('.') != std::string::npos ? PathOf(Word) : Word);
    }
    // insert takes the output before the files it inserts.
    Arguments.insert(Case[0] == "insert" ? Arguments.end() - 1 : Arguments.end(), PathOf("out.fd"));
    // Made afresh for each command while still writable, then handed over, and only then made
    // read-only.
    WriteFile("out.fd", Before);
    Owned("out.fd");
    fs::permissions(PathOf("out.fd"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::optional<std::pair<int, std::string>> Result = RunUnprivileged(Arguments);
    ASSERT_TRUE(Result.has_value()) << Case[0];
    EXPECT_EQ(Result->first, ToolUsageOrIoError) << Case[0] << ": " << Result->second;
    // The whole of standard error is compared, so the refusal is one line and no other complaint
    // may come with it.
    EXPECT_EQ(Result->second, "crc32-section: cannot write '" + PathOf("out.fd") +
                                  "': it is not writable (Permission denied): it is left as it "
                                  "was\n")
        << Case[0];
    EXPECT_TRUE(ReadFile("out.fd") == Before) << Case[0];
    EXPECT_EQ(fs::status(PathOf("out.fd")).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // An unprivileged run could not open the read-only file again to write the next case's bytes;
    // removing it needs only the right to write in the directory.
    fs::remove(PathOf("out.fd"));
  }
}

// Debian's OVMF: guard then unguard gives RamDiskDxe's file back byte for byte; removing it
// leaves one file fewer and more free space in the DXE volume.
TEST_F(ChangeCommandTest, RamDiskDxeOfDebianOvmfUnguardedAndRemoved) {
  if (!fs::exists(OvmfCode)) {
    GTEST_SKIP() << OvmfCode << " is missing: Debian package ovmf is not installed";
  }
  ASSERT_EQ(Run({"extract", "--file", RamDiskDxeText, OvmfCode, PathOf("original.ffs")}),
            ToolSuccess);
  ASSERT_EQ(Run({"guard", "--extraction-provided", "--file", RamDiskDxeText, OvmfCode,
                 PathOf("guarded.fd")}),
            ToolSuccess);
  ASSERT_EQ(Run({"unguard", "--file", RamDiskDxeText, PathOf("guarded.fd"), PathOf("back.fd")}),
            ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"extract", "--file", RamDiskDxeText, PathOf("back.fd"), PathOf("back.ffs")}),
            ToolSuccess);
  EXPECT_TRUE(ReadFile("back.ffs") == ReadFile("original.ffs"));

  // What diff says of each: guard changed RamDiskDxe and gave it a CRC32 section that matches;
  // unguard gave every file and section back, the LZMA section around them encoded anew.
  const auto Differences = [&](const std::string &Path) {
    EXPECT_EQ(Run({"diff", "--json", OvmfCode, Path}), ToolSectionRejected) << Err.str();
    std::vector<std::string> Said;
    const Json Document = Json::parse(Out.str());
    for (const Json &Entry : Document["differences"]) {
      if (Entry["kind"] != "volume" && Entry["change"] != "moved") {
        Said.push_back(Entry["change"].get<std::string>() + " " + Entry["type"].get<std::string>() +
                       " " + (Entry["name"].is_null() ? "" : Entry["name"].get<std::string>()) +
                       (Entry["after"].is_object() && Entry["after"]["crc32"].is_object()
                            ? " " + Entry["after"]["crc32"]["verdict"].get<std::string>()
                            : ""));
      }
    }
    return Said;
  };
  EXPECT_EQ(Differences(PathOf("guarded.fd")),
            (std::vector<std::string>{"changed volume image ", "changed GUID-defined ",
                                      "changed volume image ", "changed DXE driver RamDiskDxe",
                                      "changed DXE dependency ", "added GUID-defined  match"}));
  EXPECT_EQ(Differences(PathOf("back.fd")),
            (std::vector<std::string>{"changed volume image ", "changed GUID-defined "}));

  // The guarded driver keeps its wait for the extraction driver, and its name stays a name.
  WriteFile("true.dpx", {0x06, 0x08});
  WriteFile("name.txt", std::vector<std::uint8_t>(15, 'a'));
  WriteFile("bytes.bin", {'a', 0xFF, 'b'}); // neither UCS-2 ending in NUL nor UTF-8
  const std::pair<const char *, const char *> Refused[] = {
      {"dxe-depex", "true.dpx"}, {"dxe-depex", "name.txt"}, {"ui", "bytes.bin"}};
  for (const auto &[Section, With] : Refused) {
    EXPECT_EQ(Run({"replace", "--file", RamDiskDxeText, "--section", Section, "--with",
                   PathOf(With), PathOf("guarded.fd"), PathOf("replaced.fd")}),
              ToolUsageOrIoError)
        << Section << " " << With;
    EXPECT_NE(Err.str().find("the new "), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("replaced.fd")));
  }

  const auto FilesWalked = [&](const std::string &Path) {
    EXPECT_EQ(Run({"scan", "--json", Path}), ToolSuccess) << Out.str();
    return Json::parse(Out.str())["images"][0]["walked"]["files"].get<int>();
  };
  const auto DxeFreeSpace = [&](const std::string &Path) {
    EXPECT_EQ(Run({"extract", "--volume", "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1", Path,
                   PathOf("dxe.fv")}),
              ToolSuccess);
    EXPECT_EQ(Run({"tree", "--json", PathOf("dxe.fv")}), ToolSuccess);
    const Json Volume = Json::parse(Out.str())["tree"]["children"][0];
    return Volume["children"].back()["kind"] == "free-space"
               ? Volume["children"].back()["size"].get<std::uint64_t>()
               : 0;
  };
  ASSERT_EQ(Run({"remove", "--file", RamDiskDxeText, OvmfCode, PathOf("removed.fd")}), ToolSuccess)
      << Err.str();
  EXPECT_EQ(FilesWalked(PathOf("removed.fd")), FilesWalked(OvmfCode) - 1);
  const std::vector<std::string> Removed = Differences(PathOf("removed.fd"));
  EXPECT_EQ(std::count(Removed.begin(), Removed.end(), "removed DXE driver RamDiskDxe"), 1)
      << Removed.size();
  EXPECT_GE(DxeFreeSpace(PathOf("removed.fd")),
            DxeFreeSpace(OvmfCode) + ReadFile("original.ffs").size());
}

} // namespace Crc32Tests
