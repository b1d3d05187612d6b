// SPDX-License-Identifier: MIT
// crc32-section scan and tree: what they print, the JSON they write, and how they exit.

#include "ImageBuilder.h"
#include "NamedCase.h"
#include "ToolFixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace Crc32Tests {

namespace ib = ImageBuilder;
using Json = nlohmann::json;

// The GUIDs exist twice: as bytes here, for building images, and as text further down, for
// matching output. The two forms must be changed together. Some tests give FileName to a volume
// and VolumeName to a file on purpose.
const ib::GuidBytes VolumeName = ib::Guid("5CA40000-0001-4000-8000-0000000000AA");
const ib::GuidBytes FileName = ib::Guid("5CA40000-0002-4000-8000-0000000000AA");

// Puts the section under test at a fixed place: the volume starts at 4096 (0x1000), its file at
// 4096 + 96 = 0x1060, the UI section at 0x1078 and Section at 0x1078 + 20 = 0x108C. Many expected
// offsets rest on this layout. Section may also be a stream of several sections, as the test of
// ambiguous compression passes.
ib::Bytes ImageWith(const ib::Bytes &Section) {
  return ib::Concat({ib::Bytes(4096, 0xFF),
                     ib::Volume({.Name = VolumeName},
                                {ib::File({.Name = FileName},
                                          ib::Stream({ib::UiSection("Guarded"), Section}))})});
}

// The payload is itself a section stream, so tree can show a child below the CRC32 section. It is
// 204 bytes (0xCC) long: a 4-byte section header and 200 bytes of pattern.
ib::Bytes Payload() {
  return ib::Stream({ib::Section(ib::Raw, ib::Pattern(200))});
}

// The same two GUIDs in the form the tool prints, for tests that compose expected text.
const std::string VolumeNameText = "5CA40000-0001-4000-8000-0000000000AA";
const std::string FileNameText = "5CA40000-0002-4000-8000-0000000000AA";

// tree's text with each element's wrapped line joined again: a line indented four spaces more
// than the line it goes on from continues it (a child is indented two).
std::string Joined(const std::string &Tree) {
  std::string Out;
  // Indentation of the line that began the current element. Continuation lines leave it alone, so
  // an element wrapped over three or more lines is still joined whole.
  std::size_t Indent = 0;
  std::istringstream Lines(Tree);
  for (std::string Line; std::getline(Lines, Line);) {
    const std::size_t Own = Line.find_first_not_of(' ');
    // With an element at indentation 2, a line at 6 continues it while a line at 4 is its child
    // and starts anew. The first line can't be a continuation, and the check for empty output also
    // keeps Out.back() from being called on an empty string.
    if (!Out.empty() && Own == Indent + 4) {
      // The last character is the newline written after the previous piece. Turning it into a
      // space makes the wrapped text read as if it had been printed on one line.
      Out.back() = ' ';
      Out += Line.substr(Own) + "\n";
      continue;
    }
    Indent = Own;
    Out += Line + "\n";
  }
  return Out;
}

// Fixture for the scan and tree tests. Each test starts with two images that differ in one thing,
// whether the stored CRC fits the payload, and adds whatever further files it needs through
// WriteFile. Run returns the exit status and leaves the printed text in Out and Err.
class ScanCommandTest : public SectionToolTest {
protected:
  void SetUp() override {
    SectionToolTest::SetUp();
    WriteFile("good.fd", ImageWith(ib::Crc32Section(Payload())));
    // The second argument makes the stored CRC disagree with the payload, while the volume and
    // file around it stay well formed. A rejected scan of this image is therefore due to the CRC
    // alone.
    WriteFile("tampered.fd", ImageWith(ib::Crc32Section(Payload(), true)));
  }
};

// Scans both images in one run, so the same loop checks a matching and a mismatching section and
// the order of the entries in the document. Offsets and sizes are the same for both; status,
// verdict and CRC equality differ.
TEST_F(ScanCommandTest, JsonGivesEachSectionItsPlaceOffsetCrcsStatusAndVerdict) {
  // One mismatching image is enough to reject the whole run, although good.fd matches. The
  // assertion stops the test before the output is parsed if the run ended in some other way.
  ASSERT_EQ(Run({"scan", "--json", PathOf("good.fd"), PathOf("tampered.fd")}), ToolSectionRejected)
      << Err.str();
  const Json Document = Json::parse(Out.str());
  ASSERT_EQ(Document["images"].size(), 2U);
  // The mismatch status is the match status with 0x00080008 added: the same bit set in the upper
  // and the lower half.
  const struct {
    const char *Path;
    const char *Verdict;
    std::uint32_t Status;
  } Expected[] = {{"good.fd", "match", 0x00020002}, {"tampered.fd", "mismatch", 0x000A000A}};
  for (std::size_t Index = 0; Index < 2; Index++) {
    const Json &Image = Document["images"][Index];
    EXPECT_EQ(Image["path"], PathOf(Expected[Index].Path));
    EXPECT_EQ(Image["walked"]["volumes"], 1);
    EXPECT_EQ(Image["walked"]["files"], 1);
    EXPECT_TRUE(Image["problems"].empty());
    ASSERT_EQ(Image["sections"].size(), 1U);
    const Json &Section = Image["sections"][0];
    const Json &Place = Section["place"];
    // The place runs from the outermost element down to the section itself: volume, file, CRC32
    // section. The UI section is a sibling, so it does not appear.
    ASSERT_EQ(Place.size(), 3U);
    // The whole object is compared, so a key added to or dropped from a place element fails here.
    // The GUID is made up for the test, hence the null guid_name.
    EXPECT_EQ(Place[0], Json({{"kind", "volume"},
                              {"type", "FFS2"},
                              {"guid", "5CA40000-0001-4000-8000-0000000000AA"},
                              {"guid_name", nullptr},
                              {"name", nullptr},
                              {"offset", 4096},
                              {"inside", nullptr}}));
    EXPECT_EQ(Place[1]["kind"], "file");
    EXPECT_EQ(Place[1]["type"], "freeform");
    // A file has no name field in its header; this one comes from the UI section that ImageWith
    // places first.
    EXPECT_EQ(Place[1]["name"], "Guarded");
    EXPECT_EQ(Place[1]["offset"], 4096 + 96);
    EXPECT_EQ(Place[2]["type"], "GUID-defined");
    EXPECT_EQ(Place[2]["guid"], "FC1BCDB0-7D31-49AA-936A-A4600D9DD083");
    EXPECT_EQ(Place[2]["guid_name"], "CRC32");
    // After 4 KiB of padding, the volume's header (96 bytes), the file's (24) and the UI
    // section (20 bytes for "Guarded" and its NUL).
    EXPECT_EQ(Section["offset"], 4096 + 96 + 24 + 20);
    // Null because the section lies directly in the image's bytes. The nested test below covers a
    // section found in decompressed data.
    EXPECT_TRUE(Section["inside"].is_null());
    // 28 bytes of header, made of the 4-byte common header, the 16-byte GUID, two 16-bit fields
    // and the 4-byte CRC, followed by the 204 bytes of Payload.
    EXPECT_EQ(Section["size"], 28 + 204);
    EXPECT_EQ(Section["data_offset"], 28);
    EXPECT_EQ(Section["authentication_status"], Expected[Index].Status);
    EXPECT_EQ(Section["verdict"], Expected[Index].Verdict);
    // The two CRCs must be equal for good.fd, at index 0, and must differ for tampered.fd, at
    // index 1.
    EXPECT_EQ(Section["stored_crc"] == Section["computed_crc"], Index == 0);
  }
}

