// SPDX-License-Identifier: MIT
#include "StandardCompression.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace FwImage {

using namespace StandardCompressionFormat;

StandardCompressionForm FormOf(StandardCompressionVariant Variant) {
  if (Variant == StandardCompressionVariant::Efi11) {
    return {.PositionFieldBits = 4, .PositionSymbols = 14, .Window = 1U << 13};
  }
  return {.PositionFieldBits = 5, .PositionSymbols = 20, .Window = 1U << 19};
}

std::optional<std::uint32_t> StandardCompressionOriginalSize(ByteView Stream) {
  return Stream.U32(sizeof(std::uint32_t));
}

namespace {

// The first allocation follows the header's OriginalSize only up to what the stream could
// plausibly hold; past that the output grows as symbols arrive, so that a few bytes claiming
// hundreds of MiB cost no more memory than they decode to.
constexpr std::uint64_t PlausibleRatio = 32;
constexpr std::uint64_t SmallestBlock = 64 << 10;
constexpr std::uint64_t LargestFirstBlock = 64 << 20;

// Reads the bit stream most significant bit first. Past the stream's last byte it reads zero
// bits, and counts them, so that lookups may look ahead; a decoder that used them has read past
// the end.
class BitReader {
public:
  explicit BitReader(ByteView Bits) : Bits(Bits) {}

  std::uint32_t Peek(unsigned Count) {
    if (Available < Count) {
      Refill();
    }
    return static_cast<std::uint32_t>(Buffer >> (64 - Count));
  }
  void Skip(unsigned Count) {
    Buffer <<= Count;
    Available -= Count;
    Consumed += Count;
  }
  std::uint32_t Get(unsigned Count) {
    if (Count == 0) {
      return 0;
    }
    const std::uint32_t Value = Peek(Count);
    Skip(Count);
    return Value;
  }
  // Whether more bits were used than the stream holds.
  bool Overrun() const { return Consumed > Bits.size() * 8; }

private:
  void Refill() {
    while (Available <= 56) {
      const std::uint64_t Byte = Next < Bits.size() ? Bits.data()[Next] : 0;
      Next++;
      Buffer |= Byte << (56 - Available);
      Available += 8;
    }
  }

  ByteView Bits;
  std::uint64_t Next = 0;
  std::uint64_t Buffer = 0; // the next bit is the top one
  unsigned Available = 0;
  std::uint64_t Consumed = 0;
};

// A canonical prefix code: shorter codes first, and within one length in symbol order. Codes up
// to TableBits long are found by one lookup; longer ones by their length's range.
template <unsigned MaximumSymbols, unsigned TableBits> class PrefixCode {
public:
  void SetSingle(std::uint16_t Symbol) {
    Single = Symbol;
    Empty = false;
  }

  // Empty when every length is zero: a tree that the block may not use.
  std::optional<std::string> Build(const std::uint8_t *Lengths, unsigned Symbols) {
    Single.reset();
    std::array<std::uint32_t, MaximumCodeLength + 1> Counts{};
    for (unsigned Symbol = 0; Symbol < Symbols; Symbol++) {
      Counts[Lengths[Symbol]]++;
    }
    Counts[0] = 0;
    std::uint32_t Space = 0;
    for (unsigned Length = 1; Length <= MaximumCodeLength; Length++) {
      Space += Counts[Length] << (MaximumCodeLength - Length);
    }
    Empty = Space == 0;
    if (Empty) {
      return std::nullopt;
    }
    if (Space != 1U << MaximumCodeLength) {
      return Space > 1U << MaximumCodeLength ? "a tree's code lengths over-subscribe the code"
                                             : "a tree's code lengths leave codes unused";
    }
    std::uint32_t Code = 0;
    std::uint32_t Index = 0;
    for (unsigned Length = 1; Length <= MaximumCodeLength; Length++) {
      First[Length] = Code;
      Offset[Length] = Index;
      Count[Length] = Counts[Length];
      Code = (Code + Counts[Length]) << 1;
      Index += Counts[Length];
    }
    std::array<std::uint32_t, MaximumCodeLength + 1> NextCode = First;
    std::array<std::uint32_t, MaximumCodeLength + 1> NextIndex = Offset;
    std::memset(Table.data(), 0, sizeof Table);
    for (unsigned Symbol = 0; Symbol < Symbols; Symbol++) {
      const unsigned Length = Lengths[Symbol];
      if (Length == 0) {
        continue;
      }
      Sorted[NextIndex[Length]++] = static_cast<std::uint16_t>(Symbol);
      const std::uint32_t SymbolCode = NextCode[Length]++;
      if (Length <= TableBits) {
        const std::uint32_t Start = SymbolCode << (TableBits - Length);
        const std::uint32_t End = (SymbolCode + 1) << (TableBits - Length);
        const std::uint16_t Entry = static_cast<std::uint16_t>(Symbol | Length << SymbolBits);
        std::fill(Table.begin() + Start, Table.begin() + End, Entry);
      }
    }
    return std::nullopt;
  }

  // The next symbol, or nothing when the tree is empty.
  std::optional<std::uint16_t> Decode(BitReader &Reader) const {
    if (Single) {
      return Single;
    }
    if (Empty) {
      return std::nullopt;
    }
    const std::uint16_t Entry = Table[Reader.Peek(TableBits)];
    if (const unsigned Length = Entry >> SymbolBits; Length != 0) {
      Reader.Skip(Length);
      return static_cast<std::uint16_t>(Entry & SymbolMask);
    }
    for (unsigned Length = TableBits + 1; Length <= MaximumCodeLength; Length++) {
      const std::uint32_t Code = Reader.Peek(Length) - First[Length];
      if (Code < Count[Length]) {
        Reader.Skip(Length);
        return Sorted[Offset[Length] + Code];
      }
    }
    return std::nullopt; // not reached for a complete code
  }

private:
  static constexpr unsigned SymbolBits = 10;
  static constexpr std::uint16_t SymbolMask = (1U << SymbolBits) - 1;
  static_assert(MaximumSymbols <= SymbolMask + 1);

  std::optional<std::uint16_t> Single;
  bool Empty = true;
  std::array<std::uint16_t, 1U << TableBits> Table{};
  std::array<std::uint32_t, MaximumCodeLength + 1> First{};
  std::array<std::uint32_t, MaximumCodeLength + 1> Offset{};
  std::array<std::uint32_t, MaximumCodeLength + 1> Count{};
  std::array<std::uint16_t, MaximumSymbols> Sorted{};
};

constexpr unsigned MaximumPositionSymbols = 20;
using CodeLengthCode = PrefixCode<CodeLengthSymbols, 8>;
using LiteralLengthCode = PrefixCode<LiteralLengthSymbols, 12>;
using PositionCode = PrefixCode<MaximumPositionSymbols, 8>;

class Decoder {
public:
  Decoder(ByteView Bits, std::uint32_t OriginalSize, StandardCompressionForm Form)
      : Reader(Bits), BitsSize(Bits.size()), OriginalSize(OriginalSize), Form(Form) {}

