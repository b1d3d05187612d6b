// SPDX-License-Identifier: MIT
#include "StandardCompressionEncoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <numeric>
#include <optional>

namespace FwImage {

using namespace StandardCompressionFormat;

namespace {

// Symbols per block: the count field allows 65535, and trees fitted to a shorter stretch follow
// changes in the content.
constexpr unsigned BlockSymbols = 1U << 14;
constexpr unsigned HashBits = 16;
// How many earlier places with the same three bytes the match finder tries, and the length past
// which it stops looking for a longer one.
constexpr unsigned ChainLimit = 256;
constexpr unsigned GoodEnough = 128;
// A match of the shortest length saves nothing when its distance costs as many bits as the
// three literals it replaces.
constexpr std::uint32_t FarthestShortMatch = 1U << 12;

// The two variants read a block alike up to its position tree, so a stream whose first position
// tree the other variant cannot read decodes in its own variant only. The larger form reads an
// EFI 1.1 count of 11 or more, with the bit after it, as 22 or more of its 20 symbols. The EFI
// 1.1 form reads the larger one's count of 3 as a count of 1 and then one length of 4 or more:
// a tree of one code that leaves codes unused. That tree holds position symbols 0 to 2 alone, so
// the first block ends before a match that is farther back than they reach.
constexpr unsigned MarkedEfi11PositionCount = 11;
constexpr std::array<std::uint8_t, 3> MarkedLargeWindowPositionLengths = {1, 2, 2};
constexpr unsigned MarkedLargeWindowPositionSymbols = MarkedLargeWindowPositionLengths.size();

class BitWriter {
public:
  explicit BitWriter(std::vector<std::uint8_t> &Out) : Out(Out) {}
  void Put(unsigned Count, std::uint32_t Value) {
    if (Count == 0) {
      return;
    }
    Buffer = Buffer << Count | (Value & ((std::uint64_t{1} << Count) - 1));
    Pending += Count;
    while (Pending >= 8) {
      Pending -= 8;
      Out.push_back(static_cast<std::uint8_t>(Buffer >> Pending));
    }
  }
  void Flush() {
    if (Pending > 0) {
      Out.push_back(static_cast<std::uint8_t>(Buffer << (8 - Pending)));
      Pending = 0;
    }
  }

private:
  std::vector<std::uint8_t> &Out;
  std::uint64_t Buffer = 0;
  unsigned Pending = 0;
};

// Code lengths of at most MaximumCodeLength bits for the frequencies, forming a complete code
// when two or more symbols occur.
std::vector<std::uint8_t> CodeLengths(std::span<const std::uint32_t> Frequencies) {
  const unsigned Symbols = static_cast<unsigned>(Frequencies.size());
  std::vector<std::uint8_t> Lengths(Symbols, 0);
  std::vector<unsigned> Used;
  for (unsigned Symbol = 0; Symbol < Symbols; Symbol++) {
    if (Frequencies[Symbol] != 0) {
      Used.push_back(Symbol);
    }
  }
  if (Used.size() < 2) {
    return Lengths;
  }
  std::stable_sort(Used.begin(), Used.end(),
                   [&](unsigned A, unsigned B) { return Frequencies[A] < Frequencies[B]; });
  // Huffman's merge with two queues: the sorted leaves and the nodes made, in order of weight.
  const std::size_t Leaves = Used.size();
  std::vector<std::uint64_t> Weight(2 * Leaves);
  std::vector<std::size_t> Parent(2 * Leaves, 0);
  for (std::size_t Index = 0; Index < Leaves; Index++) {
    Weight[Index] = Frequencies[Used[Index]];
  }
  std::size_t NextLeaf = 0;
  std::size_t NextNode = Leaves;
  std::size_t Made = Leaves;
  auto TakeLightest = [&] {
    if (NextLeaf < Leaves && (NextNode >= Made || Weight[NextLeaf] <= Weight[NextNode])) {
      return NextLeaf++;
    }
    return NextNode++;
  };
  while (Made < 2 * Leaves - 1) {
    const std::size_t A = TakeLightest();
    const std::size_t B = TakeLightest();
    Weight[Made] = Weight[A] + Weight[B];
    Parent[A] = Parent[B] = Made;
    Made++;
  }
  std::vector<unsigned> Depth(2 * Leaves - 1, 0);
  for (std::size_t Node = 2 * Leaves - 2; Node-- > 0;) {
    Depth[Node] = Depth[Parent[Node]] + 1;
  }
  // Past the longest length allowed, the deepest leaves move up and the rarest others move down
  // until the code fits again, then the most frequent move up into any room left.
  constexpr std::uint32_t Full = 1U << MaximumCodeLength;
  std::uint32_t Space = 0;
  for (std::size_t Index = 0; Index < Leaves; Index++) {
    Depth[Index] = std::min(Depth[Index], MaximumCodeLength);
    Space += Full >> Depth[Index];
  }
  while (Space > Full) {
    std::size_t Longest = Leaves;
    for (std::size_t Index = 0; Index < Leaves; Index++) {
      if (Depth[Index] < MaximumCodeLength &&
          (Longest == Leaves || Depth[Index] > Depth[Longest])) {
        Longest = Index;
      }
    }
    Space -= Full >> (Depth[Longest] + 1);
    Depth[Longest]++;
  }
  while (Space < Full) {
    std::size_t Best = Leaves;
    for (std::size_t Index = Leaves; Index-- > 0;) {
      if (Depth[Index] > 1 && (Full >> Depth[Index]) <= Full - Space &&
          (Best == Leaves || Depth[Index] > Depth[Best])) {
        Best = Index;
      }
    }
    Space += Full >> Depth[Best];
    Depth[Best]--;
  }
  for (std::size_t Index = 0; Index < Leaves; Index++) {
    Lengths[Used[Index]] = static_cast<std::uint8_t>(Depth[Index]);
  }
  return Lengths;
}

// Canonical codes for the lengths: shorter codes first, and within one length in symbol order.
std::vector<std::uint16_t> CanonicalCodes(const std::vector<std::uint8_t> &Lengths) {
  std::array<std::uint32_t, MaximumCodeLength + 2> Next{};
  for (const std::uint8_t Length : Lengths) {
    Next[Length]++;
  }
  Next[0] = 0;
  std::uint32_t Code = 0;
  for (unsigned Length = 1; Length <= MaximumCodeLength; Length++) {
    const std::uint32_t Count = Next[Length];
    Next[Length] = Code;
    Code = (Code + Count) << 1;
  }
  std::vector<std::uint16_t> Codes(Lengths.size(), 0);
  for (std::size_t Symbol = 0; Symbol < Lengths.size(); Symbol++) {
    if (Lengths[Symbol] != 0) {
      Codes[Symbol] = static_cast<std::uint16_t>(Next[Lengths[Symbol]]++);
    }
  }
  return Codes;
}

struct Tree {
  std::vector<std::uint8_t> Lengths;
  std::vector<std::uint16_t> Codes;
  std::optional<unsigned> Single; // at most one symbol occurs: it is sent without a code
};

Tree MakeTree(std::span<const std::uint32_t> Frequencies) {
  Tree Made;
  unsigned UsedCount = 0;
  for (unsigned Symbol = 0; Symbol < Frequencies.size(); Symbol++) {
    if (Frequencies[Symbol] != 0) {
      UsedCount++;
      Made.Single = Symbol;
    }
  }
  if (UsedCount == 0) {
    Made.Single = 0;
  }
  if (UsedCount > 1) {
    Made.Single.reset();
  }
  Made.Lengths = CodeLengths(Frequencies);
  Made.Codes = CanonicalCodes(Made.Lengths);
  return Made;
}

// How many of the symbols, counted from the first, a tree's count field must cover.
unsigned CoveredSymbols(const std::vector<std::uint8_t> &Lengths) {
  unsigned Count = static_cast<unsigned>(Lengths.size());
  while (Count > 0 && Lengths[Count - 1] == 0) {
    Count--;
  }
  return Count;
}

struct Symbol {
  std::uint16_t Code;     // literal/length symbol
  std::uint32_t Distance; // matches: the distance field, one less than how far back
};

unsigned PositionSymbol(std::uint32_t Distance) {
  return Distance < 2 ? Distance : static_cast<unsigned>(std::bit_width(Distance));
}

// A tree of the lengths given, over as many symbols as Symbols.
Tree TreeOfLengths(std::span<const std::uint8_t> Lengths, unsigned Symbols) {
  Tree Made;
  Made.Lengths.assign(Symbols, 0);
  std::copy(Lengths.begin(), Lengths.end(), Made.Lengths.begin());
  Made.Codes = CanonicalCodes(Made.Lengths);
  return Made;
}

class Encoder {
public:
  // Marked: the first block's position tree is one that the other variant cannot read.
  Encoder(std::span<const std::uint8_t> Content, StandardCompressionVariant Variant, bool Marked,
          std::vector<std::uint8_t> &Out)
      : Content(Content), Variant(Variant), Form(FormOf(Variant)), Marked(Marked), Writer(Out),
        Head(1U << HashBits, None), Chain(Form.Window, None) {}

