// SPDX-License-Identifier: MIT
// Replace: the new body of a section, what keeps its bytes, what is refused.

#include "EditFixture.h"
#include "Locate.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Crc32Tests {

// A compression section of EFI_NOT_COMPRESSED holds its sections as they are: a new body inside
// it changes its UncompressedLength with its size.
TEST(Replace, InsideAnUncompressedSectionItsLengthFollows) {
  // Builds the same file around whatever raw body it is given, so the input and the expected
  // output differ in nothing but that body and the lengths and checksums that follow from it.
  const auto FileWith = [](const ib::Bytes &Raw) {
    return FileOf(NameA, ib::UncompressedSection(
                             ib::Stream({ib::Section(ib::Raw, Raw), ib::UiSection("A")})));
  };
  // B lies behind the file that grows, so the edit also has to move a file it was not asked to
  // change.
  const ib::Bytes B = FileOf(NameB, Sections(2));
  const FwImage::FirmwareImage Image =
      FwImage::ParseImage(ib::Volume({.Name = VolumeName}, {FileWith(ib::Pattern(300, 1)), B}));
  // The body grows from 300 to 1000 bytes, so each length around it has to grow by the same 700
  // bytes.
  const Edited Out =
      Expect(FwImage::ReplaceSection(Image, G(NameA), ib::Raw, ib::Pattern(1000, 4)).Image);
  // The expected volume is built from scratch rather than derived from the edit's output. A
  // length, checksum or file offset left stale anywhere in the volume therefore shows up as a
  // difference.
  EXPECT_TRUE(Out.Bytes == ib::Volume({.Name = VolumeName}, {FileWith(ib::Pattern(1000, 4)), B}));
}

// The least PE image there is for the purpose: "MZ", e_lfanew, "PE\0\0" and the machine type.
TEST(Replace, TheBodyChangesAndTheFileAndItsGuardStay) {
  constexpr std::uint16_t X64 = 0x8664, AArch64 = 0xAA64;
  const ib::Bytes Driver =
      ib::File({.Name = NameA, .Type = 0x07},
               ib::Stream({ib::Section(DepexSection, {DepTrue, DepEnd}),
                           ib::Crc32Section(ib::Stream({ib::Section(ib::Pe32, ib::PeImage(X64)),
                                                        ib::UiSection("Replaced")}))}));
  const ib::Bytes Input =
      ib::Volume({.Name = VolumeName},
                 {FileOf(NameC,
                         ib::LzmaSection(ib::Section(
                             ib::VolumeImage, ib::Volume({.Name = InnerName, .Length = 16384},
                                                         {Driver, FileOf(NameB, Sections(2))}))),
                         ib::VolumeImageFile)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const ib::Bytes NewImage = ib::PeImage(X64, 3000);
  // The image holds no extraction driver: the guarded file's is said to come from elsewhere.
  const Edited Out = Expect(FwImage::ReplaceSection(Image, G(NameA), ib::Pe32, NewImage, false,
                                                    ProvidedElsewhere().Extraction)
                                .Image);
  const Element *File = FileNamed(Out.Image.Root, NameA);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Type, 0x07);
  EXPECT_EQ(File->Name, "Replaced");
  const Element &Guard = File->Children.at(2);
  ASSERT_TRUE(Guard.Crc32.has_value()); // and it matches the new content (Expect checks)
  const Element &Pe32 = Guard.Children.at(0);
  EXPECT_TRUE(ib::Bytes(Pe32.Bytes.begin() + 4, Pe32.Bytes.end()) == NewImage);
  // The dependency section before the guard keeps its bytes.
  const Element &Depex = FileNamed(Image.Root, NameA)->Children.at(0);
  EXPECT_TRUE(std::equal(Depex.Bytes.begin(), Depex.Bytes.end(), File->Children.at(0).Bytes.begin(),
                         File->Children.at(0).Bytes.end()));

  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::Pe32, ib::PeImage(AArch64)).Image)
                .find("the new image is for AArch64 (machine 0xAA64), and the one it replaces for "
                      "x64 (machine 0x8664)"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::Pe32, ib::Pattern(300)).Image)
                .find("the new body is not a PE image"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::GuidDefined, NewImage).Image)
                .find("is an encapsulation"),
            std::string::npos);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameB), ib::Pe32, NewImage).Image)
                .find("has no PE32 section"),
            std::string::npos);
}