  std::optional<std::string> Run(std::vector<std::uint8_t> &Output) {
    while (Produced < OriginalSize) {
      if (Reader.Overrun()) {
        return EndsEarly();
      }
      if (std::optional<std::string> Fault = DecodeBlock(Output)) {
        return Fault;
      }
    }
    if (Reader.Overrun()) {
      return EndsEarly();
    }
    Output.resize(Produced);
    return std::nullopt;
  }

private:
  std::string EndsEarly() const {
    return "the stream ends early: its blocks need more than its CompressedSize of " +
           std::to_string(BitsSize) + " bytes";
  }

  // A code-length or position tree: a count, then lengths of 3 bits, 7 and above in unary.
  template <typename Code>
  std::optional<std::string> ReadLengthTree(Code &Tree, unsigned Symbols, unsigned CountBits,
                                            std::optional<unsigned> ZeroRunAfter,
                                            const char *Name) {
    const unsigned Count = Reader.Get(CountBits);
    if (Count == 0) {
      const unsigned Symbol = Reader.Get(CountBits);
      if (Symbol >= Symbols) {
        return std::string("the ") + Name + " tree's one symbol " + std::to_string(Symbol) +
               " is not one of its " + std::to_string(Symbols);
      }
      Tree.SetSingle(static_cast<std::uint16_t>(Symbol));
      return std::nullopt;
    }
    if (Count > Symbols) {
      return std::string("the ") + Name + " tree claims " + std::to_string(Count) +
             " lengths, more than its " + std::to_string(Symbols) + " symbols";
    }
    std::array<std::uint8_t, std::max(CodeLengthSymbols, MaximumPositionSymbols)> Lengths{};
    unsigned Index = 0;
    while (Index < Count) {
      unsigned Length = Reader.Get(LengthFieldBits);
      if (Length == LengthEscape) {
        while (Reader.Get(1) == 1) {
          if (++Length > MaximumCodeLength) {
            return std::string("a length in the ") + Name + " tree is longer than " +
                   std::to_string(MaximumCodeLength) + " bits";
          }
        }
      }
      Lengths[Index++] = static_cast<std::uint8_t>(Length);
      if (ZeroRunAfter && Index == *ZeroRunAfter) {
        Index += Reader.Get(CodeLengthZeroRunBits);
      }
    }
    return Named(Tree.Build(Lengths.data(), Symbols), Name);
  }

