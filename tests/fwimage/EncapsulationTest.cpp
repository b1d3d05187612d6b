// SPDX-License-Identifier: MIT
// Standard compression (both variants, as a compression section and as a GUIDed section) and
// Brotli in images of the independent builder: every CRC32 section inside found at any depth,
// the variant told, and edits inside that read back with no new problem.

#include "EditFixture.h"
#include "ParseAndScan.h"
#include "Scan.h"
#include "StandardCompressionEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace Crc32Tests {
namespace {

using FwImage::Encoding;
using FwImage::StandardCompressionVariant;

// std::get throws std::bad_variant_access when the encoder hands back its other alternative, so a
// failed encoding stops the test at once instead of putting a meaningless stream into an image.
ib::Bytes Stream(const ib::Bytes &Content, StandardCompressionVariant Variant) {
  return std::get<ib::Bytes>(FwImage::EncodeStandardCompression(Content, Variant));
}

struct Wrapping {
  const char *Name;
  std::function<ib::Bytes(const ib::Bytes &)> Wrap;
  Encoding Kind;
  // Empty for Brotli, which has no variants here. The tests compare this with the Variant stored
  // in the parsed element, so an empty value demands that the element has none either.
  std::optional<StandardCompressionVariant> Variant;
};

const Wrapping Wrappings[] = {
    {"compression section, EFI 1.1",
     [](const ib::Bytes &Content) {
       // The section header gets the length it is handed, so this must be the size of Content
       // before compression. The decoding test below passes 10 instead to provoke a problem.
       return ib::CompressionSection(Stream(Content, StandardCompressionVariant::Efi11),
                                     static_cast<std::uint32_t>(Content.size()));
     },
     Encoding::StandardCompression, StandardCompressionVariant::Efi11},
    {"compression section, large window",
     [](const ib::Bytes &Content) {
       return ib::CompressionSection(Stream(Content, StandardCompressionVariant::LargeWindow),
                                     static_cast<std::uint32_t>(Content.size()));
     },
     Encoding::StandardCompression, StandardCompressionVariant::LargeWindow},
    {"GUIDed standard compression",
     [](const ib::Bytes &Content) {
       return ib::StandardCompressionSection(
           Stream(Content, StandardCompressionVariant::LargeWindow));
     },
     Encoding::StandardCompression, StandardCompressionVariant::LargeWindow},
    {"Brotli", [](const ib::Bytes &Content) { return ib::BrotliSection(Content); },
     Encoding::Brotli, std::nullopt},
};

// Words, so that the streams hold matches at several distances, not only literals.
ib::Bytes Text(std::size_t Length, unsigned Seed) {
  static const char *const Words[] = {"volume ", "file ",     "section ", "guarded ",
                                      "driver ", "firmware ", "CRC32 ",   "image "};
  // The C++ standard fixes the output of mt19937, and no distribution is used, so a seed gives the
  // same bytes with any library. The modulo 8 is the number of words and must change with the
  // list.
  std::mt19937 Random(Seed);
  ib::Bytes Out;
  // Whole words are appended until Length is reached, so the last one may overshoot and the resize
  // cuts it: for Length 10, "volume " and "file " make 12 bytes, trimmed to 10.
  while (Out.size() < Length) {
    for (const char *Each = Words[Random() % 8]; *Each != 0; Each++) {
      Out.push_back(static_cast<std::uint8_t>(*Each));
    }
  }
  Out.resize(Length);
  return Out;
}

// The second section is built with the tamper flag, so opening this content gives one match and
// one mismatch. The tests count that mismatch to show that verdicts were reached inside the
// wrapping.
ib::Bytes TwoCrc32Sections(unsigned Seed) {
  return ib::Stream(
      {ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, Text(3000, Seed))})),
       ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, Text(2000, Seed + 1))}), true)});
}

