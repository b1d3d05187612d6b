// SPDX-License-Identifier: MIT
// crc32-section ffs, insert and guard: the files and images they write, what they refuse, and
// that they never touch their input.

#include "FirmwareImage.h"
#include "ImageBuilder.h"
#include "NamedCase.h"
#include "ToolFixture.h"

#include <nlohmann/json.hpp>

namespace Crc32Tests {

namespace ib = ImageBuilder;
using FwImage::Element;

// Runs the crc32-section tool through Run and judges it by its exit status, the text left in Out
// and Err, and the files it writes or leaves unwritten. EditCommandTest lays down small input
// files before each test, and the tests chain commands on them, the output of one (an .ffs file or
// a .fd image) being the input of the next. ParseFile reads a written FFS file back through the
// model, so that sections are checked apart from the tool's own report. Refusals are paired with a
// check that the output path does not exist, so a successful command earlier in the same test has
// to write under another name. The tests on Debian's firmware skip themselves where its package is
// not installed.
const std::string VolumeText = "ED1C0000-0001-4000-8000-000000000001";
// The name given to files that ffs makes. No file of image.fd has it, so it also serves as a name
// that cannot be found.
const std::string NameText = "ED1C0000-000A-4000-8000-00000000000A";
// The name of the one file that image.fd holds from the start, hence the target of a guard and the
// cause of a clash on insert.
const std::string OtherText = "ED1C0000-000B-4000-8000-00000000000B";
// The FFS name of the project's own driver file.
const std::string DriverFileText = "2E7B3331-6FB5-4982-8E07-6E1EA48D63DD";
// Section type bytes, compared with Element::Type. Pe32Type also builds a section by hand where
// the tool itself refuses to make the file.
constexpr std::uint8_t DepexType = 0x13, Pe32Type = 0x10, VersionType = 0x14;

// The one file in Bytes, parsed by the model inside a volume of the builder.
struct ParsedFile {
  // Owns the element tree that Sections points into. A copy of a ParsedFile would still point into
  // the tree of the original, so keep the object itself for as long as its sections are used.
  FwImage::FirmwareImage Image;
  std::string Name;
  // The file's direct sections in file order. Sections nested in a GUIDed one are reached through
  // the Children of that one.
  std::vector<const Element *> Sections;
};

// Wraps the file in a volume because the path to it is then fixed: the root's first child is the
// volume and the volume's first child is the file. Both steps use at(), so a file that the model
// does not find ends the test with an exception instead of reading past a container. The two
// checksums are checked here, so a caller gets that check without asking for it.
ParsedFile ParseFile(const ib::Bytes &File) {
  ParsedFile Parsed{
      FwImage::ParseImage(ib::Volume({.Name = ib::Guid(VolumeText)}, {File})), {}, {}};
  const Element &Found = Parsed.Image.Root.Children.at(0).Children.at(0);
  EXPECT_EQ(Found.DataChecksum, FwImage::Checksum::Good);
  EXPECT_EQ(Found.HeaderChecksum, FwImage::Checksum::Good);
  Parsed.Name = Found.Name;
  for (const Element &Child : Found.Children) {
    // Children of other kinds are passed over, so that an index into Sections counts sections
    // alone.
    if (Child.Kind == FwImage::ElementKind::Section) {
      Parsed.Sections.push_back(&Child);
    }
  }
  // Sections stays valid on return because the tree is handed over with the object and not
  // rebuilt.
  return Parsed;
}

// Drops the first Header bytes, since an element's Bytes start at its own header. Callers pass 4,
// the length of a common section header (three size bytes and a type byte). Header may not exceed
// the size of the section.
ib::Bytes Content(const Element *Section, std::size_t Header) {
  return ib::Bytes(Section->Bytes.begin() + Header, Section->Bytes.end());
}

// Gives every test the same inputs: a volume with room to spare, a driver, an application, a PE
// image without a readable subsystem, and plain data. They are written afresh for each test, so a
// test may add files beside them freely.
class EditCommandTest : public SectionToolTest {
protected:
  void SetUp() override {
    SectionToolTest::SetUp();
    // 16,384 bytes hold one small file and leave room for the 300 data bytes and the driver, but
    // not for the 20,000-byte file of the refusal test. The image holds no extraction driver, so a
    // guard on it needs one inserted first or --extraction-provided.
    WriteFile("image.fd",
              ib::Volume({.Name = ib::Guid(VolumeText), .Length = 16384},
                         {ib::File({.Name = ib::Guid(OtherText)},
                                   ib::Stream({ib::Section(ib::Raw, ib::Pattern(64))}))}));
    // Built with the defaults, this image counts as a boot-service driver (subsystem 11). The next
    // one differs in its subsystem, 10, and is refused as a driver for that.
    WriteFile("driver.efi", ib::PeImage());
    WriteFile("application.efi", ib::PeImage(0, 256, ib::Application));
    ib::Bytes Headerless = ib::PeImage();
    constexpr std::size_t MagicAt = 0x80 + 24; // the optional header's, after the COFF header
    // The PE signature lies at 0x80; its 4 bytes and the 20 of the COFF header put the magic at
    // 0x98. With both bytes zero it is neither the PE32 nor the PE32+ value, so the file still
    // passes for a PE image while its subsystem cannot be found.
    Headerless[MagicAt] = Headerless[MagicAt + 1] = 0;
    WriteFile("headerless.efi", Headerless);
    // Not a PE image, so it goes into freeform files and is refused as a driver.
    WriteFile("data.bin", ib::Pattern(300));
  }
};

// Covers the section order of a driver's file: dependency, PE32 image, user interface name,
// version. The third section is not looked at directly; its text shows up as the name that the
// model gives the file.
TEST_F(EditCommandTest, FfsWritesADriverWithItsSections) {
  // The file options come in any mix before the two paths, INPUT and then OUTPUT. Err is printed
  // if the run fails, since the tool gives its reason there.
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", NameText, "--ui", "Tiny", "--version", "1.0",
                 "--depex", "true", PathOf("driver.efi"), PathOf("driver.ffs")}),
            ToolSuccess)
      << Err.str();
  const ParsedFile Parsed = ParseFile(ReadFile("driver.ffs"));
  const std::vector<const Element *> &Sections = Parsed.Sections;
  // Fatal on a mismatch, because the lines below index up to 3.
  ASSERT_EQ(Sections.size(), 4U);
  EXPECT_EQ(Sections[0]->Type, DepexType);
  EXPECT_TRUE(Content(Sections[0], 4) == ib::Bytes({0x06, 0x08})); // TRUE END
  EXPECT_EQ(Sections[1]->Type, Pe32Type);
  // The image has to arrive byte for byte: ffs adds a header but does not rebase or strip what it
  // wraps.
  EXPECT_TRUE(Content(Sections[1], 4) == ib::PeImage());
  EXPECT_EQ(Parsed.Name, "Tiny");
  EXPECT_EQ(Sections[3]->Type, VersionType);
  EXPECT_EQ(Sections[3]->Name, "1.0");
}

// UTF-8 names become UCS-2, one code unit a character, up to U+FFFF.
TEST_F(EditCommandTest, FfsStoresNamesThatAreNotAsciiAsUcs2) {
  // The letters c and d are written as \x63 and \x64 because a hex escape takes in every hex digit
  // that follows, so a plain c after \xAF would become part of the escape. The n needs no such
  // care. The string is ten characters long and ends in U+FFFF, the last value that fits one code
  // unit.
  const std::string Name = "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x82\xAC\xEF\xBF\xBF";
  // Little-endian code units with a closing zero: the ten characters and the terminator make 22
  // bytes. The euro sign, E2 82 AC in UTF-8, is U+20AC and so is stored as AC 20.
  const ib::Bytes Ucs2 = {0xDC, 0x00, 'n',  0,   0xEF, 0x00, 'c',  0,    0xF8, 0x00, 'd',
                          0,    0xE9, 0x00, ' ', 0,    0xAC, 0x20, 0xFF, 0xFF, 0,    0};
  ASSERT_EQ(Run({"ffs", "--type", "freeform", "--name", NameText, "--ui", Name, "--version",
                 "\xC3\xA9t\xC3\xA9", PathOf("data.bin"), PathOf("data.ffs")}),
            ToolSuccess)
      << Err.str();
  const ParsedFile Parsed = ParseFile(ReadFile("data.ffs"));
  // The data's own section comes first, then the name at index 1 and the version at index 2; a
  // freeform file has no dependency section.
  ASSERT_EQ(Parsed.Sections.size(), 3U);
  EXPECT_TRUE(Content(Parsed.Sections[1], 4) == Ucs2);
  // Reads the name back as UTF-8, so the test covers both directions: what ffs encodes and what
  // the model decodes.
  EXPECT_EQ(Parsed.Name, Name);
  EXPECT_EQ(Parsed.Sections[2]->Name, "\xC3\xA9t\xC3\xA9");
}

