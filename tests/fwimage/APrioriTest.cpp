// SPDX-License-Identifier: MIT
// The a-priori files of an image, read from images of the independent builder and from
// Debian's OVMF: which files each lists, why a list cannot be read, and which of those a scan
// reports.

#include "APriori.h"
#include "ImageBuilder.h"
#include "NamedCase.h"
#include "Scan.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Crc32Tests {

namespace ib = ImageBuilder;

// These two GUIDs occur only as names inside lists. No file of either name is put in the image, so
// reading a list must not depend on the files it names being present.
const ib::GuidBytes ListedA = ib::Guid("A9000000-000A-4000-8000-00000000000A");
const ib::GuidBytes ListedB = ib::Guid("A9000000-000B-4000-8000-00000000000B");
// The two volumes have different names so that a list credited to the wrong one shows up. No case
// lists the outer name, so it also serves as the GUID that no list holds.
const ib::GuidBytes OuterVolume = ib::Guid("A9000000-0001-4000-8000-000000000001");
const ib::GuidBytes InnerVolume = ib::Guid("A9000000-0002-4000-8000-000000000002");

// One a-priori file and what two readers must say about it. Unreadable is the reason the list
// reader gives and Problem is the text the scan reports. They are separate because the two can
// differ: a file with no raw section is unreadable, yet the scan must stay silent about it.
struct APrioriCase {
  const char *Name;
  ib::GuidBytes File;
  ib::Bytes Data; // the a-priori file's section stream
  FwImage::APrioriPhase Phase;
  // In list order, since the test compares index by index. Stays empty for an unreadable list,
  // even when its first 16 bytes would make a whole GUID.
  std::vector<ib::GuidBytes> Listed;
  std::string Unreadable;
  std::string Problem = {}; // what scan reports at the a-priori file; empty: nothing
};

class APrioriTest : public ::testing::TestWithParam<APrioriCase> {};

TEST_P(APrioriTest, ListsWhatItsRawSectionNames) {
  const APrioriCase &Case = GetParam();
  // The a-priori file sits in a volume nested inside a file of another volume, so the reader has
  // to descend through the volume image section to find it, and must then name the inner volume as
  // its home.
  const ib::Bytes Inner =
      ib::Volume({.Name = InnerVolume, .Length = 8192}, {ib::File({.Name = Case.File}, Case.Data)});
  const ib::Bytes Image = ib::Volume(
      {.Name = OuterVolume}, {ib::File({.Name = ib::Guid("A9000000-0003-4000-8000-000000000003"),
                                        .Type = ib::VolumeImageFile},
                                       ib::Section(ib::VolumeImage, Inner))});
  const FwImage::FirmwareImage Parsed = FwImage::ParseImage(Image);
  const std::vector<FwImage::APrioriList> Lists = FwImage::ReadAPrioriFiles(Parsed.Root);
  // Fatal, because the next line takes a reference to the first element.
  ASSERT_EQ(Lists.size(), 1U);
  const FwImage::APrioriList &List = Lists[0];
  EXPECT_EQ(List.Phase, Case.Phase);
  ASSERT_NE(List.Volume, nullptr);
  EXPECT_EQ(List.Volume->Id, FwImage::Guid::FromBytes(InnerVolume.data()));
  EXPECT_EQ(List.File->Id, FwImage::Guid::FromBytes(Case.File.data()));
  EXPECT_EQ(List.Unreadable, Case.Unreadable);
  // Fatal, so that the loop below cannot index past the end of the shorter list. For an unreadable
  // list it also demands that nothing was listed: 20 bytes must not yield one GUID and a dropped
  // remainder.
  ASSERT_EQ(List.Listed.size(), Case.Listed.size());
  for (std::size_t Index = 0; Index < Case.Listed.size(); Index++) {
    EXPECT_EQ(List.Listed[Index], FwImage::Guid::FromBytes(Case.Listed[Index].data()));
    // Compares addresses, not contents: the lookup must return the element of Lists itself, so its
    // result is good only while Lists is alive and unchanged.
    EXPECT_EQ(FwImage::ListingFile(Lists, List.Listed[Index]), &List);
  }
  EXPECT_EQ(FwImage::ListingFile(Lists, FwImage::Guid::FromBytes(OuterVolume.data())), nullptr);

  // A list that is no whole number of names is a problem of the file, found wherever it lies.
  const FwImage::ScanReport Report = FwImage::ScanTree(Parsed.Root);
  // The scan runs on the same parsed tree as the list reader, which is what lets the offsets be
  // compared below. The streamed Problems[0] is evaluated only when the expectation fails, so it
  // is not read from an empty vector.
  if (Case.Problem.empty()) {
    EXPECT_TRUE(Report.Problems.empty()) << Report.Problems[0].What;
    return;
  }
  ASSERT_EQ(Report.Problems.size(), 1U);
  EXPECT_EQ(Report.Problems[0].What, Case.Problem);
  // The problem must point at the a-priori file, not at the raw section inside it or the volume
  // around it: its offset is the file's and the last link of its chain is the file.
  EXPECT_EQ(Report.Problems[0].At.Offset, List.File->Offset);
  EXPECT_EQ(Report.Problems[0].At.Chain.back().Id, List.File->Id);
  EXPECT_FALSE(Report.Clean());
}

