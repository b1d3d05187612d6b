// SPDX-License-Identifier: MIT
// Several edits in one pass: a table of plans on a volume inside each encoding, each run as the
// edits run one after another (every image written, read again and encoded anew) and in one
// pass, whose output must be the same bytes, or whose refusal the same step with the same reason.

#include "OnePass.h"
#include "EditFixture.h"
#include "ParseAndScan.h"
#include "StandardCompressionEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace Crc32Tests {
namespace {

using FwImage::FirmwareImage;
using FwImage::OrError;
using FwImage::StandardCompressionVariant;

// One edit of a plan: it may set how the image is read (as a command's options do), then edits.
using PlanStep = std::function<OrError<ib::Bytes>(FirmwareImage &)>;

ib::Bytes StandardStream(const ib::Bytes &Content, StandardCompressionVariant Variant) {
  return std::get<ib::Bytes>(FwImage::EncodeStandardCompression(Content, Variant));
}

struct PassWrapping {
  const char *Name;
  std::function<ib::Bytes(const ib::Bytes &)> Wrap;
  std::size_t Encodings; // sections that a change inside encodes anew
};

const PassWrapping PassWrappings[] = {
    {"LZMA", [](const ib::Bytes &Content) { return ib::LzmaSection(Content); }, 1},
    {"LZMA with the x86 filter",
     [](const ib::Bytes &Content) { return ib::LzmaSection(Content, true); }, 1},
    {"LZMA inside LZMA",
     [](const ib::Bytes &Content) { return ib::LzmaSection(ib::LzmaSection(Content)); }, 2},
    {"compression section, EFI 1.1",
     [](const ib::Bytes &Content) {
       return ib::CompressionSection(StandardStream(Content, StandardCompressionVariant::Efi11),
                                     static_cast<std::uint32_t>(Content.size()));
     },
     1},
    {"GUIDed standard compression",
     [](const ib::Bytes &Content) {
       return ib::StandardCompressionSection(
           StandardStream(Content, StandardCompressionVariant::LargeWindow));
     },
     1},
    {"Brotli", [](const ib::Bytes &Content) { return ib::BrotliSection(Content); }, 1},
};

const ib::GuidBytes PlanNameD = ib::Guid("ED170000-000D-4000-8000-00000000000D");
const ib::GuidBytes PlanNameE = ib::Guid("ED170000-000E-4000-8000-00000000000E");

// An outer volume with room, and in it a volume inside the encoding (driver A and file B) and
// file E, whose sections are inside the encoding themselves; no extraction driver yet.
ib::Bytes PlanImage(const PassWrapping &Each) {
  const ib::Bytes Inner =
      ib::Volume({.Name = InnerName, .Length = 48 * 1024},
                 {ib::File({.Name = NameA, .Type = ib::DriverFile},
                           ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664, 2048)),
                                       ib::UiSection("Inner")})),
                  ib::File({.Name = NameB}, ib::Stream({ib::UiSection("B")}))});
  return ib::Volume(
      {.Name = VolumeName, .Length = 64 * 1024},
      {ib::File({.Name = NameC, .Type = ib::VolumeImageFile},
                Each.Wrap(ib::Section(ib::VolumeImage, Inner))),
       ib::File({.Name = PlanNameE}, Each.Wrap(ib::Stream({ib::Section(ib::Raw, ib::Pattern(3000)),
                                                           ib::UiSection("E")})))});
}

PlanStep Insert(const ib::GuidBytes &Volume, std::vector<ib::Bytes> Files) {
  return [=](FirmwareImage &Image) {
    std::vector<FwImage::FfsFile> Read;
    for (const ib::Bytes &File : Files) {
      Read.push_back(Ffs(File));
    }
    return FwImage::InsertFiles(Image, G(Volume), Read, {}).Image;
  };
}
PlanStep Guard(const ib::GuidBytes &Name) {
  return [=](FirmwareImage &Image) { return FwImage::GuardFiles(Image, {G(Name)}, {}).Image; };
}
PlanStep Unguard(const ib::GuidBytes &Name) {
  return [=](FirmwareImage &Image) { return FwImage::UnguardFiles(Image, {G(Name)}).Image; };
}
PlanStep Remove(const ib::GuidBytes &Name) {
  return [=](FirmwareImage &Image) { return FwImage::RemoveFiles(Image, {G(Name)}, false).Image; };
}
PlanStep Rename(const ib::GuidBytes &Name, const std::string &Text) {
  return [=](FirmwareImage &Image) {
    return FwImage::ReplaceSection(Image, G(Name), UiSectionType, Ucs2(Text)).Image;
  };
}
// As --compression-variant says for the edit: the variant of a stream that decodes in both.
PlanStep WrittenAs(StandardCompressionVariant Variant, PlanStep Then) {
  return [=](FirmwareImage &Image) {
    Image.EitherVariantWrittenAs = Variant;
    return Then(Image);
  };
}