// The dependency stays outside the guarded section because the dispatcher has to read it before
// anything can open that section. It changes from TRUE to a wait for the extraction protocol,
// which keeps the driver from starting before its image can be reached.
TEST_F(EditCommandTest, FfsGuardWrapsAllButTheDependencyAndRequiresTheDriver) {
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", NameText, "--ui", "Tiny", "--depex", "true",
                 "--guard", PathOf("driver.efi"), PathOf("driver.ffs")}),
            ToolSuccess)
      << Err.str();
  const ParsedFile Parsed = ParseFile(ReadFile("driver.ffs"));
  const std::vector<const Element *> &Sections = Parsed.Sections;
  ASSERT_EQ(Sections.size(), 2U);
  // PUSH, the 16 bytes of the protocol's GUID, END: 18 bytes in all. The TRUE given on the command
  // line leaves no trace, as it adds nothing to a required protocol.
  ib::Bytes PushCrc32 = {0x02};
  PushCrc32.insert(PushCrc32.end(), ib::Crc32.begin(), ib::Crc32.end());
  PushCrc32.push_back(0x08);
  EXPECT_TRUE(Content(Sections[0], 4) == PushCrc32);
  // Fatal when absent, because the next two lines dereference the optional.
  ASSERT_TRUE(Sections[1]->Crc32.has_value());
  EXPECT_EQ(Sections[1]->Crc32->Verdict, FwImage::Crc32Verdict::Match);
  // Both attribute bits are set: processing required (0x01), so that a reader without a handler
  // does not take the content as it lies, and authentication status valid (0x02).
  EXPECT_EQ(Sections[1]->Crc32->Attributes, 0x03);
  EXPECT_EQ(Sections[1]->Children.at(0).Type, Pe32Type);
  // The name now lies inside the guarded section, so finding it shows that the model looks into
  // that section.
  EXPECT_EQ(Parsed.Name, "Tiny");

  // The file on its own, as it leaves ffs, scans as one: the CRC32 section after the header
  // and the dependency section, padded to four bytes.
  ASSERT_EQ(Run({"scan", PathOf("driver.ffs")}), ToolSuccess) << Out.str() << Err.str();
  // The four are the dependency, the CRC32 GUIDed section, and the PE32 and name sections inside
  // it. No volume is walked because the input is a bare file.
  EXPECT_NE(Out.str().find(": walked 0 volumes, 1 file, 4 sections;"), std::string::npos)
      << Out.str();
  // The leading space keeps a count such as 11 from matching, and the newline shows that no count
  // of accepted findings follows.
  EXPECT_NE(Out.str().find(" 1 CRC32 GUIDed section, 0 problems\n"), std::string::npos)
      << Out.str();
  // The file header takes 24 bytes. The dependency section takes 4 + 18 = 22, padded to 24, so the
  // guarded section starts at 48, or 0x30.
  EXPECT_NE(Out.str().find("offset:         0x30\n"), std::string::npos) << Out.str();
}

// One refused ffs command. Arguments leaves out the word ffs and gives files by bare name. Message
// is the whole error text without the tool's prefix and the newline, with DATA standing where the
// path of the input belongs, since that path is not known until the test runs.
struct FfsErrorCase {
  const char *Name;
  std::vector<std::string> Arguments;
  const char *Message;
};

// Inherits the fixture's SetUp, so every case finds the input files in place and no output from
// another case.
class FfsErrorTest : public EditCommandTest, public ::testing::WithParamInterface<FfsErrorCase> {};

// Completes the command and the message of a case, then compares all of Err for equality: a second
// line or an extra warning fails the test as much as a wrong text does.
TEST_P(FfsErrorTest, IsOneLineAndWritesNothing) {
  std::vector<std::string> Arguments = {"ffs"};
  for (const std::string &Word : GetParam().Arguments) {
    // Words that name files are turned into paths in the test's directory, and the rest pass
    // unchanged, such as the 1234 given as a bad GUID. A new case with a file of another extension
    // needs its ending added here, or the tool gets the bare name.
    Arguments.push_back(Word.ends_with(".bin") || Word.ends_with(".efi") || Word == "out.ffs"
                            ? PathOf(Word)
                            : Word);
  }
  EXPECT_EQ(Run(Arguments), ToolUsageOrIoError);
  std::string Message = GetParam().Message;
  // Most messages do not mention the input, so a missing placeholder is no error. Only the first
  // DATA in a message is replaced.
  if (const std::size_t At = Message.find("DATA"); At != std::string::npos) {
    Message.replace(At, 4, Arguments[Arguments.size() - 2]); // INPUT, before OUTPUT
  }
  EXPECT_EQ(Err.str(), "crc32-section: " + Message + "\n");
  EXPECT_FALSE(fs::exists(PathOf("out.ffs")));
}

// The rest of each command is sound, so the message can be blamed on the one fault the case is
// named for. The UTF-8 cases sit at the edges: F0 90 80 80 is U+10000, one past what a code unit
// holds; ED A0 80 would be the surrogate U+D800; F4 90 80 80 would be U+110000; and C0 AF is a
// two-byte form of the slash. The offset reported is that of the first byte of the bad sequence,
// so the cut-off C3 after one letter is at 1.
INSTANTIATE_TEST_SUITE_P(
    Errors, FfsErrorTest,
    ::testing::Values(
        FfsErrorCase{"UnknownType",
                     {"--type", "peim", "--name", NameText, "data.bin", "out.ffs"},
                     "--type takes driver, application or freeform, not 'peim' (see --help)"},
        FfsErrorCase{"NoType",
                     {"--name", NameText, "data.bin", "out.ffs"},
                     "ffs needs --type driver, application or freeform (see --help)"},
        FfsErrorCase{"NoName",
                     {"--type", "freeform", "data.bin", "out.ffs"},
                     "ffs needs --name GUID, the file's name (see --help)"},
        FfsErrorCase{"BadName",
                     {"--type", "freeform", "--name", "1234", "data.bin", "out.ffs"},
                     "--name takes a GUID such as 8C8CE578-8A3D-4F1C-9935-896185C32DD3, not "
                     "'1234' (see --help)"},
        FfsErrorCase{
            "DepexOnAFreeformFile",
            {"--type", "freeform", "--name", NameText, "--depex", "true", "data.bin", "out.ffs"},
            "--depex is for drivers: only the dispatcher reads dependencies (see --help)"},
        FfsErrorCase{"EmptyUi",
                     {"--type", "freeform", "--name", NameText, "--ui", "", "data.bin", "out.ffs"},
                     "--ui is empty: give the text of its section, or leave the option out (see "
                     "--help)"},
        FfsErrorCase{
            "EmptyVersion",
            {"--type", "freeform", "--name", NameText, "--version", "", "data.bin", "out.ffs"},
            "--version is empty: give the text of its section, or leave the option out "
            "(see --help)"},
        FfsErrorCase{"DriverThatIsNotAPeImage",
                     {"--type", "driver", "--name", NameText, "data.bin", "out.ffs"},
                     "'DATA' is not a PE image"},
        // The image's subsystem is the file type's: a driver's a boot-service or runtime
        // driver, an application's an application.
        FfsErrorCase{"ApplicationAsADriver",
                     {"--type", "driver", "--name", NameText, "application.efi", "out.ffs"},
                     "'DATA' is an EFI application (subsystem 10), not a driver: --type driver "
                     "takes a boot-service or runtime driver (subsystem 11 or 12)"},
        FfsErrorCase{"DriverAsAnApplication",
                     {"--type", "application", "--name", NameText, "driver.efi", "out.ffs"},
                     "'DATA' is a boot-service driver (subsystem 11), not an application: --type "
                     "application takes an EFI application (subsystem 10)"},
        FfsErrorCase{"ImageWithoutASubsystem",
                     {"--type", "driver", "--name", NameText, "headerless.efi", "out.ffs"},
                     "'DATA' is a PE image whose subsystem cannot be read (it has no PE32 or "
                     "PE32+ optional header): a firmware does not load it"},
        // What UCS-2 cannot hold, and what is not UTF-8: a byte that starts nothing, a cut-off
        // sequence, an overlong form, a surrogate, a value past U+10FFFF.
        FfsErrorCase{
            "UiPastUcs2",
            {"--type", "freeform", "--name", NameText, "--ui", "Smile \xF0\x9F\x98\x80", "data.bin",
             "out.ffs"},
            "--ui holds U+1F600, which UCS-2 cannot hold (it ends at U+FFFF) (see --help)"},
        FfsErrorCase{
            "UiJustPastUcs2",
            {"--type", "freeform", "--name", NameText, "--ui", "\xF0\x90\x80\x80", "data.bin",
             "out.ffs"},
            "--ui holds U+10000, which UCS-2 cannot hold (it ends at U+FFFF) (see --help)"},
        FfsErrorCase{
            "UiStrayByte",
            {"--type", "freeform", "--name", NameText, "--ui", "ab\xFF", "data.bin", "out.ffs"},
            "--ui is not UTF-8: byte 0xFF at offset 2 does not start a well-formed "
            "character (see --help)"},
        FfsErrorCase{
            "UiCutOff",
            {"--type", "freeform", "--name", NameText, "--ui", "A\xC3", "data.bin", "out.ffs"},
            "--ui is not UTF-8: byte 0xC3 at offset 1 does not start a well-formed "
            "character (see --help)"},
        FfsErrorCase{
            "UiOverlong",
            {"--type", "freeform", "--name", NameText, "--ui", "\xC0\xAF", "data.bin", "out.ffs"},
            "--ui is not UTF-8: byte 0xC0 at offset 0 does not start a well-formed "
            "character (see --help)"},
        FfsErrorCase{"UiSurrogate",
                     {"--type", "freeform", "--name", NameText, "--ui", "\xED\xA0\x80", "data.bin",
                      "out.ffs"},
                     "--ui is not UTF-8: byte 0xED at offset 0 does not start a well-formed "
                     "character (see --help)"},
        FfsErrorCase{"UiPastUnicode",
                     {"--type", "freeform", "--name", NameText, "--ui", "\xF4\x90\x80\x80",
                      "data.bin", "out.ffs"},
                     "--ui is not UTF-8: byte 0xF4 at offset 0 does not start a well-formed "
                     "character (see --help)"},
        FfsErrorCase{"VersionPastUcs2",
                     {"--type", "freeform", "--name", NameText, "--version", "1\xF0\x9F\x98\x80",
                      "data.bin", "out.ffs"},
                     "--version holds U+1F600, which UCS-2 cannot hold (it ends at U+FFFF) (see "
                     "--help)"}),
    CaseName);