// The readable cases vary where the raw section lies: alone, after another section, inside a CRC32
// section, or with the extended header. A zero-length body is a valid list of nothing, with no
// reason and no problem. The two bad lengths miss a multiple of 16 in different ways: 20 is one
// GUID and 4 bytes, 17 is one GUID and a single byte. Both must quote the length of the raw
// section's body, without its header or any section wrapped around it.
INSTANTIATE_TEST_SUITE_P(
    Lists, APrioriTest,
    ::testing::Values(APrioriCase{"Dxe",
                                  ib::DxeAPrioriFile,
                                  ib::Section(ib::Raw, ib::GuidList({ListedA, ListedB})),
                                  FwImage::APrioriPhase::Dxe,
                                  {ListedA, ListedB},
                                  ""},
                      APrioriCase{"Pei",
                                  ib::PeiAPrioriFile,
                                  ib::Section(ib::Raw, ib::GuidList({ListedB})),
                                  FwImage::APrioriPhase::Pei,
                                  {ListedB},
                                  ""},
                      APrioriCase{"Empty",
                                  ib::DxeAPrioriFile,
                                  ib::Section(ib::Raw, {}),
                                  FwImage::APrioriPhase::Dxe,
                                  {},
                                  ""},
                      APrioriCase{"AfterAUiSection",
                                  ib::DxeAPrioriFile,
                                  ib::Stream({ib::UiSection("APriori"),
                                              ib::Section(ib::Raw, ib::GuidList({ListedA}))}),
                                  FwImage::APrioriPhase::Dxe,
                                  {ListedA},
                                  ""},
                      APrioriCase{"InsideACrc32Section",
                                  ib::DxeAPrioriFile,
                                  ib::Crc32Section(ib::Section(ib::Raw, ib::GuidList({ListedA}))),
                                  FwImage::APrioriPhase::Dxe,
                                  {ListedA},
                                  ""},
                      APrioriCase{"InsideAnExtendedRawSection",
                                  ib::DxeAPrioriFile,
                                  ib::Section(ib::Raw, ib::GuidList({ListedB, ListedA}), true),
                                  FwImage::APrioriPhase::Dxe,
                                  {ListedB, ListedA},
                                  ""},
                      APrioriCase{"PartOfAGuid",
                                  ib::DxeAPrioriFile,
                                  ib::Section(ib::Raw, ib::Pattern(20)),
                                  FwImage::APrioriPhase::Dxe,
                                  {},
                                  "its raw section holds 20 bytes, not a whole number of GUIDs",
                                  "the DXE a-priori file's list of the files its dispatcher "
                                  "starts first cannot be read: its raw section holds 20 bytes, "
                                  "not a whole number of GUIDs"},
                      APrioriCase{"OneByteMoreThanAGuid",
                                  ib::PeiAPrioriFile,
                                  ib::Crc32Section(ib::Section(
                                      ib::Raw, ib::Concat({ib::GuidList({ListedA}), {0}}))),
                                  FwImage::APrioriPhase::Pei,
                                  {},
                                  "its raw section holds 17 bytes, not a whole number of GUIDs",
                                  "the PEI a-priori file's list of the files its dispatcher "
                                  "starts first cannot be read: its raw section holds 17 bytes, "
                                  "not a whole number of GUIDs"},
                      APrioriCase{"NoRawSection",
                                  ib::PeiAPrioriFile,
                                  ib::UiSection("APriori"),
                                  FwImage::APrioriPhase::Pei,
                                  {},
                                  "it holds no raw section"}),
    CaseName);

// A firmware image file's bytes (in FirmwareImageTest.cpp).
ib::Bytes ReadImage(const char *Path);

// Debian's OVMF starts PcdDxe and three more DXE drivers first, and one PEIM.
TEST(APriori, OvmfListsPcdDxeFirst) {
  const char *Path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  // The image comes from an installed package, so its absence skips the test and does not fail it.
  // GTEST_SKIP returns from the test body, so nothing below runs without the file.
  if (!std::filesystem::exists(Path)) {
    GTEST_SKIP() << Path << " is missing: install the ovmf package";
  }
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadImage(Path));
  const std::vector<FwImage::APrioriList> Lists = FwImage::ReadAPrioriFiles(Image.Root);
  ASSERT_EQ(Lists.size(), 2U);
  // The checks by index rely on the order of the result, where the PEI list comes before the DXE
  // list in this image.
  EXPECT_EQ(Lists[0].Phase, FwImage::APrioriPhase::Pei);
  EXPECT_EQ(Lists[0].Listed.size(), 1U);
  EXPECT_EQ(Lists[1].Phase, FwImage::APrioriPhase::Dxe);
  EXPECT_EQ(Lists[1].Listed.size(), 4U);
  const FwImage::APrioriList *PcdDxe =
      FwImage::ListingFile(Lists, *FwImage::Guid::Parse("80CF7257-87AB-47F9-A3FE-D50B76D89541"));
  ASSERT_NE(PcdDxe, nullptr);
  // Being found is not enough: the driver must be found in the DXE list, the second element.
  EXPECT_EQ(PcdDxe, &Lists[1]);
  // The counterpart of the lookup above: a driver that neither list names must give null.
  EXPECT_EQ(
      FwImage::ListingFile(Lists, *FwImage::Guid::Parse("CD3BAFB6-50FB-4FE8-8E4E-AB74D2C1A600")),
      nullptr); // EnglishDxe
}

} // namespace Crc32Tests