  void Run() {
    const std::size_t Size = Content.size();
    std::size_t At = 0;
    Match Pending = Find(At);
    while (At < Size) {
      if (Pending.Length < MinimumMatch) {
        Emit({static_cast<std::uint16_t>(Content[At]), 0});
        Insert(At);
        At++;
        Pending = Find(At);
        continue;
      }
      // Lazy matching: a longer match one byte on wins over this one and a literal.
      Insert(At);
      const Match Later = Find(At + 1);
      if (Later.Length > Pending.Length) {
        Emit({static_cast<std::uint16_t>(Content[At]), 0});
        At++;
        Pending = Later;
        continue;
      }
      Emit({static_cast<std::uint16_t>(LiteralSymbols + Pending.Length - MinimumMatch),
            Pending.Distance});
      for (std::size_t Covered = At + 1; Covered < At + Pending.Length; Covered++) {
        Insert(Covered);
      }
      At += Pending.Length;
      Pending = Find(At);
    }
    FlushBlock();
    Writer.Flush();
  }

private:
  static constexpr std::uint32_t None = std::numeric_limits<std::uint32_t>::max();
  struct Match {
    unsigned Length = 0;
    std::uint32_t Distance = 0;
  };

  std::uint32_t HashAt(std::size_t At) const {
    const std::uint32_t Bytes =
        std::uint32_t{Content[At]} << 16 | std::uint32_t{Content[At + 1]} << 8 | Content[At + 2];
    return (Bytes * 2654435761U) >> (32 - HashBits);
  }