// A firmware loads an image as what its subsystem says: the new image of a PE32 or TE section
// is of the kind the old one is (an application, a driver, boot-service or runtime), and one
// whose subsystem cannot be read is refused, as is an old one that cannot be.
TEST(Replace, TheNewImageIsOfTheKindItReplaces) {
  constexpr std::uint16_t X64 = 0x8664, RuntimeDriver = 12;
  constexpr std::uint8_t TeSection = 0x12;
  const auto Headerless = [] {
    ib::Bytes Image = ib::PeImage(X64);
    constexpr std::size_t MagicAt = 0x80 + 24;
    Image[MagicAt] = Image[MagicAt + 1] = 0;
    return Image;
  };
  const auto Te = [](std::uint8_t Subsystem) {
    constexpr std::size_t MachineAt = 2, SubsystemAt = 5;
    ib::Bytes Image = ib::TeImage(0, 0x200);
    Image[MachineAt] = static_cast<std::uint8_t>(X64);
    Image[MachineAt + 1] = static_cast<std::uint8_t>(X64 >> 8);
    Image[SubsystemAt] = Subsystem;
    return Image;
  };
  const struct {
    const char *Name;
    std::uint8_t Type;
    ib::Bytes Old, New;
    const char *Refused; // nothing: replaced
  } Cases[] = {
      {"runtime driver for a boot-service driver", ib::Pe32, ib::PeImage(X64),
       ib::PeImage(X64, 512, RuntimeDriver), nullptr},
      {"application for an application", ib::Pe32, ib::PeImage(X64, 256, ib::Application),
       ib::PeImage(X64, 512, ib::Application), nullptr},
      {"application for a driver", ib::Pe32, ib::PeImage(X64),
       ib::PeImage(X64, 512, ib::Application),
       "the new image is an EFI application (subsystem 10), and the one it replaces a "
       "boot-service driver (subsystem 11)"},
      {"driver for an application", ib::Pe32, ib::PeImage(X64, 256, ib::Application),
       ib::PeImage(X64, 512, RuntimeDriver),
       "the new image is a runtime driver (subsystem 12), and the one it replaces an EFI "
       "application (subsystem 10)"},
      {"image without an optional header", ib::Pe32, ib::PeImage(X64), Headerless(),
       "the new image's subsystem cannot be read (it has no PE32 or PE32+ optional header)"},
      {"for an image without an optional header", ib::Pe32, Headerless(), ib::PeImage(X64),
       "holds an image whose subsystem cannot be read: it has no PE32 or PE32+ optional header"},
      {"TE application for a TE driver", TeSection, Te(ib::BootServiceDriver), Te(ib::Application),
       "the new image is an EFI application (subsystem 10), and the one it replaces a "
       "boot-service driver (subsystem 11)"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const FwImage::FirmwareImage Image = FwImage::ParseImage(
        ib::Volume({.Name = VolumeName},
                   {ib::File({.Name = NameA, .Type = 0x07},
                             ib::Stream({ib::Section(Case.Type, Case.Old), ib::UiSection("A")}))}));
    const FwImage::FileEdit Edit = FwImage::ReplaceSection(Image, G(NameA), Case.Type, Case.New);
    if (Case.Refused == nullptr) {
      const Edited Out = Expect(Edit.Image);
      const Element &Section = FileNamed(Out.Image.Root, NameA)->Children.at(0);
      EXPECT_TRUE(ib::Bytes(Section.Bytes.begin() + 4, Section.Bytes.end()) == Case.New);
    } else {
      EXPECT_NE(Refusal(Edit.Image).find(Case.Refused), std::string::npos) << Refusal(Edit.Image);
    }
  }
}

// A section replaced with the body it had changes nothing: the LZMA section around it keeps its
// stream (encoded here at another preset than the tool's, so that one written anew would differ).
TEST(Replace, WithTheBodyItHadTheImageKeepsEveryByte) {
  // The same bytes go into the input and, below, into the edit.
  const ib::Bytes Body = ib::Pattern(3000, 9);
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {FileOf(NameC,
              ib::LzmaSection(ib::Section(ib::VolumeImage,
                                          ib::Volume({.Name = InnerName, .Length = 16384},
                                                     {FileOf(NameA, ib::Section(ib::Raw, Body)),
                                                      FileOf(NameB, Sections(2))})),
                              ib::LzmaFields{.Preset = 0}),
              ib::VolumeImageFile)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const FwImage::FileEdit Same = FwImage::ReplaceSection(Image, G(NameA), ib::Raw, Body);
  EXPECT_TRUE(Expect(Same.Image).Bytes == Input);
  // The edit is still reported although no byte differs: Changed counts the section that was asked
  // for, not a difference in the output.
  EXPECT_EQ(Same.Changed.size(), 1U);
  // Another body is written anew, and the stream with it.
  const Edited Other =
      Expect(FwImage::ReplaceSection(Image, G(NameA), ib::Raw, ib::Pattern(3000, 8)).Image);
  // The other body also has 3000 bytes, so the difference comes from content alone and not from a
  // changed length.
  EXPECT_TRUE(Other.Bytes != Input);
}

// New bodies that are not what their section claims, or that drop the guard's wait for the
// extraction driver; NameA is a guarded driver, NameB a plain one, each with a dependency
// section, a name and a version.
struct ReplaceBodyCase {
  const char *Name;
  // Points at NameA for the guarded file or NameB for the plain one; the test dereferences it to
  // name the file to edit.
  const ib::GuidBytes *File;
  // Type of the section whose body is replaced.
  std::uint8_t Type;
  ib::Bytes Body;
  std::string Refusal; // empty: the body goes in
};

class ReplaceBodyTest : public ::testing::TestWithParam<ReplaceBodyCase> {};

// Builds one image with both files for each case and makes a single edit to it. An empty Refusal
// turns the case round: the edit must then succeed and the file must still be found.
TEST_P(ReplaceBodyTest, RefusesABodyThatIsNotWhatItsSectionClaims) {
  const ReplaceBodyCase &Case = GetParam();
  // Both files share these sections, so a case can aim at either one. The version body is a
  // little-endian 16-bit build number, here 1, followed by its text.
  const ib::Bytes Named =
      ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664)), ib::UiSection("Driver"),
                  ib::Section(VersionSection, Concat({{1, 0}, Ucs2("1.0")}))});
  // The dependency of NameA is in postfix form: it pushes two GUIDs, joins them with AND and ends,
  // so both are required. That of NameB is plain TRUE.
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {ExtractionDriverFile(),
       FileOf(
           NameA,
           ib::Stream({ib::Section(DepexSection,
                                   Concat({Push(SomeProtocol), Push(ib::Crc32), {DepAnd, DepEnd}})),
                       ib::Crc32Section(Named)}),
           0x07),
       FileOf(NameB, ib::Stream({ib::Section(DepexSection, {DepTrue, DepEnd}), Named}), 0x07)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const FwImage::FileEdit Edit =
      FwImage::ReplaceSection(Image, G(*Case.File), Case.Type, Case.Body);
  if (Case.Refusal.empty()) {
    const Edited Out = Expect(Edit.Image);
    EXPECT_NE(FileNamed(Out.Image.Root, *Case.File), nullptr);
  } else {
    // Matches a part of the message, so a case need not repeat the text around it; the whole
    // message is printed when the part is missing.
    EXPECT_NE(Refusal(Edit.Image).find(Case.Refusal), std::string::npos) << Refusal(Edit.Image);
  }
}