// Goes parent first and keeps descending below a hit, so a wrapping inside itself counts twice.
// The pointers lead into Node's tree and hold only while that tree lives and stays unchanged.
std::vector<const Element *> Encapsulations(const Element &Node, Encoding Kind) {
  std::vector<const Element *> Found;
  if (Node.Encoding == Kind) {
    Found.push_back(&Node);
  }
  for (const Element &Child : Node.Children) {
    for (const Element *Each : Encapsulations(Child, Kind)) {
      Found.push_back(Each);
    }
  }
  return Found;
}

std::size_t Mismatches(const FwImage::ScanReport &Report) {
  return static_cast<std::size_t>(
      std::count_if(Report.Crc32Sections.begin(), Report.Crc32Sections.end(), [](const auto &S) {
        return S.Facts.Verdict == FwImage::Crc32Verdict::Mismatch;
      }));
}

TEST(Encapsulation, EveryCrc32SectionInsideIsFoundAtEveryDepth) {
  for (const Wrapping &Each : Wrappings) {
    SCOPED_TRACE(Each.Name);
    // One level; twice in itself; inside an LZMA section inside a CRC32 section.
    const struct {
      ib::Bytes Data;
      // In the last row the outer CRC32 section adds to the two inside, giving 3, while the LZMA
      // section is of another kind and leaves the encapsulation count at 1.
      std::size_t Encapsulations, Crc32Sections;
    } Depths[] = {
        {Each.Wrap(TwoCrc32Sections(1)), 1, 2},
        {Each.Wrap(ib::Stream({Each.Wrap(TwoCrc32Sections(2)), ib::UiSection("Twice")})), 2, 2},
        {ib::Crc32Section(ib::LzmaSection(ib::Stream({Each.Wrap(TwoCrc32Sections(3))}))), 1, 3},
    };
    for (const auto &Depth : Depths) {
      const ib::Bytes Input = ib::Volume({.Name = VolumeName, .Length = 128 * 1024},
                                         {ib::File({.Name = NameA}, Depth.Data)});
      const Parsed Out = ParseAndScan(Input);
      const std::vector<const Element *> Found = Encapsulations(Out.Image.Root, Each.Kind);
      for (const FwImage::Finding &Problem : Out.Report.Problems) {
        ADD_FAILURE() << Problem.What << " " << Problem.At.Where();
      }
      ASSERT_EQ(Found.size(), Depth.Encapsulations);
      for (const Element *Section : Found) {
        EXPECT_EQ(Section->Variant, Each.Variant);
        EXPECT_TRUE(Section->NotOpened.empty()) << Section->NotOpened;
      }
      EXPECT_EQ(Out.Report.Crc32Sections.size(), Depth.Crc32Sections);
      // The wrappers add no tampered section of their own, so the count stays 1 at the three
      // depths. A mismatch is a verdict and not a problem: Problems is empty, yet the report is
      // not clean.
      EXPECT_EQ(Mismatches(Out.Report), 1U);
      EXPECT_TRUE(Out.Report.Problems.empty());
      EXPECT_FALSE(Out.Report.Clean());
    }
  }
}

// A stream that no variant decodes is a problem of its section, and the scan is not clean.
TEST(Encapsulation, AStreamThatDoesNotDecodeIsAProblem) {
  for (const Wrapping &Each : Wrappings) {
    SCOPED_TRACE(Each.Name);
    ib::Bytes Data = Each.Wrap(TwoCrc32Sections(4));
    // The first 40 bytes stay as built, so the section keeps its type, size and GUID and is still
    // recognised; the damage falls on what follows them. With nothing decoded, the CRC32 sections
    // inside cannot be listed.
    for (std::size_t At = 40; At < Data.size(); At += 7) {
      Data[At] ^= 0x5A;
    }
    const Parsed Out =
        ParseAndScan(ib::Volume({.Name = VolumeName}, {ib::File({.Name = NameA}, Data)}));
    ASSERT_FALSE(Out.Report.Problems.empty());
    EXPECT_TRUE(Out.Report.Crc32Sections.empty());
    EXPECT_FALSE(Out.Report.Clean());
  }
  // UncompressedLength must be what the stream decodes to.
  const ib::Bytes Content = TwoCrc32Sections(5);
  const ib::Bytes Data = ib::CompressionSection(Stream(Content, StandardCompressionVariant::Efi11),
                                                static_cast<std::uint32_t>(10));
  const Parsed Out =
      ParseAndScan(ib::Volume({.Name = VolumeName}, {ib::File({.Name = NameA}, Data)}));
  ASSERT_EQ(Out.Report.Problems.size(), 1U);
  EXPECT_NE(Out.Report.Problems[0].What.find("UncompressedLength 10"), std::string::npos);
}