  void Insert(std::size_t At) {
    if (At + MinimumMatch > Content.size() || At < NextInsert) {
      return;
    }
    NextInsert = At + 1;
    const std::uint32_t Hash = HashAt(At);
    Chain[At & (Form.Window - 1)] = Head[Hash];
    Head[Hash] = static_cast<std::uint32_t>(At);
  }

  Match Find(std::size_t At) const {
    Match Best;
    if (At + MinimumMatch > Content.size()) {
      return Best;
    }
    const std::size_t Longest = std::min<std::size_t>(MaximumMatch, Content.size() - At);
    const std::uint8_t *Here = Content.data() + At;
    std::uint32_t Candidate = Head[HashAt(At)];
    for (unsigned Tries = 0; Candidate != None && Tries < ChainLimit; Tries++) {
      if (Candidate >= At || At - Candidate > Form.Window) {
        break;
      }
      const std::uint8_t *There = Content.data() + Candidate;
      if (There[Best.Length] == Here[Best.Length] || Best.Length == 0) {
        unsigned Length = 0;
        while (Length < Longest && There[Length] == Here[Length]) {
          Length++;
        }
        const std::uint32_t Distance = static_cast<std::uint32_t>(At - Candidate - 1);
        if (Length > Best.Length && (Length > MinimumMatch || Distance < FarthestShortMatch)) {
          Best = {Length, Distance};
          if (Length >= GoodEnough || Length == Longest) {
            break;
          }
        }
      }
      const std::uint32_t Earlier = Chain[Candidate & (Form.Window - 1)];
      if (Earlier != None && Earlier >= Candidate) {
        break; // the slot was reused for a later place: the chain ends here
      }
      Candidate = Earlier;
    }
    return Best;
  }

  void Emit(Symbol Next) {
    if (Marked && FirstBlock && Variant == StandardCompressionVariant::LargeWindow &&
        Next.Code >= LiteralSymbols &&
        PositionSymbol(Next.Distance) >= MarkedLargeWindowPositionSymbols) {
      FlushBlock(); // never empty: the first symbol is a literal
    }
    Block.push_back(Next);
    if (Block.size() == BlockSymbols) {
      FlushBlock();
    }
  }

  void PutLengthField(unsigned Length) {
    if (Length < LengthEscape) {
      Writer.Put(LengthFieldBits, Length);
      return;
    }
    // 111, a 1 for each step past 7, then a 0.
    Writer.Put(LengthFieldBits, LengthEscape);
    for (unsigned Step = LengthEscape; Step < Length; Step++) {
      Writer.Put(1, 1);
    }
    Writer.Put(1, 0);
  }