// Shared by the three cases whose expression can be true without the CRC32 GUID: plain TRUE, NOT
// of it, and OR with another protocol. AND with another protocol still requires it and is
// accepted.
const std::string DropsTheGuard =
    "does not require CRC32_SECTION_GUID, so the dispatcher could "
    "start the file before anything can open its CRC32 GUIDed section";

INSTANTIATE_TEST_SUITE_P(
    Replace, ReplaceBodyTest,
    ::testing::Values(
        ReplaceBodyCase{
            "TrueInAGuardedFile", &NameA, DepexSection, {DepTrue, DepEnd}, DropsTheGuard},
        ReplaceBodyCase{"NotCrc32InAGuardedFile", &NameA, DepexSection,
                        Concat({Push(ib::Crc32), {0x05, DepEnd}}), DropsTheGuard},
        ReplaceBodyCase{"Crc32OrAnotherInAGuardedFile", &NameA, DepexSection,
                        Concat({Push(ib::Crc32), Push(SomeProtocol), {0x04, DepEnd}}),
                        DropsTheGuard},
        ReplaceBodyCase{"AnotherAndCrc32InAGuardedFile", &NameA, DepexSection,
                        Concat({Push(ib::Crc32), Push(SomeProtocol), {DepAnd, DepEnd}}), ""},
        ReplaceBodyCase{"TrueInAPlainFile", &NameB, DepexSection, {DepTrue, DepEnd}, ""},
        ReplaceBodyCase{"TextAsADependency",
                        &NameB,
                        DepexSection,
                        {'h', 'e', 'l', 'l', 'o', '\n'},
                        "the new body is not a dependency expression: unknown opcode"},
        ReplaceBodyCase{"ADependencyWithoutEnd",
                        &NameB,
                        DepexSection,
                        {DepTrue},
                        "the new body is not a dependency expression"},
        ReplaceBodyCase{"AnOddLengthName", &NameA, UiSectionType, Concat({Ucs2("Renamed"), {0}}),
                        "the new body is not a name: its text takes 17 bytes"},
        // A body without a NUL byte is UTF-8 text, as ffs --ui takes it.
        ReplaceBodyCase{
            "ANameAsUtf8Text", &NameA, UiSectionType, {'R', 'e', 'n', 'a', 'm', 'e', 'd'}, ""},
        ReplaceBodyCase{"ANameOfBytesThatAreNotText",
                        &NameB,
                        UiSectionType,
                        {'R', 0xFF, 'e'},
                        "the new body is not a name, in UCS-2 ending in NUL or as UTF-8 text: it "
                        "is not UTF-8: byte 0xFF at offset 1"},
        ReplaceBodyCase{"ANameOfAnEmptyLine",
                        &NameB,
                        UiSectionType,
                        {'\n'},
                        "the new body is not a name: it holds no text"},
        ReplaceBodyCase{"AVersionAsUtf8Text", &NameB, VersionSection, {'2', '.', '0', '\n'}, ""},
        ReplaceBodyCase{"ANameWithoutNul", &NameB, UiSectionType, Ucs2("Renamed", false),
                        "does not end in a NUL character"},
        ReplaceBodyCase{"ANameWithANulInside", &NameB, UiSectionType,
                        Concat({Ucs2("Re"), Ucs2("named")}),
                        "holds a NUL character before its end"},
        ReplaceBodyCase{"AName", &NameA, UiSectionType, Ucs2("Renamed"), ""},
        // A version's body is its text, as extract writes it: the build number is kept.
        ReplaceBodyCase{"AVersionOfOneByte",
                        &NameB,
                        VersionSection,
                        {0},
                        "the new body is not a version: its text takes 1 bytes"},
        ReplaceBodyCase{"AVersionOfOddText", &NameB, VersionSection, Concat({Ucs2("2.0"), {0}}),
                        "the new body is not a version: its text takes 9 bytes"},
        ReplaceBodyCase{"AVersion", &NameB, VersionSection, Ucs2("2.0"), ""}),
    CaseName);