// Follows one image through three edits, each reading the output of the one before: two files go
// in, two files are guarded, and a guard is repeated. The source image is compared at the end,
// after all commands that read it.
TEST_F(EditCommandTest, InsertThenGuardAndTheInputIsNeverTouched) {
  // Taken before the first command, as the reference for the last check.
  const ib::Bytes Input = ReadFile("image.fd");
  ASSERT_EQ(Run({"ffs", "--type", "freeform", "--name", NameText, PathOf("data.bin"),
                 PathOf("data.ffs")}),
            ToolSuccess);
  // guard needs a file in the image that provides the extraction protocol. This file counts as one
  // through its name; the PE image inside is the same small one that the other drivers use.
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", DriverFileText, PathOf("driver.efi"),
                 PathOf("extraction-driver.ffs")}),
            ToolSuccess);
  // The output comes second and the files to insert follow it, so one command can take several of
  // them.
  ASSERT_EQ(Run({"insert", "--volume", VolumeText, PathOf("image.fd"), PathOf("one.fd"),
                 PathOf("data.ffs"), PathOf("extraction-driver.ffs")}),
            ToolSuccess)
      << Err.str();
  EXPECT_EQ(Err.str(), "crc32-section: inserted 2 files in volume " + VolumeText + "\n");
  // One target came in with the insert and the other was in the image from the start, so both
  // kinds of file are rebuilt in a single edit.
  ASSERT_EQ(
      Run({"guard", "--file", NameText, "--file", OtherText, PathOf("one.fd"), PathOf("two.fd")}),
      ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"scan", PathOf("two.fd")}), ToolSuccess) << Out.str();
  // One section for each guarded file. The extraction driver itself stays plain, or nothing could
  // open the others.
  EXPECT_NE(Out.str().find("2 CRC32 GUIDed sections, 0 problems"), std::string::npos) << Out.str();

  // A second guard does not wrap the file again. The command still succeeds and writes its output,
  // so a script may repeat it without checking first.
  ASSERT_EQ(Run({"guard", "--file", NameText, PathOf("two.fd"), PathOf("three.fd")}), ToolSuccess);
  EXPECT_EQ(Err.str(), "crc32-section: file " + NameText +
                           " is already guarded: left alone\ncrc32-section: guarded 0 of 1 file\n");
  // Leaving the file alone means that the whole image is unchanged, not just the file in it.
  EXPECT_TRUE(ReadFile("three.fd") == ReadFile("two.fd"));

  // An edit may not write over its input, by its own name or through a link.
  fs::create_symlink(PathOf("image.fd"), PathOf("link.fd"));
  // The link's path differs from the input's, so comparing the two names would not catch it; what
  // counts is the file that both lead to.
  for (const char *Output : {"image.fd", "link.fd"}) {
    // image.fd holds no extraction driver, so this guard would be refused for that too. The exact
    // match on Err shows that the clash of paths is what gets reported.
    EXPECT_EQ(Run({"guard", "--file", OtherText, PathOf("image.fd"), PathOf(Output)}),
              ToolUsageOrIoError);
    // The wording differs by case: an output given by the input's own name is called an input,
    // while a link has the input it leads to spelled out.
    const std::string Is =
        std::string(Output) == "image.fd" ? "an input" : "the input '" + PathOf("image.fd") + "'";
    EXPECT_EQ(Err.str(), "crc32-section: '" + PathOf(Output) + "' is " + Is +
                             " of this command: inputs are never modified, so write the output to "
                             "another file\n");
  }
  // Also covers the two refused writes above, which had this very file as their target.
  EXPECT_TRUE(ReadFile("image.fd") == Input);
}

