// SPDX-License-Identifier: MIT
// Insert and replace beside the a-priori files: no edit leaves a guarded file that a
// dispatcher starts before the extraction driver, on the independent builder and Debian's OVMF.

#include "EditFixture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Crc32Tests {

// Insert and replace, like guard, leave no guarded file where a dispatcher starts it before the
// extraction driver: whether the guarded file or the a-priori list that names it is what
// changes. The volume holds the extraction driver, a DXE list naming NameA and NameB, a PEI
// list naming NameD, the plain driver NameA and the guarded freeform file NameC; the case
// inserts its file (Replace: in place of the one of its name) or gives its a-priori file's raw
// section a new body.
struct APrioriEditCase {
  const char *Name;
  ib::Bytes File;           // inserted; empty: a list is replaced
  bool Replace = false;     // the inserted file takes the place of the one of its name
  ib::GuidBytes List = {};  // the a-priori file whose raw section is replaced
  ib::Bytes Body = {};      // its new raw section body
  std::string Refusal = {}; // empty: the edit is made
};

const ib::GuidBytes NameD = ib::Guid("ED170000-000D-4000-8000-00000000000D");

// A file as guard writes it: a driver's dependency expression requires the extraction driver.
ib::Bytes GuardedOf(const ib::GuidBytes &Name, std::uint8_t Type = ib::DriverFile) {
  const ib::Bytes Guarded = ib::Crc32Section(Pe32Of(0x8664));
  if (Type != ib::DriverFile) {
    return FileOf(Name, Guarded, Type);
  }
  return FileOf(
      Name, ib::Stream({ib::Section(DepexSection, Concat({Push(ib::Crc32), {DepEnd}})), Guarded}),
      Type);
}

std::string StartedFirst(const ib::GuidBytes &Name, const char *Phase) {
  return "file " + G(Name).Text() + ", which holds a CRC32 GUIDed section, is listed by the " +
         Phase + " a-priori file of volume " + G(VolumeName).Text() +
         ": the dispatcher starts it before any other driver, whatever its dependencies, so "
         "before the CRC32 section extraction driver that would open it";
}

const std::string NotAList = "the new body is not an a-priori list, the names of the files the "
                             "dispatcher starts first one GUID after another: its raw section "
                             "holds 17 bytes, not a whole number of GUIDs";

class APrioriEditTest : public ::testing::TestWithParam<APrioriEditCase> {};