// A volume inside each encapsulation, with the extraction driver beside it.
ib::Bytes VolumeInside(const Wrapping &Each, const ib::Bytes &InnerFile) {
  // The inner volume, 96 KiB, is larger than the 64 KiB one around it. It fits because it is
  // mostly erased bytes, which compress to little; the refusal test depends on this difference.
  const ib::Bytes Inner =
      ib::Volume({.Name = InnerName, .Length = 96 * 1024},
                 {ib::File({.Name = NameA, .Type = ib::DriverFile},
                           ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664, 2048)),
                                       ib::UiSection("Inner")})),
                  InnerFile});
  return ib::Volume({.Name = VolumeName, .Length = 64 * 1024},
                    {ib::File({.Name = DriverFfs, .Type = ib::DriverFile},
                              ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664, 300))})),
                     ib::File({.Name = NameC, .Type = ib::VolumeImageFile},
                              Each.Wrap(ib::Section(ib::VolumeImage, Inner)))});
}

void ExpectCleanWithin(const FwImage::OrError<ib::Bytes> &Result, const Wrapping &Each) {
  if (const auto *Refusal = std::get_if<FwImage::EditError>(&Result)) {
    // FAIL returns from this helper and not from the test that called it, so a caller that goes on
    // to use the bytes has to assert for itself that they exist.
    FAIL() << "refused: " << Refusal->Message;
  }
  const Parsed Out = ParseAndScan(std::get<ib::Bytes>(Result));
  for (const FwImage::Finding &Problem : Out.Report.Problems) {
    ADD_FAILURE() << Problem.What << " " << Problem.At.Where();
  }
  const std::vector<const Element *> Found = Encapsulations(Out.Image.Root, Each.Kind);
  ASSERT_EQ(Found.size(), 1U);
  EXPECT_EQ(Found[0]->Variant, Each.Variant);
  EXPECT_TRUE(Out.Report.Clean());
}

TEST(Encapsulation, EditsInsideReadBackWithNoNewProblem) {
  for (const Wrapping &Each : Wrappings) {
    SCOPED_TRACE(Each.Name);
    const ib::Bytes Input =
        VolumeInside(Each, ib::File({.Name = NameB}, ib::Stream({ib::UiSection("B")})));
    const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
    // The starting image must be clean, or a problem found after an edit could be an old one. The
    // edits below each start from the same const Image and do not build on one another.
    ASSERT_TRUE(ParseAndScan(Input).Report.Clean());
    const ib::Bytes Added =
        ib::File({.Name = ib::Guid("ED270000-000D-4000-8000-00000000000D")},
                 ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, Text(900, 6))})));
    ExpectCleanWithin(FwImage::InsertFiles(Image, G(InnerName), {Ffs(Added)}, {}).Image, Each);
    ExpectCleanWithin(FwImage::RemoveFiles(Image, {G(NameB)}, false).Image, Each);
    // Type 0x15 is the user interface section, the one section that this file holds. The new
    // payload is "New" in UTF-16LE with its two-byte terminator.
    ExpectCleanWithin(
        FwImage::ReplaceSection(Image, G(NameB), 0x15, {'N', 0, 'e', 0, 'w', 0, 0, 0}).Image, Each);

    // Guard and then unguard: the stream is written anew twice, in its own variant, and the
    // standard-compression ones come back byte for byte.
    const FwImage::GuardOutcome Guarded = FwImage::GuardFiles(Image, {G(NameA)}, {});
    ExpectCleanWithin(Guarded.Image, Each);
    // Needed before the std::get below, which would throw on a refusal.
    ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Guarded.Image));
    const FwImage::FileEdit Unguarded =
        FwImage::UnguardFiles(FwImage::ParseImage(std::get<ib::Bytes>(Guarded.Image)), {G(NameA)});
    ExpectCleanWithin(Unguarded.Image, Each);
    // Brotli is left out of the byte comparison; for it, reading back clean is what counts.
    if (Each.Kind == Encoding::StandardCompression) {
      EXPECT_TRUE(std::get<ib::Bytes>(Unguarded.Image) == Input);
    }
  }
}

