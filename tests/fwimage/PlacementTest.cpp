// SPDX-License-Identifier: MIT
// Volumes that run their images in place: which do, and the edits refused that would move one
// of their images, on the independent builder and on Debian's AAVMF and OVMF.

#include "Placement.h"
#include "EditFixture.h"
#include "NamedCase.h"
#include "ParseContext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace Crc32Tests {

// Volumes that run their images in place (the PEIMs of a PEI volume): an edit may not move one
// of their images, nor put one where it is not linked to run.
constexpr std::uint64_t PeiBase = 0x820000;
constexpr std::uint16_t TeStripped = 0x1C0; // the PE headers a TE image's 40-byte header replaces
constexpr std::uint64_t TeHeader = 40, FileHeader = 24, SectionHeader = 4;

struct PlacedFile {
  const ib::GuidBytes *Name;
  bool Te;
  std::size_t Length;
};

// Each file one image section and a name, the image linked for where it lies when the volume
// runs at Base (0: linked for 0, as the images of a DXE volume are).
ib::Bytes ImageFile(const ib::GuidBytes &Name, bool Te, std::size_t Length, std::uint64_t Linked) {
  const ib::Bytes Image = Te ? ib::TeImage(Linked - TeStripped + TeHeader, TeStripped, Length)
                             : ib::LinkedPeImage(static_cast<std::uint32_t>(Linked), Length);
  return FileOf(Name, ib::Stream({ib::Section(Te ? ib::Te : ib::Pe32, Image), ib::UiSection("P")}),
                PeimFile);
}

ib::Bytes DxeDriverFile() {
  return FileOf(ib::Guid("ED170000-000D-4000-8000-00000000000D"),
                ib::Stream({ib::Section(ib::Pe32, ib::LinkedPeImage(0))}), ib::DriverFile);
}

std::vector<ib::Bytes> PlacedFiles(std::uint64_t Base, const std::vector<PlacedFile> &Files) {
  std::vector<ib::Bytes> Out;
  std::uint64_t At = FirstFile;
  for (const PlacedFile &File : Files) {
    const std::uint64_t Linked = Base == 0 ? 0 : Base + At + FileHeader + SectionHeader;
    Out.push_back(ImageFile(*File.Name, File.Te, File.Length, Linked));
    At = (At + Out.back().size() + 7) / 8 * 8;
  }
  return Out;
}

const std::vector<PlacedFile> ThreePeims = {
    {&NameA, true, 512}, {&NameB, false, 768}, {&NameC, true, 256}};

TEST(Placement, AVolumeRunsItsImagesInPlaceOnlyWhereAllOfThemAgree) {
  const auto Base = [](const std::vector<ib::Bytes> &Files) {
    const FwImage::FirmwareImage Image =
        FwImage::ParseImage(ib::Volume({.Name = VolumeName}, Files));
    return FwImage::PlacedVolumeBase(Image.Root.Children[0]);
  };
  EXPECT_EQ(Base(PlacedFiles(PeiBase, ThreePeims)), PeiBase);
  EXPECT_EQ(Base(PlacedFiles(PeiBase, {{&NameA, true, 512}, {&NameB, false, 256}})), PeiBase);
  // A DXE driver's image is loaded and relocated wherever it lies: it counts for nothing.
  std::vector<ib::Bytes> WithDriver = PlacedFiles(PeiBase, ThreePeims);
  WithDriver.push_back(DxeDriverFile());
  EXPECT_EQ(Base(WithDriver), PeiBase);
  // Base-0 images (a DXE volume's), one image alone, one image that disagrees: not placed.
  EXPECT_EQ(Base(PlacedFiles(0, ThreePeims)), std::nullopt);
  EXPECT_EQ(Base(PlacedFiles(PeiBase, {{&NameA, true, 512}})), std::nullopt);
  std::vector<ib::Bytes> Disagreeing = PlacedFiles(PeiBase, ThreePeims);
  Disagreeing[1] = ImageFile(NameB, false, 768, PeiBase);
  EXPECT_EQ(Base(Disagreeing), std::nullopt);
}

struct PlacementCase {
  const char *Name;
  std::uint64_t Base;
  std::function<FwImage::OrError<ib::Bytes>(const FwImage::FirmwareImage &)> Edit;
  std::string Refusal; // empty: the edit goes through
};

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, RefusesAnEditThatMovesAPlacedImage) {
  const PlacementCase &Case = GetParam();
  const ib::Bytes Input = ib::Volume({.Name = VolumeName}, PlacedFiles(Case.Base, ThreePeims));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const FwImage::OrError<ib::Bytes> Result = Case.Edit(Image);
  if (Case.Refusal.empty()) {
    const Edited Out = Expect(Result);
    EXPECT_EQ(FwImage::PlacedVolumeBase(Out.Image.Root.Children[0]),
              Case.Base == 0 ? std::nullopt : std::optional<std::uint64_t>(Case.Base));
    return;
  }
  EXPECT_NE(Refusal(Result).find(Case.Refusal), std::string::npos) << Refusal(Result);
}

const std::string Runs = "the volume ED170000-0001-4000-8000-000000000001 runs its images in "
                         "place at 0x820000: ";
// Where the image of B lies: after A's file (24 + 4 + 512 + the name's 8 bytes and alignment).
constexpr std::uint64_t BImageAt = PeiBase + 96 + 552 + FileHeader + SectionHeader;

