// SPDX-License-Identifier: MIT
// The standard-compression decoder against the shared vectors (streams of an independent encoder
// with the bytes an independent decoder made of them), our encoder against the decoder and the
// vectors' sizes, and streams that each break one rule of the format.
#include "StandardCompression.h"
#include "StandardCompressionEncoder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <utility>

namespace FwImage {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Cap on the decoded size, 512 MiB, passed to each decoding. The broken streams below rely on it:
// a claim of 0xFFFFFFFF lies above it and one of 400 MiB below.
constexpr std::uint64_t Limit = 512ULL << 20;
// Re-encoding a vector's content may give a stream this much larger than the vector's, at most.
constexpr double LargestSizeRatio = 1.02;
constexpr StandardCompressionVariant Efi11 = StandardCompressionVariant::Efi11;

// Reads a vector file whole. The check is EXPECT and not ASSERT because ASSERT returns without a
// value and so cannot be used here; a missing file is recorded as a failure and the caller goes
// on.
Bytes Load(const std::string &Name) {
  std::ifstream File(std::string(CRC32_VECTOR_DIRECTORY) + "/standard-compression/" + Name,
                     std::ios::binary);
  EXPECT_TRUE(File) << Name;
  return Bytes(std::istreambuf_iterator<char>(File), {});
}

// One manifest entry. Stream and Decoded are file names for Load, not the bytes themselves.
struct Vector {
  std::string Stream;
  std::string Decoded;
  StandardCompressionVariant Variant;
  std::uint64_t DecodedSize;
};

// Reads the manifest anew on each call and returns its entries in file order.
std::vector<Vector> Vectors() {
  std::ifstream File(std::string(CRC32_VECTOR_DIRECTORY) + "/standard-compression/manifest.json");
  const nlohmann::json Manifest = nlohmann::json::parse(File);
  std::vector<Vector> All;
  for (const nlohmann::json &Entry : Manifest) {
    const std::string Stream = Entry["stream"];
    const std::string Variant = Entry["variant"];
    // An unknown variant is recorded as a failure, but the entry is still added, as LargeWindow.
    EXPECT_TRUE(Variant == "efi11" || Variant == "large-window") << Stream;
    // The name up to its first dot picks the decoded file: "far-600k.large-window.bin" gives
    // "far-600k.decoded". Streams of the same content in both variants can thus share one.
    All.push_back({Stream, Stream.substr(0, Stream.find('.')) + ".decoded",
                   Variant == "efi11" ? StandardCompressionVariant::Efi11
                                      : StandardCompressionVariant::LargeWindow,
                   Entry["decoded_size"]});
  }
  return All;
}

// The vectors' content is any bytes: no decoded content is told from another by what it holds.
bool AcceptsAnyContent(ByteView) {
  return true;
}

StandardCompressionVariant Other(StandardCompressionVariant Variant) {
  return Variant == StandardCompressionVariant::Efi11 ? StandardCompressionVariant::LargeWindow
                                                      : StandardCompressionVariant::Efi11;
}

TEST(StandardCompression, EveryVectorDecodesToItsBytesInItsVariant) {
  const std::vector<Vector> All = Vectors();
  ASSERT_EQ(All.size(), 18U);
  for (const Vector &Each : All) {
    SCOPED_TRACE(Each.Stream);
    const Bytes Stream = Load(Each.Stream);
    const Bytes Expected = Load(Each.Decoded);
    ASSERT_EQ(Expected.size(), Each.DecodedSize);
    auto Decoded = DecodeStandardCompression(ByteView(Stream), Each.Variant, Limit);
    ASSERT_TRUE(std::holds_alternative<Bytes>(Decoded)) << std::get<std::string>(Decoded);
    EXPECT_TRUE(std::get<Bytes>(Decoded) == Expected);

    // Told apart: the variant found is the vector's, or the stream reads the same both ways.
    auto Found = DecodeStandardCompressionEitherVariant(ByteView(Stream), Limit,
                                                        Other(Each.Variant), AcceptsAnyContent);
    ASSERT_TRUE(std::holds_alternative<StandardCompressionDecoded>(Found));
    const StandardCompressionDecoded &Result = std::get<StandardCompressionDecoded>(Found);
    EXPECT_TRUE(Result.Bytes == Expected);
    if (Result.Variant) {
      EXPECT_EQ(*Result.Variant, Each.Variant);
      EXPECT_TRUE(std::holds_alternative<std::string>(
          DecodeStandardCompression(ByteView(Stream), Other(Each.Variant), Limit)));
    } else {
      auto Again = DecodeStandardCompression(ByteView(Stream), Other(Each.Variant), Limit);
      ASSERT_TRUE(std::holds_alternative<Bytes>(Again));
      EXPECT_TRUE(std::get<Bytes>(Again) == Expected);
    }
  }
}

TEST(StandardCompression, StreamsThatDecodeAlikeInBothVariantsAreEither) {
  for (const char *Name : {"empty.efi11.bin", "one-byte.large-window.bin"}) {
    auto Found = DecodeStandardCompressionEitherVariant(ByteView(Load(Name)), Limit, Efi11,
                                                        AcceptsAnyContent);
    ASSERT_TRUE(std::holds_alternative<StandardCompressionDecoded>(Found)) << Name;
    EXPECT_FALSE(std::get<StandardCompressionDecoded>(Found).Variant) << Name;
  }
  // Repeats 9 to 400 KiB apart: only the large window reaches them, and its stream says so.
  auto Far = DecodeStandardCompressionEitherVariant(ByteView(Load("far-600k.large-window.bin")),
                                                    Limit, Efi11, AcceptsAnyContent);
  ASSERT_TRUE(std::holds_alternative<StandardCompressionDecoded>(Far));
  EXPECT_EQ(std::get<StandardCompressionDecoded>(Far).Variant,
            StandardCompressionVariant::LargeWindow);
}

TEST(StandardCompression, ReencodedVectorsDecodeAndAreNoLargerThanTheVectors) {
  for (const Vector &Each : Vectors()) {
    SCOPED_TRACE(Each.Stream);
    const Bytes Content = Load(Each.Decoded);
    auto Encoded = EncodeStandardCompression(Content, Each.Variant);
    ASSERT_TRUE(std::holds_alternative<Bytes>(Encoded));
    const Bytes &Stream = std::get<Bytes>(Encoded);
    // A vector of 1000 bytes allows 1020 here. This bounds how well the encoder compresses, which
    // the round trip below cannot see.
    EXPECT_LE(static_cast<double>(Stream.size()),
              LargestSizeRatio * static_cast<double>(Load(Each.Stream).size()));
    auto Decoded = DecodeStandardCompression(ByteView(Stream), Each.Variant, Limit);
    ASSERT_TRUE(std::holds_alternative<Bytes>(Decoded)) << std::get<std::string>(Decoded);
    EXPECT_TRUE(std::get<Bytes>(Decoded) == Content);
  }
}

// Content the vectors do not cover: block boundaries inside long runs, every match length, the
// farthest distance of each window, and bytes of every value.
TEST(StandardCompression, EncoderStreamsDecodeToTheirContent) {
  // A fixed seed makes the content the same on every run, so a failure can be repeated.
  std::mt19937 Random(27);
  Bytes Mixed;
  while (Mixed.size() < (700U << 10)) {
    const unsigned Kind = Random() % 4;
    // Below 600000 bytes each pass may add up to 63 random literals; beyond that only one pass in
    // four does, so the tail is mostly repeats.
    if (Kind == 0 || Mixed.size() < 600000) {
      for (unsigned Index = Random() % 64; Index > 0; Index--) {
        Mixed.push_back(static_cast<std::uint8_t>(Random()));
      }
    }
    if (Kind >= 1 && Mixed.size() > 1) {
      // Distances run from 1 to 600000, or to the start of the content if that is nearer. Many are
      // out of reach of the 8 KiB window, and the encoder must then code those bytes some other
      // way.
      const std::size_t Back = 1 + Random() % std::min<std::size_t>(Mixed.size(), 600000);
      const std::size_t Start = Mixed.size() - Back;
      // Copies one byte at a time on purpose. With Back 1 and Length 5 it reads bytes it has just
      // added and so repeats the last byte five times, as an overlapping match does.
      for (unsigned Index = 0, Length = 1 + Random() % 300; Index < Length; Index++) {
        Mixed.push_back(Mixed[Start + Index]);
      }
    }
  }
  const Bytes Window(8192, 0x5A);
  Bytes Farthest(8192 + 512, 0);
  for (std::size_t Index = 0; Index < 8192; Index++) {
    Farthest[Index] = static_cast<std::uint8_t>(Random());
  }
  // Repeats the first 512 random bytes exactly 8192 bytes after they began, which is the farthest
  // distance of the small window.
  std::copy_n(Farthest.begin(), 512, Farthest.begin() + 8192);
  for (const Bytes &Content : {Mixed, Window, Farthest, Bytes{1, 2}, Bytes(70000, 0)}) {
    for (const StandardCompressionVariant Variant :
         {StandardCompressionVariant::Efi11, StandardCompressionVariant::LargeWindow}) {
      auto Encoded = EncodeStandardCompression(Content, Variant);
      ASSERT_TRUE(std::holds_alternative<Bytes>(Encoded));
      auto Decoded = DecodeStandardCompression(ByteView(std::get<Bytes>(Encoded)), Variant, Limit);
      ASSERT_TRUE(std::holds_alternative<Bytes>(Decoded)) << std::get<std::string>(Decoded);
      EXPECT_TRUE(std::get<Bytes>(Decoded) == Content) << Content.size();
    }
  }
}

// No stream of the encoder decodes cleanly in the other variant to other bytes, which a reader
// could take for what it holds: incompressible content, whose streams are literals (in two
// thirds of them the other variant reads those out of step to the end), repetitive content and
// runs, one block and several, and repeats early in the first block.
TEST(StandardCompression, EncoderStreamsDecodeInTheOtherVariantToNothingElse) {
  std::mt19937 Random(33);
  auto Noise = [&](std::size_t Length) {
    Bytes Out(Length);
    for (std::uint8_t &Byte : Out) {
      Byte = static_cast<std::uint8_t>(Random());
    }
    return Out;
  };
  std::vector<std::pair<std::string, Bytes>> Contents;
  for (unsigned Each = 0; Each < 60; Each++) {
    Contents.emplace_back("incompressible", Noise(1 + Random() % 6000));
  }
  Contents.emplace_back("incompressible, several blocks", Noise(40000));
  for (const std::size_t Length : {1U, 2U, 3U, 300U, 5000U, 70000U}) {
    Contents.emplace_back("a run", Bytes(Length, 0xFF));
  }
  Bytes Pattern;
  for (unsigned Index = 0; Index < 9000; Index++) {
    Pattern.push_back(static_cast<std::uint8_t>("firmware volume "[Index % 16]));
  }
  Contents.emplace_back("a pattern", Pattern);
  // Repeats 6 and 80 bytes back early in the first block, which the larger form's telling tree
  // (distances of 1 to 4 bytes) does not reach.
  for (unsigned Each = 0; Each < 20; Each++) {
    for (const std::size_t Back : {6U, 80U}) {
      Bytes Repeat = Noise(2000 + Random() % 2000);
      Repeat.insert(Repeat.begin() + 100, Repeat.begin() + 100 - Back,
                    Repeat.begin() + 100 - Back + 8);
      Contents.emplace_back("a repeat " + std::to_string(Back) + " bytes back", Repeat);
    }
  }
  for (const auto &[Kind, Content] : Contents) {
    for (const StandardCompressionVariant Variant :
         {StandardCompressionVariant::Efi11, StandardCompressionVariant::LargeWindow}) {
      SCOPED_TRACE(Kind + " of " + std::to_string(Content.size()) + " bytes in " +
                   VariantName(Variant));
      auto Encoded = EncodeStandardCompression(Content, Variant);
      ASSERT_TRUE(std::holds_alternative<Bytes>(Encoded)) << std::get<std::string>(Encoded);
      const ByteView Stream(std::get<Bytes>(Encoded));
      auto Own = DecodeStandardCompression(Stream, Variant, Limit);
      ASSERT_TRUE(std::holds_alternative<Bytes>(Own)) << std::get<std::string>(Own);
      EXPECT_TRUE(std::get<Bytes>(Own) == Content);
      auto Read = DecodeStandardCompression(Stream, Other(Variant), Limit);
      if (const Bytes *Decoded = std::get_if<Bytes>(&Read)) {
        EXPECT_TRUE(*Decoded == Content) << "the other variant decodes it to other bytes";
      }
    }
  }
}

// The first Length bytes of a de Bruijn sequence of 3-byte words: no 3 bytes recur in it, so its
// every byte is a literal and a match of 3 or more bytes from it has one place to come from.
Bytes NoRepeatedTriples(std::size_t Length) {
  constexpr unsigned Alphabet = 256, Word = 3;
  Bytes Out;
  std::array<unsigned, Word + 1> Prefix{};
  // The words of the sequence are the Lyndon words whose length divides 3, in order.
  std::function<void(unsigned, unsigned)> Lyndon = [&](unsigned Depth, unsigned Period) {
    if (Out.size() >= Length) {
      return;
    }
    if (Depth > Word) {
      if (Word % Period == 0) {
        for (unsigned Index = 1; Index <= Period; Index++) {
          Out.push_back(static_cast<std::uint8_t>(Prefix[Index]));
        }
      }
      return;
    }
    Prefix[Depth] = Prefix[Depth - Period];
    Lyndon(Depth + 1, Period);
    for (unsigned Next = Prefix[Depth - Period] + 1; Next < Alphabet; Next++) {
      Prefix[Depth] = Next;
      Lyndon(Depth + 1, Depth);
    }
  };
  Lyndon(1, 1);
  Out.resize(Length);
  return Out;
}

// A block whose literal/length codes would be longer than 16 bits if the trees were not limited:
// after 11 blocks of literals, one block of matches only: eight lengths (4 to 11) of 1,848 each,
// and lengths 12 to 26 as often as the Fibonacci numbers 1, 1, 2, ..., 610 (Huffman's code would
// give the rarest 18 bits). Each match copies bytes of the literals not copied before, from
// about 170 KiB back, and the byte after its source differs from the one after it: the encoder
// can only find the match as it is meant.
TEST(StandardCompression, TreesAtTheirLengthLimitDecode) {
  constexpr unsigned BlockSymbols = 1U << 14, LiteralBlocks = 11;
  constexpr unsigned ShortestLength = 4, ChainLengths = 15, HeavyLengths = 8, HeavyCount = 1848;
  std::vector<unsigned> Lengths;
  for (unsigned Index = 0, Count = 1, Next = 1; Index < ChainLengths; Index++) {
    Lengths.insert(Lengths.end(), Count, ShortestLength + HeavyLengths + Index);
    Count = std::exchange(Next, Count + Next);
  }
  for (unsigned Index = 0; Index < HeavyLengths; Index++) {
    Lengths.insert(Lengths.end(), HeavyCount, ShortestLength + Index);
  }
  ASSERT_LE(Lengths.size(), BlockSymbols);
  std::mt19937 Random(16);
  std::shuffle(Lengths.begin(), Lengths.end(), Random);
  const Bytes Source = NoRepeatedTriples(LiteralBlocks * BlockSymbols);
  Bytes Content = Source;
  std::size_t From = 0;
  for (const unsigned Length : Lengths) {
    ASSERT_LT(From + Length + 1, Source.size());
    Content.insert(Content.end(), Source.begin() + From, Source.begin() + From + Length);
    From += Length + 1;
    // The next match starts with a byte other than the one after this one's source.
    while (From + 1 < Source.size() && Source[From] == Source[From - 1]) {
      From++;
    }
  }
  auto Encoded = EncodeStandardCompression(Content, StandardCompressionVariant::LargeWindow);
  ASSERT_TRUE(std::holds_alternative<Bytes>(Encoded)) << std::get<std::string>(Encoded);
  auto Decoded = DecodeStandardCompression(ByteView(std::get<Bytes>(Encoded)),
                                           StandardCompressionVariant::LargeWindow, Limit);
  ASSERT_TRUE(std::holds_alternative<Bytes>(Decoded)) << std::get<std::string>(Decoded);
  EXPECT_TRUE(std::get<Bytes>(Decoded) == Content);
}

// A stream written field by field: CompressedSize is counted, OriginalSize is given.
class StreamMaker {
public:
  // Appends the low Count bits of Value, highest first: Put(3, 6) adds 1, 1, 0.
  StreamMaker &Put(unsigned Count, std::uint32_t Value) {
    for (unsigned Bit = Count; Bit-- > 0;) {
      Bits.push_back((Value >> Bit & 1) != 0);
    }
    return *this;
  }
  // One block whose code-length tree is a placeholder and whose literal/length and position
  // trees each hold one symbol, as EFI 1.1 writes them.
  StreamMaker &SingleSymbolBlock(unsigned Symbols, unsigned Literal, unsigned Position = 0) {
    // A tree with a count of 0 is followed by its only symbol, whose code takes no bits. The block
    // is therefore 52 bits long whatever Symbols says, and another block can follow it directly.
    return Put(16, Symbols)
        .Put(5, 0)
        .Put(5, 0)
        .Put(9, 0)
        .Put(9, Literal)
        .Put(4, 0)
        .Put(4, Position);
  }
  // Reserves the 8 header bytes, packs the bits after them, and fills in the sizes last, when the
  // length is known.
  Bytes Make(std::uint32_t OriginalSize) const {
    Bytes Stream(8, 0);
    for (std::size_t Index = 0; Index < Bits.size(); Index += 8) {
      std::uint8_t Byte = 0;
      for (std::size_t Bit = 0; Bit < 8; Bit++) {
        // The first bit lands in the highest position and missing bits at the end become 0. The 52
        // bits of one block give 7 bytes, the last with 4 bits of padding.
        Byte = static_cast<std::uint8_t>(Byte << 1 |
                                         (Index + Bit < Bits.size() && Bits[Index + Bit] ? 1 : 0));
      }
      Stream.push_back(Byte);
    }
    // CompressedSize leaves out the header: 7 for that block. OriginalSize is written unchecked,
    // so a test can make a false claim.
    const std::uint32_t Sizes[] = {static_cast<std::uint32_t>(Stream.size() - 8), OriginalSize};
    for (unsigned Field = 0; Field < 2; Field++) {
      for (unsigned Byte = 0; Byte < 4; Byte++) {
        Stream[Field * 4 + Byte] = static_cast<std::uint8_t>(Sizes[Field] >> (8 * Byte));
      }
    }
    return Stream;
  }

private:
  std::vector<bool> Bits;
};

TEST(StandardCompression, StreamsThatBreakARuleAreProblems) {
  const Bytes Text = Load("text-8k.efi11.bin");
  Bytes ClaimsMore = Text;
  ClaimsMore.resize(Text.size() - 100);
  Bytes EndsEarly = ClaimsMore;
  EndsEarly[0] = static_cast<std::uint8_t>(EndsEarly.size() - 8);
  EndsEarly[1] = static_cast<std::uint8_t>((EndsEarly.size() - 8) >> 8);
  Bytes HugeClaim = StreamMaker().SingleSymbolBlock(65535, 'A').Make(0xFFFFFFFF);
  const struct {
    const char *Name;
    Bytes Stream;
    const char *Says;
  } Cases[] = {
      {"no header", Bytes{4, 0, 0, 0}, "too short"},
      {"CompressedSize past the end", ClaimsMore, "claims more than"},
      {"bits past CompressedSize", EndsEarly, "ends early"},
      {"OriginalSize past the limit", HugeClaim, "past the limit"},
      {"a block of no symbols", StreamMaker().Put(16, 0).Make(1), "codes no symbol"},
      {"over-subscribed code-length tree",
       StreamMaker().Put(16, 1).Put(5, 3).Put(3, 1).Put(3, 1).Put(3, 1).Put(2, 0).Make(1),
       "over-subscribe"},
      {"incomplete code-length tree",
       StreamMaker().Put(16, 1).Put(5, 3).Put(3, 1).Put(3, 2).Put(3, 0).Put(2, 0).Make(1),
       "leave codes unused"},
      {"a code longer than 16 bits",
       StreamMaker().Put(16, 1).Put(5, 1).Put(3, 7).Put(10, 0x3FF).Put(1, 0).Make(1),
       "longer than 16"},
      {"a tree claiming more lengths than symbols", StreamMaker().Put(16, 1).Put(5, 20).Make(1),
       "more than its 19"},
      {"a literal/length symbol past the tree",
       StreamMaker().Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 510).Make(1),
       "is not one of its 510"},
      {"a position symbol past the tree",
       StreamMaker().Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 256).Put(4, 0).Put(4, 14).Make(
           3),
       "is not one of its 14"},
      {"a match before the start", StreamMaker().SingleSymbolBlock(1, 256).Make(3),
       "before the start"},
      {"a match past OriginalSize",
       StreamMaker().SingleSymbolBlock(1, 'A').SingleSymbolBlock(1, 256).Make(2),
       "past OriginalSize"},
      {"symbols past OriginalSize", StreamMaker().SingleSymbolBlock(5, 'A').Make(3),
       "after OriginalSize"},
      {"a claim far past what the stream holds",
       StreamMaker().SingleSymbolBlock(65535, 'A').Make(400U << 20), "codes no symbol"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (const StandardCompressionVariant Variant :
         {StandardCompressionVariant::Efi11, StandardCompressionVariant::LargeWindow}) {
      auto Decoded = DecodeStandardCompression(ByteView(Case.Stream), Variant, Limit);
      ASSERT_TRUE(std::holds_alternative<std::string>(Decoded));
      if (Variant == StandardCompressionVariant::Efi11) {
        EXPECT_NE(std::get<std::string>(Decoded).find(Case.Says), std::string::npos)
            << std::get<std::string>(Decoded);
      }
    }
    EXPECT_TRUE(std::holds_alternative<std::string>(DecodeStandardCompressionEitherVariant(
        ByteView(Case.Stream), Limit, Efi11, AcceptsAnyContent)));
  }
}

TEST(StandardCompression, AStreamOfOneSymbolRepeatedDecodes) {
  // Codes of no bits: 65535 matches of 256 bytes at distance 1 after one literal.
  const Bytes Stream =
      StreamMaker().SingleSymbolBlock(1, 'Z').SingleSymbolBlock(4, 509, 0).Make(1 + 4 * 256);
  auto Decoded =
      DecodeStandardCompression(ByteView(Stream), StandardCompressionVariant::Efi11, Limit);
  ASSERT_TRUE(std::holds_alternative<Bytes>(Decoded)) << std::get<std::string>(Decoded);
  // One literal and 4 matches make 1025 bytes. Symbol 509 stands for 509 - 256 + 3 = 256 bytes,
  // the longest match.
  EXPECT_TRUE(std::get<Bytes>(Decoded) == Bytes(1 + 4 * 256, 'Z'));
}

} // namespace
} // namespace FwImage