ib::Bytes Incompressible(std::size_t Length, unsigned Seed) {
  std::mt19937 Random(Seed);
  ib::Bytes Out(Length);
  for (std::uint8_t &Byte : Out) {
    Byte = static_cast<std::uint8_t>(Random());
  }
  return Out;
}

// What a standard-compression section of the tests holds: a CRC32 section over Payload.
ib::Bytes Crc32ContentOver(const ib::Bytes &Payload) {
  return ib::Stream(
      {ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, Payload)})), ib::UiSection("Payload")});
}

ib::Bytes StandardCompressionOf(bool CompressionSection, const ib::Bytes &Stream,
                                std::size_t Content) {
  return CompressionSection ? ib::CompressionSection(Stream, static_cast<std::uint32_t>(Content))
                            : ib::StandardCompressionSection(Stream);
}

ib::Bytes OneSectionImage(const ib::Bytes &Section) {
  return ib::Volume({.Name = VolumeName, .Length = 64 * 1024},
                    {ib::File({.Name = NameA}, Section)});
}

// The one standard-compression section of a clean image, read in Variant.
void ExpectReadIn(const ib::Bytes &Image, StandardCompressionVariant Variant, bool Ambiguous) {
  const Parsed Out = ParseAndScan(Image);
  for (const FwImage::Finding &Problem : Out.Report.Problems) {
    ADD_FAILURE() << Problem.What << " " << Problem.At.Where();
  }
  const std::vector<const Element *> Found =
      Encapsulations(Out.Image.Root, Encoding::StandardCompression);
  ASSERT_EQ(Found.size(), 1U);
  EXPECT_EQ(Found[0]->Variant, Variant);
  EXPECT_EQ(Found[0]->AmbiguousVariant, Ambiguous);
  EXPECT_EQ(Out.Report.Crc32Sections.size(), 1U);
  EXPECT_TRUE(Out.Report.Clean());
}

// A stream of literals in one variant decodes cleanly in the other too, to bytes out of step: a
// large-window one in a compression section was read in EFI 1.1, and its CRC32 section lost.
// Each is read in the variant whose bytes are sections, and an edit inside writes a stream of
// that variant that reads back so.
TEST(Encapsulation, AStreamBothVariantsDecodeIsReadInTheOneThatGivesSections) {
  const struct {
    const char *Name;
    ib::Bytes Payload;
  } Kinds[] = {
      {"incompressible", Incompressible(3300, 33)},
      {"repetitive", ib::Bytes(3300, 0x5A)},
      {"text", Text(3300, 33)},
      {"x86 code", ib::X86Code(3300, 33)},
  };
  for (const auto &Kind : Kinds) {
    for (const bool LargeWindow : {false, true}) {
      for (const bool CompressionSection : {true, false}) {
        SCOPED_TRACE(std::string(Kind.Name) + (LargeWindow ? ", large window" : ", EFI 1.1") +
                     (CompressionSection ? ", compression section" : ", GUIDed section"));
        const StandardCompressionVariant Variant = LargeWindow
                                                       ? StandardCompressionVariant::LargeWindow
                                                       : StandardCompressionVariant::Efi11;
        const ib::Bytes Content = Crc32ContentOver(Kind.Payload);
        const ib::Bytes Stream = ib::LiteralStandardCompression(Content, LargeWindow);
        ASSERT_TRUE(std::holds_alternative<ib::Bytes>(FwImage::DecodeStandardCompression(
            FwImage::ByteView(Stream),
            LargeWindow ? StandardCompressionVariant::Efi11
                        : StandardCompressionVariant::LargeWindow,
            Content.size())))
            << "the fixture no longer decodes in both variants";
        const ib::Bytes Input =
            OneSectionImage(StandardCompressionOf(CompressionSection, Stream, Content.size()));
        ExpectReadIn(Input, Variant, false);

        ib::Bytes Other = Kind.Payload;
        std::reverse(Other.begin(), Other.end());
        Other[0] ^= 0x01;
        // The image holds no extraction driver: the guarded file's is said to come from
        // elsewhere.
        const FwImage::FileEdit Replaced =
            FwImage::ReplaceSection(FwImage::ParseImage(Input), G(NameA), ib::Raw, Other, false,
                                    ProvidedElsewhere().Extraction);
        if (const auto *Refusal = std::get_if<FwImage::EditError>(&Replaced.Image)) {
          FAIL() << "refused: " << Refusal->Message;
        }
        ExpectReadIn(std::get<ib::Bytes>(Replaced.Image), Variant, false);
      }
    }
  }
}