  std::optional<std::string> ReadLiteralLengthTree() {
    const unsigned Count = Reader.Get(LiteralLengthCountBits);
    if (Count == 0) {
      const unsigned Symbol = Reader.Get(LiteralLengthCountBits);
      if (Symbol >= LiteralLengthSymbols) {
        return "the literal/length tree's one symbol " + std::to_string(Symbol) +
               " is not one of its " + std::to_string(LiteralLengthSymbols);
      }
      Literals.SetSingle(static_cast<std::uint16_t>(Symbol));
      return std::nullopt;
    }
    if (Count > LiteralLengthSymbols) {
      return "the literal/length tree claims " + std::to_string(Count) +
             " lengths, more than its " + std::to_string(LiteralLengthSymbols) + " symbols";
    }
    std::array<std::uint8_t, LiteralLengthSymbols> Lengths{};
    unsigned Index = 0;
    while (Index < Count) {
      const std::optional<std::uint16_t> Symbol = CodeLengths.Decode(Reader);
      if (!Symbol) {
        return "the literal/length tree's lengths use an empty code-length tree";
      }
      unsigned Zeros = 0;
      if (*Symbol == OneZero) {
        Zeros = 1;
      } else if (*Symbol == ShortZeroRun) {
        Zeros = ShortZeroRunBase + Reader.Get(ShortZeroRunBits);
      } else if (*Symbol == LongZeroRun) {
        Zeros = LongZeroRunBase + Reader.Get(LongZeroRunBits);
      } else {
        Lengths[Index++] = static_cast<std::uint8_t>(*Symbol - (FirstLengthSymbol - 1));
        continue;
      }
      if (Zeros > LiteralLengthSymbols - Index) {
        return "a run of " + std::to_string(Zeros) + " zero lengths at symbol " +
               std::to_string(Index) + " runs past the literal/length tree";
      }
      Index += Zeros;
    }
    return Named(Literals.Build(Lengths.data(), LiteralLengthSymbols), "literal/length");
  }

  static std::optional<std::string> Named(std::optional<std::string> Fault, const char *Name) {
    if (Fault) {
      return std::string("the ") + Name + " tree is not a prefix code: " + *Fault;
    }
    return std::nullopt;
  }

  std::optional<std::string> DecodeBlock(std::vector<std::uint8_t> &Output) {
    const std::uint64_t BlockAt = Produced;
    const unsigned Symbols = Reader.Get(BlockCountBits);
    if (Symbols == 0) {
      return "a block at decoded byte " + std::to_string(BlockAt) + " codes no symbol";
    }
    if (auto Fault = ReadLengthTree(CodeLengths, CodeLengthSymbols, CodeLengthCountBits,
                                    CodeLengthZeroRunAfter, "code-length")) {
      return Fault;
    }
    if (auto Fault = ReadLiteralLengthTree()) {
      return Fault;
    }
    if (auto Fault = ReadLengthTree(Positions, Form.PositionSymbols, Form.PositionFieldBits,
                                    std::nullopt, "position")) {
      return Fault;
    }
    if (Output.empty()) {
      // Only once the first block's trees are read: a stream read in the other variant most
      // often fails in them, and costs no output then.
      Output.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
          {OriginalSize, LargestFirstBlock,
           std::max<std::uint64_t>(SmallestBlock, BitsSize * PlausibleRatio)})));
    }
    for (unsigned Left = Symbols; Left > 0; Left--) {
      if (Produced >= OriginalSize) {
        return "a block codes " + std::to_string(Left) + " more symbols after OriginalSize " +
               std::to_string(OriginalSize) + " is reached";
      }
      const std::uint16_t Symbol = *Literals.Decode(Reader); // never empty: checked in Build
      if (Symbol < LiteralSymbols) {
        Reserve(Output, 1);
        Output[Produced++] = static_cast<std::uint8_t>(Symbol);
        continue;
      }
      if (auto Fault = CopyMatch(Output, Symbol - LiteralSymbols + MinimumMatch)) {
        return Fault;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> CopyMatch(std::vector<std::uint8_t> &Output, unsigned Length) {
    const std::optional<std::uint16_t> Position = Positions.Decode(Reader);
    if (!Position) {
      return "a match at decoded byte " + std::to_string(Produced) + " uses an empty position tree";
    }
    std::uint32_t Distance = *Position;
    if (*Position >= 2) {
      Distance = (1U << (*Position - 1)) + Reader.Get(*Position - 1);
    }
    const std::uint64_t Back = std::uint64_t{Distance} + 1;
    if (Back > Produced) {
      return "a match at decoded byte " + std::to_string(Produced) + " reaches " +
             std::to_string(Back) + " bytes back, before the start";
    }
    if (Length > OriginalSize - Produced) {
      return "a match of " + std::to_string(Length) + " bytes at decoded byte " +
             std::to_string(Produced) + " runs past OriginalSize " + std::to_string(OriginalSize);
    }
    Reserve(Output, Length);
    std::uint8_t *To = Output.data() + Produced;
    const std::uint8_t *From = To - Back;
    if (Back >= Length) {
      std::memcpy(To, From, Length);
    } else {
      for (unsigned Index = 0; Index < Length; Index++) {
        To[Index] = From[Index];
      }
    }
    Produced += Length;
    return std::nullopt;
  }

  // Room for Length more bytes; callers have checked that they stay within OriginalSize.
  void Reserve(std::vector<std::uint8_t> &Output, unsigned Length) const {
    if (Produced + Length > Output.size()) {
      Output.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
          OriginalSize, std::max<std::uint64_t>(Produced + Length, Output.size() * 2))));
    }
  }

  BitReader Reader;
  std::uint64_t BitsSize;
  std::uint32_t OriginalSize;
  StandardCompressionForm Form;
  std::uint64_t Produced = 0;
  CodeLengthCode CodeLengths;
  LiteralLengthCode Literals;
  PositionCode Positions;
};

} // namespace