const ib::Bytes Driver = ib::File({.Name = DriverFfs, .Type = ib::DriverFile},
                                  ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664, 300))}));
const ib::Bytes FileD =
    ib::File({.Name = PlanNameD, .Type = ib::DriverFile},
             ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664, 1024)), ib::UiSection("D")}));

struct Plan {
  const char *Name;
  std::vector<PlanStep> Steps;
  std::size_t Encodings = 1; // of the encodings of the volume and of file E, those changed
  bool Refused = false;
};

const std::vector<Plan> &Plans() {
  static const std::vector<Plan> Table = {
      // Guard alone is refused: nothing provides the extraction protocol.
      {"the driver inserted, then a guard that needs it",
       {Insert(InnerName, {Driver}), Guard(NameA)}},
      {"a file inserted, then guarded",
       {Insert(InnerName, {Driver, FileD}), Guard(PlanNameD), Rename(PlanNameD, "D2")}},
      {"a guard undone: the content is what it was, and written anew",
       {Insert(VolumeName, {Driver}), Guard(NameA), Unguard(NameA)}},
      {"every kind of edit",
       {Insert(VolumeName, {Driver}), Guard(NameA), Rename(NameB, "Renamed"), Remove(NameB),
        Insert(VolumeName, {FileD})}},
      {"the variant of a stream that decodes in both, given for one edit",
       {Insert(InnerName, {Driver}), WrittenAs(StandardCompressionVariant::Efi11, Guard(NameA)),
        Rename(NameA, "Later")}},
      {"content that grows at each edit, in two encodings",
       {Rename(PlanNameE, "Longer"), Insert(InnerName, {Driver}), Guard(NameA),
        Rename(PlanNameE, "Longer still")},
       2},
      {"a step whose file an earlier one removed", {Remove(NameB), Rename(NameB, "Gone")}, 0, true},
      {"a guard before the driver comes", {Guard(NameA), Insert(InnerName, {Driver})}, 0, true},
  };
  return Table;
}

struct Outcome {
  OrError<ib::Bytes> Image;
  std::size_t RefusedAt = 0; // the step refused, when Image is a refusal
  std::size_t Encoded = 0;
};

Outcome OneAfterAnother(ib::Bytes Image, const std::vector<PlanStep> &Steps) {
  for (std::size_t Index = 0; Index < Steps.size(); Index++) {
    FirmwareImage Read = FwImage::ParseImage(std::move(Image));
    OrError<ib::Bytes> Made = Steps[Index](Read);
    if (FwImage::Failed(Made)) {
      return {Made, Index};
    }
    Image = std::move(std::get<ib::Bytes>(Made));
  }
  return {Image};
}

Outcome InOnePass(ib::Bytes Image, const std::vector<PlanStep> &Steps) {
  FwImage::OnePass Pass;
  FirmwareImage Read = Pass.Read(std::move(Image));
  for (std::size_t Index = 0; Index < Steps.size(); Index++) {
    OrError<ib::Bytes> Made = Steps[Index](Read);
    if (FwImage::Failed(Made)) {
      return {Made, Index};
    }
    Read = FirmwareImage();
    Read = Pass.Read(std::move(std::get<ib::Bytes>(Made)));
  }
  FwImage::OnePass::Output Made = Pass.Finish(Read);
  return {Made.Image, 0, Made.Encoded.size()};
}

TEST(OnePass, WritesWhatTheEditsWriteOneAfterAnother) {
  for (const PassWrapping &Each : PassWrappings) {
    for (const Plan &Case : Plans()) {
      SCOPED_TRACE(std::string(Each.Name) + ": " + Case.Name);
      const ib::Bytes Input = PlanImage(Each);
      const Outcome Chain = OneAfterAnother(Input, Case.Steps);
      const Outcome Pass = InOnePass(Input, Case.Steps);
      EXPECT_EQ(FwImage::Failed(Chain.Image), Case.Refused) << Refusal(Chain.Image);
      if (FwImage::Failed(Chain.Image)) {
        ASSERT_TRUE(FwImage::Failed(Pass.Image));
        EXPECT_EQ(Pass.RefusedAt, Chain.RefusedAt);
        EXPECT_EQ(Refusal(Pass.Image), Refusal(Chain.Image));
        continue;
      }
      ASSERT_FALSE(FwImage::Failed(Pass.Image)) << Refusal(Pass.Image);
      const ib::Bytes &Made = std::get<ib::Bytes>(Pass.Image);
      EXPECT_TRUE(Made == std::get<ib::Bytes>(Chain.Image));
      EXPECT_EQ(Pass.Encoded, Case.Encodings * Each.Encodings);
      EXPECT_TRUE(ParseAndScan(Made).Report.Clean());
    }
  }
}

