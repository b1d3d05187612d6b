// SPDX-License-Identifier: MIT
// Unguard: what it refuses and what it leaves alone (guard's tests unguard what they guard),
// and a vendor's guards at depth, which guard leaves alone and unguard takes off.

#include "EditFixture.h"
#include "NamedCase.h"
#include "StandardCompressionEncoder.h"

#include <gtest/gtest.h>

#include <functional>

namespace Crc32Tests {

// One parsed volume serves all four edits. NameA and NameB are refused for different reasons,
// while NameC, which has no guard to remove, gets a note and no error.
TEST(FileEdits, AGuardWhoseCrcFailsIsNeitherUnguardedNorGuardedAgain) {
  // NameA's stored CRC is wrong. NameB's CRC is right, but its dependency expression joins the
  // extraction protocol to another one with AND. NameC has no CRC32 section.
  const ib::Bytes Input = ib::Volume(
      {.Name = VolumeName},
      {FileOf(NameA, ib::Crc32Section(Sections(1), true)),
       FileOf(
           NameB,
           ib::Stream({ib::Section(DepexSection,
                                   Concat({Push(ib::Crc32), Push(SomeProtocol), {DepAnd, DepEnd}})),
                       ib::Crc32Section(Sections(2))}),
           0x07),
       FileOf(NameC, Sections(3))});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  EXPECT_NE(Refusal(FwImage::UnguardFiles(Image, {G(NameA)}).Image)
                .find("its CRC32 section's verdict is mismatch"),
            std::string::npos);
  // Replacing a section inside the guard would need its CRC computed afresh, so the damaged
  // section must be refused on this path as well as on unguarding.
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::Raw, ib::Pattern(9)).Image)
                .find("lies in a CRC32 section whose verdict is mismatch: its content is not "
                      "what was guarded, and a new CRC would hide that"),
            std::string::npos);
  // The CRC is good here, so the dependency expression alone causes the refusal.
  EXPECT_NE(Refusal(FwImage::UnguardFiles(Image, {G(NameB)}).Image)
                .find("requires CRC32_SECTION_GUID in a form that guard does not write"),
            std::string::npos);
  const FwImage::FileEdit Plain = FwImage::UnguardFiles(Image, {G(NameC)});
  ASSERT_EQ(Plain.Notes.size(), 1U);
  EXPECT_NE(Plain.Notes[0].find("is not guarded: left alone"), std::string::npos);
  // std::get throws if the edit returned an error, so this also checks that a file without a guard
  // is no failure.
  EXPECT_TRUE(std::get<ib::Bytes>(Plain.Image) == Input);
}

// A vendor's guarded file: its CRC32 sections lie inside an encapsulation of its own sections,
// beside a dependency section that does not name the extraction protocol.
struct GuardsAtDepthCase {
  const char *Name;
  // Takes the stream of guarded sections and returns the one section that encloses them.
  std::function<ib::Bytes(const ib::Bytes &)> Enclose;
  // VendorGuarded gives three; an Enclose that adds its own CRC32 section makes 3 + 1 = 4.
  std::size_t Guards; // the CRC32 sections of the file, those of Enclose among them
};

const ib::Bytes VendorDepex = Concat({Push(SomeProtocol), {DepEnd}});

// Keep these in step with VendorUnguarded, in payload, pattern and order: the test compares the
// two byte for byte once the guards are off. With its 4-byte header the Raw section is 41 bytes,
// so the section after it needs padding to start on a 4-byte boundary.
std::vector<ib::Bytes> VendorGuarded() {
  return {ib::Crc32Section(ib::Section(ib::Pe32, ib::Pattern(400, 3))),
          ib::Crc32Section(ib::Section(ib::Raw, ib::Pattern(37, 4))),
          ib::Crc32Section(ib::Section(VersionSection, Ucs2("1.0")))};
}
std::vector<ib::Bytes> VendorUnguarded() {
  return {ib::Section(ib::Pe32, ib::Pattern(400, 3)), ib::Section(ib::Raw, ib::Pattern(37, 4)),
          ib::Section(VersionSection, Ucs2("1.0"))};
}

// The sections an element holds, as one stream.
ib::Bytes HeldStream(const Element &Holder) {
  // Joining the children again with ib::Stream gives both sides of the comparison the same
  // builder's padding, so only the sections and their order can differ.
  std::vector<ib::Bytes> Held;
  for (const Element &Child : Holder.Children) {
    if (Child.Kind == ElementKind::Section) {
      Held.emplace_back(Child.Bytes.begin(), Child.Bytes.end());
    }
  }
  return ib::Stream(Held);
}

class GuardsAtDepthTest : public ::testing::TestWithParam<GuardsAtDepthCase> {};