// An offset into decompressed data means nothing without naming the data it counts from. The image
// nests two LZMA sections, and the test checks that "inside" forms a chain from the innermost
// decoded space out to the image.
TEST_F(ScanCommandTest, JsonSaysWhichDecodedBytesAnOffsetIsIn) {
  // A CRC32 section in a volume inside an LZMA x86 section, itself in a volume inside an LZMA
  // section: each volume header is 96 bytes, each file header 24, each volume image header 4.
  const ib::Bytes Innermost =
      ib::Volume({.Name = VolumeName, .Length = 8192},
                 {ib::File({.Name = FileName}, ib::Crc32Section(Payload()))});
  // The passed true selects LZMA with the x86 filter, which has a GUID of its own. That lets the
  // test tell the two levels apart by their encapsulation.
  const ib::Bytes Middle =
      ib::Volume({.Name = ib::Guid("5CA40000-0003-4000-8000-0000000000AA"), .Length = 32768},
                 {ib::File({.Name = ib::Guid("5CA40000-0004-4000-8000-0000000000AA"),
                            .Type = ib::VolumeImageFile},
                           ib::LzmaSection(ib::Section(ib::VolumeImage, Innermost), true))});
  WriteFile("nested.fd",
            ib::Volume({.Name = ib::Guid("5CA40000-0005-4000-8000-0000000000AA")},
                       {ib::File({.Name = ib::Guid("5CA40000-0006-4000-8000-0000000000AA"),
                                  .Type = ib::VolumeImageFile},
                                 ib::LzmaSection(ib::Section(ib::VolumeImage, Middle)))}));
  ASSERT_EQ(Run({"scan", "--json", PathOf("nested.fd")}), ToolSuccess) << Err.str();
  const Json Section = Json::parse(Out.str())["images"][0]["sections"][0];
  // The outer LZMA section is described by its offset in the image, 96 + 24 = 120. Its own
  // "inside" is null, which ends the chain.
  const Json Outer = {{"offset", 96 + 24},
                      {"guid", "EE4E5898-3914-4259-9D6E-DC7BD79403CF"},
                      {"encapsulation", "LZMA"},
                      {"inside", nullptr}};
  // This offset counts from the start of the outer section's decoded data, so the volume image
  // section's 4-byte header comes first: 4 + 96 + 24 = 124.
  const Json Inner = {{"offset", 4 + 96 + 24},
                      {"guid", "D42AE6BD-1352-4BFB-909A-CA72A6EAE889"},
                      {"encapsulation", "LZMA with the x86 filter"},
                      {"inside", Outer}};
  // The CRC32 section has no position in the image file itself, so the plain offset is null and
  // offset_inside gives its position in the decoded data.
  EXPECT_TRUE(Section["offset"].is_null());
  EXPECT_EQ(Section["inside"], Inner);
  EXPECT_EQ(Section["offset_inside"], 4 + 96 + 24);
  // Each element of the place is given in the space it lies in.
  const Json &Place = Section["place"];
  // Four elements per compressed level (volume, file, LZMA section, volume image section), twice,
  // then the innermost volume, its file and the CRC32 section: 4 + 4 + 3 = 11. The indexes below
  // follow from this order.
  ASSERT_EQ(Place.size(), 11U) << Place.dump(1);
  EXPECT_EQ(Place[2]["guid_name"], "LZMA");
  EXPECT_TRUE(Place[2]["inside"].is_null());
  EXPECT_EQ(Place[4]["kind"], "volume");
  // The element changes space at the volume image section: index 2 is still in the image, while
  // the volume at index 4 is in what index 2 decodes to. The x86 LZMA section at index 6 shares
  // that space, and index 8 is one level deeper.
  EXPECT_EQ(Place[4]["inside"], Outer);
  EXPECT_EQ(Place[6]["guid_name"], "LZMA x86");
  EXPECT_EQ(Place[6]["offset"], 4 + 96 + 24);
  EXPECT_EQ(Place[6]["inside"], Outer);
  EXPECT_EQ(Place[8]["inside"], Inner);
  EXPECT_EQ(Place[10]["guid_name"], "CRC32");
  EXPECT_EQ(Place[10]["inside"], Inner);
}