// Where both variants give sections, the stream is read in the form of its kind of section, and
// it is ambiguous.
TEST(Encapsulation, AStreamThatGivesSectionsInBothVariantsIsAmbiguous) {
  const ib::TwoWayStream TwoWay = ib::AmbiguousStandardCompression();
  for (const bool CompressionSection : {true, false}) {
    SCOPED_TRACE(CompressionSection ? "compression section" : "GUIDed section");
    const Parsed Out = ParseAndScan(OneSectionImage(
        StandardCompressionOf(CompressionSection, TwoWay.Stream, TwoWay.Efi11Content.size())));
    EXPECT_TRUE(Out.Report.Problems.empty());
    const std::vector<const Element *> Found =
        Encapsulations(Out.Image.Root, Encoding::StandardCompression);
    ASSERT_EQ(Found.size(), 1U);
    EXPECT_TRUE(Found[0]->AmbiguousVariant);
    EXPECT_EQ(Found[0]->Variant, CompressionSection ? StandardCompressionVariant::Efi11
                                                    : StandardCompressionVariant::LargeWindow);
    ASSERT_NE(Found[0]->Decoded, nullptr);
    EXPECT_TRUE(*Found[0]->Decoded ==
                (CompressionSection ? TwoWay.Efi11Content : TwoWay.LargeWindowContent));
  }
}

// Incompressible content that grows past the room its volume has is refused with the sizes.
TEST(Encapsulation, AnEditWhoseStreamNoLongerFitsIsRefused) {
  for (const Wrapping &Each : Wrappings) {
    SCOPED_TRACE(Each.Name);
    const ib::Bytes Input =
        VolumeInside(Each, ib::File({.Name = NameB}, ib::Stream({ib::UiSection("B")})));
    std::mt19937 Random(7);
    // 72 KiB of noise fits in the 96 KiB inner volume, but it does not compress, so the stream
    // outgrows the 64 KiB outer volume. The refusal therefore comes from re-encoding the
    // encapsulation.
    ib::Bytes Noise(72 * 1024);
    for (std::uint8_t &Byte : Noise) {
      Byte = static_cast<std::uint8_t>(Random());
    }
    const ib::Bytes Big = ib::File({.Name = ib::Guid("ED270000-000E-4000-8000-00000000000E")},
                                   ib::Stream({ib::Section(ib::Raw, Noise)}));
    const FwImage::OrError<ib::Bytes> Result =
        FwImage::InsertFiles(FwImage::ParseImage(Input), G(InnerName), {Ffs(Big)}, {}).Image;
    const auto *Refusal = std::get_if<FwImage::EditError>(&Result);
    ASSERT_NE(Refusal, nullptr);
    EXPECT_NE(Refusal->Message.find("bytes"), std::string::npos) << Refusal->Message;
  }
}

} // namespace
} // namespace Crc32Tests