// A UI or version body given as UTF-8 text is stored as ffs writes it: UCS-2 ending in NUL,
// without the newline that ends a text file; a version keeps its build number.
TEST(ReplaceText, Utf8TextIsStoredAsUcs2AndAVersionKeepsItsBuildNumber) {
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {FileOf(NameB,
              ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664)), ib::UiSection("Driver"),
                          ib::Section(VersionSection, Concat({{7, 1}, Ucs2("1.0")}))}),
              0x07)});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const std::string Text = "R\xC3\xA9nam\xC3\xA9\n";
  const Edited Named = Expect(
      FwImage::ReplaceSection(Image, G(NameB), UiSectionType, ib::Bytes(Text.begin(), Text.end()))
          .Image);
  const Element *File = FileNamed(Named.Image.Root, NameB);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Name, "R\xC3\xA9nam\xC3\xA9");
  const Edited Versioned =
      Expect(FwImage::ReplaceSection(Image, G(NameB), VersionSection, {'2', '.', '1'}).Image);
  EXPECT_TRUE(
      Versioned.Bytes ==
      Expect(FwImage::ReplaceSection(Image, G(NameB), VersionSection, Ucs2("2.1")).Image).Bytes);
  File = FileNamed(Versioned.Image.Root, NameB);
  ASSERT_NE(File, nullptr);
  const std::vector<const Element *> Versions = FwImage::FindSections(*File, VersionSection);
  ASSERT_EQ(Versions.size(), 1U);
  EXPECT_TRUE(ib::Bytes(Versions[0]->Bytes.begin() + 4, Versions[0]->Bytes.end()) ==
              Concat({{7, 1}, Ucs2("2.1")}));
}