std::variant<std::vector<std::uint8_t>, std::string>
DecodeStandardCompression(ByteView Stream, StandardCompressionVariant Variant,
                          std::uint64_t Limit) {
  const std::optional<std::uint32_t> CompressedSize = Stream.U32(0);
  const std::optional<std::uint32_t> OriginalSize = StandardCompressionOriginalSize(Stream);
  if (!CompressedSize || !OriginalSize) {
    return "too short for the " + std::to_string(StandardCompressionHeaderSize) +
           "-byte header of CompressedSize and OriginalSize";
  }
  const std::optional<ByteView> Bits = Stream.Sub(StandardCompressionHeaderSize, *CompressedSize);
  if (!Bits) {
    return "CompressedSize " + std::to_string(*CompressedSize) + " claims more than the " +
           std::to_string(Stream.size() - StandardCompressionHeaderSize) +
           " bytes after the header";
  }
  if (*OriginalSize > Limit) {
    return "OriginalSize " + std::to_string(*OriginalSize) + " is past the limit of " +
           std::to_string(Limit) + " bytes";
  }
  Decoder Decode(*Bits, *OriginalSize, FormOf(Variant));
  std::vector<std::uint8_t> Output;
  if (std::optional<std::string> Fault = Decode.Run(Output)) {
    return *Fault;
  }
  return Output;
}

std::variant<StandardCompressionDecoded, std::string>
DecodeStandardCompressionEitherVariant(ByteView Stream, std::uint64_t Limit,
                                       StandardCompressionVariant Preferred,
                                       DecodedContentCheck Holds) {
  auto Efi11 = DecodeStandardCompression(Stream, StandardCompressionVariant::Efi11, Limit);
  auto Large = DecodeStandardCompression(Stream, StandardCompressionVariant::LargeWindow, Limit);
  auto *Efi11Bytes = std::get_if<std::vector<std::uint8_t>>(&Efi11);
  auto *LargeBytes = std::get_if<std::vector<std::uint8_t>>(&Large);
  if (Efi11Bytes && LargeBytes) {
    if (*Efi11Bytes == *LargeBytes) {
      return StandardCompressionDecoded{std::move(*Efi11Bytes), std::nullopt};
    }
    const bool Efi11Holds = Holds(ByteView(*Efi11Bytes));
    const bool LargeHolds = Holds(ByteView(*LargeBytes));
    StandardCompressionVariant Taken = Preferred;
    if (Efi11Holds != LargeHolds) {
      Taken =
          Efi11Holds ? StandardCompressionVariant::Efi11 : StandardCompressionVariant::LargeWindow;
    }
    return StandardCompressionDecoded{
        std::move(Taken == StandardCompressionVariant::Efi11 ? *Efi11Bytes : *LargeBytes), Taken,
        Efi11Holds && LargeHolds};
  }
  if (Efi11Bytes) {
    return StandardCompressionDecoded{std::move(*Efi11Bytes), StandardCompressionVariant::Efi11};
  }
  if (LargeBytes) {
    return StandardCompressionDecoded{std::move(*LargeBytes),
                                      StandardCompressionVariant::LargeWindow};
  }
  const std::string &Efi11Fault = std::get<std::string>(Efi11);
  const std::string &LargeFault = std::get<std::string>(Large);
  if (Efi11Fault == LargeFault) {
    return Efi11Fault;
  }
  return "in the EFI 1.1 variant " + Efi11Fault + "; in the large-window variant " + LargeFault;
}

} // namespace FwImage