  // The tree's lengths, at least Least of them (the ones past its last used symbol zero).
  void PutLengthTree(const Tree &Sent, unsigned CountBits, bool ZeroRun, unsigned Least = 0) {
    if (Sent.Single) {
      Writer.Put(CountBits, 0);
      Writer.Put(CountBits, *Sent.Single);
      return;
    }
    const unsigned Count = std::max(CoveredSymbols(Sent.Lengths), Least);
    Writer.Put(CountBits, Count);
    unsigned Index = 0;
    while (Index < Count) {
      PutLengthField(Sent.Lengths[Index++]);
      if (ZeroRun && Index == CodeLengthZeroRunAfter) {
        unsigned Zeros = 0;
        while (Zeros < 3 && Index + Zeros < Sent.Lengths.size() &&
               Sent.Lengths[Index + Zeros] == 0) {
          Zeros++;
        }
        Writer.Put(CodeLengthZeroRunBits, Zeros);
        Index += Zeros;
      }
    }
  }

  // The literal/length tree's lengths as code-length symbols, each with its extra bits.
  struct LengthCode {
    unsigned Symbol;
    unsigned ExtraBits;
    unsigned Extra;
  };
  static std::vector<LengthCode> LengthCodes(const std::vector<std::uint8_t> &Lengths) {
    std::vector<LengthCode> Codes;
    const unsigned Count = CoveredSymbols(Lengths);
    unsigned Index = 0;
    while (Index < Count) {
      if (Lengths[Index] != 0) {
        Codes.push_back({Lengths[Index] + FirstLengthSymbol - 1, 0, 0});
        Index++;
        continue;
      }
      unsigned Zeros = 0;
      while (Index + Zeros < Count && Lengths[Index + Zeros] == 0) {
        Zeros++;
      }
      Index += Zeros;
      if (Zeros == LongZeroRunBase - 1) {
        // 19 zeros: one, then a short run of 18.
        Codes.push_back({OneZero, 0, 0});
        Zeros--;
      }
      if (Zeros < ShortZeroRunBase) {
        for (unsigned Each = 0; Each < Zeros; Each++) {
          Codes.push_back({OneZero, 0, 0});
        }
      } else if (Zeros < ShortZeroRunBase + (1U << ShortZeroRunBits)) {
        Codes.push_back({ShortZeroRun, ShortZeroRunBits, Zeros - ShortZeroRunBase});
      } else {
        Codes.push_back({LongZeroRun, LongZeroRunBits, Zeros - LongZeroRunBase});
      }
    }
    return Codes;
  }

  void FlushBlock() {
    if (Block.empty()) {
      return;
    }
    std::vector<std::uint32_t> LiteralFrequencies(LiteralLengthSymbols, 0);
    std::vector<std::uint32_t> PositionFrequencies(Form.PositionSymbols, 0);
    for (const Symbol &Each : Block) {
      LiteralFrequencies[Each.Code]++;
      if (Each.Code >= LiteralSymbols) {
        PositionFrequencies[PositionSymbol(Each.Distance)]++;
      }
    }
    const Tree Literals = MakeTree(LiteralFrequencies);
    const bool MarkThis = Marked && FirstBlock;
    FirstBlock = false;
    const Tree Positions =
        MarkThis ? MarkedPositions(PositionFrequencies) : MakeTree(PositionFrequencies);

    Writer.Put(BlockCountBits, static_cast<std::uint32_t>(Block.size()));
    if (Literals.Single) {
      // No literal/length lengths are sent, so the code-length tree is a placeholder.
      PutLengthTree(Tree{{}, {}, 0}, CodeLengthCountBits, false);
      Writer.Put(LiteralLengthCountBits, 0);
      Writer.Put(LiteralLengthCountBits, *Literals.Single);
    } else {
      const std::vector<LengthCode> Codes = LengthCodes(Literals.Lengths);
      std::vector<std::uint32_t> CodeFrequencies(CodeLengthSymbols, 0);
      for (const LengthCode &Each : Codes) {
        CodeFrequencies[Each.Symbol]++;
      }
      const Tree CodeLengthTree = MakeTree(CodeFrequencies);
      PutLengthTree(CodeLengthTree, CodeLengthCountBits, true);
      Writer.Put(LiteralLengthCountBits, CoveredSymbols(Literals.Lengths));
      for (const LengthCode &Each : Codes) {
        Writer.Put(CodeLengthTree.Lengths[Each.Symbol], CodeLengthTree.Codes[Each.Symbol]);
        Writer.Put(Each.ExtraBits, Each.Extra);
      }
    }
    PutLengthTree(
        Positions, Form.PositionFieldBits, false,
        MarkThis && Variant == StandardCompressionVariant::Efi11 ? MarkedEfi11PositionCount : 0);
    for (const Symbol &Each : Block) {
      Writer.Put(Literals.Lengths[Each.Code], Literals.Codes[Each.Code]);
      if (Each.Code >= LiteralSymbols) {
        const unsigned Position = PositionSymbol(Each.Distance);
        Writer.Put(Positions.Lengths[Position], Positions.Codes[Position]);
        if (Position >= 2) {
          Writer.Put(Position - 1, Each.Distance);
        }
      }
    }
    Block.clear();
  }