// Covers the three outcomes that a script relies on: a match gives success, a mismatch gives
// rejection, and a damaged container gives rejection although the CRC32 section itself still
// matches.
TEST_F(ScanCommandTest, TextNamesTheVerdictAndExitsZeroOnlyWhenEverySectionMatches) {
  EXPECT_EQ(Run({"scan", PathOf("good.fd")}), ToolSuccess) << Err.str();
  EXPECT_NE(Out.str().find("1 CRC32 GUIDed section, 0 problems"), std::string::npos) << Out.str();
  // The two leading spaces and the newline matter. Without them the search would also accept
  // "mismatch" or "match, not enforced".
  EXPECT_NE(Out.str().find("  match\n"), std::string::npos);
  EXPECT_NE(Out.str().find("0x00020002 (image signed)"), std::string::npos);

  EXPECT_EQ(Run({"scan", PathOf("tampered.fd")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("  mismatch\n"), std::string::npos);

  // A broken container fails the scan too, even with every CRC intact.
  ib::Bytes Broken = ImageWith(ib::Crc32Section(Payload()));
  // Byte 17 of the file header comes after the 16-byte GUID and the header checksum. Flipping it
  // leaves the payload and its CRC untouched, so the rejection below can come from the container
  // alone.
  Broken[4096 + 96 + 17] ^= 0xFF; // the file checksum
  WriteFile("broken.fd", Broken);
  EXPECT_EQ(Run({"scan", PathOf("broken.fd")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("file data checksum fails"), std::string::npos) << Out.str();
}

// With thirteen inputs, the results must come out in argument order however the scans are carried
// out. The unreadable image comes last, so the test also shows that a failure does not drop the
// reports of the others.
TEST_F(ScanCommandTest, ManyImagesAreReportedInTheOrderGivenAndAnUnreadableOneExitsTwo) {
  std::vector<std::string> Arguments = {"scan", "--json"};
  for (int Copy = 0; Copy < 12; Copy++) {
    // Copies 1, 4, 7 and 10 are tampered. The uneven pattern makes a swapped or shifted result
    // visible, which identical images would hide.
    Arguments.push_back(PathOf(Copy % 3 == 1 ? "tampered.fd" : "good.fd"));
  }
  Arguments.push_back(PathOf("missing.fd"));
  // The unreadable file decides the exit status, ahead of the mismatches that would by themselves
  // give ToolSectionRejected.
  EXPECT_EQ(Run(Arguments), ToolUsageOrIoError);
  const Json Document = Json::parse(Out.str());
  // The missing file keeps an entry of its own, so entry N in the document always belongs to
  // argument N.
  ASSERT_EQ(Document["images"].size(), 13U);
  for (int Copy = 0; Copy < 12; Copy++) {
    EXPECT_EQ(Document["images"][Copy]["sections"][0]["verdict"],
              Copy % 3 == 1 ? "mismatch" : "match");
  }
  EXPECT_EQ(Document["images"][12]["error"],
            "cannot read '" + PathOf("missing.fd") + "': No such file or directory");
  // The same message goes to stderr with the program's name in front, also under --json, while
  // stdout remains a document that can be parsed.
  EXPECT_EQ(Err.str(), "crc32-section: cannot read '" + PathOf("missing.fd") +
                           "': No such file or directory\n");
}

// Checks the same image twice, first as indented text and then as JSON, so that the two forms
// agree on structure, offsets and sizes.
TEST_F(ScanCommandTest, TreeShowsEveryElementIndentedByDepth) {
  ASSERT_EQ(Run({"tree", PathOf("good.fd")}), ToolSuccess) << Err.str();
  const std::string Text = Joined(Out.str());
  // 0x11000 is the 0x1000 bytes of padding plus the 0x10000 bytes of the volume. Finding the text
  // at position 0 means that nothing is printed before the image.
  EXPECT_EQ(Text.find("image at 0x0 size 0x11000\n"), 0U) << Text;
  // Each string begins with a newline and its exact indentation, so an element at the wrong depth
  // is not found. The offsets follow ImageWith: the CRC32 section is at 0x108C with 0xE8 bytes,
  // and its payload starts 28 bytes in, at 0x10A8. That ends at 0x1174, and rounding up to 8 puts
  // the free space at 0x1178.
  for (const char *Line :
       {"\n  padding at 0x0 size 0x1000\n",
        "\n  volume FFS2 5CA40000-0001-4000-8000-0000000000AA at 0x1000 size 0x10000 checksum "
        "header good\n",
        "\n    file freeform 5CA40000-0002-4000-8000-0000000000AA \"Guarded\" at 0x1060",
        "\n      section user interface \"Guarded\" at 0x1078 size 0x14\n",
        "\n      section GUID-defined FC1BCDB0-7D31-49AA-936A-A4600D9DD083 (CRC32) at 0x108C "
        "size 0xE8 crc match\n",
        "\n        section raw at 0x10A8 size 0xCC\n", "\n    free-space at 0x1178"}) {
    EXPECT_NE(Text.find(Line), std::string::npos) << Line;
  }

  ASSERT_EQ(Run({"tree", "--json", PathOf("good.fd")}), ToolSuccess);
  const Json Tree = Json::parse(Out.str())["tree"];
  EXPECT_EQ(Tree["kind"], "image");
  // The padding in front of the volume is an element of its own, so the volume is child 1 here. In
  // images built without padding it is child 0.
  ASSERT_EQ(Tree["children"].size(), 2U);
  EXPECT_EQ(Tree["children"][0]["kind"], "padding");
  const Json &Volume = Tree["children"][1];
  EXPECT_EQ(Volume["kind"], "volume");
  EXPECT_EQ(Volume["guid"], "5CA40000-0001-4000-8000-0000000000AA");
  EXPECT_EQ(Volume["offset"], 4096);
  EXPECT_EQ(Volume["size"], 65536);
  const Json &File = Volume["children"][0];
  EXPECT_EQ(File["kind"], "file");
  EXPECT_EQ(File["name"], "Guarded");
  EXPECT_EQ(File["checksums"], Json({{"header", "good"}, {"data", "good"}}));
  // Child 0 of the file is the UI section and child 1 the CRC32 section, whose first child is the
  // raw section from Payload.
  EXPECT_EQ(File["children"][1]["children"][0]["type"], "raw");
  EXPECT_EQ(Volume["children"].back()["kind"], "free-space");
  // What the text shows and more: the file's attributes, alignment and state; the CRC32
  // section's encapsulation, verdict and the driver's word.
  EXPECT_EQ(File["attributes"], 0x40);
  EXPECT_EQ(File["alignment"], 1);
  // The bits add up from the three names: 1 for header construction, 2 for header valid and 4 for
  // data valid make 7.
  EXPECT_EQ(File["state"],
            Json({{"bits", 7}, {"names", {"header construction", "header valid", "data valid"}}}));
  const Json &Guarded = File["children"][1];
  EXPECT_EQ(Guarded["encapsulation"], "CRC32");
  // 3 is processing-required (0x01) together with authentication status valid (0x02). A later test
  // builds a section with 0x02 alone to see that the lost bit is reported.
  EXPECT_EQ(Guarded["attributes"], 3);
  EXPECT_EQ(Guarded["crc32"]["verdict"], "match");
  EXPECT_EQ(Guarded["crc32"]["authentication_status"], 0x00020002);
  // A CRC32 section stores its payload as it is, so there is no separate decoded size to give.
  EXPECT_TRUE(Guarded["decoded_size"].is_null());

  // An input that cannot be read is a JSON document too.
  EXPECT_EQ(Run({"tree", "--json", PathOf("missing.fd")}), ToolUsageOrIoError);
  const Json Unreadable = Json::parse(Out.str());
  // The tree is null rather than left out, so a reader of the document can look at the same member
  // whether or not the input could be read.
  EXPECT_TRUE(Unreadable["tree"].is_null());
  EXPECT_EQ(Unreadable["error"],
            "cannot read '" + PathOf("missing.fd") + "': No such file or directory");
}

// The text tree says a file's attributes, alignment and state where they are not what most
// files have, as the JSON does; a file like most says none of them.
TEST_F(ScanCommandTest, TreeShowsUnusualFileAttributesAlignmentAndState) {
  const ib::Bytes Data = ib::Stream({ib::Section(ib::Raw, ib::Pattern(40, 1))});
  // Gives the files GUIDs that differ in the last two digits. The same helper builds the file and
  // later finds its line, so neither depends on the order of printing.
  const auto Named = [](const char *Last) {
    return "5CA40000-00F0-4000-8000-0000000000" + std::string(Last);
  };
  ib::Bytes Updated = ib::File({.Name = ib::Guid(Named("03"))}, Data);
  constexpr std::size_t StateField = 23;
  // The normal state 0x07 is stored as 0xF8. Flipping bit 0x08 gives 0xF0, which reads back as
  // 0x0F, the value expected in the table below.
  Updated[StateField] ^= 0x08; // stored inverted: the bit set is marked for update
  // File 01 is the ordinary one and must show nothing extra. FFS3 is chosen because file 04 uses
  // the large-file header, and padding is switched on because file 02 asks for an alignment.
  const ib::Bytes Volume =
      ib::Volume({.FileSystem = ib::Ffs3, .PadForAlignment = true},
                 {ib::File({.Name = ib::Guid(Named("01"))}, Data),
                  ib::File({.Name = ib::Guid(Named("02")), .Alignment = 2, .Fixed = true}, Data),
                  Updated, ib::File({.Name = ib::Guid(Named("04")), .Large = true}, Data)});
  WriteFile("attributes.fd", Volume);
  ASSERT_EQ(Run({"tree", PathOf("attributes.fd")}), ToolSuccess) << Err.str();
  const std::string Text = Joined(Out.str());
  // The attribute values decompose as follows. 0x54 is the checksum bit 0x40, the fixed bit 0x04
  // and alignment code 2 in the bits from 0x08 up, which is 0x10; code 2 stands for 128 bytes,
  // hence 0x80. 0x41 is the checksum bit with the large-file bit 0x01.
  const struct {
    const char *Last;
    const char *Shown; // after the size; empty: nothing but the checksums
  } Cases[] = {
      {"01", ""},
      {"02", "attributes 0x54 (fixed) alignment 0x80 "},
      {"03", "state marked for update (0x0F) "},
      {"04", "attributes 0x41 (large file) "},
  };
  for (const auto &Case : Cases) {
    const std::size_t Line = Text.find(Named(Case.Last));
    ASSERT_NE(Line, std::string::npos) << Text;
    const std::string Whole = Text.substr(Line, Text.find('\n', Line) - Line);
    const std::size_t Size = Whole.find(" size 0x");
    const std::size_t Checksum = Whole.find("checksum header");
    // Guards the cutting below: if the size were missing or came after the checksums, the
    // positions could not be used to take out the part between them.
    ASSERT_LT(Size, Checksum) << Whole;
    // Size + 6 is the first character of the number, past both spaces of " size ", so the search
    // finds the space that ends the number. For the ordinary file the next character already
    // starts "checksum header", which leaves an empty string.
    const std::size_t After = Whole.find(' ', Size + 6) + 1;
    EXPECT_EQ(Whole.substr(After, Checksum - After), Case.Shown) << Whole;
  }
  // This goes back to the raw output, because Joined has undone the wrapping whose width is being
  // checked.
  std::istringstream Lines(Out.str());
  for (std::string Printed; std::getline(Lines, Printed);) {
    EXPECT_LE(Printed.size(), 100U) << Printed;
  }
}

// tree --json gives each element the size of its own header, a childless one as much as one
// with children: a section's common header and the fields of its type, a file's header, none
// for free space and padding.
TEST_F(ScanCommandTest, TreeJsonGivesEachElementTheSizeOfItsOwnHeader) {
  constexpr std::uint8_t RawFile = 0x01, VersionSection = 0x14;
  // A build number of 1 in little-endian form, then "v1" in UTF-16 with its terminator: 2 + 6 = 8
  // bytes. With the 4-byte common header the section is 12 bytes, of which the first 6 count as
  // its header.
  const ib::Bytes Version = {0x01, 0x00, 'v', 0x00, '1', 0x00, 0x00, 0x00};
  // One element for each kind of header: plain, extended and type-specific section headers, an
  // ordinary file and a large one. The sizes are picked so that the driver file does not end on a
  // multiple of 8 and padding must follow it.
  WriteFile(
      "headers.fd",
      ib::Concat({ib::Bytes(4096, 0xFF),
                  ib::Volume({.FileSystem = ib::Ffs3, .Name = VolumeName},
                             {ib::File({.Name = FileName, .Type = ib::DriverFile},
                                       ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0, 6560)),
                                                   ib::Section(ib::Raw, ib::Pattern(92), true),
                                                   ib::Section(VersionSection, Version),
                                                   ib::Crc32Section(Payload())})),
                              ib::File({.Name = ib::Guid("5CA40000-0003-4000-8000-0000000000AA"),
                                        .Type = RawFile,
                                        .Large = true},
                                       ib::Pattern(300))})}));
  ASSERT_EQ(Run({"tree", "--json", PathOf("headers.fd")}), ToolSuccess) << Out.str();
  const Json Tree = Json::parse(Out.str())["tree"];
  const Json &Volume = Tree["children"][1];
  // The driver file takes 24 + 6564 + 100 + 12 + 232 = 6932 bytes, 4 short of a multiple of 8. The
  // large file, with 332 bytes, also ends 4 short. The children are therefore driver, padding,
  // large file, padding and free space.
  ASSERT_EQ(Volume["children"].size(), 5U) << Volume;
  const Json &Driver = Volume["children"][0];
  ASSERT_EQ(Driver["children"].size(), 4U) << Driver;
  // Element refers into Tree and copies nothing, so Tree has to outlive the table. The rows for
  // the driver file and the free space take their size from the tree itself, so for those two the
  // header size is what is really tested.
  const struct {
    const char *What;
    const Json &Element;
    std::uint64_t Size;
    std::uint64_t HeaderSize;
  } Cases[] = {
      {"padding", Tree["children"][0], 4096, 0},
      {"volume, up to its first file", Volume, 65536, 0x60},
      {"driver file", Driver, Driver["size"].get<std::uint64_t>(), 24},
      {"PE32 section", Driver["children"][0], 6564, 4},
      {"raw section, extended header", Driver["children"][1], 100, 8},
      {"version section, with its build number", Driver["children"][2], 12, 6},
      {"CRC32 section, up to its data", Driver["children"][3], 232, 28},
      {"raw section inside it", Driver["children"][3]["children"][0], 204, 4},
      {"padding between the files", Volume["children"][1], 4, 0},
      {"large file without sections", Volume["children"][2], 332, 32},
      {"free space", Volume["children"].back(), Volume["children"].back()["size"], 0},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Case.Element["size"], Case.Size) << Case.What;
    EXPECT_EQ(Case.Element["header_size"], Case.HeaderSize) << Case.What;
  }
}