// Sets up files and images that each lead to one refusal, runs the table, and then shows with
// --replace that the first refusal depended on that option alone.
TEST_F(EditCommandTest, RefusedEditsWriteNothing) {
  // Carries the name of the file already in image.fd, so a plain insert clashes and a replace has
  // something to replace.
  ASSERT_EQ(Run({"ffs", "--type", "freeform", "--name", OtherText, PathOf("data.bin"),
                 PathOf("same.ffs")}),
            ToolSuccess);
  // Larger than the whole 16,384-byte volume. As a file it needs 24 + 4 + 20,000 = 20,028 bytes,
  // rounded up to a multiple of 8, which gives the 20,032 in the messages.
  WriteFile("big.bin", ib::Pattern(20000));
  ASSERT_EQ(
      Run({"ffs", "--type", "freeform", "--name", NameText, PathOf("big.bin"), PathOf("big.ffs")}),
      ToolSuccess);
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", DriverFileText, PathOf("driver.efi"),
                 PathOf("extraction-driver.ffs")}),
            ToolSuccess);
  // With an extraction driver present, the guard cases on this image get past that requirement and
  // reach the refusal they are about.
  ASSERT_EQ(Run({"insert", "--volume", VolumeText, PathOf("image.fd"), PathOf("with-driver.fd"),
                 PathOf("extraction-driver.ffs")}),
            ToolSuccess);
  // Guards the lower bound: an input of 0 bytes gets a message of its own instead of a failed
  // lookup.
  WriteFile("empty.fd", {});
  // A second volume with room: the refusal says where the file fits.
  const std::string RoomyText = "ED1C0000-0009-4000-8000-000000000009";
  // The first volume is 16,384 bytes long, so the second starts at 0x4000, the value that the
  // message offers for --volume-at. Its headers take a little of the 65,536 bytes, so the expected
  // text stops at "65," and does not depend on their size.
  WriteFile("two.fd", ib::Concat({ReadFile("image.fd"),
                                  ib::Volume({.Name = ib::Guid(RoomyText), .Length = 65536}, {})}));
  // All cases name out.fd as their output, which works because none of them may create it.
  const struct {
    std::vector<std::string> Arguments;
    // A fragment looked for in Err, not the whole text, so amounts that depend on the layout can
    // be left out.
    std::string Message;
  } Cases[] = {
      {{"insert", "--volume", VolumeText, PathOf("image.fd"), PathOf("out.fd"), PathOf("same.ffs")},
       "file " + OtherText + " is already in volume " + VolumeText + " (--replace replaces it)"},
      {{"insert", "--volume", VolumeText, PathOf("image.fd"), PathOf("out.fd"), PathOf("big.ffs")},
       "bytes are missing; no other volume has 20,032 bytes free: remove files first (remove "
       "--file GUID)"},
      {{"insert", "--volume", VolumeText, PathOf("two.fd"), PathOf("out.fd"), PathOf("big.ffs")},
       "bytes are missing; room for the 20,032 bytes of the new files: volume " + RoomyText +
           " (--volume-at 0x4000) has 65,"},
      {{"insert", "--volume", NameText, PathOf("image.fd"), PathOf("out.fd"), PathOf("same.ffs")},
       "no volume " + NameText + " in the image (by name or file system)"},
      {{"insert", "--volume", VolumeText, PathOf("image.fd"), PathOf("out.fd"), PathOf("data.bin")},
       "not an FFS file"},
      {{"guard", "--file", NameText, PathOf("empty.fd"), PathOf("out.fd")},
       "crc32-section: not a firmware image: no firmware volume, FFS file or CRC32 GUIDed section "
       "found in the 0 bytes: the input is empty\n"},
      {{"guard", "--file", NameText, PathOf("with-driver.fd"), PathOf("out.fd")},
       "no file " + NameText + " in the image"},
      {{"guard", "--file", DriverFileText, PathOf("with-driver.fd"), PathOf("out.fd")},
       "is the CRC32 section extraction driver: guarded, nothing could open it"},
  };
  // Checks the file after each case and names the case's message on failure, so the first command
  // that writes something can be told from the later ones that merely find it.
  for (const auto &Case : Cases) {
    EXPECT_EQ(Run(Case.Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.fd"))) << Case.Message;
  }
  // The first case again with --replace added, and now it succeeds. It has to stay below the loop,
  // since it creates out.fd.
  ASSERT_EQ(Run({"insert", "--replace", "--volume", VolumeText, PathOf("image.fd"),
                 PathOf("out.fd"), PathOf("same.ffs")}),
            ToolSuccess)
      << Err.str();
  EXPECT_EQ(Err.str(), "crc32-section: replaced 1 file in volume " + VolumeText + "\n");
  ASSERT_EQ(
      Run({"ffs", "--type", "freeform", "--name", NameText, PathOf("data.bin"), PathOf("new.ffs")}),
      ToolSuccess);
  // One of the two files is already in the volume and the other is new, so the summary has to
  // count insertions and replacements apart.
  ASSERT_EQ(Run({"insert", "--replace", "--volume", VolumeText, PathOf("image.fd"),
                 PathOf("out2.fd"), PathOf("same.ffs"), PathOf("new.ffs")}),
            ToolSuccess)
      << Err.str();
  EXPECT_EQ(Err.str(),
            "crc32-section: inserted 1 file and replaced 1 file in volume " + VolumeText + "\n");
}

// An image with a section the tool cannot open is refused by every edit, as any problem is, until
// --allow-unopened accepts it; a GUID-defined section read as its data is not written anew.
TEST_F(EditCommandTest, UnopenedSectionsRefuseEditsUnlessAccepted) {
  // A GUID that the tool has no handler for, so what a section under it means is unknown.
  const ib::GuidBytes Unknown = ib::Guid("ED1C0000-00FF-4000-8000-0000000000FF");
  const ib::Bytes Other =
      ib::File({.Name = ib::Guid(OtherText)}, ib::Stream({ib::Section(ib::Raw, ib::Pattern(64))}));
  // Attribute 0x01 says that the content needs processing before it can be read. With no handler
  // for the GUID, the section stays closed and its content unchecked.
  const ib::Bytes Unopened =
      ib::File({.Name = ib::Guid(NameText)},
               ib::GuidDefinedSection(Unknown, 0x01, {}, ib::Section(ib::Raw, ib::Pattern(80))));
  WriteFile("unopened.fd",
            ib::Volume({.Name = ib::Guid(VolumeText), .Length = 16384}, {Other, Unopened}));
  // --extraction-provided stands in for the extraction driver that the image lacks, so the closed
  // section is the one thing left to refuse.
  const std::vector<std::string> Guard = {"guard",   "--extraction-provided", "--file",
                                          OtherText, PathOf("unopened.fd"),   PathOf("out.fd")};
  EXPECT_EQ(Run(Guard), ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("the image has problems: could not be checked"), std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));

  std::vector<std::string> Accepted = Guard;
  // Goes in directly after the command word; the rest of the command is the refused one,
  // unchanged.
  Accepted.insert(Accepted.begin() + 1, "--allow-unopened");
  ASSERT_EQ(Run(Accepted), ToolSuccess) << Err.str();
  // This local hides the fixture's Out, which is why the tool's output is written as this->Out
  // further down.
  const ib::Bytes Out = ReadFile("out.fd");
  // Looks for the whole file, header included: accepting a section that cannot be opened means
  // carrying its bytes over as they are.
  EXPECT_NE(std::search(Out.begin(), Out.end(), Unopened.begin(), Unopened.end()), Out.end());
  // The acceptance belongs to the command and is not recorded in the image, so a later scan has to
  // be given the option again.
  EXPECT_EQ(Run({"scan", PathOf("out.fd")}), ToolSectionRejected);
  EXPECT_EQ(Run({"scan", "--allow-unopened", PathOf("out.fd")}), ToolSuccess) << this->Out.str();
  // The one CRC32 section is that of the file just guarded. The closed section is counted as
  // accepted and not as a problem.
  EXPECT_NE(this->Out.str().find("1 CRC32 GUIDed section, 0 problems, 1 accepted"),
            std::string::npos)
      << this->Out.str();

  // A file inside a GUID-defined section that is not processing-required is found, but its
  // GUID's handler may check the data it lies in: no edit writes that anew.
  const std::string InnerText = "ED1C0000-000C-4000-8000-00000000000C";
  // A small volume of its own, to be nested inside the GUID-defined section. It has no name, so
  // the search by file name has to reach it by walking the image.
  const ib::Bytes Inner =
      ib::Volume({.Length = 4096}, {ib::File({.Name = ib::Guid(InnerText)},
                                             ib::Stream({ib::Section(ib::Raw, ib::Pattern(32))}))});
  // Attribute 0x02 leaves the processing bit clear, so the content can be read as it lies, without
  // a handler. The chain is outer volume, file, GUID-defined section, volume image section, inner
  // volume, inner file.
  WriteFile("as-data.fd",
            ib::Volume({.Name = ib::Guid(VolumeText), .Length = 16384},
                       {ib::File({.Name = ib::Guid(NameText), .Type = ib::VolumeImageFile},
                                 ib::GuidDefinedSection(Unknown, 0x02, {},
                                                        ib::Section(ib::VolumeImage, Inner)))}));
  EXPECT_EQ(Run({"guard", "--extraction-provided", "--file", InnerText, PathOf("as-data.fd"),
                 PathOf("out2.fd")}),
            ToolUsageOrIoError);
  // The match ends at 0x, leaving the address open. Naming the section shows that the file was
  // found and that its surroundings are the reason.
  EXPECT_NE(Err.str().find("the edit lies in the GUID-defined section "
                           "ED1C0000-00FF-4000-8000-0000000000FF at 0x"),
            std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("out2.fd")));
}

