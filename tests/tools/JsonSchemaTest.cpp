// SPDX-License-Identifier: MIT
// Every JSON document of crc32-section, as the commands write it for real images (the builder's
// and Debian's firmware), is valid under its JSON Schema in tools/schema/, checked by a
// maintained validator (python3-jsonschema).

#include "ImageBuilder.h"
#include "NamedCase.h"
#include "StandardCompressionEncoder.h"
#include "ToolFixture.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

namespace Crc32Tests {

namespace {

namespace ib = ImageBuilder;

// Runs crc32-section in one parameterized test per row of a table, and hands the JSON it prints to
// an external validator together with the schema the row names. The rows pick their inputs by file
// name from a list of image makers, so a maker runs only where a row mentions its name; other rows
// use Debian's installed firmware and are skipped where it is absent. The small builders at the
// top nest volumes, files and encoded sections into one another, and their GUIDs recur as text in
// the rows. Two further tests check the plans that apply reads, and that each schema in the
// directory has a row.
const fs::path SchemaDirectory = CRC32_SCHEMA_DIRECTORY;
const fs::path Validator = CRC32_JSON_VALIDATOR;

// A file of the given sections, freeform unless a caller says otherwise: the files that wrap a
// whole volume pass VolumeImageFile, and bare.ffs passes DriverFile.
ib::Bytes FileOf(const std::string &Name, const ib::Bytes &Sections,
                 std::uint8_t Type = ib::FreeformFile) {
  return ib::File({.Name = ib::Guid(Name), .Type = Type}, Sections);
}

// Length is the size of the whole volume, not of its files. The nested builders pass sizes that
// grow outwards, 8192, 32768 and 128 KiB, while the others mostly keep the default of 64 KiB.
ib::Bytes VolumeOf(const std::string &Name, const std::vector<ib::Bytes> &Files,
                   std::uint64_t Length = 64 * 1024) {
  return ib::Volume({.Name = ib::Guid(Name), .Length = Length}, Files);
}

// The sections that most CRC32 sections here enclose. The UI name "Inner" differs from the
// "Guarded" of good.fd, so choosing a file by the latter name cannot mean this section.
ib::Bytes Payload() {
  return ib::Stream({ib::Section(ib::Raw, ib::Pattern(100)), ib::UiSection("Inner")});
}

// The volume at the bottom of nested.fd, also carried by both payloads of capsule.cap. The rows
// for selecting, removing and replacing a nested file name its file by the GUID ending in
// 0004-4000-8000-000000000001, so a change of that GUID has to be made in those rows too.
ib::Bytes Innermost() {
  return VolumeOf("5C4E0000-0003-4000-8000-000000000001",
                  {FileOf("5C4E0000-0004-4000-8000-000000000001", ib::Crc32Section(Payload()))},
                  8192);
}

// The level between nested.fd's outer volume and Innermost: the inner volume goes into a
// volume-image section, and that section into LZMA. The outer volume encodes this one again, so a
// file of Innermost is reached only after decoding twice.
ib::Bytes Middle() {
  return VolumeOf("5C4E0000-0005-4000-8000-000000000001",
                  {FileOf("5C4E0000-0006-4000-8000-000000000001",
                          ib::LzmaSection(ib::Section(ib::VolumeImage, Innermost()), true),
                          ib::VolumeImageFile)},
                  32768);
}

ib::Bytes Broken() {
  ib::Bytes Volume = VolumeOf("5C4E0000-0007-4000-8000-000000000001",
                              {FileOf("5C4E0000-0008-4000-8000-000000000001", Payload())});
  // The first file's header begins at 96 in the built volume and this field is 17 bytes into it,
  // so byte 113 changes. XOR with 0xFF flips every bit, so the result differs from the right value
  // whatever that was. A builder that laid out the volume header differently would move the byte
  // to be changed.
  Volume[96 + 17] ^= 0xFF; // the file's data checksum
  return Volume;
}

// A vendor's way: the volume in a compression section (EFI 1.1), in it a Brotli section and
// the GUIDed section of the large-window variant, each holding a CRC32 section.
ib::Bytes VendorImage() {
  // The encoder returns a variant, and std::get throws where it holds something other than bytes,
  // so a failed encoding ends the test instead of yielding an empty section. The file's GUID is
  // the one that the row GuardInsideStandardCompressionAndBrotli guards, with the option for the
  // same large-window variant.
  const ib::Bytes Inner =
      VolumeOf("5C4E0000-0009-4000-8000-000000000001",
               {FileOf("5C4E0000-000A-4000-8000-000000000001",
                       ib::Stream({ib::BrotliSection(ib::Crc32Section(Payload())),
                                   ib::StandardCompressionSection(
                                       std::get<ib::Bytes>(FwImage::EncodeStandardCompression(
                                           ib::Crc32Section(Payload()),
                                           FwImage::StandardCompressionVariant::LargeWindow)))}))},
               16384);
  // What a compression section decodes to is read as sections, so the volume is wrapped in a
  // volume-image section here, before vendor.fd compresses it.
  return ib::Section(ib::VolumeImage, Inner);
}

// The builder's images, each showing what a document can hold: CRC32 verdicts of every kind,
// decoded bytes two levels deep, problems, what was not opened, a bare FFS file. Each is made
// only by a case that names it: their encoders cost every case's process otherwise.
ib::Bytes PlanDocument(const std::string &Plan) {
  // Gives a plan's text the same type as an image, so that both can stand in one list and be
  // written by the same call. The bytes end with the text, with no terminating null.
  return ib::Bytes(Plan.begin(), Plan.end());
}

// The names are a contract with the tests below: a row gets an image by using exactly its name as
// an argument, and PlanSchemaTest takes every entry whose name ends in "plan.json". The names
// "missing.fd" and "out.fd" must stay out of this list, since rows use them for a file that does
// not exist and for the output.
std::vector<std::pair<std::string, std::function<ib::Bytes()>>> BuiltImages() {
  return {
      // Plans for apply on good.fd: the guard taken off and put back on the file inside the
      // encoding, and one whose second step names a file twice.
      {"plan.json",
       [] {
         // Both steps choose the file by its UI name. In good.fd the UI section stands beside the
         // CRC32 section, not in it, so the name can be read whether or not the guard is on.
         return PlanDocument(R"([{"command": "unguard", "arguments": ["--file", "Guarded"]},
                         {"command": "guard", "arguments": ["--extraction-provided",
                                                            "--file", "Guarded"]}])");
       }},
      {"refused-plan.json",
       [] {
         // This plan is well formed and valid under plan.schema.json; it is apply that refuses it.
         // The first step is the same as in plan.json, so what is refused is the repeated file in
         // the second.
         return PlanDocument(R"([{"command": "unguard", "arguments": ["--file", "Guarded"]},
                         {"command": "remove", "arguments": ["--file", "Guarded",
                                                             "--file", "Guarded"]}])");
       }},
      {"good.fd",
       [] {
         // The GUIDs of this volume and file are repeated as text in the insert, guard and unguard
         // rows. The UI section comes first and gives the file the name that the plans use.
         return VolumeOf(
             "5C4E0000-0001-4000-8000-000000000001",
             {FileOf("5C4E0000-0002-4000-8000-000000000001",
                     ib::Stream({ib::UiSection("Guarded"), ib::Crc32Section(Payload())}))});
       }},
      {"tampered-and-refused.fd",
       [] {
         // A standard-compression section whose stream claims more than it holds: a problem.
         const ib::Bytes Compressed = ib::Section(0x01, {0x10, 0, 0, 0, 0x01, 1, 2, 3, 4});
         return VolumeOf(
             "5C4E0000-0001-4000-8000-000000000002",
             {FileOf("5C4E0000-0002-4000-8000-000000000002",
                     ib::Stream({ib::Crc32Section(Payload(), true),
                                 ib::Crc32Section(Payload(), false, true), Compressed}))});
       }},
      {"nested.fd",
       [] {
         // The 4096 bytes of 0xFF put the volume at offset 0x1000, so this image also shows a
         // volume that does not start at 0. From there the way down is LZMA, Middle, LZMA,
         // Innermost and then a CRC32 section.
         return ib::Concat(
             {ib::Bytes(4096, 0xFF),
              VolumeOf("5C4E0000-0001-4000-8000-000000000003",
                       {FileOf("5C4E0000-0002-4000-8000-000000000003",
                               ib::LzmaSection(ib::Section(ib::VolumeImage, Middle())),
                               ib::VolumeImageFile)},
                       128 * 1024)});
       }},
      {"broken.fd", Broken},
      {"vendor.fd",
       [] {
         // Kept in a variable because it is needed twice: its bytes are compressed, and its size
         // before compression goes into the header of the compression section.
         const ib::Bytes Image = VendorImage();
         return VolumeOf(
             "5C4E0000-0001-4000-8000-000000000005",
             {FileOf("5C4E0000-0002-4000-8000-000000000005",
                     ib::CompressionSection(std::get<ib::Bytes>(FwImage::EncodeStandardCompression(
                                                Image, FwImage::StandardCompressionVariant::Efi11)),
                                            static_cast<std::uint32_t>(Image.size())),
                     ib::VolumeImageFile)});
       }},
      {"bare.ffs",
       [] {
         // No volume surrounds this file. Besides being scanned and listed by itself, it serves as
         // the FILE that insert adds and as the content that replace reads for --with.
         return FileOf("5C4E0000-0002-4000-8000-000000000004", ib::Crc32Section(Payload()),
                       ib::DriverFile);
       }},
      // A flash image with a descriptor, whose ME region overlaps the BIOS region.
      {"flash.fd",
       [] {
         // The second region ends at 0x20FFF and the third starts at 0x20000, so they share 0x1000
         // bytes. The volume's default 64 KiB, 0x10000 bytes, fits in the 0x20000 bytes of the
         // last region.
         return ib::FlashImage(0x40000, {{0, 0x0, 0xFFF, {}},
                                         {2, 0x1000, 0x20FFF, ib::Pattern(0x1000)},
                                         {1, 0x20000, 0x3FFFF,
                                          VolumeOf("5C4E0000-0001-4000-8000-000000000005",
                                                   {FileOf("5C4E0000-0002-4000-8000-000000000005",
                                                           ib::Crc32Section(Payload()))})}});
       }},
      // An FMP capsule: an embedded driver, a payload with its authentication, and one whose
      // sizes run past its item.
      {"capsule.cap",
       [] {
         return ib::Capsule(
             {}, ib::FmpBody({ib::PeImage(0x8664)},
                             {ib::FmpPayload({.CapsuleSupport = 1},
                                             ib::Concat({ib::FmpAuthentication(5, ib::Pattern(80)),
                                                         Innermost()})),
                              ib::FmpPayload({.Version = 1, .ImageSizeAdded = 1}, Innermost())}));
       }},
      // What could not be checked: a processing-required section of a GUID nothing opens.
      {"unopened.fd",
       [] {
         // The sections inside are ordinary ones; only the unknown GUID, together with the
         // attribute 0x01, keeps them from being read. With --allow-unopened the tree of this
         // image is expected to succeed.
         return VolumeOf(
             "5C4E0000-0001-4000-8000-000000000006",
             {FileOf("5C4E0000-0002-4000-8000-000000000006",
                     ib::GuidDefinedSection(ib::Guid("5C4E0000-00FF-4000-8000-000000000006"), 0x01,
                                            {}, Payload()))});
       }},
  };
}