// Follows one vendor file through guard, unguard and a second unguard. Guarding must change
// nothing, unguarding must take off the guards at every depth, and the second unguard must find
// nothing left to do.
TEST_P(GuardsAtDepthTest, GuardLeavesTheFileAloneAndUnguardTakesEachOff) {
  const GuardsAtDepthCase &Case = GetParam();
  const ib::Bytes Input =
      ib::Volume({.Name = VolumeName, .Length = 16384},
                 {ExtractionDriverFile(),
                  FileOf(NameA,
                         ib::Stream({ib::Section(DepexSection, VendorDepex),
                                     Case.Enclose(ib::Stream(VendorGuarded()))}),
                         0x07),
                  FileOf(NameB, Sections(2))});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const Element *Vendor = FileNamed(Image.Root, NameA);
  ASSERT_NE(Vendor, nullptr);
  EXPECT_TRUE(FwImage::IsGuarded(*Vendor));
  EXPECT_EQ(FwImage::GuardsOf(*Vendor).size(), Case.Guards);
  // The count over the whole tree equals the vendor file's own, so no other file holds a CRC32
  // section, and an empty list after the edit means that this file's guards are gone.
  EXPECT_EQ(FwImage::ScanTree(Image.Root).Crc32Sections.size(), Case.Guards);

  const FwImage::GuardOutcome Guarded = FwImage::GuardFiles(Image, {G(NameA)}, {});
  EXPECT_EQ(Guarded.Guarded, 0U);
  ASSERT_EQ(Guarded.Notes.size(), 1U);
  EXPECT_NE(Guarded.Notes[0].find("is already guarded: left alone"), std::string::npos);
  EXPECT_TRUE(std::get<ib::Bytes>(Guarded.Image) == Input);

  const FwImage::FileEdit Unguarded = FwImage::UnguardFiles(Image, {G(NameA)});
  EXPECT_TRUE(Unguarded.Notes.empty());
  // The list counts files, not sections: three or four guards come off, yet one entry is expected.
  ASSERT_EQ(Unguarded.Changed.size(), 1U);
  const Edited Out = Expect(Unguarded.Image);
  EXPECT_TRUE(Out.Report.Crc32Sections.empty());
  const Element *File = FileNamed(Out.Image.Root, NameA);
  ASSERT_NE(File, nullptr);
  EXPECT_FALSE(FwImage::IsGuarded(*File));
  // The dependency section stays as it was, and the enclosure holds the guarded sections bare.
  std::vector<const Element *> Top;
  for (const Element &Child : File->Children) {
    if (Child.Kind == ElementKind::Section) {
      Top.push_back(&Child);
    }
  }
  // The dependency section and the enclosure. Stopping here on any other count keeps the indexing
  // below in range.
  ASSERT_EQ(Top.size(), 2U);
  EXPECT_TRUE(ib::Bytes(Top[0]->Bytes.begin(), Top[0]->Bytes.end()) ==
              ib::Section(DepexSection, VendorDepex));
  // Where a CRC32 section surrounded the LZMA section, the LZMA section itself must now stand
  // here.
  EXPECT_FALSE(Top[1]->Crc32.has_value());
  EXPECT_TRUE(HeldStream(*Top[1]) == ib::Stream(VendorUnguarded()));
  // Every other file keeps its bytes; unguarding again leaves the file alone.
  EXPECT_TRUE(ib::Bytes(FileNamed(Out.Image.Root, NameB)->Bytes.begin(),
                        FileNamed(Out.Image.Root, NameB)->Bytes.end()) ==
              ib::Bytes(FileNamed(Image.Root, NameB)->Bytes.begin(),
                        FileNamed(Image.Root, NameB)->Bytes.end()));
  const FwImage::FileEdit Again = FwImage::UnguardFiles(Out.Image, {G(NameA)});
  ASSERT_EQ(Again.Notes.size(), 1U);
  EXPECT_NE(Again.Notes[0].find("is not guarded: left alone"), std::string::npos);
}

// The section records the size before compression beside the encoded bytes, so the length passed
// is that of Content. A failed encoding makes std::get throw.
ib::Bytes EncodedEfi11(const ib::Bytes &Content) {
  return ib::CompressionSection(std::get<ib::Bytes>(FwImage::EncodeStandardCompression(
                                    Content, FwImage::StandardCompressionVariant::Efi11)),
                                static_cast<std::uint32_t>(Content.size()));
}

// The rows differ in the enclosure alone. Names must be unique and made of letters and digits, as
// CaseName turns them into test names.
INSTANTIATE_TEST_SUITE_P(
    Unguard, GuardsAtDepthTest,
    ::testing::Values(
        GuardsAtDepthCase{"InAStandardCompressionSection", EncodedEfi11, 3},
        GuardsAtDepthCase{"InAnUncompressedSection",
                          [](const ib::Bytes &Content) { return ib::UncompressedSection(Content); },
                          3},
        GuardsAtDepthCase{"InAnLzmaSection",
                          [](const ib::Bytes &Content) { return ib::LzmaSection(Content); }, 3},
        // One CRC32 section around the LZMA section that holds the others: each leaves.
        GuardsAtDepthCase{
            "InAnLzmaSectionInsideACrc32Section",
            [](const ib::Bytes &Content) { return ib::Crc32Section(ib::LzmaSection(Content)); },
            4}),
    CaseName);

} // namespace Crc32Tests