// A stream that both variants decode to sections is read in the form of its kind of section,
// and tree says it is ambiguous; the one beside it, of one variant only, is not. scan notes it
// (what the other reading holds is not walked), in text and JSON, and still passes.
TEST_F(ScanCommandTest, TreeAndScanSayAStreamThatBothVariantsReadAsSectionsIsAmbiguous) {
  // This stream decodes to valid sections under both variants. Its content under EFI 1.1 is the
  // one the test expects to be chosen, so that content's length is the size passed for the
  // section.
  const ib::TwoWayStream TwoWay = ib::AmbiguousStandardCompression();
  const ib::Bytes Plain = Payload();
  // Both kinds of stream sit side by side in one file, so a remark attached to the wrong section,
  // or to both, shows up in the checks below.
  WriteFile(
      "two-way.fd",
      ImageWith(ib::Stream({ib::CompressionSection(TwoWay.Stream, static_cast<std::uint32_t>(
                                                                      TwoWay.Efi11Content.size())),
                            ib::CompressionSection(ib::LiteralStandardCompression(Plain, true),
                                                   static_cast<std::uint32_t>(Plain.size()))})));
  ASSERT_EQ(Run({"tree", PathOf("two-way.fd")}), ToolSuccess) << Out.str();
  const std::string Text = Unwrapped(Out.str());
  EXPECT_NE(Text.find("variant EFI 1.1 (ambiguous: the large-window variant decodes it to other "
                      "sections)"),
            std::string::npos)
      << Text;
  // The child section follows the variant's name directly, so nothing is remarked on the second
  // stream. 0xCC is the 204 bytes of Payload.
  EXPECT_NE(Text.find("decoded 0xCC variant large-window section raw"), std::string::npos) << Text;
  // The first and the last occurrence are the same, so the word appears exactly once and belongs
  // to the first stream.
  EXPECT_EQ(Text.find("ambiguous"), Text.rfind("ambiguous")) << Text;

  ASSERT_EQ(Run({"tree", "--json", PathOf("two-way.fd")}), ToolSuccess);
  const Json Document = Json::parse(Out.str());
  const Json &File = Document["tree"]["children"][1]["children"][0];
  std::vector<Json> Sections;
  // Keeps the sections and drops other children such as padding, so the indexes below mean UI
  // section, ambiguous stream and plain stream.
  std::copy_if(File["children"].begin(), File["children"].end(), std::back_inserter(Sections),
               [](const Json &Child) { return Child["kind"] == "section"; });
  ASSERT_EQ(Sections.size(), 3U);
  EXPECT_EQ(Sections[1]["compression_variant"], "EFI 1.1");
  EXPECT_EQ(Sections[1]["compression_variant_ambiguous"], true);
  EXPECT_EQ(Sections[2]["compression_variant"], "large-window");
  EXPECT_EQ(Sections[2]["compression_variant_ambiguous"], false);
  // Null marks a section that is not compressed, as distinct from false, which says that a
  // compressed one was read without ambiguity.
  EXPECT_TRUE(Sections[0]["compression_variant_ambiguous"].is_null());

  // An ambiguous stream is a note and not a problem, so scan still succeeds.
  ASSERT_EQ(Run({"scan", PathOf("two-way.fd")}), ToolSuccess) << Out.str();
  const std::string Scanned = Unwrapped(Out.str());
  EXPECT_NE(Scanned.find("a standard-compression stream read in the EFI 1.1 variant, which the "
                         "large-window variant decodes to other sections"),
            std::string::npos)
      << Scanned;
  ASSERT_EQ(Run({"scan", "--json", PathOf("two-way.fd")}), ToolSuccess);
  const Json Scan = Json::parse(Out.str());
  const Json &Notes = Scan["images"][0]["notes"];
  // A single note, for the ambiguous stream; the large-window stream beside it adds none.
  ASSERT_EQ(Notes.size(), 1U) << Notes;
  EXPECT_NE(Notes[0]["what"].get<std::string>().find("is not walked"), std::string::npos);
}

// Builds a volume from files whose GUIDs are well known and a driver with a dependency expression,
// then checks that names appear beside the GUIDs in text and in JSON. The volume starts at offset
// 0 here, so it is the first child of the image.
TEST_F(ScanCommandTest, TreeNamesWellKnownFilesAndDecodesDependencyExpressions) {
  const std::string Cpu = "26BACCB1-6F42-11D4-BCE7-0080C73C8881";
  const std::string Crc32 = "FC1BCDB0-7D31-49AA-936A-A4600D9DD083";
  ib::Bytes Depex = {0x02};
  // Appends each GUID and then a PUSH opcode for the next one. After the last GUID that opcode is
  // one too many, and the lines below the loop turn it into AND and add END. The result is 02 CPU
  // 02 CRC32 03 08, 36 bytes in all.
  for (const std::string &Protocol : {Cpu, Crc32}) {
    const ib::GuidBytes Id = ib::Guid(Protocol);
    Depex.insert(Depex.end(), Id.begin(), Id.end());
    Depex.push_back(0x02);
  }
  Depex.back() = 0x03; // PUSH CPU PUSH CRC32 AND
  Depex.push_back(0x08);
  // The GUID of the driver file in this same volume. As the content of both a-priori files it
  // makes a list of one whole 16-byte entry.
  const ib::GuidBytes Listed = ib::Guid("5CA40000-0009-4000-8000-0000000000AA");
  const ib::Bytes List(Listed.begin(), Listed.end());
  WriteFile(
      "named.fd",
      ib::Volume(
          {.Name = VolumeName},
          {ib::File({.Name = ib::Guid("1B45CC0A-156A-428A-AF62-49864DA0E6E6")},
                    ib::Section(ib::Raw, List)),
           ib::File({.Name = ib::Guid("FC510EE7-FFDC-11D4-BD41-0080C73C8881")},
                    ib::Section(ib::Raw, List)),
           ib::File({.Name = Listed, .Type = ib::DriverFile},
                    ib::Stream({ib::Section(0x13, Depex), ib::Section(ib::Pe32, ib::Pattern(64))})),
           ib::File({.Name = ib::Guid("1BA0062E-C779-4582-8566-336AE8F78F09"), .Type = 0x01},
                    ib::Pattern(32))}));
  ASSERT_EQ(Run({"tree", PathOf("named.fd")}), ToolSuccess) << Err.str();
  const std::string Text = Joined(Out.str());
  for (const std::string &Line :
       {std::string("file freeform 1B45CC0A-156A-428A-AF62-49864DA0E6E6 (PEI a-priori file) at "),
        std::string("file freeform FC510EE7-FFDC-11D4-BD41-0080C73C8881 (DXE a-priori file) at "),
        std::string("file raw 1BA0062E-C779-4582-8566-336AE8F78F09 (volume top file) at "),
        " expression PUSH " + Cpu + " (CPU architectural protocol) PUSH " + Crc32 +
            " (CRC32 section extraction) AND END\n"}) {
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\n" << Text;
  }

  ASSERT_EQ(Run({"tree", "--json", PathOf("named.fd")}), ToolSuccess);
  const Json Document = Json::parse(Out.str());
  // Collects the files and skips padding and free space, whose presence depends on file sizes. The
  // indexes below then follow the order in which the files were built.
  Json Files = Json::array();
  for (const Json &Element : Document["tree"]["children"][0]["children"]) {
    if (Element["kind"] == "file") {
      Files.push_back(Element);
    }
  }
  ASSERT_EQ(Files.size(), 4U);
  EXPECT_EQ(Files[0]["guid_name"], "PEI a-priori file");
  EXPECT_EQ(Files[3]["guid_name"], "volume top file");
  // The third file is the driver, and its first section is the one that holds the expression.
  const Json &Dependency = Files[2]["children"][0]["dependency"];
  EXPECT_EQ(Dependency["expression"], "PUSH " + Cpu + " (CPU architectural protocol) PUSH " +
                                          Crc32 + " (CRC32 section extraction) AND END");
  // Opcode 1 is the second PUSH. Its GUID and name are separate members, so a program need not
  // take the expression's text apart.
  EXPECT_EQ(Dependency["opcodes"][1],
            Json({{"opcode", "PUSH"}, {"guid", Crc32}, {"guid_name", "CRC32 section extraction"}}));
  EXPECT_EQ(Dependency["opcodes"][2]["opcode"], "AND");
}