FwImage::OrError<ib::Bytes> RemoveA(const FwImage::FirmwareImage &Image) {
  return FwImage::RemoveFiles(Image, {G(NameA)}, false).Image;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, PlacementTest,
    ::testing::Values(
        PlacementCase{"RemovingAFileBeforeThem", PeiBase, RemoveA,
                      Runs +
                          "moving file ED170000-000B-4000-8000-00000000000B (P) back by 0x228, "
                          "to 0x82007C, would leave it where it is not linked to run (it is "
                          "linked for " +
                          FwImage::HexText(BImageAt) + ")"},
        PlacementCase{"RemovingTheLastFile", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::RemoveFiles(Image, {G(NameC)}, false).Image;
                      },
                      ""},
        PlacementCase{"ANameOfAnotherLength", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::ReplaceSection(Image, G(NameA), UiSectionType,
                                                       Ucs2("A longer name"))
                            .Image;
                      },
                      Runs + "moving file ED170000-000B-4000-8000-00000000000B (P) forward by"},
        PlacementCase{"AnImageNotLinkedForItsPlace", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::ReplaceSection(Image, G(NameB), ib::Pe32,
                                                       ib::LinkedPeImage(PeiBase, 768))
                            .Image;
                      },
                      Runs +
                          "the image of file ED170000-000B-4000-8000-00000000000B (P) would "
                          "lie at " +
                          FwImage::HexText(BImageAt) +
                          ", and it is linked to run at 0x820000: give an image linked for its "
                          "place"},
        PlacementCase{"AnImageLinkedForItsPlace", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        ib::Bytes Same =
                            ib::LinkedPeImage(static_cast<std::uint32_t>(BImageAt), 768);
                        Same.back() = 0x5A;
                        return FwImage::ReplaceSection(Image, G(NameB), ib::Pe32, Same).Image;
                      },
                      ""},
        PlacementCase{"AFileInsertedAfterThem", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::InsertFiles(
                                   Image, G(VolumeName),
                                   {Ffs(FileOf(ib::Guid("ED170000-000D-4000-8000-00000000000D"),
                                               Sections(4)))},
                                   {})
                            .Image;
                      },
                      ""},
        PlacementCase{
            "ADxeDriverInsertedAfterThem", PeiBase,
            [](const FwImage::FirmwareImage &Image) {
              return FwImage::InsertFiles(Image, G(VolumeName), {Ffs(DxeDriverFile())}, {}).Image;
            },
            ""},
        PlacementCase{"AFileReplacedByALargerOne", PeiBase,
                      [](const FwImage::FirmwareImage &Image) {
                        return FwImage::InsertFiles(Image, G(VolumeName),
                                                    {Ffs(FileOf(NameA, Sections(4, 700)))},
                                                    {.Replace = true, .AllowCrc32Mismatch = false})
                            .Image;
                      },
                      Runs + "moving file ED170000-000B-4000-8000-00000000000B (P) forward by"},
        PlacementCase{"ADxeVolumeOfBase0Images", 0, RemoveA, ""}),
    CaseName);

// Debian's PEI volumes run their PEIMs in place: AAVMF's in flash (TE images), OVMF's where the
// firmware decodes its LZMA section to (PE32 images at 0x820000).
TEST(Placement, EditsThatWouldMoveDebiansPeimsAreRefused) {
  struct DebianCase {
    const char *Path;
    const char *File;
    std::string Refusal;
  };
  const DebianCase Cases[] = {
      {"/usr/share/AAVMF/AAVMF_CODE.fd", "BF7F2B0C-9F2F-4889-AB5C-12460022BE87",
       "the volume 8C8CE578-8A3D-4F1C-9935-896185C32DD3 runs its images in place at 0x1000: "
       "moving file A0C98B77-CBA5-4BB8-993B-4AF6CE33ECE4 (Tcg2Pei) back by 0x1000, to 0x21160, "
       "would leave it where it is not linked to run (it is linked for 0x22160)"},
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", "A3610442-E69F-4DF3-82CA-2360C4031A23",
       "the volume 6938079B-B503-4E3D-9D24-B28337A25806 inside the LZMA section at 0x90 runs its "
       "images in place at 0x820000: moving file"}};
  for (const DebianCase &Case : Cases) {
    if (!std::filesystem::exists(Case.Path)) {
      GTEST_SKIP() << Case.Path << " is missing: its Debian package is not installed";
    }
    const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Case.Path));
    const std::string Message =
        Refusal(FwImage::RemoveFiles(Image, {*FwImage::Guid::Parse(Case.File)}, false).Image);
    EXPECT_NE(Message.find(Case.Refusal), std::string::npos) << Message;
  }
  const char *Aavmf = "/usr/share/AAVMF/AAVMF_CODE.fd";
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Aavmf));
  // CpuPei's TE image given MemoryInit's, which is linked for MemoryInit's place.
  const FwImage::Element *MemoryInit =
      FwImage::FindFiles(Image.Root, *FwImage::Guid::Parse("0FBFFD44-F98F-4E1C-9922-E9B21F13C3F8"))
          .at(0);
  const FwImage::Element *Te = FwImage::FindSections(*MemoryInit, ib::Te).at(0);
  const std::string Message = Refusal(
      FwImage::ReplaceSection(Image, *FwImage::Guid::Parse("2FD8B7AD-F8FA-4021-9FC0-0AA572147CDC"),
                              ib::Te, ib::Bytes(Te->Bytes.begin() + SectionHeader, Te->Bytes.end()))
          .Image);
  EXPECT_NE(Message.find("the image of file 2FD8B7AD-F8FA-4021-9FC0-0AA572147CDC (CpuPei) would "
                         "lie at 0x18160, and it is linked to run at 0x16160"),
            std::string::npos)
      << Message;
}

} // namespace Crc32Tests