// The driver's files as a platform integrator may get them wrong: guard counts one only where
// the DXE dispatcher can start it before a guarded file needs it, and remove lets one go while
// another that can stays.
TEST_F(EditCommandTest, GuardAndRemoveCountOnlyADriverThatCanStart) {
  // This name and the next are taken for the extraction driver just as DriverFileText is, so the
  // tests can put two such drivers in one image without a clash of file names.
  const std::string ConfigEntry = "313F1B1C-77CC-4081-90EF-A26F21ED0B82";
  const std::string Strict = "EEA8CF32-90DA-4CD9-BEBB-C80F9DFB34FD";
  // Makes a driver's file that can start at once, as its dependency is TRUE. Extra options go in
  // before the two paths. A failed ASSERT leaves only the lambda, so the test goes on and its
  // later steps fail too.
  const auto Ffs = [&](const std::string &Name, std::vector<std::string> Extra,
                       const std::string &Output) {
    std::vector<std::string> Arguments = {"ffs", "--type",  "driver", "--name",
                                          Name,  "--depex", "true"};
    Arguments.insert(Arguments.end(), Extra.begin(), Extra.end());
    Arguments.insert(Arguments.end(), {PathOf("driver.efi"), PathOf(Output)});
    ASSERT_EQ(Run(Arguments), ToolSuccess) << Err.str();
  };
  // Adds one file to an image that is expected to take it. Several has to be true when the image
  // already holds an extraction driver that can start, because insert refuses a second one
  // otherwise.
  const auto Insert = [&](const std::string &Input, const std::string &Output,
                          const std::string &File, bool Several = false) {
    std::vector<std::string> Arguments = {"insert", "--volume", VolumeText};
    if (Several) {
      Arguments.push_back("--allow-several-extractors");
    }
    Arguments.insert(Arguments.end(), {PathOf(Input), PathOf(Output), PathOf(File)});
    ASSERT_EQ(Run(Arguments), ToolSuccess) << Err.str();
  };
  // Looks for a fragment of Err and for the absence of out.fd. Callers pass that path as their
  // output, and the successful edits of this test write under other names, or the check would fail
  // on their leftovers.
  const auto ExpectRefused = [&](const std::vector<std::string> &Arguments,
                                 const std::string &Message) {
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Message;
    EXPECT_NE(Err.str().find(Message), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.fd"))) << Message;
  };
  // Guarded, the driver's file is refused by insert as by guard; an image that holds one all
  // the same (made by another tool) guards nothing.
  Ffs(ConfigEntry, {"--guard"}, "guarded-driver.ffs");
  // The same wording as guard uses for this driver, so the rule cannot be got round by guarding
  // first and inserting afterwards.
  ExpectRefused({"insert", "--volume", VolumeText, PathOf("image.fd"), PathOf("out.fd"),
                 PathOf("guarded-driver.ffs")},
                "crc32-section: file " + ConfigEntry +
                    " is the CRC32 section extraction driver: guarded, nothing could open it");
  // Put together by the builder, since insert has just been shown to refuse this file.
  WriteFile("with-guarded.fd",
            ib::Volume({.Name = ib::Guid(VolumeText), .Length = 16384},
                       {ib::File({.Name = ib::Guid(OtherText)},
                                 ib::Stream({ib::Section(ib::Raw, ib::Pattern(64))})),
                        ib::File({.Name = ib::Guid(ConfigEntry), .Type = ib::DriverFile},
                                 ib::Crc32Section(ib::Section(Pe32Type, ib::PeImage())))}));
  // The message tells apart a driver that is present but closed and one that is absent: it names
  // the file found and then says that no other provides the protocol.
  ExpectRefused({"guard", "--file", OtherText, PathOf("with-guarded.fd"), PathOf("out.fd")},
                "crc32-section: the CRC32 section extraction driver's file " + ConfigEntry +
                    " is itself guarded: nothing could open it; no other file of the image "
                    "provides the CRC32 section extraction protocol");

  // A dependency on the protocol it installs: PUSH CRC32_SECTION_GUID END.
  Ffs(DriverFileText, {}, "driver.ffs");
  Insert("image.fd", "with-driver.fd", "driver.ffs");
  // The bytes that ffs --guard writes as a dependency, here on the driver itself. It would wait
  // for the protocol that it is the one to install, and so would not start.
  ib::Bytes Self = {0x02};
  Self.insert(Self.end(), ib::Crc32.begin(), ib::Crc32.end());
  Self.push_back(0x08);
  WriteFile("self.bin", Self);
  // replace puts the file's bytes in as the content of the dependency section. The edit itself is
  // allowed; it is the later guard that must notice that the driver can no longer start.
  ASSERT_EQ(Run({"replace", "--file", DriverFileText, "--section", "dxe-depex", "--with",
                 PathOf("self.bin"), PathOf("with-driver.fd"), PathOf("waiting.fd")}),
            ToolSuccess)
      << Err.str();
  ExpectRefused({"guard", "--file", OtherText, PathOf("waiting.fd"), PathOf("out.fd")},
                "has a dependency expression that requires CRC32_SECTION_GUID");

  // A PEIM under the driver's name: the type byte and the header checksum changed.
  constexpr std::size_t TypeField = 18, HeaderChecksumField = 16;
  ib::Bytes Peim = ReadFile("driver.ffs");
  // Only the type is altered. The name remains that of the extraction driver, so a check by name
  // alone would still count the file.
  Peim[TypeField] = 0x06;
  // The bytes of a file header add up to zero modulo 256. The type falls from 0x07 to 0x06, so the
  // checksum has to rise by one; the cast wraps 0xFF to 0. Without this the file would be refused
  // as damaged and the check on its type would not be reached.
  Peim[HeaderChecksumField] = static_cast<std::uint8_t>(Peim[HeaderChecksumField] + 1);
  WriteFile("peim.ffs", Peim);
  Insert("image.fd", "with-peim.fd", "peim.ffs");
  ExpectRefused({"guard", "--file", OtherText, PathOf("with-peim.fd"), PathOf("out.fd")},
                "is a file of type PEIM: only a DXE driver");

  // The configuration-entry driver and the strict one: either opens the guarded file.
  Ffs(ConfigEntry, {}, "config-entry.ffs");
  Ffs(Strict, {}, "strict.ffs");
  // one-driver.fd leads to guarded.fd, which holds one extraction driver and one guarded file and
  // is the base for the removals below.
  Insert("image.fd", "one-driver.fd", "config-entry.ffs");
  ASSERT_EQ(Run({"guard", "--file", OtherText, PathOf("one-driver.fd"), PathOf("guarded.fd")}),
            ToolSuccess)
      << Err.str();
  // The count is that of the guarded sections left after the removal, here the one of OtherText.
  const std::string NoneOpens = "is the CRC32 section extraction driver, and 1 CRC32 GUIDed "
                                "section would remain that nothing could open";
  ExpectRefused({"remove", "--file", ConfigEntry, PathOf("guarded.fd"), PathOf("out.fd")},
                NoneOpens);
  // Adds a second driver beside the first, so that either may leave as long as the other stays.
  Insert("guarded.fd", "two-drivers.fd", "strict.ffs", true);
  // The command that was refused above, now accepted because a driver that can start remains.
  ASSERT_EQ(Run({"remove", "--file", ConfigEntry, PathOf("two-drivers.fd"), PathOf("left.fd")}),
            ToolSuccess)
      << Err.str();
  // The survivor is now the last one, so the rule applies to it in turn: what counts is what
  // remains and not which driver is named.
  ExpectRefused({"remove", "--file", Strict, PathOf("left.fd"), PathOf("out.fd")}, NoneOpens);

  // Where the protocol comes from otherwise, remove says so as guard does: from outside the
  // image's files, or from a file that stays and can serve (not one that leaves).
  ASSERT_EQ(Run({"remove", "--extraction-provided", "--file", ConfigEntry, PathOf("guarded.fd"),
                 PathOf("provided.fd")}),
            ToolSuccess)
      << Err.str();
  // The same pair of drivers again, this time to name the one that stays with --extractor.
  Insert("guarded.fd", "with-other.fd", "strict.ffs", true);
  ASSERT_EQ(Run({"remove", "--extractor", Strict, "--file", ConfigEntry, PathOf("with-other.fd"),
                 PathOf("named.fd")}),
            ToolSuccess)
      << Err.str();
  // The file named as provider is the one being removed, so the claim is judged against the image
  // as it will be, not as it is.
  ExpectRefused({"remove", "--extractor", ConfigEntry, "--file", ConfigEntry, PathOf("guarded.fd"),
                 PathOf("out.fd")},
                "no file " + ConfigEntry +
                    " in the image once the files leave, which --extractor "
                    "says provides the CRC32 section extraction protocol");
  // A provider that was not in the image at all gets the shorter message, without the words on
  // files that leave.
  ExpectRefused({"remove", "--extractor", NameText, "--file", ConfigEntry, PathOf("guarded.fd"),
                 PathOf("out.fd")},
                "no file " + NameText + " in the image");
}

// A guarded driver put into an image that holds no extraction driver: refused, saying what to do;
// --extraction-provided lets it in, and scan then notes, in text and JSON, that nothing in the
// image opens it (a note: the exit status stays 0). The driver's file beside it ends the note.
TEST_F(EditCommandTest, InsertRefusesAGuardedFileThatNothingCanOpen) {
  // Guarded at the time it is made, so insert meets a guarded section that guard has not looked
  // at.
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", NameText, "--ui", "Guarded", "--guard",
                 PathOf("driver.efi"), PathOf("guarded.ffs")}),
            ToolSuccess);
  // The form in which messages show a file: its GUID, then the name from its name section, here
  // read from inside the guarded section.
  const std::string Label = "file " + NameText + " (Guarded)";
  // With --json the refusal is told twice: as text on Err and in the error field of the document
  // on Out. Both are checked.
  EXPECT_EQ(Run({"insert", "--json", "--volume", VolumeText, PathOf("image.fd"), PathOf("out.fd"),
                 PathOf("guarded.ffs")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("crc32-section: " + Label +
                           " is guarded, and no file of the image provides the CRC32 section "
                           "extraction protocol, so nothing could open a guarded file"),
            std::string::npos)
      << Err.str();
  EXPECT_NE(nlohmann::json::parse(Out.str())["error"].get<std::string>().find(Label),
            std::string::npos);
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));
  // This file is in the image, so the refusal concerns its type and not a failed lookup. Naming a
  // provider does not count as proof that it is one.
  EXPECT_EQ(Run({"insert", "--extractor", OtherText, "--volume", VolumeText, PathOf("image.fd"),
                 PathOf("out.fd"), PathOf("guarded.ffs")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("--extractor names file " + OtherText + ", which is a file of type"),
            std::string::npos)
      << Err.str();

  ASSERT_EQ(Run({"insert", "--extraction-provided", "--volume", VolumeText, PathOf("image.fd"),
                 PathOf("provided.fd"), PathOf("guarded.ffs")}),
            ToolSuccess)
      << Err.str();
  // Kept once for both formats, so text and JSON are held to the same wording.
  const std::string Note = "guarded, and no file of the image provides the CRC32 section "
                           "extraction protocol that opens it: unless the platform provides it "
                           "elsewhere, nothing opens this file";
  ASSERT_EQ(Run({"scan", PathOf("provided.fd")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("1 CRC32 GUIDed section, 0 problems"), std::string::npos) << Out.str();
  // The text output breaks long notes over several lines. Unwrapped joins them again, so the whole
  // note and the path to the file, volume first, can be matched in one piece.
  EXPECT_NE(Unwrapped(Out.str()).find(": " + Note + " (volume " + VolumeText + " > " + Label + ")"),
            std::string::npos)
      << Out.str();
  ASSERT_EQ(Run({"scan", "--json", PathOf("provided.fd")}), ToolSuccess);
  const nlohmann::json Notes = nlohmann::json::parse(Out.str())["images"][0]["notes"];
  // Fatal on a mismatch because the first note is indexed next, and a second note would mean that
  // something else was reported.
  ASSERT_EQ(Notes.size(), 1U) << Out.str();
  EXPECT_EQ(Notes[0]["what"], Note);
  // The place runs from the outside in, so its last entry is the guarded file itself.
  EXPECT_EQ(Notes[0]["place"].back()["guid"], NameText);

  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", DriverFileText, PathOf("driver.efi"),
                 PathOf("extraction-driver.ffs")}),
            ToolSuccess);
  // Needs no --extraction-provided although the image holds a guarded file already: the file going
  // in is what can open it.
  ASSERT_EQ(Run({"insert", "--volume", VolumeText, PathOf("provided.fd"), PathOf("opened.fd"),
                 PathOf("extraction-driver.ffs")}),
            ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"scan", "--json", PathOf("opened.fd")}), ToolSuccess);
  // The note depends on the image as a whole, so adding the driver clears it without touching the
  // guarded file.
  EXPECT_TRUE(nlohmann::json::parse(Out.str())["images"][0]["notes"].empty()) << Out.str();
}

