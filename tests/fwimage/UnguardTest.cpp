// SPDX-License-Identifier: MIT
// Unguard: what it refuses and what it leaves alone (guard's tests unguard what they guard).

#include "EditFixture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

namespace Crc32Tests {

TEST(FileEdits, AGuardWhoseCrcFailsIsNeitherUnguardedNorGuardedAgain) {
  // NameA has a guard with a wrong CRC, NameB a sound guard behind a dependency that pushes the
  // CRC32 GUID first, and NameC no guard at all.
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
  // The body itself would be acceptable for a raw section; the failed guard around it is what
  // refuses the edit.
  EXPECT_NE(Refusal(FwImage::ReplaceSection(Image, G(NameA), ib::Raw, ib::Pattern(9)).Image)
                .find("lies in a CRC32 section whose verdict is mismatch: its content is not "
                      "what was guarded, and a new CRC would hide that"),
            std::string::npos);
  // The CRC of NameB matches, so this refusal can only come from its dependency expression.
  EXPECT_NE(Refusal(FwImage::UnguardFiles(Image, {G(NameB)}).Image)
                .find("requires CRC32_SECTION_GUID in a form that guard does not write"),
            std::string::npos);
  // A file without a guard is no error: the edit succeeds with a note and returns the input
  // unchanged.
  const FwImage::FileEdit Plain = FwImage::UnguardFiles(Image, {G(NameC)});
  ASSERT_EQ(Plain.Notes.size(), 1U);
  EXPECT_NE(Plain.Notes[0].find("is not guarded: left alone"), std::string::npos);
  EXPECT_TRUE(std::get<ib::Bytes>(Plain.Image) == Input);
}

} // namespace Crc32Tests