// Runs tree on a real firmware image instead of a built one. The offsets and GUIDs checked are
// those of the installed package, so a change in the package's layout can fail this test without
// any change in the tool.
TEST_F(ScanCommandTest, TreeOfDebianOvmfNamesItsWellKnownFilesAndDependencies) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  // The package is optional on a test machine, so a missing image skips the test and does not fail
  // it.
  if (!fs::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: Debian package ovmf is not installed";
  }
  ASSERT_EQ(Run({"tree", Path}), ToolSuccess) << Err.str();
  const std::string Text = Joined(Out.str());
  for (const char *Part : {"1B45CC0A-156A-428A-AF62-49864DA0E6E6 (PEI a-priori file) at 0xF8 ",
                           "1BA0062E-C779-4582-8566-336AE8F78F09 (volume top file) at ",
                           " (CPU architectural protocol) ", "expression TRUE END\n"}) {
    EXPECT_NE(Text.find(Part), std::string::npos) << Part;
  }

  // RamDiskDxe alone: the file that holds the DXE volume, and RamDiskDxe with its sections.
  ASSERT_EQ(Run({"tree", "--file", "28A03FF4-12B3-4305-A417-BB1A4F94081E", Path}), ToolSuccess);
  std::vector<std::string> Files;
  std::istringstream Lines(Joined(Out.str()));
  // Reads joined lines, so a file whose description wraps is still one entry. Each entry is cut at
  // "file ", which removes the indentation and lets the checks below compare from position 0.
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.find("  file ") != std::string::npos) {
      Files.push_back(Line.substr(Line.find("file ")));
    }
  }
  // The filter must hide all other files, yet keep the volume image file that encloses the
  // selected driver, since without it the driver's place could not be shown.
  ASSERT_EQ(Files.size(), 2U) << Out.str();
  EXPECT_EQ(Files[0].find("file volume image 9E21FD93-9C72-4C15-8C4B-E77F1DB2D792 at 0x78 "), 0U);
  EXPECT_EQ(Files[1].find("file DXE driver 28A03FF4-12B3-4305-A417-BB1A4F94081E \"RamDiskDxe\""),
            0U);
  EXPECT_NE(Out.str().find("section PE32 at "), std::string::npos);
}