// The plans that the table refuses are refused at the step that cannot be done, and the ones
// before them would each be refused alone.
TEST(OnePass, AStepRefusedAloneIsDoneAfterTheStepItNeeds) {
  const ib::Bytes Input = PlanImage(PassWrappings[0]);
  EXPECT_NE(Refusal(OneAfterAnother(Input, {Guard(NameA)}).Image).find("extraction protocol"),
            std::string::npos);
  EXPECT_NE(Refusal(OneAfterAnother(Input, {Guard(PlanNameD)}).Image).find("no file"),
            std::string::npos);
  const Outcome Refused =
      InOnePass(Input, {Insert(InnerName, {Driver}), Remove(NameB), Guard(NameB)});
  EXPECT_EQ(Refused.RefusedAt, 2U);
  EXPECT_NE(Refusal(Refused.Image).find("no file"), std::string::npos);
}

// An image that no edit changes inside an encoding comes out as the edits leave it, with
// nothing encoded; and one that no step changes at all, byte for byte.
TEST(OnePass, EncodesNothingThatNoEditChanged) {
  const ib::Bytes Input = PlanImage(PassWrappings[0]);
  const Outcome Outer = InOnePass(Input, {Insert(VolumeName, {FileD})});
  ASSERT_FALSE(FwImage::Failed(Outer.Image)) << Refusal(Outer.Image);
  EXPECT_EQ(Outer.Encoded, 0U);
  EXPECT_TRUE(std::get<ib::Bytes>(Outer.Image) ==
              std::get<ib::Bytes>(OneAfterAnother(Input, {Insert(VolumeName, {FileD})}).Image));
  const Outcome Nothing = InOnePass(Input, {});
  EXPECT_TRUE(std::get<ib::Bytes>(Nothing.Image) == Input);
}

// The room of the volume around an encoded section is known only once the section is encoded:
// a step whose new stream would not fit is refused alone, and the pass refuses its output with
// the same reason, nothing written.
TEST(OnePass, AStreamThatNoLongerFitsRefusesTheOutput) {
  std::mt19937 Random(11);
  ib::Bytes Noise(64 * 1024);
  for (std::uint8_t &Byte : Noise) {
    Byte = static_cast<std::uint8_t>(Random());
  }
  const std::vector<PlanStep> Steps = {
      Rename(PlanNameE, "E2"), [&](FirmwareImage &Image) {
        return FwImage::ReplaceSection(Image, G(PlanNameE), ib::Raw, Noise).Image;
      }};
  const ib::Bytes Input = PlanImage(PassWrappings[0]);
  const Outcome Chain = OneAfterAnother(Input, Steps);
  ASSERT_TRUE(FwImage::Failed(Chain.Image));
  EXPECT_EQ(Chain.RefusedAt, 1U);
  EXPECT_NE(Refusal(Chain.Image).find("bytes are missing"), std::string::npos);
  const Outcome Pass = InOnePass(Input, Steps);
  EXPECT_EQ(Refusal(Pass.Image), Refusal(Chain.Image));
}

// A stand-in that the next read cannot take for its content (here its LZMA sections made
// sections of a GUID that nothing opens) is never written: its bytes are random and are not the
// edit's content, so the pass refuses its output, where it would differ from one run to the next.
TEST(OnePass, RefusesAnOutputThatWouldHoldAStandIn) {
  const ib::GuidBytes Lzma = ib::Guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
  const ib::GuidBytes Unknown = ib::Guid("ED170000-00FF-4000-8000-0000000000FF");
  const PlanStep Hidden = [&](FirmwareImage &Image) -> OrError<ib::Bytes> {
    ib::Bytes Made(Image.Data->begin(), Image.Data->end());
    for (auto At = Made.begin();
         (At = std::search(At, Made.end(), Lzma.begin(), Lzma.end())) != Made.end();) {
      At = std::copy(Unknown.begin(), Unknown.end(), At);
    }
    return Made;
  };
  const Outcome Pass = InOnePass(PlanImage(PassWrappings[0]), {Rename(PlanNameE, "E2"), Hidden});
  ASSERT_TRUE(FwImage::Failed(Pass.Image));
  EXPECT_NE(Refusal(Pass.Image).find("was not read again"), std::string::npos)
      << Refusal(Pass.Image);
  EXPECT_EQ(Pass.Encoded, 0U);
}

} // namespace
} // namespace Crc32Tests