// A guarded file's content changes only where something opens it, and no change takes away what
// opened the guarded files; what nothing opened before stays so for an edit of another file.
TEST(Replace, LeavesNoGuardedFileThatNothingCanOpen) {
  const ib::Bytes Guarded =
      FileOf(NameA, ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(40, 1))})));
  const ib::Bytes Plain = FileOf(NameB, Sections(2));
  const std::string Label = "file " + G(NameA).Text() + " is guarded, and ";
  const FwImage::FirmwareImage Alone =
      FwImage::ParseImage(ib::Volume({.Name = VolumeName}, {Guarded, Plain}));
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Alone, G(NameA), ib::Raw, ib::Pattern(50, 3)).Image)
                .find(Label + "no file of the image provides the CRC32 section extraction "
                              "protocol"),
            std::string::npos);
  Expect(FwImage::ReplaceSection(Alone, G(NameA), ib::Raw, ib::Pattern(50, 3), false,
                                 ProvidedElsewhere().Extraction)
             .Image);
  Expect(FwImage::ReplaceSection(Alone, G(NameB), ib::Raw, ib::Pattern(50, 3)).Image);

  const ib::Bytes Driver = FileOf(
      DriverFfs, ib::Stream({DependencyOn({DepTrue, DepEnd}), DriverImage()}), ib::DriverFile);
  const FwImage::FirmwareImage WithDriver =
      FwImage::ParseImage(ib::Volume({.Name = VolumeName}, {Driver, Guarded, Plain}));
  Expect(FwImage::ReplaceSection(WithDriver, G(NameA), ib::Raw, ib::Pattern(50, 3)).Image);
  ib::Bytes Self = PushCrc32();
  Self.push_back(DepEnd);
  EXPECT_NE(Refusal(FwImage::ReplaceSection(WithDriver, G(DriverFfs), DepexSection, Self).Image)
                .find(Label + "the CRC32 section extraction driver's file " + G(DriverFfs).Text() +
                      " has a dependency expression that requires CRC32_SECTION_GUID"),
            std::string::npos);
}

} // namespace Crc32Tests