// Inputs in which nothing is found, and images whose volume header cannot be right: scan and
// tree exit 1 and say why, in JSON as a problem.
TEST_F(ScanCommandTest, NothingFoundAndBrokenVolumeHeadersExitOne) {
  WriteFile("empty", {});
  const std::string Text = "not a firmware image\n";
  WriteFile("text", ib::Bytes(Text.begin(), Text.end()));
  ib::Bytes Broken = ImageWith(ib::Crc32Section(Payload()));
  // Zeroes the 8-byte length at offset 0x20 of the volume header. The header length of 0x48 then
  // exceeds the volume's length, which is the contradiction the expected message names.
  std::fill_n(Broken.begin() + 4096 + 0x20, 8, 0); // FvLength
  WriteFile("broken.fd", Broken);
  const std::string Empty = "no firmware volume, FFS file or CRC32 GUIDed section found in the 0 "
                            "bytes: the input is empty";
  // The empty file and /dev/null must give the same message, including the remark that the input
  // is empty. The text file holds 21 bytes, its newline counted, and gets the message without that
  // remark.
  struct {
    std::string Path;
    std::string Problem;
  } Cases[] = {
      {PathOf("empty"), Empty},
      {"/dev/null", Empty},
      {PathOf("text"),
       "no firmware volume, FFS file or CRC32 GUIDed section found in the 21 bytes"},
      {PathOf("broken.fd"),
       "volume header: FvLength 0x0 cannot hold the header (HeaderLength 0x48)"},
  };
  for (const auto &[Path, Problem] : Cases) {
    EXPECT_EQ(Run({"scan", Path}), ToolSectionRejected) << Path;
    // The colon in front and the bracket behind make sure that the whole problem text is matched.
    // A longer message that merely contains it would not pass.
    EXPECT_NE(Unwrapped(Out.str()).find(": " + Problem + " ("), std::string::npos) << Out.str();
    EXPECT_EQ(Run({"scan", "--json", Path}), ToolSectionRejected) << Path;
    const Json Document = Json::parse(Out.str());
    const Json &Problems = Document["images"][0]["problems"];
    ASSERT_FALSE(Problems.empty()) << Path;
    EXPECT_EQ(Problems[0]["what"], Problem);
    EXPECT_EQ(Run({"tree", Path}), ToolSectionRejected) << Path;
    EXPECT_NE(Joined(Out.str()).find(Problem), std::string::npos) << Out.str();
  }
  // A bare section, as pack writes it, scans as one.
  WriteFile("section", ib::Crc32Section(Payload()));
  // There is no volume or file around this section, so the place consists of the section alone.
  EXPECT_EQ(Run({"scan", PathOf("section")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("    place:          CRC32 section\n"), std::string::npos) << Out.str();
}

// An a-priori file whose list is not a whole number of GUIDs would have the dispatcher start a
// file by a name cut short: a problem at the file, in text and JSON, for scan and tree.
TEST_F(ScanCommandTest, AnAPrioriListCutShortIsAProblemAtItsFile) {
  // The file that the good list names. Its size also decides where the a-priori file begins: 24 +
  // 4 + 64 = 92 bytes.
  const ib::Bytes Good = ib::File({.Name = FileName}, ib::Section(ib::Raw, ib::Pattern(64)));
  WriteFile("apriori.fd",
            ib::Volume({.Name = VolumeName},
                       {Good, ib::File({.Name = ib::DxeAPrioriFile},
                                       ib::Section(ib::Raw, ib::GuidList({FileName})))}));
  // 17 bytes are one whole GUID and one byte left over, the smallest excess over a single entry.
  WriteFile(
      "apriori-short.fd",
      ib::Volume({.Name = VolumeName}, {Good, ib::File({.Name = ib::DxeAPrioriFile},
                                                       ib::Section(ib::Raw, ib::Pattern(17)))}));
  EXPECT_EQ(Run({"scan", PathOf("apriori.fd")}), ToolSuccess) << Out.str();
  const std::string Problem = "the DXE a-priori file's list of the files its dispatcher starts "
                              "first cannot be read: its raw section holds 17 bytes, not a whole "
                              "number of GUIDs";
  constexpr std::uint64_t FirstFile = 96; // after the volume header and its extended header
  // Files start on multiples of 8, so the size is rounded up: (92 + 7) / 8 * 8 = 96. The a-priori
  // file is then expected at 96 + 96 = 192.
  const std::uint64_t FileAt = FirstFile + (Good.size() + 7) / 8 * 8;
  EXPECT_EQ(Run({"scan", PathOf("apriori-short.fd")}), ToolSectionRejected);
  EXPECT_NE(Unwrapped(Out.str()).find(Problem), std::string::npos) << Out.str();
  EXPECT_EQ(Run({"scan", "--json", PathOf("apriori-short.fd")}), ToolSectionRejected);
  const Json Document = Json::parse(Out.str());
  const Json &Problems = Document["images"][0]["problems"];
  ASSERT_EQ(Problems.size(), 1U) << Problems.dump();
  EXPECT_EQ(Problems[0]["what"], Problem);
  EXPECT_EQ(Problems[0]["offset"], FileAt);
  EXPECT_EQ(Run({"tree", PathOf("apriori-short.fd")}), ToolSectionRejected);
  EXPECT_NE(Joined(Out.str()).find(Problem), std::string::npos) << Out.str();
}

// Every line but scan's summary, which starts with the path, fits in 100 columns, in scan and in
// tree: the place of a section deep inside a compressed volume, and the problems of a broken
// Debian image, whose tree is Debian's deepest.
TEST_F(ScanCommandTest, LinesFitTheTerminalAndCountsAgreeWithTheirNouns) {
  ASSERT_EQ(Run({"scan", PathOf("good.fd")}), ToolSuccess);
  // Singular and plural both occur in this line. The three sections are the UI section, the CRC32
  // section and the raw section inside it.
  EXPECT_NE(Unwrapped(Out.str()).find(
                ": walked 1 volume, 1 file, 3 sections; 1 CRC32 GUIDed section, 0 problems "),
            std::string::npos)
      << Out.str();
  // The two GUIDs trade places: the inner volume bears FileName and the inner file VolumeName. The
  // search at the end of the test can therefore tell the inner elements from the outer ones.
  const ib::Bytes Inner =
      ib::Volume({.Name = FileName}, {ib::File({.Name = VolumeName}, ib::Crc32Section(Payload()))});
  WriteFile("deep.fd",
            ib::Volume({.Name = VolumeName, .Length = 128 * 1024},
                       {ib::File({.Name = FileName, .Type = ib::VolumeImageFile},
                                 ib::LzmaSection(ib::Section(ib::VolumeImage, Inner)))}));
  std::vector<std::string> Paths = {PathOf("deep.fd")};
  const char *Debian = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (fs::exists(Debian)) {
    // Damages a copy in the test's directory; the installed image is just read. Without the
    // package the loop below runs on deep.fd alone.
    ib::Bytes Image = ib::Bytes(fs::file_size(Debian));
    std::ifstream(Debian, std::ios::binary)
        .read(reinterpret_cast<char *>(Image.data()), static_cast<std::streamsize>(Image.size()));
    Image[0x348000 + 0x30] = 0xFF; // HeaderLength of the SEC volume
    WriteFile("broken.fd", Image);
    Paths.push_back(PathOf("broken.fd"));
  }
  for (const std::string &Path : Paths) {
    for (const char *Command : {"scan", "tree"}) {
      // The exit status is ignored on purpose, since the broken image is meant to be rejected.
      // Here the width of the lines is all that counts.
      Run({Command, Path});
      std::istringstream Lines(Out.str());
      for (std::string Line; std::getline(Lines, Line);) {
        // scan's summary is exempt because it starts with the path, whose length depends on the
        // directory the test runs in.
        EXPECT_TRUE(Line.size() <= 100 ||
                    (Command == std::string("scan") && Line.starts_with(Path)))
            << Command << ": " << Line;
      }
    }
  }
  Run({"scan", Paths[0]});
  EXPECT_NE(Unwrapped(Out.str()).find(" > volume image section > volume " + FileNameText +
                                      " > file " + VolumeNameText + " > CRC32 section "),
            std::string::npos)
      << Out.str();
}

// COMMAND --help and help COMMAND show that command's part of the help, not the whole of it;
// every line of either fits in 100 columns.
TEST_F(ScanCommandTest, EachCommandHasItsOwnHelp) {
  // The full help is kept to compare with: a command's help must be less than a quarter of its
  // size.
  ASSERT_EQ(Run({"--help"}), ToolSuccess);
  const std::string Global = Out.str();
  for (const char *Command : {"pack", "inspect", "unpack", "scan", "tree", "ffs", "insert", "guard",
                              "extract", "remove", "unguard", "replace"}) {
    ASSERT_EQ(Run({Command, "--help"}), ToolSuccess) << Command;
    const std::string Help = Out.str();
    EXPECT_EQ(Help.find(std::string("usage: crc32-section ") + Command + " "), 0U) << Help;
    // "commands:" heads the list in the full help, so its absence shows that a command prints its
    // own part.
    EXPECT_EQ(Help.find("commands:"), std::string::npos) << Command;
    EXPECT_LT(Help.size(), Global.size() / 4) << Command;
    EXPECT_NE(Help.find("See crc32-section --help"), std::string::npos) << Command;
    // Both spellings must print the same text to the byte, so the checks made on the first hold
    // for the second.
    ASSERT_EQ(Run({"help", Command}), ToolSuccess);
    EXPECT_EQ(Out.str(), Help) << Command;
    std::istringstream Lines(Help + Global);
    for (std::string Line; std::getline(Lines, Line);) {
      EXPECT_LE(Line.size(), 100U) << Line;
    }
  }
  EXPECT_NE(Run({"scan", "--help"}), ToolUsageOrIoError);
  EXPECT_NE(Out.str().find("--jobs"), std::string::npos);
  // help of a word that is no command says so, as the word alone would.
  EXPECT_EQ(Run({"help", "scna"}), ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("unknown command 'scna'"), std::string::npos) << Err.str();
  // An error leaves stdout empty, so that help text and complaints are never mixed in one stream.
  EXPECT_EQ(Out.str(), "");
}

// After "--", words that look like options are arguments: a file named "-x.fd" is scanned, and
// "--help" is a file name, not a request for help.
TEST_F(ScanCommandTest, DoubleDashEndsTheOptions) {
  WriteFile("-x.fd", ImageWith(ib::Crc32Section(Payload())));
  const fs::path Before = fs::current_path();
  // The argument has to begin with a dash, which a path from PathOf would not. The test therefore
  // enters the directory and names the file relative to it.
  fs::current_path(Directory);
  // Without "--" the name is taken for an option and refused, although a file of that name exists.
  EXPECT_EQ(Run({"scan", "-x.fd"}), ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: unknown option '-x.fd' for scan (see --help)\n");
  EXPECT_EQ(Run({"scan", "--", "-x.fd"}), ToolSuccess) << Err.str();
  EXPECT_EQ(Out.str().find("-x.fd: walked 1 volume"), 0U) << Out.str();
  EXPECT_EQ(Run({"tree", "--json", "--", "-x.fd"}), ToolSuccess) << Err.str();
  // No file is called "--help", so the read error shows that the word was treated as a file name.
  EXPECT_EQ(Run({"scan", "--", "--help"}), ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: cannot read '--help': No such file or directory\n");
  // The working directory belongs to the whole process and would leak into later tests. The checks
  // above are EXPECT and not ASSERT, so a failed one still reaches this line.
  fs::current_path(Before);
}

// inspect reads one section: of an FFS file or a firmware image it says what the input is,
// where it printed section fields read out of a file header.
TEST_F(ScanCommandTest, InspectSaysWhatAnInputIsThatIsNotASection) {
  WriteFile("file.ffs", ib::File({.Name = FileName}, ib::Crc32Section(Payload())));
  ASSERT_EQ(Run({"inspect", PathOf("file.ffs")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("verdict:       an FFS file (freeform " + FileNameText +
                           "), not a section: scan and tree read it\n"),
            std::string::npos)
      << Out.str();
  // Section fields must not be printed for a file: the bytes at those positions belong to the file
  // header and would give meaningless numbers.
  EXPECT_EQ(Out.str().find("data offset:"), std::string::npos) << Out.str();
  ASSERT_EQ(Run({"inspect", PathOf("good.fd")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("verdict:       a firmware image with 1 volume, not a section"),
            std::string::npos)
      << Out.str();
  constexpr std::uint16_t X64 = 0x8664;
  WriteFile("driver.efi", ib::PeImage(X64));
  ASSERT_EQ(Run({"inspect", PathOf("driver.efi")}), ToolSectionRejected);
  // Besides saying what the input is, the message names the command that turns a PE image into an
  // FFS file.
  EXPECT_NE(Out.str().find("verdict:       a PE image (machine 0x8664), not a section: ffs --type "
                           "driver or application makes an FFS file of it"),
            std::string::npos)
      << Out.str();
  EXPECT_EQ(Out.str().find("Size field"), std::string::npos) << Out.str();
  // A section, even a broken one, is still shown field by field.
  ib::Bytes Broken = ib::Crc32Section(Payload());
  // The offset field follows the 4-byte common header and the 16-byte GUID, so it starts at byte
  // 20. Its normal value is 28; 4 points back into the header.
  Broken[20] = 4; // DataOffset inside the header
  WriteFile("broken.sec", Broken);
  // The section is rejected, yet its fields are printed, so the wrong offset can be seen in the
  // output.
  ASSERT_EQ(Run({"inspect", PathOf("broken.sec")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("data offset:   4\n"), std::string::npos) << Out.str();
}

TEST_F(ScanCommandTest, UsageErrorsSayWhatTheCommandTakes) {
  EXPECT_EQ(Run({"scan"}), ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: scan takes IMAGE... (see --help)\n");
  EXPECT_EQ(Run({"tree", PathOf("good.fd"), PathOf("good.fd")}), ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: tree takes IMAGE (see --help)\n");
  EXPECT_EQ(Run({"scan", "--deep", PathOf("good.fd")}), ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: unknown option '--deep' for scan (see --help)\n");
  // The refused numbers lie just outside the limits: 0 and 257 around 1 to 256, and 0x100 = 256
  // just above 255. Messages are matched in part, so the list of file types may grow without
  // changing this table.
  const struct {
    std::vector<std::string> Arguments;
    const char *Message;
  } Refused[] = {{{"scan", "--jobs", "0"}, "--jobs takes a number from 1 to 256, not '0'"},
                 {{"scan", "--jobs", "-1"}, "--jobs takes a number from 1 to 256, not '-1'"},
                 {{"scan", "--jobs", "257"}, "--jobs takes a number from 1 to 256, not '257'"},
                 {{"scan", "--file", ""}, "--file takes a file's GUID or its UI name"},
                 {{"tree", "--type", "dxe"}, "--type takes a file type (raw, freeform, "},
                 {{"scan", "--type", "0x100"}, "--type takes a number from 0 to 255, not '0x100'"}};
  for (const auto &Case : Refused) {
    std::vector<std::string> Arguments = Case.Arguments;
    // A valid image follows the option, so the option's value is the one thing wrong with the
    // command line.
    Arguments.push_back(PathOf("good.fd"));
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message), std::string::npos) << Err.str();
    EXPECT_TRUE(Out.str().empty());
  }
}

// The number of jobs may change how the work is spread but not a byte of the output. 1, 3 and 256
// cover a single job, fewer jobs than images and far more jobs than the seven images.
TEST_F(ScanCommandTest, AnyNumberOfJobsReportsTheImagesInTheOrderGiven) {
  // The last element is a placeholder that the loop fills in with the number of jobs, at index 3.
  std::vector<std::string> Arguments = {"scan", "--json", "--jobs", ""};
  for (int Copy = 0; Copy < 7; Copy++) {
    Arguments.push_back(PathOf(Copy % 2 ? "tampered.fd" : "good.fd"));
  }
  std::string First;
  for (const char *Jobs : {"1", "3", "256"}) {
    Arguments[3] = Jobs;
    EXPECT_EQ(Run(Arguments), ToolSectionRejected) << Jobs;
    // The first run sets the reference and later runs are compared with it. In the first pass the
    // comparison below is with itself.
    First = First.empty() ? Out.str() : First;
    EXPECT_EQ(Out.str(), First) << Jobs;
  }
  const Json Images = Json::parse(First)["images"];
  for (int Copy = 0; Copy < 7; Copy++) {
    EXPECT_EQ(Images[Copy]["sections"][0]["verdict"], Copy % 2 ? "mismatch" : "match");
  }
}

// Filters: which files a scan reports on and a tree shows, in an image of a guarded driver, a
// tampered freeform file and a PEIM, in a volume whose free space holds a stray byte.
struct FilterCase {
  const char *Name;
  // Options placed between the command and the image, the same for scan and tree.
  std::vector<std::string> Filter;
  // The exit status expected of scan and of tree alike.
  int Status;
  // The number of files the filter picks. Zero also means that no problem is reported and that
  // tree shows no volume.
  std::uint64_t Selected;
  std::vector<const char *> Verdicts; // of the CRC32 sections reported, in order
  std::vector<const char *> Shown;    // the files the tree shows, by UI name
};

class FilterTest : public ScanCommandTest, public ::testing::WithParamInterface<FilterCase> {
protected:
  void SetUp() override {
    ScanCommandTest::SetUp();
    // The three files differ in type and in guard: a driver that matches, a freeform file that
    // mismatches and a PEIM without a CRC32 section. Each combination of filters thus gives its
    // own list of verdicts.
    ib::Bytes Image = ib::Volume(
        {.Name = VolumeName},
        {ib::File(
             {.Name = ib::Guid("F17E0000-0001-4000-8000-000000000001"), .Type = ib::DriverFile},
             ib::Stream({ib::UiSection("Driver"), ib::Crc32Section(Payload())})),
         ib::File({.Name = ib::Guid("F17E0000-0002-4000-8000-000000000001")},
                  ib::Stream({ib::UiSection("Settings"), ib::Crc32Section(Payload(), true)})),
         ib::File({.Name = ib::Guid("F17E0000-0003-4000-8000-000000000001"), .Type = 0x06},
                  ib::Stream({ib::UiSection("Peim"), ib::Section(ib::Raw, ib::Pattern(8))}))});
    // Offset 0x8000 is far behind the three files, which together take less than 1 KiB of the 64
    // KiB volume. The byte therefore lies in no file and is reported on the volume.
    Image[0x8000] = 0x12; // in the volume's free space: a problem on the volume
    WriteFile("three.fd", Image);
  }
};

TEST_P(FilterTest, ScanReportsAndTreeShowsOnlyTheSelectedFilesAndWhatHoldsThem) {
  const FilterCase &Case = GetParam();
  std::vector<std::string> Arguments = {"scan", "--json"};
  Arguments.insert(Arguments.end(), Case.Filter.begin(), Case.Filter.end());
  Arguments.push_back(PathOf("three.fd"));
  // A filter that selects just the matching driver still ends in rejection, because the volume
  // around it has a problem. A filter that selects nothing is rejected as well.
  EXPECT_EQ(Run(Arguments), Case.Status) << Err.str();
  const Json Image = Json::parse(Out.str())["images"][0];
  EXPECT_EQ(Image["selected_files"], Case.Selected);
  // The filter limits what is reported and not what is read, so the count of walked files remains
  // 3 for all the cases.
  EXPECT_EQ(Image["walked"]["files"], 3) << "the walk covers the whole image";
  std::vector<std::string> Verdicts;
  for (const Json &Section : Image["sections"]) {
    Verdicts.push_back(Section["verdict"]);
  }
  EXPECT_EQ(Verdicts, std::vector<std::string>(Case.Verdicts.begin(), Case.Verdicts.end()));
  // The stray byte lies in the volume, which holds every selected file.
  EXPECT_EQ(Image["problems"].size(), Case.Selected > 0 ? 1U : 0U);

  // Reuses the same filter for tree: the command is replaced and --json, at index 1, is removed,
  // so what follows checks the text form.
  Arguments[0] = "tree";
  Arguments.erase(Arguments.begin() + 1);
  // It exits as scan does: here the volume that holds the files shows a problem.
  EXPECT_EQ(Run(Arguments), Case.Status) << Err.str();
  for (const char *Name : {"Driver", "Settings", "Peim"}) {
    // The names are compared as std::string. Comparing the char pointers would compare addresses
    // and not the text.
    const bool Wanted = std::find_if(Case.Shown.begin(), Case.Shown.end(), [&](const char *Shown) {
                          return std::string(Shown) == Name;
                        }) != Case.Shown.end();
    EXPECT_EQ(Out.str().find(std::string("\"") + Name + "\" at") != std::string::npos, Wanted)
        << Name << "\n"
        << Out.str();
  }
  EXPECT_EQ(Out.str().find("image at 0x0"), 0U);
  // With nothing selected the image line is still printed, but the volume is left out because it
  // holds no file to show.
  EXPECT_EQ(Out.str().find("\n  volume FFS2") != std::string::npos, Case.Selected > 0);
}

// Repeating --file widens the selection, while --file together with --type narrows it: the GUID in
// the last case belongs to the freeform file, so asking for a driver as well selects nothing. The
// second GUID of ByTwoNames is in braces and lower case to show that this spelling is accepted.
INSTANTIATE_TEST_SUITE_P(
    Filters, FilterTest,
    ::testing::Values(
        FilterCase{"ByName",
                   {"--file", "F17E0000-0002-4000-8000-000000000001"},
                   ToolSectionRejected,
                   1,
                   {"mismatch"},
                   {"Settings"}},
        FilterCase{"ByTwoNames",
                   {"--file", "F17E0000-0001-4000-8000-000000000001", "--file",
                    "{f17e0000-0003-4000-8000-000000000001}"},
                   ToolSectionRejected,
                   2,
                   {"match"},
                   {"Driver", "Peim"}},
        FilterCase{"ByType", {"--type", "driver"}, ToolSectionRejected, 1, {"match"}, {"Driver"}},
        FilterCase{"ByTypeNumber", {"--type", "0x06"}, ToolSectionRejected, 1, {}, {"Peim"}},
        FilterCase{"NameAndTypeMustBothMatch",
                   {"--file", "F17E0000-0002-4000-8000-000000000001", "--type", "driver"},
                   ToolSectionRejected,
                   0,
                   {},
                   {}}),
    CaseName);

// What the tool cannot open is no clean verdict: a firmware must process it before it reads the
// sections inside, and a CRC32 section may lie there. A GUID-defined section that is not
// processing-required is read as a firmware without its handler reads it: as its data.
TEST_F(ScanCommandTest, WhatCannotBeOpenedIsAProblemThatAllowUnopenedAccepts) {
  const ib::GuidBytes Unknown = ib::Guid("5CA40000-00FF-4000-8000-0000000000AA");
  // The section hidden inside is a mismatching one, so a tool that passed over the unopened
  // container in silence would miss a real fault.
  const ib::Bytes Mismatching = ib::Stream({ib::Crc32Section(Payload(), true)});
  struct Case {
    const char *Name;
    ib::Bytes Section;
    int Status;         // of scan
    int AcceptedStatus; // of scan --allow-unopened
    const char *Shows;
  };
  // The third-to-last group of cases turns on bit 0x01, processing-required. With it the content
  // cannot be checked and the flag may accept that; with 0x02 or 0x00 the content is read as data,
  // so its own CRC decides and the flag changes nothing.
  const Case Cases[] = {
      {"ProcessingRequiredGuid", ib::GuidDefinedSection(Unknown, 0x01, {}, Mismatching),
       ToolSectionRejected, ToolSuccess,
       "could not be checked: the processing-required GUID-defined section "
       "5CA40000-00FF-4000-8000-0000000000AA is not opened, and a CRC32 GUIDed section may lie "
       "inside"},
      {"UnknownCompressionType", ib::CompressionSection(0x07, Mismatching), ToolSectionRejected,
       ToolSuccess, "could not be checked: unknown compression type 7 is not opened"},
      // Read as data: the mismatch inside is found, and no flag accepts it.
      {"GuidWithoutProcessingRequired", ib::GuidDefinedSection(Unknown, 0x02, {}, Mismatching),
       ToolSectionRejected, ToolSectionRejected, "1 CRC32 GUIDed section, 0 problems"},
      {"GuidWithoutProcessingRequiredMatching",
       ib::GuidDefinedSection(Unknown, 0x00, {}, ib::Stream({ib::Crc32Section(Payload())})),
       ToolSuccess, ToolSuccess, "1 CRC32 GUIDed section, 0 problems"},
      {"GuidWithoutProcessingRequiredHoldingData",
       ib::GuidDefinedSection(Unknown, 0x00, {}, ib::Pattern(64)), ToolSuccess, ToolSuccess,
       "its data of 64 bytes is not a section stream"},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    WriteFile("image.fd", ImageWith(Each.Section));
    EXPECT_EQ(Run({"scan", PathOf("image.fd")}), Each.Status) << Out.str();
    EXPECT_NE(Unwrapped(Out.str()).find(Each.Shows), std::string::npos) << Out.str();
    EXPECT_EQ(Run({"scan", "--allow-unopened", PathOf("image.fd")}), Each.AcceptedStatus)
        << Out.str();
    // The two statuses differ just where the flag turned a problem into an accepted one, so the
    // accepted entries are checked for those cases alone.
    if (Each.Status != Each.AcceptedStatus) {
      EXPECT_NE(Out.str().find(", 0 problems, 1 accepted"), std::string::npos) << Out.str();
      EXPECT_NE(Unwrapped(Out.str()).find("accepted at 0x"), std::string::npos) << Out.str();
      ASSERT_EQ(Run({"scan", "--json", "--allow-unopened", PathOf("image.fd")}), ToolSuccess);
      const Json Image = Json::parse(Out.str())["images"][0];
      // The finding moves from "problems" to "accepted" with its text intact. It is not dropped,
      // so a reader of the JSON can still see what went unchecked.
      EXPECT_TRUE(Image["problems"].empty()) << Out.str();
      ASSERT_EQ(Image["accepted"].size(), 1U) << Out.str();
      EXPECT_NE(Image["accepted"][0]["what"].get<std::string>().find("could not be checked"),
                std::string::npos);
      // tree exits as scan does.
      EXPECT_EQ(Run({"tree", PathOf("image.fd")}), ToolSectionRejected);
      EXPECT_EQ(Run({"tree", "--allow-unopened", PathOf("image.fd")}), ToolSuccess) << Out.str();
    }
  }
}

// The counterpart to the built images: a real image with many files and compressed volumes must
// give no problem at all.
TEST_F(ScanCommandTest, DebianOvmfScansCleanWithNoCrc32Sections) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (!fs::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: Debian package ovmf is not installed";
  }
  EXPECT_EQ(Run({"scan", Path}), ToolSuccess) << Out.str();
  // The leading space keeps a count such as 10 from matching.
  EXPECT_NE(Out.str().find(" 0 CRC32 GUIDed sections, 0 problems\n"), std::string::npos)
      << Out.str();
}

// One bit that disables a guard is not passed over: a file whose dependency waits for the CRC32
// extraction but whose CRC32 section lost its GUID gets a note; a CRC32 section without
// processing-required matches but is not enforced. Neither changes the exit status by itself.
TEST_F(ScanCommandTest, AGuardThatOneBitDisablesIsSaidSo) {
  constexpr std::uint8_t DxeDepexType = 0x13;
  // PUSH with the CRC32 extraction's GUID, then END: the driver may not start until that
  // extraction is available.
  ib::Bytes Depex = {0x02};
  Depex.insert(Depex.end(), ib::Crc32.begin(), ib::Crc32.end());
  Depex.push_back(0x08);
  constexpr std::size_t SectionGuidByte = 4;
  ib::Bytes Flipped = ib::Crc32Section(Payload());
  // Byte 4 is the first byte of the GUID, right behind the common header. The section keeps its
  // processing-required bit but now has a GUID the tool does not know.
  Flipped[SectionGuidByte] ^= 0x01;
  const ib::Bytes Waiting = ib::File({.Name = FileName, .Type = ib::DriverFile},
                                     ib::Stream({ib::Section(DxeDepexType, Depex), Flipped}));
  WriteFile("flipped.fd", ib::Volume({.Name = VolumeName}, {Waiting}));
  // The exit status is not checked, because the altered section is also an unopened
  // processing-required one and so a problem of its own. The note is what matters here.
  Run({"scan", PathOf("flipped.fd")});
  const std::string Note = "requires the CRC32 extraction but holds no CRC32 GUIDed section";
  // The note is placed at the file, at 0x60, which is the 96 bytes of the volume header. Its place
  // ends at the file, as there is no CRC32 section to point to.
  EXPECT_NE(Unwrapped(Out.str()).find("note at 0x60: " + Note + " (volume " + VolumeNameText +
                                      " > file " + FileNameText + ")"),
            std::string::npos)
      << Out.str();
  Run({"scan", "--json", PathOf("flipped.fd")});
  const nlohmann::json Notes = nlohmann::json::parse(Out.str())["images"][0]["notes"];
  ASSERT_EQ(Notes.size(), 1U) << Out.str();
  EXPECT_EQ(Notes[0]["what"], Note);
  EXPECT_EQ(Notes[0]["place"].back()["guid"], FileNameText);
  // The file as it was guarded, beside the driver that opens it, has no note.
  WriteFile("guarded.fd",
            ib::Volume({.Name = VolumeName},
                       {ib::File({.Name = FileName, .Type = ib::DriverFile},
                                 ib::Stream({ib::Section(DxeDepexType, Depex),
                                             ib::Crc32Section(Payload())})),
                        ib::File({.Name = ib::Guid("2E7B3331-6FB5-4982-8E07-6E1EA48D63DD"),
                                  .Type = ib::DriverFile},
                                 ib::Section(ib::Pe32, ib::PeImage()))}));
  ASSERT_EQ(Run({"scan", "--json", PathOf("guarded.fd")}), ToolSuccess) << Out.str();
  EXPECT_TRUE(nlohmann::json::parse(Out.str())["images"][0]["notes"].empty()) << Out.str();

  // Leaves out the processing-required bit 0x01. The CRC is still stored and can be checked, but
  // firmware without the handler may read the payload without checking it.
  constexpr std::uint16_t AuthStatusValidOnly = 0x02;
  WriteFile("lenient.fd",
            ImageWith(ib::Crc32Section(Payload(), false, false, AuthStatusValidOnly)));
  ASSERT_EQ(Run({"scan", PathOf("lenient.fd")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("  match, not enforced: a firmware without the driver reads the "
                           "payload unchecked\n"),
            std::string::npos)
      << Out.str();
  ASSERT_EQ(Run({"scan", "--json", PathOf("lenient.fd")}), ToolSuccess);
  const nlohmann::json Section = nlohmann::json::parse(Out.str())["images"][0]["sections"][0];
  // The reason is the same sentence the text form prints after "not enforced:", given here as a
  // member of its own.
  EXPECT_EQ(Section["why"], "a firmware without the driver reads the payload unchecked");
  ASSERT_EQ(Run({"tree", PathOf("lenient.fd")}), ToolSuccess);
  EXPECT_NE(Out.str().find("crc match, not enforced"), std::string::npos) << Out.str();

  // In JSON the verdict is the one word a program compares, the enforcement a member of its
  // own: a match that is not enforced is a match, and so is the one of tree.
  WriteFile("lenient-tampered.fd",
            ImageWith(ib::Crc32Section(Payload(), true, false, AuthStatusValidOnly)));
  // Pairs each verdict with the enforcement to show that the two are independent: a match can be
  // enforced or not, and a mismatch stays a mismatch when nothing enforces it.
  const struct {
    const char *Image;
    const char *Verdict;
    bool Enforced;
  } Verdicts[] = {{"lenient.fd", "match", false},
                  {"guarded.fd", "match", true},
                  {"lenient-tampered.fd", "mismatch", false}};
  for (const auto &Case : Verdicts) {
    // The exit status is left aside because one of the three images is tampered and is rejected.
    Run({"scan", "--json", PathOf(Case.Image)});
    const nlohmann::json Found = nlohmann::json::parse(Out.str())["images"][0]["sections"][0];
    EXPECT_EQ(Found["verdict"], Case.Verdict) << Case.Image;
    EXPECT_EQ(Found["enforced"], Case.Enforced) << Case.Image;
  }
  Run({"tree", "--json", PathOf("lenient.fd")});
  const std::string Tree = Out.str();
  EXPECT_NE(Tree.find("\"verdict\": \"match\""), std::string::npos) << Tree;
  EXPECT_NE(Tree.find("\"enforced\": false"), std::string::npos) << Tree;
  // The wording of the text form must not slip into the JSON, where a program would have to
  // compare it against "match".
  EXPECT_EQ(Tree.find("not enforced"), std::string::npos) << Tree;
}

} // namespace Crc32Tests