  // The first block's position tree in a form the other variant cannot read: the larger form's
  // fixed tree of three symbols; in EFI 1.1 the block's own tree, of two codes at least (one
  // code is sent as a single symbol, with no count), its count raised past 10 when sent.
  Tree MarkedPositions(std::span<const std::uint32_t> Frequencies) const {
    if (Variant == StandardCompressionVariant::LargeWindow) {
      return TreeOfLengths(MarkedLargeWindowPositionLengths, Form.PositionSymbols);
    }
    Tree Made = MakeTree(Frequencies);
    if (Made.Single) {
      // Two codes of one bit: the symbol used (if any) and another.
      std::vector<std::uint8_t> Lengths(Form.PositionSymbols, 0);
      Lengths[*Made.Single] = 1;
      Lengths[*Made.Single == 0 ? 1 : 0] = 1;
      Made = TreeOfLengths(Lengths, Form.PositionSymbols);
    }
    return Made;
  }

  std::span<const std::uint8_t> Content;
  StandardCompressionVariant Variant;
  StandardCompressionForm Form;
  bool Marked;
  bool FirstBlock = true;
  BitWriter Writer;
  std::vector<std::uint32_t> Head;
  std::vector<std::uint32_t> Chain;
  std::size_t NextInsert = 0;
  std::vector<Symbol> Block;
};

// The stream, its sizes in its header.
std::vector<std::uint8_t> Encoded(std::span<const std::uint8_t> Content,
                                  StandardCompressionVariant Variant, bool Marked) {
  std::vector<std::uint8_t> Stream(StandardCompressionHeaderSize, 0);
  Stream.reserve(Content.size() / 2 + 64);
  Encoder(Content, Variant, Marked, Stream).Run();
  const std::uint32_t Sizes[] = {
      static_cast<std::uint32_t>(Stream.size() - StandardCompressionHeaderSize),
      static_cast<std::uint32_t>(Content.size())};
  for (unsigned Field = 0; Field < 2; Field++) {
    for (unsigned Byte = 0; Byte < 4; Byte++) {
      Stream[Field * 4 + Byte] = static_cast<std::uint8_t>(Sizes[Field] >> (8 * Byte));
    }
  }
  return Stream;
}

// Whether the other variant reads the stream cleanly as bytes that are not Content: a reader
// could not tell which the stream holds.
bool OtherVariantReadsOtherBytes(const std::vector<std::uint8_t> &Stream,
                                 std::span<const std::uint8_t> Content,
                                 StandardCompressionVariant Variant) {
  const StandardCompressionVariant Other = Variant == StandardCompressionVariant::Efi11
                                               ? StandardCompressionVariant::LargeWindow
                                               : StandardCompressionVariant::Efi11;
  const auto Read = DecodeStandardCompression(ByteView(Stream), Other, Content.size());
  const auto *Bytes = std::get_if<std::vector<std::uint8_t>>(&Read);
  return Bytes && !std::equal(Bytes->begin(), Bytes->end(), Content.begin(), Content.end());
}

} // namespace

std::variant<std::vector<std::uint8_t>, std::string>
EncodeStandardCompression(std::span<const std::uint8_t> Content,
                          StandardCompressionVariant Variant) {
  if (Content.size() > std::numeric_limits<std::uint32_t>::max()) {
    return "content of " + std::to_string(Content.size()) +
           " bytes is past what a stream's OriginalSize holds";
  }
  // The stream as the content asks, most often one that only its own variant reads; else the
  // one whose first block says its variant.
  std::vector<std::uint8_t> Stream = Encoded(Content, Variant, false);
  if (OtherVariantReadsOtherBytes(Stream, Content, Variant)) {
    Stream = Encoded(Content, Variant, true);
    if (OtherVariantReadsOtherBytes(Stream, Content, Variant)) {
      return std::string("no stream was found that only the ") + VariantName(Variant) +
             " variant reads";
    }
  }
  if (Stream.size() - StandardCompressionHeaderSize > std::numeric_limits<std::uint32_t>::max()) {
    return "the stream of " + std::to_string(Stream.size() - StandardCompressionHeaderSize) +
           " bytes is past what its CompressedSize holds";
  }
  return Stream;
}

} // namespace FwImage