// Two of the driver's files that can start leave to chance which instance a DXE core uses:
// insert refuses the second, naming both, unless --allow-several-extractors, which warns; scan
// notes it. A guarded one, which could not start, is refused for that.
TEST_F(EditCommandTest, InsertRefusesASecondExtractionDriverThatCanStart) {
  // A second name that is taken for the extraction driver. It differs from DriverFileText, so the
  // refusal cannot come from a file name used twice.
  const std::string Strict = "EEA8CF32-90DA-4CD9-BEBB-C80F9DFB34FD";
  // Three files under two names, the last one a guarded twin of the second. All entries deduce to
  // the same tuple type, which the braced list needs; an entry with another type in any place
  // would not compile.
  for (const auto &[Name, Guarded, Output] :
       {std::tuple{DriverFileText, false, "default.ffs"}, std::tuple{Strict, false, "strict.ffs"},
        std::tuple{Strict, true, "guarded.ffs"}}) {
    std::vector<std::string> Arguments = {"ffs",     "--type", "driver", "--name", Name,
                                          "--depex", "true",   "--ui",   "Driver"};
    if (Guarded) {
      // Has to be added before the paths, which come last.
      Arguments.push_back("--guard");
    }
    Arguments.insert(Arguments.end(), {PathOf("driver.efi"), PathOf(Output)});
    ASSERT_EQ(Run(Arguments), ToolSuccess) << Err.str();
  }
  ASSERT_EQ(Run({"insert", "--volume", VolumeText, PathOf("image.fd"), PathOf("default.fd"),
                 PathOf("default.ffs")}),
            ToolSuccess)
      << Err.str();
  // Shared by the error, the warning and the JSON note. The first offset is fixed at 0xC0; the
  // text stops before the second, so it does not depend on where the new file lands.
  const std::string Both = "the image holds 2 of the CRC32 section extraction driver's files that "
                           "the DXE dispatcher can start, file " +
                           DriverFileText + " (Driver) at 0xC0 and file " + Strict +
                           " (Driver) at ";
  EXPECT_EQ(Run({"insert", "--volume", VolumeText, PathOf("default.fd"), PathOf("out.fd"),
                 PathOf("strict.ffs")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find(Both), std::string::npos) << Err.str();
  EXPECT_NE(Err.str().find(": which instance a DXE core then uses is not defined "
                           "(--allow-several-extractors accepts it)"),
            std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));

  // The refused command with the option added. The output is written, and the same finding is now
  // a warning.
  ASSERT_EQ(Run({"insert", "--allow-several-extractors", "--volume", VolumeText,
                 PathOf("default.fd"), PathOf("two.fd"), PathOf("strict.ffs")}),
            ToolSuccess)
      << Err.str();
  EXPECT_NE(Err.str().find("crc32-section: warning: " + Both), std::string::npos) << Err.str();
  Run({"scan", PathOf("two.fd")});
  // Compares just the first 40 characters, up to the e of extraction, because the text output
  // wraps long notes and the full sentence would be broken by a newline.
  EXPECT_NE(Out.str().find("  note: " + Both.substr(0, 40)), std::string::npos) << Out.str();
  Run({"scan", "--json", PathOf("two.fd")});
  const nlohmann::json Notes = nlohmann::json::parse(Out.str())["images"][0]["notes"];
  ASSERT_EQ(Notes.size(), 1U) << Out.str();
  EXPECT_NE(Notes[0]["what"].get<std::string>().find(Both), std::string::npos);
  // The note concerns two files at once, so it has no single place in the image.
  EXPECT_TRUE(Notes[0]["place"].empty());
  Run({"scan", "--json", PathOf("default.fd")});
  // The control: with one driver in the image there is nothing to note.
  EXPECT_TRUE(nlohmann::json::parse(Out.str())["images"][0]["notes"].empty()) << Out.str();

  // A guarded driver's file could never start, nor be opened: refused for that instead.
  EXPECT_EQ(Run({"insert", "--volume", VolumeText, PathOf("default.fd"), PathOf("out.fd"),
                 PathOf("guarded.ffs")}),
            ToolUsageOrIoError);
  // Equality on the whole text shows that the guard is the reason given, and that the file is not
  // counted as a second driver that can start.
  EXPECT_EQ(Err.str(), "crc32-section: file " + Strict +
                           " is the CRC32 section extraction driver: guarded, nothing could open "
                           "it\n");
}

// insert --replace of the very file that is there changes nothing, and its text and its JSON
// both say that it was left alone.
TEST_F(EditCommandTest, ReplacingAFileByItselfLeavesItAlone) {
  // Takes the file out whole, header included, so what goes back in is identical to what is there.
  ASSERT_EQ(Run({"extract", "--file", OtherText, PathOf("image.fd"), PathOf("there.ffs")}),
            ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"insert", "--replace", "--volume", VolumeText, PathOf("image.fd"),
                 PathOf("out.fd"), PathOf("there.ffs")}),
            ToolSuccess)
      << Err.str();
  // Neither inserted nor replaced is said, since nothing changed. The command still counts as a
  // success.
  EXPECT_EQ(Err.str(), "crc32-section: left 1 file alone (identical to the one there) in volume " +
                           VolumeText + "\n");
  // An output is written even though there was nothing to do, so the next step of a script finds
  // its file.
  EXPECT_TRUE(ReadFile("out.fd") == ReadFile("image.fd"));
  ASSERT_EQ(Run({"insert", "--json", "--replace", "--volume", VolumeText, PathOf("image.fd"),
                 PathOf("out2.fd"), PathOf("there.ffs")}),
            ToolSuccess)
      << Err.str();
  // With --json the document is on Out. Its list of files keeps an entry for a file that was left
  // alone, so each file given can be accounted for.
  const nlohmann::json Document = nlohmann::json::parse(Out.str());
  ASSERT_EQ(Document["files"].size(), 1U) << Out.str();
  EXPECT_EQ(Document["files"][0]["action"], "left alone") << Out.str();
}

