// SPDX-License-Identifier: MIT
// Guard: what each kind of file becomes, and the guards refused because nothing could open
// the file when the dispatcher starts it.

#include "EditFixture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

namespace Crc32Tests {

// Guarding: what each kind of file's sections become.
struct GuardCase {
  const char *Name;
  // Used twice: to build the input file, and again to build the file that unguarding must give
  // back. Among the cases 0x02 is freeform, 0x07 a driver and 0x09 an application.
  std::uint8_t Type;
  // Opcodes alone, ending in DepEnd; the test puts them in a section of type DepexSection. When
  // empty, the file is built with no such section at all, which is different from one that says
  // TRUE.
  ib::Bytes Depex;         // the file's dependency expression; empty: none
  // Compared with the dependency section's contents after its header. It also sets how many
  // sections the guarded file must have: one when this is empty, two otherwise.
  ib::Bytes ExpectedDepex; // after guarding; empty: none
};

// Builds the expression expected of a guarded driver that had none. The DXE dispatcher makes a
// driver without a dependency section wait for the architectural protocols, so a new section that
// asked for CRC32 alone would let it start earlier than before. The expression therefore spells
// out that implied wait and adds the extraction protocol as its last term. The order of the GUIDs
// matters, because the test compares bytes and not meaning.
ib::Bytes ArchitecturalAndCrc32() {
  ib::Bytes Out;
  const char *Protocols[] = {
      "665E3FF6-46CC-11D4-9A38-0090273FC14D", "26BACCB1-6F42-11D4-BCE7-0080C73C8881",
      "26BACCB2-6F42-11D4-BCE7-0080C73C8881", "1DA97072-BDDC-4B30-99F1-72A0B56FFF2A",
      "27CFAC87-46CC-11D4-9A38-0090273FC14D", "27CFAC88-46CC-11D4-9A38-0090273FC14D",
      "B7DFB4E1-052F-449F-87BE-9818FC91B733", "A46423E3-4617-49F1-B9FF-D1BFA9115839",
      "94AB2F58-1438-4EF1-9152-18941A3A0E68", "26BACCB3-6F42-11D4-BCE7-0080C73C8881",
      "1E5668E2-8481-11D4-BCF1-0080C73C8881", "6441F818-6362-4E44-B570-7DBA31DD2453",
      "665E3FF5-46CC-11D4-9A38-0090273FC14D", "5053697E-2CBC-4819-90D9-0580DEEE5754",
      "FC1BCDB0-7D31-49AA-936A-A4600D9DD083"};
  // The expression is postfix, so an AND may follow a push once two values are on the stack: PUSH,
  // PUSH, AND, PUSH, AND and so on. The 15 GUIDs give 15 pushes and 14 ANDs, then one END. An AND
  // after the first push would have a single operand.
  for (std::size_t Index = 0; Index < std::size(Protocols); Index++) {
    const ib::Bytes One = Push(ib::Guid(Protocols[Index]));
    Out.insert(Out.end(), One.begin(), One.end());
    if (Index > 0) {
      Out.push_back(DepAnd);
    }
  }
  Out.push_back(DepEnd);
  return Out;
}

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

// Takes one file through a full round: guard it, look at its new sections, guard it again, then
// unguard it. The later steps work on the image the first guard produced, so a failure in the
// first step usually brings down the rest.
TEST_P(GuardTest, WrapsEverySectionButTheDependencyAndRequiresTheDriver) {
  const GuardCase &Case = GetParam();
  // The file's sections as they were before guarding. They build the input, then serve as the
  // reference for what the wrapper holds and for the file that unguarding restores.
  std::vector<ib::Bytes> Original;
  // The dependency section has to come first: the check of the wrapped stream skips it by its
  // position at the front of Original.
  if (!Case.Depex.empty()) {
    Original.push_back(ib::Section(DepexSection, Case.Depex));
  }
  Original.push_back(ib::Section(ib::Pe32, ib::Pattern(500, 7)));
  Original.push_back(ib::UiSection("Guarded"));
  // The extraction driver is in the volume because a guard with default options is refused when no
  // file provides the protocol. NameB is a neighbour that is not asked for, so the count of
  // guarded files must stay at one.
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName}, {ExtractionDriverFile(), FileOf(NameA, ib::Stream(Original), Case.Type),
                             FileOf(NameB, Sections(2))});
  const FwImage::GuardOutcome Outcome =
      FwImage::GuardFiles(FwImage::ParseImage(Input), {G(NameA)}, {});
  EXPECT_EQ(Outcome.Guarded, 1U);
  // Out has to outlive the element pointers taken below, since they point into its parsed tree.
  const Edited Out = Expect(Outcome.Image);
  const Element *File = FileNamed(Out.Image.Root, NameA);
  ASSERT_NE(File, nullptr);
  // The user interface section now lies inside the CRC32 section, so finding the name shows that
  // the parser still reads through the wrapper.
  EXPECT_EQ(File->Name, "Guarded");
  // From here on this vector hides the helper function Sections, which was called above to build
  // NameB.
  std::vector<const Element *> Sections;
  // Looks at direct children alone. The sections that were wrapped sit deeper in the tree and must
  // not be counted, or the size check below would fail.
  for (const Element &Child : File->Children) {
    if (Child.Kind == ElementKind::Section) {
      Sections.push_back(&Child);
    }
  }
  // An assertion that stops the test, because the code below indexes the vector and takes its last
  // entry. A guarded freeform file has the wrapper alone; a guarded driver has its dependency
  // section and then the wrapper.
  ASSERT_EQ(Sections.size(), Case.ExpectedDepex.empty() ? 1U : 2U);
  if (!Case.ExpectedDepex.empty()) {
    // The dependency section stays outside the wrapper and ahead of it, as the dispatcher must
    // evaluate it before anything can open the guarded section.
    EXPECT_EQ(Sections[0]->Type, DepexSection);
    // The first four bytes are the section header; the opcodes follow.
    EXPECT_TRUE(ib::Bytes(Sections[0]->Bytes.begin() + 4, Sections[0]->Bytes.end()) ==
                Case.ExpectedDepex);
  }
  const Element &Guarded = *Sections.back();
  ASSERT_TRUE(Guarded.Crc32.has_value());
  EXPECT_EQ(Guarded.Crc32->Attributes, 0x03);
  // How many of the original sections stay out of the wrapper. It depends on Depex and not on
  // ExpectedDepex: a driver that had no expression gains one, yet none of its original sections
  // was left out.
  const std::size_t Kept = Case.Depex.empty() ? 0 : 1;
  // The wrapped stream starts at byte 28 of the section. It must equal the remaining original
  // sections laid out as a stream of their own, so their contents and the padding between them are
  // both checked.
  EXPECT_TRUE(ib::Bytes(Guarded.Bytes.begin() + 28, Guarded.Bytes.end()) ==
              ib::Stream(std::vector<ib::Bytes>(Original.begin() + Kept, Original.end())));
  // Guarding again leaves the file alone and says so.
  const FwImage::GuardOutcome Again = FwImage::GuardFiles(Out.Image, {G(NameA)}, {});
  // Stops the test here if there is no note, since the next lines read the first one.
  ASSERT_EQ(Again.Notes.size(), 1U);
  EXPECT_EQ(Again.Guarded, 0U);
  EXPECT_NE(Again.Notes[0].find("already guarded: left alone"), std::string::npos);
  // A file left alone is not a refusal: the outcome still carries an image, and it equals the
  // input byte for byte. std::get throws if the outcome holds something else.
  EXPECT_TRUE(std::get<ib::Bytes>(Again.Image) == Out.Bytes);

  // Unguarding gives the file back as it was, byte for byte, dependency expression and all.
  const FwImage::FileEdit Unguarded = FwImage::UnguardFiles(Out.Image, {G(NameA)});
  const Edited Back = Expect(Unguarded.Image);
  const Element *Restored = FileNamed(Back.Image.Root, NameA);
  // The hardest case is the driver that depends on nothing. Its guarded expression is PUSH CRC32,
  // END, with no TRUE left in it, yet TRUE, END must come back. For the driver without
  // dependencies, the section that guarding added has to disappear again.
  EXPECT_TRUE(ib::Bytes(Restored->Bytes.begin(), Restored->Bytes.end()) ==
              FileOf(NameA, ib::Stream(Original), Case.Type));
}