// The rows below refer to these by index, so a new path belongs at the end. The list must also
// stay above Cases, which copies the strings while the file's globals are initialized in order of
// definition. The leading "/" is how the test recognizes a path that may be absent.
const std::vector<std::string> DebianImages = {
    "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/ovmf/OVMF.fd", "/usr/share/AAVMF/AAVMF_CODE.fd",
    "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/AAVMF/AAVMF32_CODE.fd"};

// One row of the table. Name becomes part of the test's name, so it has to be unique and made of
// letters and digits. Schema is a file name within SchemaDirectory, without a path.
struct SchemaCase {
  const char *Name;
  const char *Schema;
  // The command line; a word naming one of the built images stands for its path.
  std::vector<std::string> Arguments;
  // The exit status expected of the tool. ToolUsageOrIoError also makes the test look for an error
  // member in the documents of commands other than scan and tree.
  int Status;
};

// A failure names its case, not the bytes of the structure.
void PrintTo(const SchemaCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

// Every row passes --json, without which there would be no document to check. Where inputs fare
// differently, the status is that of the gravest: the first row holds a tampered image, which
// alone gives ToolSectionRejected, but missing.fd makes it ToolUsageOrIoError. For diff,
// ToolSectionRejected means that the images differ: good.fd and nested.fd each pass tree, yet
// comparing them gives that status, while nested.fd against itself gives ToolSuccess.
const SchemaCase Cases[] = {
    {"ScanOfBuiltImages",
     "scan.schema.json",
     {"scan", "--json", "good.fd", "tampered-and-refused.fd", "nested.fd", "broken.fd", "bare.ffs",
      "missing.fd"},
     ToolUsageOrIoError},
    {"ScanOfAFlashImageAndAcceptedUnopened",
     "scan.schema.json",
     {"scan", "--json", "--allow-unopened", "flash.fd", "unopened.fd"},
     ToolSectionRejected},
    {"TreeOfAFlashImage", "tree.schema.json", {"tree", "--json", "flash.fd"}, ToolSectionRejected},
    {"TreeOfACapsule", "tree.schema.json", {"tree", "--json", "capsule.cap"}, ToolSectionRejected},
    {"ScanOfACapsule", "scan.schema.json", {"scan", "--json", "capsule.cap"}, ToolSectionRejected},
    {"TreeWithAcceptedUnopened",
     "tree.schema.json",
     {"tree", "--json", "--allow-unopened", "unopened.fd"},
     ToolSuccess},
    {"ScanOfDebianImages",
     "scan.schema.json",
     {"scan", "--json", DebianImages[0], DebianImages[1], DebianImages[2], DebianImages[3],
      DebianImages[4]},
     ToolSuccess},
    {"ScanOfSelectedFiles",
     "scan.schema.json",
     {"scan", "--json", "--jobs", "2", "--type", "freeform", "good.fd", "nested.fd", "bare.ffs"},
     ToolSectionRejected},
    {"TreeOfSelectedFiles",
     "tree.schema.json",
     {"tree", "--json", "--file", "5C4E0000-0004-4000-8000-000000000001", "nested.fd"},
     ToolSuccess},
    {"TreeOfAGuardedImage", "tree.schema.json", {"tree", "--json", "good.fd"}, ToolSuccess},
    {"TreeOfTamperedAndRefusedSections",
     "tree.schema.json",
     {"tree", "--json", "tampered-and-refused.fd"},
     ToolSectionRejected},
    {"TreeOfNestedDecodedBytes", "tree.schema.json", {"tree", "--json", "nested.fd"}, ToolSuccess},
    {"TreeOfStandardCompressionAndBrotli",
     "tree.schema.json",
     {"tree", "--json", "vendor.fd"},
     ToolSuccess},
    {"ScanOfStandardCompressionAndBrotli",
     "scan.schema.json",
     {"scan", "--json", "vendor.fd"},
     ToolSuccess},
    {"GuardInsideStandardCompressionAndBrotli",
     "edit.schema.json",
     {"guard", "--json", "--extraction-provided", "--compression-variant", "large-window", "--file",
      "5C4E0000-000A-4000-8000-000000000001", "vendor.fd", "out.fd"},
     ToolSuccess},
    {"TreeWithProblems", "tree.schema.json", {"tree", "--json", "broken.fd"}, ToolSectionRejected},
    {"TreeOfABareFile", "tree.schema.json", {"tree", "--json", "bare.ffs"}, ToolSuccess},
    {"TreeOfAnUnreadableInput",
     "tree.schema.json",
     {"tree", "--json", "missing.fd"},
     ToolUsageOrIoError},
    {"TreeOfDebianOvmf", "tree.schema.json", {"tree", "--json", DebianImages[0]}, ToolSuccess},
    {"TreeOfDebianOvmfWithVariables",
     "tree.schema.json",
     {"tree", "--json", DebianImages[1]},
     ToolSuccess},
    {"TreeOfDebianAavmf", "tree.schema.json", {"tree", "--json", DebianImages[2]}, ToolSuccess},
    // The edits, on files two levels of decoded bytes deep and on Debian's OVMF.
    {"InsertIntoAVolume",
     "edit.schema.json",
     {"insert", "--json", "--extraction-provided", "--volume",
      "5C4E0000-0001-4000-8000-000000000001", "good.fd", "out.fd", "bare.ffs"},
     ToolSuccess},
    {"GuardOfAGuardedFile",
     "edit.schema.json",
     {"guard", "--json", "--extraction-provided", "--file", "5C4E0000-0002-4000-8000-000000000001",
      "good.fd", "out.fd"},
     ToolSuccess},
    {"GuardOfDebianOvmf",
     "edit.schema.json",
     {"guard", "--json", "--extraction-provided", "--file", "28A03FF4-12B3-4305-A417-BB1A4F94081E",
      DebianImages[0], "out.fd"},
     ToolSuccess},
    {"UnguardOfAFile",
     "edit.schema.json",
     {"unguard", "--json", "--file", "5C4E0000-0002-4000-8000-000000000001", "good.fd", "out.fd"},
     ToolSuccess},
    {"RemoveFromNestedDecodedBytes",
     "edit.schema.json",
     {"remove", "--json", "--file", "5C4E0000-0004-4000-8000-000000000001", "nested.fd", "out.fd"},
     ToolSuccess},
    // A refused edit still writes its document, with the error.
    {"RemoveRefused",
     "edit.schema.json",
     {"remove", "--json", "--file", "5C4E0000-0004-4000-8000-000000000001", "--file",
      "5C4E0000-0004-4000-8000-000000000001", "nested.fd", "out.fd"},
     ToolUsageOrIoError},
    {"ReplaceRefused",
     "edit.schema.json",
     {"replace", "--json", "--file", "5C4E0000-0004-4000-8000-000000000001", "--section", "ui",
      "--with", "bare.ffs", "nested.fd", "out.fd"},
     ToolUsageOrIoError},
    {"InsertOfAnUnreadableFile",
     "edit.schema.json",
     {"insert", "--json", "--volume", "5C4E0000-0001-4000-8000-000000000001", "good.fd", "out.fd",
      "missing.fd"},
     ToolUsageOrIoError},
    {"ApplyOfAPlan",
     "apply.schema.json",
     {"apply", "--json", "plan.json", "good.fd", "out.fd"},
     ToolSuccess},
    {"ApplyRefused",
     "apply.schema.json",
     {"apply", "--json", "refused-plan.json", "good.fd", "out.fd"},
     ToolUsageOrIoError},
    {"ReplaceUnderAGuard",
     "edit.schema.json",
     {"replace", "--json", "--extraction-provided", "--file",
      "5C4E0000-0004-4000-8000-000000000001", "--section", "raw", "--with", "bare.ffs", "nested.fd",
      "out.fd"},
     ToolSuccess},
    // What changed: CRC32 verdicts before and after, two unrelated images, none, and an image
    // that cannot be read.
    {"DiffOfATamperedImage",
     "diff.schema.json",
     {"diff", "--json", "good.fd", "tampered-and-refused.fd"},
     ToolSectionRejected},
    {"DiffOfUnrelatedImages",
     "diff.schema.json",
     {"diff", "--json", "good.fd", "nested.fd"},
     ToolSectionRejected},
    {"DiffOfACapsuleAndAVolume",
     "diff.schema.json",
     {"diff", "--json", "capsule.cap", "good.fd"},
     ToolSectionRejected},
    {"DiffOfAnImageWithItself",
     "diff.schema.json",
     {"diff", "--json", "nested.fd", "nested.fd"},
     ToolSuccess},
    {"DiffOfDebianOvmfAndAavmf",
     "diff.schema.json",
     {"diff", "--json", DebianImages[0], DebianImages[2]},
     ToolSectionRejected},
    {"DiffOfAnUnreadableImage",
     "diff.schema.json",
     {"diff", "--json", "good.fd", "missing.fd"},
     ToolUsageOrIoError},
};

class JsonSchemaTest : public SectionToolTest, public ::testing::WithParamInterface<SchemaCase> {};

// Works in four steps: write the images the row names, turn its words into real arguments, run the
// tool and compare its status, then validate what it printed. The document goes through a file
// because the validator is a separate process.
TEST_P(JsonSchemaTest, OutputIsValidUnderItsSchema) {
  const SchemaCase &Case = GetParam();
  std::set<std::string> Built;
  for (const auto &[Name, Make] : BuiltImages()) {
    if (std::find(Case.Arguments.begin(), Case.Arguments.end(), Name) != Case.Arguments.end()) {
      WriteFile(Name, Make());
    }
    // Every name is recorded, written or not. That is enough for the lookup below, because a word
    // of the row that equals a name has caused that image to be written.
    Built.insert(Name);
  }
  std::vector<std::string> Arguments;
  for (const std::string &Word : Case.Arguments) {
    // Tested before the tool runs, so a machine without the firmware packages reports a skip and
    // not a wrong exit status.
    if (Word.starts_with("/") && !fs::exists(Word)) {
      GTEST_SKIP() << Word << " is missing: Debian's firmware packages are not installed";
    }
    // Only whole words are replaced: "good.fd" becomes its path in the test's directory, while
    // "--json" or a GUID passes unchanged. missing.fd is given a path there too but is never
    // created, which is what makes it unreadable.
    Arguments.push_back(Built.count(Word) || Word == "missing.fd" || Word == "out.fd" ? PathOf(Word)
                                                                                      : Word);
  }
  // Stops here on another status, since the document would then describe a different outcome from
  // the one the row is about.
  ASSERT_EQ(Run(Arguments), Case.Status) << Err.str();
  const std::string Document = Out.str();
  // Schema is a C string, so it is made a std::string to compare the text and not the pointers.
  // The search includes the opening quote of the value, so an error member that is null does not
  // satisfy it.
  if (Case.Status == ToolUsageOrIoError && std::string(Case.Schema) != "scan.schema.json" &&
      std::string(Case.Schema) != "tree.schema.json") {
    EXPECT_NE(Document.find("\"error\": \""), std::string::npos) << Document;
  }
  WriteFile("document.json", std::vector<std::uint8_t>(Document.begin(), Document.end()));

  // The shell runs this line, and the single quotes keep a path with spaces in one word; a path
  // must not itself contain a single quote. Standard error goes to a file so that the validator's
  // complaint can be shown with the failure.
  const std::string Command = "/usr/bin/python3 '" + Validator.string() + "' '" +
                              SchemaDirectory.string() + "' '" + Case.Schema + "' '" +
                              PathOf("document.json") + "' 2>'" + PathOf("errors.txt") + "'";
  // On POSIX this is a wait status, not the plain exit code: a validator that exits with 1 is
  // reported as 256. Zero still means that it ran and accepted the document.
  const int Result = std::system(Command.c_str());
  // The shell creates errors.txt before it starts the validator, so the file is there to read even
  // when nothing was complained of.
  const std::vector<std::uint8_t> Errors = ReadFile("errors.txt");
  EXPECT_EQ(Result, 0) << std::string(Errors.begin(), Errors.end());
}

INSTANTIATE_TEST_SUITE_P(Commands, JsonSchemaTest, ::testing::ValuesIn(Cases), CaseName);

// A schema that no case exercises proves nothing about its command.
// The plans that apply reads are valid under plan.schema.json, and one with a step of another
// form is not.
class PlanSchemaTest : public SectionToolTest {};

// Validates the plans directly, without running the tool. The accepted and the rejected plans go
// through the same command, so the accepted ones also show that the validator and the schema were
// found.
TEST_F(PlanSchemaTest, PlansAreValidUnderTheirSchemaAndOthersAreNot) {
  std::vector<std::pair<std::string, ib::Bytes>> Plans;
  for (const auto &[Name, Make] : BuiltImages()) {
    // Matches both plan.json and refused-plan.json: a plan that apply refuses for what it asks
    // must still have the right form.
    if (Name.ends_with("plan.json")) {
      Plans.emplace_back(Name, Make());
    }
  }
  // The step names its file in a "file" member instead of in an "arguments" list. It is added here
  // and not to BuiltImages because it is no input for any row.
  Plans.emplace_back("other.json", PlanDocument(R"([{"command": "guard", "file": "RamDiskDxe"}])"));
  for (const auto &[Name, Plan] : Plans) {
    SCOPED_TRACE(Name);
    WriteFile(Name, Plan);
    const std::string Command = "/usr/bin/python3 '" + Validator.string() + "' '" +
                                SchemaDirectory.string() + "' plan.schema.json '" + PathOf(Name) +
                                "' 2>/dev/null";
    // One comparison serves both outcomes: the validator must exit with 0 for each plan except
    // other.json, and must not for that one.
    EXPECT_EQ(std::system(Command.c_str()) == 0, Name != "other.json");
  }
}

// Compares the directory with the table, so a schema added without a row fails here by name. The
// opposite mistake, a row naming a schema that does not exist, is left to the validator in that
// row's own test.
TEST(JsonSchemaCoverageTest, EverySchemaIsExercisedByACase) {
  std::set<std::string> Exercised = {"plan.schema.json"}; // an input: PlanSchemaTest
  for (const SchemaCase &Case : Cases) {
    Exercised.insert(Case.Schema);
  }
  // Entries are not filtered by extension: any other file put in this directory would need a row
  // as well, or an exception like the one below.
  for (const fs::directory_entry &Entry : fs::directory_iterator(SchemaDirectory)) {
    const std::string Name = Entry.path().filename().string();
    if (Name != "common.schema.json") {
      EXPECT_TRUE(Exercised.count(Name)) << Name << " has no case";
    }
  }
}

} // namespace

} // namespace Crc32Tests