// The refusal for lack of room on a real image, where the volume lies deep in the firmware and
// there are other volumes to be considered as an alternative.
TEST_F(EditCommandTest, AnInsertIntoDebianOvmfThatDoesNotFitIsRefused) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  // A missing package skips the test and does not fail it, so the suite also passes on systems
  // without the firmware.
  if (!fs::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: Debian package ovmf is not installed";
  }
  // The DXE volume has some 7 MiB free; 8 MiB of data cannot go in.
  WriteFile("huge.bin", ib::Pattern(8 << 20));
  ASSERT_EQ(Run({"ffs", "--type", "freeform", "--name", NameText, PathOf("huge.bin"),
                 PathOf("huge.ffs")}),
            ToolSuccess);
  // 8 MiB is 8,388,608 bytes; with headers of 24 and 4 bytes it comes to 8,388,636, rounded up to
  // 8,388,640, the number in the message. That is below 16 MiB, so the short headers still
  // suffice.
  EXPECT_EQ(Run({"insert", "--volume", "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1", Path,
                 PathOf("out.fd"), PathOf("huge.ffs")}),
            ToolUsageOrIoError);
  // The free space itself is left out of the match, because it changes with the build of the
  // installed package.
  EXPECT_NE(Err.str().find("crc32-section: volume 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1 has "),
            std::string::npos)
      << Err.str();
  EXPECT_NE(Err.str().find(" bytes are missing; no other volume has 8,388,640 bytes free: remove "
                           "files first"),
            std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));
}

} // namespace Crc32Tests

namespace Crc32Tests {

// Debian's OVMF, its DXE volume and PcdDxe, which its DXE a-priori file starts first.
const char *const OvmfPath = "/usr/share/OVMF/OVMF_CODE_4M.fd";
// Named by the GUID that --volume takes; the tool finds the volume wherever it is nested.
const std::string DxeVolume = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1";
const std::string PcdDxe = "80CF7257-87AB-47F9-A3FE-D50B76D89541";

// On Debian's OVMF: a guard that could not boot is refused (a driver the DXE a-priori file
// starts first, any driver while no file provides the extraction protocol), a driver for
// another processor does not go in, and what is sound is written.
TEST_F(EditCommandTest, OnDebianOvmfWhatCouldNotBootIsRefused) {
  const char *Path = OvmfPath;
  if (!fs::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: Debian package ovmf is not installed";
  }
  // A boot-service driver that the a-priori file does not list, so it can be guarded once an
  // extraction driver is present. That makes it the sound counterpart to PcdDxe.
  const std::string EnglishDxe = "CD3BAFB6-50FB-4FE8-8E4E-AB74D2C1A600";
  // Not plain ASCII, so the name is followed through ffs, insert and tree on a real image. The
  // letters c and d are again written as escapes, to end the hex escape before them.
  const std::string UiName = "Crc32SectionExtract \xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9";
  // The two images differ in their machine field: 0x8664 is x64, which this firmware runs on, and
  // 0xAA64 is AArch64.
  WriteFile("x64.efi", ib::PeImage(0x8664));
  WriteFile("aarch64.efi", ib::PeImage(0xAA64));
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", DriverFileText, "--depex", "true", "--ui",
                 UiName, PathOf("x64.efi"), PathOf("x64.ffs")}),
            ToolSuccess);
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", NameText, "--depex", "true",
                 PathOf("aarch64.efi"), PathOf("aarch64.ffs")}),
            ToolSuccess);

  // Same contract as in the test above: the output passed is out.fd, and no successful edit of
  // this test writes to that name.
  const auto ExpectRefused = [&](const std::vector<std::string> &Arguments,
                                 const std::string &Message) {
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Message;
    EXPECT_NE(Err.str().find(Message), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.fd"))) << Message;
  };
  ExpectRefused({"guard", "--file", EnglishDxe, Path, PathOf("out.fd")},
                "file of the image provides the CRC32 section extraction protocol, so nothing "
                "could open a guarded file and a guarded driver would never start: insert the "
                "driver's file first");
  // Room and type are no obstacle here; the machine is compared with that of the images already in
  // the volume.
  ExpectRefused({"insert", "--volume", DxeVolume, Path, PathOf("out.fd"), PathOf("aarch64.ffs")},
                "holds an image for AArch64 (machine 0xAA64), and the other images of the volume "
                "are for x64 (machine 0x8664)");

  // The base for the guards below, and the undamaged image that the damaged ones are made from.
  ASSERT_EQ(
      Run({"insert", "--volume", DxeVolume, Path, PathOf("with-driver.fd"), PathOf("x64.ffs")}),
      ToolSuccess)
      << Err.str();
  // Shows that the name survives the rebuild of the volume and comes out as UTF-8 again.
  ASSERT_EQ(Run({"tree", PathOf("with-driver.fd")}), ToolSuccess);
  EXPECT_NE(Out.str().find("\"" + UiName + "\""), std::string::npos);
  // The extraction driver is now present, and still the guard is refused. The a-priori file starts
  // its files without regard to dependencies, so the wait that a guard adds would have no effect.
  ExpectRefused({"guard", "--file", PcdDxe, PathOf("with-driver.fd"), PathOf("out.fd")},
                "file " + PcdDxe + " (PcdDxe) is listed by the DXE a-priori file of volume " +
                    DxeVolume + ": the dispatcher starts it before any other driver");
  // Refused instead of being treated as one, since the count of guarded files would otherwise not
  // match what was asked.
  ExpectRefused({"guard", "--file", EnglishDxe, "--file", EnglishDxe, PathOf("with-driver.fd"),
                 PathOf("out.fd")},
                "file " + EnglishDxe + " is given twice");
  // The positive counterpart: the same image and driver as in the refusals around it, with one
  // target that is sound.
  ASSERT_EQ(Run({"guard", "--file", EnglishDxe, PathOf("with-driver.fd"), PathOf("guarded.fd")}),
            ToolSuccess)
      << Err.str();
  EXPECT_EQ(Err.str(), "crc32-section: guarded 1 of 1 file\n");
  // The first refused command of this test on the untouched image, with --extraction-provided
  // added. The option replaces the driver's file, not the other checks.
  ASSERT_EQ(
      Run({"guard", "--extraction-provided", "--file", EnglishDxe, Path, PathOf("provided.fd")}),
      ToolSuccess)
      << Err.str();

  // The Shell's image is an application, EnglishDxe's a boot-service driver: neither goes into
  // a file of the other's type, nor takes the other's place.
  ASSERT_EQ(Run({"extract", "--file", "Shell", "--section", "pe32", Path, PathOf("shell.efi")}),
            ToolSuccess);
  // Takes EnglishDxe's own image out, so the type checks meet real images and not just those of
  // the builder.
  ASSERT_EQ(
      Run({"extract", "--file", EnglishDxe, "--section", "pe32", Path, PathOf("english.efi")}),
      ToolSuccess);
  // The control for the two refusals that follow: the Shell's image is fine in a file of the
  // matching type.
  EXPECT_EQ(Run({"ffs", "--type", "application", "--name", NameText, PathOf("shell.efi"),
                 PathOf("shell.ffs")}),
            ToolSuccess)
      << Err.str();
  ExpectRefused(
      {"ffs", "--type", "driver", "--name", NameText, PathOf("shell.efi"), PathOf("out.fd")},
      "is an EFI application (subsystem 10), not a driver");
  ExpectRefused(
      {"ffs", "--type", "application", "--name", NameText, PathOf("english.efi"), PathOf("out.fd")},
      "is a boot-service driver (subsystem 11), not an application");
  // replace compares the new image with the one it takes the place of, because the type of the
  // file stays as it was.
  ExpectRefused({"replace", "--file", EnglishDxe, "--section", "pe32", "--with",
                 PathOf("shell.efi"), Path, PathOf("out.fd")},
                "(EnglishDxe): the new image is an EFI application (subsystem 10), and the one it "
                "replaces a boot-service driver (subsystem 11)");

  // Only a DXE driver provides the extraction: not the DXE a-priori file, not the Shell.
  ExpectRefused({"guard", "--file", EnglishDxe, "--extractor",
                 "FC510EE7-FFDC-11D4-BD41-0080C73C8881", Path, PathOf("out.fd")},
                "which is a file of type freeform: only a DXE driver");
  // The label shows the Shell's name although the command gave its GUID, so the file was found and
  // is refused for its type.
  ExpectRefused({"guard", "--file", EnglishDxe, "--extractor",
                 "7C04A583-9E3E-4F1C-AD65-E05268D0B4D1", Path, PathOf("out.fd")},
                "(Shell), which is a file of type application: only a DXE driver");

  // A damaged image is edited by nothing: the header checksum of the volume at 0x348000 fails,
  // or the image is cut inside its first volume.
  ib::Bytes Damaged = ReadFile("with-driver.fd");
  // Flipping a single bit in the header is enough, because the header's 16-bit words have to add
  // up to zero. 0x348000 is where the first volume ends and the next begins.
  Damaged[0x348000] ^= 1;
  WriteFile("damaged.fd", Damaged);
  // Read again, so that the cut image has the cut as its only damage.
  Damaged = ReadFile("with-driver.fd");
  // 3,000,000 is 0x2DC6C0, which is less than the 0x348000 bytes that the first volume claims in
  // its header. Both numbers appear in the message.
  Damaged.resize(3000000);
  WriteFile("cut.fd", Damaged);
  ExpectRefused({"guard", "--file", EnglishDxe, PathOf("damaged.fd"), PathOf("out.fd")},
                "the image has problems: volume header checksum fails");
  ExpectRefused({"guard", "--file", EnglishDxe, PathOf("cut.fd"), PathOf("out.fd")},
                "the image has problems: volume header: FvLength 0x348000 runs past the "
                "0x2DC6C0 bytes that remain at 0x0; an edit would carry them into the output");
  // insert is held to the same rule as guard, so the check does not belong to one command alone.
  ExpectRefused(
      {"insert", "--volume", DxeVolume, PathOf("cut.fd"), PathOf("out.fd"), PathOf("x64.ffs")},
      "the image has problems: volume header: FvLength 0x348000 runs past");
}