TEST_P(APrioriEditTest, LeavesNoGuardedFileStartedBeforeTheExtractionDriver) {
  const APrioriEditCase &Case = GetParam();
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Volume(
      {.Name = VolumeName},
      {ExtractionDriverFile(), APrioriOf(ib::DxeAPrioriFile, {NameA, NameB}),
       APrioriOf(ib::PeiAPrioriFile, {NameD}), DriverA, GuardedOf(NameC, ib::FreeformFile)}));
  FwImage::OrError<ib::Bytes> Result = FwImage::EditError{"(no edit)"};
  if (Case.File.empty()) {
    Result = FwImage::ReplaceSection(Image, G(Case.List), ib::Raw, Case.Body).Image;
  } else if (const FwImage::OrError<FwImage::FfsFile> Read = FwImage::ReadFfsFile(Case.File);
             const FwImage::EditError *Error = std::get_if<FwImage::EditError>(&Read)) {
    Result = *Error;
  } else {
    const FwImage::InsertOutcome Outcome =
        FwImage::InsertFiles(Image, G(VolumeName), {std::get<FwImage::FfsFile>(Read)},
                             {.Replace = Case.Replace, .AllowCrc32Mismatch = false});
    Result = Outcome.Image;
    EXPECT_EQ(Outcome.Inserted.size() + Outcome.Replaced.size(), Case.Refusal.empty() ? 1U : 0U);
  }
  if (Case.Refusal.empty()) {
    Expect(Result);
  } else {
    EXPECT_NE(Refusal(Result).find(Case.Refusal), std::string::npos) << Refusal(Result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, APrioriEditTest,
    ::testing::Values(
        APrioriEditCase{"AGuardedFileInPlaceOfAListedOne",
                        GuardedOf(NameA),
                        true,
                        {},
                        {},
                        StartedFirst(NameA, "DXE")},
        APrioriEditCase{"APlainFileInPlaceOfAListedOne",
                        FileOf(NameA, Pe32Of(0x8664), ib::DriverFile), true},
        APrioriEditCase{"ANewGuardedFileTheDxeListNames",
                        GuardedOf(NameB),
                        false,
                        {},
                        {},
                        StartedFirst(NameB, "DXE")},
        APrioriEditCase{"ANewGuardedFileThePeiListNames",
                        GuardedOf(NameD, ib::FreeformFile),
                        false,
                        {},
                        {},
                        StartedFirst(NameD, "PEI")},
        APrioriEditCase{"ANewGuardedFileNoListNames",
                        GuardedOf(ib::Guid("ED170000-000E-4000-8000-00000000000E"))},
        APrioriEditCase{"ADxeListNamingTheGuardedFileInPlaceOfTheList",
                        APrioriOf(ib::DxeAPrioriFile, {NameA, NameC}),
                        true,
                        {},
                        {},
                        StartedFirst(NameC, "DXE")},
        APrioriEditCase{"AGuardedListInPlaceOfTheList",
                        FileOf(ib::DxeAPrioriFile,
                               ib::Crc32Section(ib::Section(ib::Raw, ib::GuidList({NameA})))),
                        true,
                        {},
                        {},
                        "file " + G(ib::DxeAPrioriFile).Text() +
                            ", which holds a CRC32 GUIDed section, is an a-priori file, which "
                            "the dispatcher reads before any driver has started"},
        APrioriEditCase{"AListCutShortInPlaceOfTheList",
                        FileOf(ib::DxeAPrioriFile, ib::Section(ib::Raw, ib::Pattern(17))),
                        true,
                        {},
                        {},
                        "is damaged: the DXE a-priori file's list of the files its dispatcher "
                        "starts first cannot be read: its raw section holds 17 bytes, not a "
                        "whole number of GUIDs"},
        APrioriEditCase{"ADxeListThatAddsTheGuardedFile",
                        {},
                        false,
                        ib::DxeAPrioriFile,
                        ib::GuidList({NameA, NameB, NameC}),
                        StartedFirst(NameC, "DXE")},
        APrioriEditCase{"APeiListThatAddsTheGuardedFile",
                        {},
                        false,
                        ib::PeiAPrioriFile,
                        ib::GuidList({NameC, NameD}),
                        StartedFirst(NameC, "PEI")},
        APrioriEditCase{
            "ADxeListOfPlainFiles", {}, false, ib::DxeAPrioriFile, ib::GuidList({NameB, NameD})},
        APrioriEditCase{"AnEmptyDxeList", {}, false, ib::DxeAPrioriFile, {}},
        APrioriEditCase{
            "ADxeListCutShort", {}, false, ib::DxeAPrioriFile, ib::Pattern(17), NotAList},
        APrioriEditCase{"APeiListCutShort",
                        {},
                        false,
                        ib::PeiAPrioriFile,
                        Concat({ib::GuidList({NameD}), {0}}),
                        NotAList}),
    CaseName);

// The two ways past guard's refusal that Debian's OVMF showed: a guarded RamDiskDxe in place of
// the plain one that the DXE a-priori file lists, and that list given RamDiskDxe's name once it
// is guarded. Both are refused in guard's words.
TEST(Edits, DebiansOvmfGetsNoGuardedFileInItsDxeAPrioriList) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (!std::filesystem::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: install the ovmf package";
  }
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Path));
  const ib::GuidBytes RamDiskDxe = ib::Guid("28A03FF4-12B3-4305-A417-BB1A4F94081E");
  const FwImage::Guid DxeVolume = *FwImage::Guid::Parse("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1");
  const Edited Guarded =
      Expect(FwImage::GuardFiles(Image, {G(RamDiskDxe)}, ExtractionProvided()).Image);
  const Element *List = FileNamed(Image.Root, ib::DxeAPrioriFile);
  ASSERT_NE(List, nullptr);
  const Element &Raw = *FwImage::FindSections(*List, ib::Raw).at(0);
  const ib::Bytes Longer =
      Concat({ib::Bytes(Raw.Bytes.begin() + 4, Raw.Bytes.end()), ib::GuidList({RamDiskDxe})});
  const std::string Label = "file " + G(RamDiskDxe).Text() + " (RamDiskDxe)";
  const std::string Why = " is listed by the DXE a-priori file of volume " + DxeVolume.Text() +
                          ": the dispatcher starts it before any other driver, whatever its "
                          "dependencies, so before the CRC32 section extraction driver that "
                          "would open it";
  const std::string Refused = Label + ", which holds a CRC32 GUIDed section," + Why;

  EXPECT_EQ(
      Refusal(FwImage::ReplaceSection(Guarded.Image, G(ib::DxeAPrioriFile), ib::Raw, Longer).Image),
      Refused);
  const Edited Listed =
      Expect(FwImage::ReplaceSection(Image, G(ib::DxeAPrioriFile), ib::Raw, Longer).Image);
  EXPECT_EQ(Refusal(FwImage::GuardFiles(Listed.Image, {G(RamDiskDxe)}, ExtractionProvided()).Image),
            Label + Why +
                "; leave it out of --file and guard the others without it: it stays unguarded");
  const Element *GuardedFile = FileNamed(Guarded.Image.Root, RamDiskDxe);
  ASSERT_NE(GuardedFile, nullptr);
  const FwImage::InsertOutcome Inserted =
      FwImage::InsertFiles(Listed.Image, DxeVolume,
                           {Ffs(ib::Bytes(GuardedFile->Bytes.begin(), GuardedFile->Bytes.end()))},
                           {.Replace = true, .AllowCrc32Mismatch = false});
  EXPECT_EQ(Refusal(Inserted.Image), Refused);
  EXPECT_TRUE(Inserted.Replaced.empty());
}

} // namespace Crc32Tests