// Freeform files and applications gain no dependency section. For drivers, the requirement is
// joined to what was there: TRUE is replaced outright, since TRUE AND CRC32 is just CRC32, while
// PUSH X, END becomes PUSH X, PUSH CRC32, AND, END, with the old END moved behind the new terms.
INSTANTIATE_TEST_SUITE_P(
    Files, GuardTest,
    ::testing::Values(GuardCase{"Freeform", 0x02, {}, {}}, GuardCase{"Application", 0x09, {}, {}},
                      GuardCase{"DriverWithoutDependencies", 0x07, {}, ArchitecturalAndCrc32()},
                      GuardCase{"DriverThatDependsOnNothing",
                                0x07,
                                {DepTrue, DepEnd},
                                Concat({Push(ib::Crc32), {DepEnd}})},
                      GuardCase{"DriverWithDependencies", 0x07,
                                Concat({Push(SomeProtocol), {DepEnd}}),
                                Concat({Push(SomeProtocol), Push(ib::Crc32), {DepAnd, DepEnd}})}),
    CaseName);

// Covers refusals that come from the file itself: its type, the form of its dependency expression,
// or its absence from the image. The extraction driver is present in both volumes, so a missing
// provider cannot be the cause.
TEST(Guard, RefusesWhatTheDriverCannotServe) {
  // BEFORE takes a file's GUID as its operand and has to be the sole condition of its expression,
  // so there is no way to AND the CRC32 protocol onto it. SomeProtocol merely supplies the 16
  // bytes of a GUID here.
  const ib::Bytes Before =
      Concat({{DepBefore}, ib::Bytes(SomeProtocol.begin(), SomeProtocol.end()), {DepEnd}});
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {ExtractionDriverFile(), FileOf(NameA, Sections(1), PeimFile),
       FileOf(NameB, ib::Stream({ib::Section(DepexSection, Before), Sections(2)}), 0x07)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  EXPECT_NE(Refusal(FwImage::GuardFiles(Image, {G(NameA)}, {}).Image)
                .find("is a PEIM file: only freeform files, DXE drivers and applications"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::GuardFiles(Image, {G(NameB)}, {}).Image).find("BEFORE or AFTER"),
            std::string::npos);
  // A second volume, because NameA is already the PEIM in the first.
  const FwImage::FirmwareImage Mm = FwImage::ParseImage(
      ib::Volume({.Name = VolumeName}, {ExtractionDriverFile(), FileOf(NameA, Sections(1), 0x0A)}));
  EXPECT_NE(Refusal(FwImage::GuardFiles(Mm, {G(NameA)}, {}).Image).find("is an MM file: only"),
            std::string::npos);
  // Compared whole, unlike the refusals above, which are searched for a fragment.
  EXPECT_EQ(Refusal(FwImage::GuardFiles(Image, {G(NameC)}, {}).Image),
            "no file " + G(NameC).Text() + " in the image");
}

// Guards the dispatcher could never honour: a file started before any driver (an a-priori file
// of its volume lists it), an a-priori file, and any file of an image in which nothing provides
// the extraction protocol. Each case is a volume of the files named, NameA the file to guard.
struct GuardRefusalCase {
  const char *Name;
  std::vector<ib::Bytes> Files;
  // Usually NameA, but some cases ask for the a-priori file, the provider itself, or the same file
  // twice.
  std::vector<ib::GuidBytes> Guarded;
  // Left empty, the provider is looked for among the image's own files. ExtractorNamed points at
  // one file instead, and ExtractionProvided says that the firmware brings the protocol.
  FwImage::GuardOptions Options;
  // A fragment to be found in the message, not the whole of it, so a case can pin down just the
  // part it is about.
  std::string Refusal; // empty: the guard is made
};

class GuardRefusalTest : public ::testing::TestWithParam<GuardRefusalCase> {};

TEST_P(GuardRefusalTest, RefusesWhatCouldNotBoot) {
  const GuardRefusalCase &Case = GetParam();
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, Case.Files);
  std::vector<FwImage::FileChoice> Names;
  for (const ib::GuidBytes &Name : Case.Guarded) {
    Names.push_back(G(Name));
  }
  const FwImage::GuardOutcome Outcome =
      FwImage::GuardFiles(FwImage::ParseImage(Input), Names, Case.Options);
  // Has to return before the search below: an empty string is found in any message, so that check
  // would pass whatever the refusal said.
  if (Case.Refusal.empty()) {
    Expect(Outcome.Image);
    EXPECT_EQ(Outcome.Guarded, Names.size());
    return;
  }
  EXPECT_NE(Refusal(Outcome.Image).find(Case.Refusal), std::string::npos) << Refusal(Outcome.Image);
  // A refusal covers the whole request, so no file may be counted as guarded.
  EXPECT_EQ(Outcome.Guarded, 0U);
}