// The trial on Debian's OVMF that went past guard's rule: PcdDxe, which the DXE a-priori file
// starts first, made into a guarded file by ffs and put in place of the plain one. insert
// refuses it in guard's words; replace refuses a list for that a-priori file that is not whole
// GUIDs. Neither writes anything.
TEST_F(EditCommandTest, OnDebianOvmfNoGuardedFileGoesWhereTheAPrioriFileStartsIt) {
  const char *Path = OvmfPath;
  if (!fs::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: Debian package ovmf is not installed";
  }
  // The file that holds the list of drivers to start first, as plain GUIDs of 16 bytes each in a
  // raw section.
  const std::string DxeAPriori = "FC510EE7-FFDC-11D4-BD41-0080C73C8881";
  // PcdDxe's own image goes back in, so the guard is the only thing about the new file that
  // matters.
  ASSERT_EQ(Run({"extract", "--file", PcdDxe, "--section", "pe32", Path, PathOf("pcd.efi")}),
            ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", PcdDxe, "--depex", "true", "--guard", "--ui",
                 "PcdDxe", PathOf("pcd.efi"), PathOf("pcdg.ffs")}),
            ToolSuccess)
      << Err.str();
  // This image has no extraction driver either, so two reasons would fit. The exact text shows
  // that the a-priori list is the one reported, which inserting a driver would not cure.
  EXPECT_EQ(Run({"insert", "--replace", "--volume", DxeVolume, Path, PathOf("out.fd"),
                 PathOf("pcdg.ffs")}),
            ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: file " + PcdDxe +
                           " (PcdDxe), which holds a CRC32 GUIDed section, is listed by the DXE "
                           "a-priori file of volume " +
                           DxeVolume +
                           ": the dispatcher starts it before any other driver, whatever its "
                           "dependencies, so before the CRC32 section extraction driver that "
                           "would open it\n");
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));

  // One whole GUID of 16 bytes and one byte over, so the list cannot be read as GUIDs to its end.
  WriteFile("list17.bin", ib::Pattern(17));
  // The check belongs to this file's content: a raw section may otherwise have any length, as the
  // 300-byte data file shows.
  EXPECT_EQ(Run({"replace", "--file", DxeAPriori, "--section", "raw", "--with",
                 PathOf("list17.bin"), Path, PathOf("out.fd")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("its raw section holds 17 bytes, not a whole number of GUIDs"),
            std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));
}

// AAVMF's images are for AArch64: the x64 driver's file does not go into its boot volume.
TEST_F(EditCommandTest, OnDebianAavmfAnX64DriverIsRefused) {
  const char *Path = "/usr/share/AAVMF/AAVMF_CODE.fd";
  if (!fs::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: Debian package qemu-efi-aarch64 is not installed";
  }
  WriteFile("x64.efi", ib::PeImage(0x8664));
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", DriverFileText, "--depex", "true",
                 PathOf("x64.efi"), PathOf("x64.ffs")}),
            ToolSuccess);
  // The mirror image of the AArch64 driver refused by OVMF: which machine is right comes from the
  // volume and is not fixed in the tool.
  EXPECT_EQ(Run({"insert", "--volume", "8C8CE578-8A3D-4F1C-9935-896185C32DD3", Path,
                 PathOf("out.fd"), PathOf("x64.ffs")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("holds an image for x64 (machine 0x8664), and the other images of the "
                           "volume are for AArch64 (machine 0xAA64)"),
            std::string::npos)
      << Err.str();
  // AAVMF's DXE volume has 20 bytes free: the refusal names the volume around it, which has room.
  WriteFile("aarch64.efi", ib::PeImage(0xAA64, 2048));
  // Built from an image made with a size of 2048, far more than the 20 bytes free, so the file
  // cannot fit however the volume is laid out.
  ASSERT_EQ(Run({"ffs", "--type", "driver", "--name", DriverFileText, "--depex", "true",
                 PathOf("aarch64.efi"), PathOf("aarch64.ffs")}),
            ToolSuccess);
  EXPECT_EQ(Run({"insert", "--volume", "64074AFE-340A-4BE6-94BA-91B5B4D0F71E", Path,
                 PathOf("out.fd"), PathOf("aarch64.ffs")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("crc32-section: volume 64074AFE-340A-4BE6-94BA-91B5B4D0F71E has 20 "
                           "bytes for the files laid out again"),
            std::string::npos)
      << Err.str();
  // Gives the volume's offset as well as its name, so the user can pass it straight to
  // --volume-at. The free space is left open.
  EXPECT_NE(Err.str().find("volume 8C8CE578-8A3D-4F1C-9935-896185C32DD3 (--volume-at 0x1000) has "),
            std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));
}

// The trial that moved PEIMs off the addresses they are linked to run at, with exit status 0:
// Tcg2ConfigPei out of AAVMF's flash volume, where every later PEIM runs in place, and a PEIM
// out of OVMF's PEI volume, which the firmware decodes to 0x820000 and runs there. Both are
// refused and write nothing; a DXE driver of AAVMF, relocated when it is loaded, still leaves.
TEST_F(EditCommandTest, OnDebianFirmwareNoEditMovesAPeimOffItsLinkedAddress) {
  // One edit on one installed image. The input and output paths are not part of Edit; the loop
  // appends them.
  struct Trial {
    const char *Path;
    std::vector<std::string> Edit;
    // Looked for as a fragment of Err, so a case may stop before the parts that vary.
    std::string Refusal; // empty: the edit is written
  };
  // The first removal would pull the later files back by 0x1000, so Tcg2Pei would end up at
  // 0x21160 instead of 0x22160. The second case has its volume inside a compressed section, where
  // the address that counts is the one it is decoded to, not its offset in the image. The third is
  // the control: it leaves a gap too, but the drivers after it may move.
  const Trial Trials[] = {
      {"/usr/share/AAVMF/AAVMF_CODE.fd",
       {"remove", "--file", "BF7F2B0C-9F2F-4889-AB5C-12460022BE87"},
       "runs its images in place at 0x1000: moving file A0C98B77-CBA5-4BB8-993B-4AF6CE33ECE4 "
       "(Tcg2Pei) back by 0x1000, to 0x21160, would leave it where it is not linked to run"},
      {"/usr/share/OVMF/OVMF_CODE_4M.fd",
       {"remove", "--file", "A3610442-E69F-4DF3-82CA-2360C4031A23"},
       "inside the LZMA section at 0x90 runs its images in place at 0x820000: moving file "},
      {"/usr/share/AAVMF/AAVMF_CODE.fd",
       {"remove", "--file", "CD3BAFB6-50FB-4FE8-8E4E-AB74D2C1A600"},
       ""}};
  for (const Trial &Case : Trials) {
    // A skip returns from the whole test, so the trials after it do not run; the results of those
    // before it still count.
    if (!fs::exists(Case.Path)) {
      GTEST_SKIP() << Case.Path << " is missing: its Debian package is not installed";
    }
    std::vector<std::string> Arguments = Case.Edit;
    Arguments.insert(Arguments.end(), {Case.Path, PathOf("out.fd")});
    // Kept in a variable because the expected status depends on the case, which is decided below.
    const int Status = Run(Arguments);
    if (Case.Refusal.empty()) {
      EXPECT_EQ(Status, ToolSuccess) << Err.str();
      // Clears the output so that a refused trial placed after this one still starts without
      // out.fd, which lets the trials stand in any order.
      fs::remove(PathOf("out.fd"));
      continue;
    }
    EXPECT_EQ(Status, ToolUsageOrIoError) << Case.Refusal;
    EXPECT_NE(Err.str().find(Case.Refusal), std::string::npos) << Err.str();
    // A refusal has to come before the output is opened for writing, since even an empty file
    // would fail this check.
    EXPECT_FALSE(fs::exists(PathOf("out.fd")));
  }
}

} // namespace Crc32Tests