// The message when no provider is found at all. CannotServe below is for an image where drivers
// were found but none of them can do the job.
const std::string NoExtractor = "no file of the image provides the CRC32 section extraction "
                                "protocol, so nothing could open a guarded file";

// PUSH CRC32 OR TRUE: it may start without the protocol.
ib::Bytes DriverThatMayUseIt() {
  std::vector<std::uint8_t> Either = PushCrc32();
  // Postfix again: TRUE is the second operand, 0x04 is the OR that joins it to the push, and END
  // closes the expression.
  Either.insert(Either.end(), {DepTrue, 0x04, DepEnd});
  return FileOf(DriverFfs, ib::Stream({DependencyOn(Either), DriverImage()}), ib::DriverFile);
}

// Starts with a semicolon because it follows the reason given for the driver that was found. With
// several drivers, their reasons are joined the same way, as EveryDriverFoundIsNamed shows.
const std::string CannotServe = "; no other file of the image provides the CRC32 section "
                                "extraction protocol, so nothing could open a guarded file";

// The cases run from a-priori files, through providers found in the image, to providers named by
// option and bad requests. Many come in pairs that differ in one thing: NameA listed or not
// listed, a guarded driver alone or beside a usable one, the named file a freeform file or a
// driver. In AnAPrioriListCutShort, 20 bytes hold one 16-byte GUID and 4 bytes over, so the list
// is rejected as a whole. TheNamedProviderIsGuarded shows that a usable driver elsewhere in the
// image does not make up for a bad choice by name.
INSTANTIATE_TEST_SUITE_P(
    Guard, GuardRefusalTest,
    ::testing::Values(
        GuardRefusalCase{
            "ListedByTheDxeAPrioriFile",
            {ExtractionDriverFile(), APrioriOf(ib::DxeAPrioriFile, {NameB, NameA}), DriverA},
            {NameA},
            {},
            "file " + G(NameA).Text() + " is listed by the DXE a-priori file of volume " +
                G(VolumeName).Text() + ": the dispatcher starts it before any other driver"},
        GuardRefusalCase{"ListedByThePeiAPrioriFile",
                         {ExtractionDriverFile(), APrioriOf(ib::PeiAPrioriFile, {NameA}), DriverA},
                         {NameA},
                         {},
                         "is listed by the PEI a-priori file"},
        GuardRefusalCase{"TheAPrioriFileItself",
                         {ExtractionDriverFile(), APrioriOf(ib::DxeAPrioriFile, {NameB})},
                         {ib::DxeAPrioriFile},
                         {},
                         "is an a-priori file, which the dispatcher reads before any driver"},
        GuardRefusalCase{
            "AnAPrioriFileThatCannotBeRead",
            {ExtractionDriverFile(), FileOf(ib::DxeAPrioriFile, ib::UiSection("A")), DriverA},
            {NameA},
            {},
            "file " + G(NameA).Text() + " is in volume " + G(VolumeName).Text() +
                ", whose DXE a-priori file cannot be read (it holds no raw "
                "section), so whether the dispatcher starts this file first is not "
                "known"},
        GuardRefusalCase{"AnAPrioriListCutShort",
                         {ExtractionDriverFile(),
                          FileOf(ib::DxeAPrioriFile, ib::Section(ib::Raw, ib::Pattern(20))),
                          DriverA},
                         {NameA},
                         {},
                         "the image has problems: the DXE a-priori file's list of the files its "
                         "dispatcher starts first cannot be read: its raw section holds 20 bytes, "
                         "not a whole number of GUIDs at 0x"},
        GuardRefusalCase{"NotListed",
                         {ExtractionDriverFile(), APrioriOf(ib::DxeAPrioriFile, {NameB}), DriverA},
                         {NameA},
                         {},
                         ""},
        GuardRefusalCase{"NoExtractor", {DriverA}, {NameA}, {}, NoExtractor},
        GuardRefusalCase{"NoExtractorSaysTheFix",
                         {DriverA},
                         {NameA},
                         {},
                         "insert the driver's file first (Crc32SectionExtract.ffs, "
                         "Crc32SectionExtractConfigEntry.ffs or Crc32SectionExtractStrict.ffs), "
                         "name a file that provides it with --extractor, or say with "
                         "--extraction-provided that the firmware brings its own (as AAVMF "
                         "does)"},
        GuardRefusalCase{"TheDriverLiesInsideAGuardedVolume",
                         {DriverInAGuardedVolume(), DriverA},
                         {NameA},
                         {},
                         "the CRC32 section extraction driver's file " + G(DriverFfs).Text() +
                             " lies inside a CRC32 GUIDed section of file " + G(HolderName).Text() +
                             ", which nothing opens before it runs: nothing could open it" +
                             CannotServe},
        GuardRefusalCase{"TheDriverIsItselfGuarded",
                         {GuardedDriver(), DriverA},
                         {NameA},
                         {},
                         "the CRC32 section extraction driver's file " +
                             G(ConfigEntryDriverFfs).Text() +
                             " (Driver) is itself guarded: nothing could open it" + CannotServe},
        GuardRefusalCase{"TheDriverWaitsForItsOwnProtocol",
                         {DriverWaitingForItself(), DriverA},
                         {NameA},
                         {},
                         "the CRC32 section extraction driver's file " + G(DriverFfs).Text() +
                             " has a dependency expression that requires CRC32_SECTION_GUID: it "
                             "would wait for the protocol it installs itself, and never start"},
        GuardRefusalCase{"TheDriverIsAPeim",
                         {ExtractionDriverFile(DriverFfs, PeimFile), DriverA},
                         {NameA},
                         {},
                         "the CRC32 section extraction driver's file " + G(DriverFfs).Text() +
                             " is a file of type PEIM: only a DXE driver"},
        GuardRefusalCase{"EveryDriverFoundIsNamed",
                         {GuardedDriver(), GuardedDriver(StrictDriverFfs), DriverA},
                         {NameA},
                         {},
                         G(ConfigEntryDriverFfs).Text() +
                             " (Driver) is itself guarded: nothing could open it; the CRC32 "
                             "section extraction driver's file " +
                             G(StrictDriverFfs).Text() + " (Driver) is itself guarded"},
        GuardRefusalCase{
            "ADriverThatMayStartWithoutItServes", {DriverThatMayUseIt(), DriverA}, {NameA}, {}, ""},
        GuardRefusalCase{"AnotherDriverServesWhereOneCannot",
                         {GuardedDriver(), ExtractionDriverFile(StrictDriverFfs), DriverA},
                         {NameA},
                         {},
                         ""},
        GuardRefusalCase{"TheNamedProviderIsGuarded",
                         {GuardedDriver(NameC), ExtractionDriverFile(), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         "--extractor names file " + G(NameC).Text() +
                             " (Driver), which is itself guarded: nothing could open it"},
        GuardRefusalCase{"TheFirmwareProvidesItBesideAGuardedDriver",
                         {GuardedDriver(), DriverA},
                         {NameA},
                         ExtractionProvided(),
                         ""},
        GuardRefusalCase{"TheStrictDriverProvidesIt",
                         {ExtractionDriverFile(StrictDriverFfs), DriverA},
                         {NameA},
                         {},
                         ""},
        GuardRefusalCase{"TheFirmwareProvidesIt", {DriverA}, {NameA}, ExtractionProvided(), ""},
        GuardRefusalCase{"AFileNamedProvidesIt",
                         {FileOf(NameC, Sections(3), 0x07), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         ""},
        GuardRefusalCase{"TheNamedProviderIsAFreeformFile",
                         {FileOf(NameC, Sections(3)), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         "--extractor names file " + G(NameC).Text() +
                             " (Edited), which is a file of type freeform: only a DXE driver"},
        GuardRefusalCase{"TheNamedProviderIsAnApplication",
                         {FileOf(NameC, Sections(3), 0x09), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         "which is a file of type application: only a DXE driver"},
        GuardRefusalCase{"AnMmAndDxeDriverProvidesIt",
                         {FileOf(NameC, Sections(3), 0x0C), DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         ""},
        GuardRefusalCase{"TheNamedProviderIsMissing",
                         {DriverA},
                         {NameA},
                         ExtractorNamed(NameC),
                         "no file " + G(NameC).Text() + " in the image, which --extractor says"},
        GuardRefusalCase{"TheNamedProviderItself",
                         {FileOf(NameC, Sections(3), 0x07), DriverA},
                         {NameC},
                         ExtractorNamed(NameC),
                         "provides the CRC32 section extraction protocol (--extractor): guarded, "
                         "nothing could open it"},
        GuardRefusalCase{"TheDriversOwnFile",
                         {ExtractionDriverFile(StrictDriverFfs)},
                         {StrictDriverFfs},
                         {},
                         "is the CRC32 section extraction driver: guarded, nothing could open it"},
        GuardRefusalCase{"GivenTwice",
                         {ExtractionDriverFile(), DriverA},
                         {NameA, NameA},
                         {},
                         "file " + G(NameA).Text() + " is given twice"}),
    CaseName);

} // namespace Crc32Tests
