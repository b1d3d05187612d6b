// SPDX-License-Identifier: MIT
#include "ImageBuilder.h"

#include <brotli/encode.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace ImageBuilder {

namespace {

// Writes the low Width bytes of Value, lowest byte first, over bytes that already exist: 0x8664
// with Width 2 becomes 64 86. Higher bits are dropped and Out is not grown, so At + Width must lie
// within it.
void Put(Bytes &Out, std::size_t At, std::uint64_t Value, int Width) {
  for (int Index = 0; Index < Width; Index++) {
    Out[At + Index] = static_cast<std::uint8_t>(Value >> (8 * Index));
  }
}

// The buffer grows before Put runs, so Out.size() - Width in the second statement is the old end.
void Append(Bytes &Out, std::uint64_t Value, int Width) {
  Out.resize(Out.size() + Width);
  Put(Out, Out.size() - Width, Value, Width);
}

void Append(Bytes &Out, const Bytes &More) {
  Out.insert(Out.end(), More.begin(), More.end());
}

void Append(Bytes &Out, const GuidBytes &Id) {
  const std::size_t At = Out.size();
  // The resize comes before Out.begin() is taken, because growing the vector can invalidate its
  // iterators.
  Out.resize(At + Id.size());
  std::copy(Id.begin(), Id.end(), Out.begin() + At);
}

// Alignment is counted from the start of Out, not from where Out will later be embedded. A buffer
// already on the boundary, an empty one included, gets no fill.
void AlignTo(Bytes &Out, std::size_t Alignment, std::uint8_t Fill) {
  while (Out.size() % Alignment != 0) {
    Out.push_back(Fill);
  }
}

std::uint8_t Sum8(const std::uint8_t *Data, std::size_t Length) {
  std::uint8_t Sum = 0;
  for (std::size_t Index = 0; Index < Length; Index++) {
    Sum = static_cast<std::uint8_t>(Sum + Data[Index]);
  }
  return Sum;
}

} // namespace

Bytes GuidDefinedSection(const GuidBytes &Definition, std::uint16_t Attributes,
                         const Bytes &SpecificHeader, const Bytes &Payload, bool Extended) {
  // DataOffset counts from the start of the section, so it includes the common header as well as
  // the 16-byte GUID and the two 2-byte fields (20 together). A CRC32 section with a 4-byte common
  // header and a 4-byte checksum gets 4 + 20 + 4 = 28.
  const std::size_t Common = Extended ? 8 : 4;
  Bytes Body;
  Append(Body, Definition);
  Append(Body, Common + 20 + SpecificHeader.size(), 2); // DataOffset
  Append(Body, Attributes, 2);
  Append(Body, SpecificHeader);
  Append(Body, Payload);
  return Section(GuidDefined, Body, Extended);
}

// The first three groups are numbers and are stored lowest byte first, while the last eight bytes
// keep their order in the text. A leading 12345678 is therefore stored as 78 56 34 12. Fewer than
// eleven converted fields throws.
GuidBytes Guid(const std::string &Text) {
  unsigned Data1 = 0, Data2 = 0, Data3 = 0;
  unsigned Tail[8] = {};
  if (std::sscanf(Text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &Data1, &Data2, &Data3,
                  &Tail[0], &Tail[1], &Tail[2], &Tail[3], &Tail[4], &Tail[5], &Tail[6],
                  &Tail[7]) != 11) {
    throw std::invalid_argument("not a GUID: " + Text);
  }
  Bytes Out;
  Append(Out, Data1, 4);
  Append(Out, Data2, 2);
  Append(Out, Data3, 2);
  for (const unsigned Byte : Tail) {
    Out.push_back(static_cast<std::uint8_t>(Byte));
  }
  GuidBytes Id{};
  std::copy(Out.begin(), Out.end(), Id.begin());
  return Id;
}

Bytes PeImage(std::uint16_t Machine, std::size_t Length, std::uint16_t Subsystem) {
  constexpr std::size_t PeHeaderAt = 0x80;
  // After "PE\0\0": the COFF header's Machine and, at 16 in it, SizeOfOptionalHeader; the
  // optional header follows the COFF header's 20 bytes, its Subsystem at 68.
  constexpr std::size_t OptionalHeaderAt = PeHeaderAt + 24;
  constexpr std::size_t SubsystemAt = OptionalHeaderAt + 68;
  constexpr std::uint16_t Pe32PlusMagic = 0x20B, Pe32PlusOptionalHeaderSize = 240;
  // Length is a minimum: the buffer is at least 0x80 + 24 + 68 + 2 = 222 bytes, so that each
  // header write below stays inside it. What is not set stays zero.
  Bytes Image(std::max(Length, SubsystemAt + 2), 0);
  Image[0] = 'M';
  Image[1] = 'Z';
  // One byte is enough for the 4-byte offset of the PE header, since 0x80 fits in it and the other
  // three bytes are already zero.
  Image[0x3C] = PeHeaderAt;
  Image[PeHeaderAt] = 'P';
  Image[PeHeaderAt + 1] = 'E';
  Put(Image, PeHeaderAt + 4, Machine, 2);
  Put(Image, PeHeaderAt + 4 + 16, Pe32PlusOptionalHeaderSize, 2);
  Put(Image, OptionalHeaderAt, Pe32PlusMagic, 2);
  Put(Image, SubsystemAt, Subsystem, 2);
  return Image;
}

Bytes LinkedPeImage(std::uint32_t ImageBase, std::size_t Length) {
  // The optional header follows "PE\0\0" and the 20-byte COFF header; PE32's ImageBase is at 28.
  constexpr std::size_t OptionalHeaderAt = 0x80 + 24;
  constexpr std::uint16_t Pe32Magic = 0x10B;
  // PeImage lays out a PE32+ image first, then the magic is overwritten to make it PE32. The
  // Subsystem field is at 68 in both forms, so it needs no move, and PeImage's minimum size also
  // covers the ImageBase at 28.
  Bytes Image = PeImage(0, Length);
  Put(Image, OptionalHeaderAt, Pe32Magic, 2);
  Put(Image, OptionalHeaderAt + 28, ImageBase, 4);
  return Image;
}

Bytes TeImage(std::uint64_t ImageBase, std::uint16_t StrippedSize, std::size_t Length) {
  constexpr std::size_t StrippedSizeAt = 6, ImageBaseAt = 16;
  // Unlike in PeImage, Length is taken as it is, so it must be at least 24 to hold the ImageBase
  // at 16 to 23.
  Bytes Image(Length, 0);
  Image[0] = 'V';
  Image[1] = 'Z';
  Put(Image, StrippedSizeAt, StrippedSize, 2);
  Put(Image, ImageBaseAt, ImageBase, 8);
  return Image;
}

// A linear congruential generator modulo 2^32, so the same Seed gives the same bytes on every run,
// and a shorter pattern is a prefix of a longer one. Bits 16 to 23 are taken because the lowest
// bits of such a generator repeat after short periods.
Bytes Pattern(std::size_t Length, std::uint8_t Seed) {
  Bytes Out(Length);
  std::uint32_t State = 0x12345678u + Seed;
  for (std::uint8_t &Byte : Out) {
    State = State * 1103515245u + 12345u;
    Byte = static_cast<std::uint8_t>(State >> 16);
  }
  return Out;
}

// Each round adds 21 bytes and the last one is cut to Length. The call displacements are small and
// positive and the jump ones small and negative, so their top bytes are 00 and FF, the values for
// which an x86 branch filter converts an operand. Length must be 0 or at least 5, as each round
// copies five bytes out of Noise.
Bytes X86Code(std::size_t Length, std::uint8_t Seed) {
  // push rbp; mov rbp, rsp; call rel32; nop; jmp rel32; ret; and a few bytes of the pattern.
  Bytes Out;
  const Bytes Noise = Pattern(Length, Seed);
  for (std::size_t Index = 0; Out.size() < Length; Index++) {
    Append(Out, Bytes{0x55, 0x48, 0x89, 0xE5, 0xE8});
    Append(Out, 0x100 + Index * 0x10, 4);
    Append(Out, Bytes{0x90, 0xE9});
    // The negation is done in signed arithmetic and then cast to 32 bits: in round 0, -0x80 is
    // stored as 80 FF FF FF.
    Append(Out, static_cast<std::uint32_t>(-static_cast<std::int32_t>(0x80 + Index * 8)), 4);
    Out.push_back(0xC3);
    Out.insert(Out.end(), Noise.begin() + static_cast<std::ptrdiff_t>(Index % (Length / 2)),
               Noise.begin() + static_cast<std::ptrdiff_t>(Index % (Length / 2) + 5));
  }
  Out.resize(Length);
  return Out;
}

Bytes Section(std::uint8_t Type, const Bytes &Body, bool Extended) {
  Bytes Out;
  // The size includes the header. 0xFFFFFF in the 3-byte field marks an extended header with a
  // 32-bit size after the type, so a body whose total would reach that value has to take the long
  // form too. A 10-byte body has size 14 in the short form and 18 in the extended one.
  if (Extended || Body.size() + 4 >= 0xFFFFFF) {
    Append(Out, 0xFFFFFF, 3);
    Out.push_back(Type);
    Append(Out, Body.size() + 8, 4);
  } else {
    Append(Out, Body.size() + 4, 3);
    Out.push_back(Type);
  }
  Append(Out, Body);
  return Out;
}

Bytes UiSection(const std::string &Name) {
  Bytes Body;
  for (const char Character : Name) {
    // The cast to an unsigned byte stops sign extension, which would turn a character 0xE9 into
    // FFE9. Each byte becomes one 16-bit unit, with no UTF-8 decoding.
    Append(Body, static_cast<std::uint8_t>(Character), 2);
  }
  Append(Body, 0, 2);
  return Section(UserInterface, Body);
}

// The checksum is taken over Payload before one bit of the stored copy is flipped, so a tampered
// section does not match its own CRC. Tampering needs a payload that is not empty, since it
// changes the middle byte.
Bytes Crc32Section(const Bytes &Payload, bool Tampered, bool Extended, std::uint16_t Attributes) {
  Bytes Crc;
  Append(Crc, crc32_z(0, Payload.data(), Payload.size()), 4);
  Bytes Stored = Payload;
  if (Tampered) {
    Stored[Stored.size() / 2] ^= 0x01;
  }
  return GuidDefinedSection(Crc32, Attributes, Crc, Stored, Extended);
}

// Nothing is compressed here: Data is stored as given under whatever Type says, and its stored
// size doubles as the UncompressedLength.
Bytes CompressionSection(std::uint8_t Type, const Bytes &Data) {
  Bytes Body;
  Append(Body, Data.size(), 4); // UncompressedLength
  Body.push_back(Type);
  Append(Body, Data);
  return Section(Compression, Body);
}

// Stream must already be encoded. UncompressedLength comes from the caller, so it can differ from
// what the stream decodes to.
Bytes CompressionSection(const Bytes &Stream, std::uint32_t UncompressedLength) {
  constexpr std::uint8_t Standard = 0x01;
  Bytes Body;
  Append(Body, UncompressedLength, 4);
  Body.push_back(Standard);
  Append(Body, Stream);
  return Section(Compression, Body);
}

Bytes StandardCompressionSection(const Bytes &Stream) {
  return GuidDefinedSection(StandardCompression, 0x01, {}, Stream, false);
}

// Encodes Content as one block made of literals alone, with no matches, so the output is slightly
// larger than the input but its bit layout is predictable. The block's symbol count has 16 bits,
// which limits Content to 65535 bytes. LargeWindow only widens the position fields from 4 to 5
// bits.
Bytes LiteralStandardCompression(const Bytes &Content, bool LargeWindow, bool TwoPositionCodes) {
  constexpr unsigned LengthOfEveryLiteral = 8, Literals = 256;
  // The code-length symbol of a length is the length plus 2.
  constexpr unsigned CodeLengthSymbol = LengthOfEveryLiteral + 2;
  const unsigned PositionFieldBits = LargeWindow ? 5 : 4;
  Bytes Bits;
  std::uint32_t Pending = 0;
  unsigned PendingBits = 0;
  // Inside this function the name hides the byte-wise Put. This one writes the highest bit first
  // and moves a byte to Bits once eight have been collected, so fields may straddle bytes.
  auto Put = [&](unsigned Count, std::uint32_t Value) {
    for (unsigned Bit = Count; Bit-- > 0;) {
      Pending = Pending << 1 | (Value >> Bit & 1);
      if (++PendingBits == 8) {
        Bits.push_back(static_cast<std::uint8_t>(Pending));
        Pending = PendingBits = 0;
      }
    }
  };
  Put(16, static_cast<std::uint32_t>(Content.size()));
  Put(5, 0); // the code-length tree: the one symbol CodeLengthSymbol
  Put(5, CodeLengthSymbol);
  Put(9, Literals); // 256 literal lengths, each sent in no bits
  // No literal uses a position code, so this table only sets where the literals begin. With the
  // 5-bit field the bits are 00010 001 001. A reader with 4-bit fields sees the count 0001, one
  // length 000 and then 1001 left over, which it takes as the first four bits of the literals.
  if (TwoPositionCodes) {
    Put(PositionFieldBits, 2); // symbols 0 and 1, each of length 1 (3-bit length fields)
    Put(3, 1);
    Put(3, 1);
  } else {
    Put(PositionFieldBits, 0); // the one symbol 0
    Put(PositionFieldBits, 0);
  }
  for (const std::uint8_t Byte : Content) {
    Put(LengthOfEveryLiteral, Byte); // all codes of one length: each literal's code is its value
  }
  // Zero bits fill up the last byte. Without this its pending bits would never reach Bits.
  if (PendingBits > 0) {
    Put(8 - PendingBits, 0);
  }
  Bytes Stream;
  Append(Stream, Bits.size(), 4);
  Append(Stream, Content.size(), 4);
  Append(Stream, Bits);
  return Stream;
}

TwoWayStream AmbiguousStandardCompression() {
  // EFI 1.1: a 154-byte (0x9A) compression section, its UncompressedLength 0x91, then at 156 a
  // 100-byte RAW section. A nibble on, its bytes read A0 00 00 19: a 160-byte RAW section; the
  // one after it, at 160, is the header 60 00 00 19 that the second RAW section's first bytes
  // hold a nibble early.
  Bytes Second(96, 0);
  const Bytes HeaderANibbleEarly = {0x06, 0x00, 0x00, 0x01, 0x90};
  std::copy(HeaderANibbleEarly.begin(), HeaderANibbleEarly.end(), Second.begin());
  TwoWayStream Made;
  Made.Efi11Content =
      Stream({UncompressedSection(Section(Raw, Bytes(141, 0))), Section(Raw, Second)});
  // 9 is the leftover 1001 that a reader with 4-bit position fields finds before the literals, so
  // the content meant for it has to start with that nibble. The 154-byte first section does, its
  // size byte being 0x9A. The size of 256 lets both readings end together: 156 + 100 for one, 160
  // + 96 for the other.
  constexpr std::uint8_t Nibble = 4, FirstNibble = 0x9;
  if (Made.Efi11Content.size() != 256 || Made.Efi11Content[0] >> Nibble != FirstNibble) {
    throw std::logic_error("the two-way stream's content is not the shape it is made for");
  }
  // Shifts the content left by one nibble, dropping the leading 9: 9A 00 00 01 91 becomes A0 00 00
  // 19 and so on. The last byte has no successor and gets a zero low nibble.
  for (std::size_t At = 0; At < Made.Efi11Content.size(); At++) {
    const std::uint8_t Next = At + 1 < Made.Efi11Content.size() ? Made.Efi11Content[At + 1] : 0;
    Made.LargeWindowContent.push_back(
        static_cast<std::uint8_t>(Made.Efi11Content[At] << Nibble | Next >> Nibble));
  }
  Made.Stream = LiteralStandardCompression(Made.LargeWindowContent, true, true);
  return Made;
}

Bytes BrotliSection(const Bytes &Content, std::uint64_t ScratchSize) {
  constexpr int Quality = 11, WindowBits = 22;
  // Written is the buffer's capacity when the encoder is called and the encoded size afterwards,
  // hence the resize below.
  std::size_t Written = BrotliEncoderMaxCompressedSize(Content.size());
  Bytes Encoded(Written);
  if (!BrotliEncoderCompress(Quality, WindowBits, BROTLI_MODE_GENERIC, Content.size(),
                             Content.data(), &Written, Encoded.data())) {
    throw std::runtime_error("libbrotli could not encode");
  }
  Encoded.resize(Written);
  Bytes Payload;
  // The decoded size and the scratch size, 8 bytes each, precede the stream. ScratchSize is stored
  // as passed and has no effect on the encoding.
  Append(Payload, Content.size(), 8);
  Append(Payload, ScratchSize, 8);
  Append(Payload, Encoded);
  return GuidDefinedSection(Brotli, 0x01, {}, Payload, false);
}

Bytes LzmaSection(const Bytes &Content, bool X86) {
  return LzmaSection(Content, LzmaFields{.X86 = X86});
}

Bytes LzmaSection(const Bytes &Content, const LzmaFields &Fields) {
  const bool X86 = Fields.X86;
  lzma_options_lzma Options;
  // The preset fills in the whole options structure, so it has to run before the single fields are
  // overridden.
  lzma_lzma_preset(&Options, Fields.Preset);
  Options.lc = Fields.Lc;
  Options.lp = Fields.Lp;
  Options.pb = Fields.Pb;
  // The format reads a dictionary under LZMA_DICT_SIZE_MIN as that minimum, which is what the
  // encoder then needs; the properties still claim Fields.Dictionary.
  Options.dict_size = std::max<std::uint32_t>(Fields.Dictionary, LZMA_DICT_SIZE_MIN);
  lzma_filter Lzma1 = {LZMA_FILTER_LZMA1, &Options};
  // The x86 filter comes first, so it sees the plain bytes before LZMA does. Passing Filters + 1
  // skips it and leaves plain LZMA.
  const lzma_filter Filters[] = {{LZMA_FILTER_X86, nullptr}, Lzma1, {LZMA_VLI_UNKNOWN, nullptr}};
  // Half as much again plus 4096 bytes leaves room for content that does not compress. If the
  // output still did not fit, the encoder would report an error and this would throw.
  Bytes Encoded(Content.size() + Content.size() / 2 + 4096);
  std::size_t Written = 0;
  if (lzma_raw_buffer_encode(X86 ? Filters : Filters + 1, nullptr, Content.data(), Content.size(),
                             Encoded.data(), &Written, Encoded.size()) != LZMA_OK) {
    throw std::runtime_error("liblzma could not encode");
  }
  Encoded.resize(Written);
  Bytes Payload(5);
  std::uint32_t PropertiesSize = 0;
  if (lzma_properties_size(&PropertiesSize, &Lzma1) != LZMA_OK || PropertiesSize != 5 ||
      lzma_properties_encode(&Lzma1, Payload.data()) != LZMA_OK) {
    throw std::runtime_error("liblzma could not write the properties");
  }
  constexpr std::size_t DictionaryAt = 1;
  // liblzma wrote the dictionary size the encoder used, so the claimed one replaces it. With
  // Fields.Dictionary at 0x800 the encoder works with 4096 bytes but the header reads 00 08 00 00.
  for (std::size_t Index = 0; Index < 4; Index++) {
    Payload[DictionaryAt + Index] = static_cast<std::uint8_t>(Fields.Dictionary >> (8 * Index));
  }
  Append(Payload, Content.size(), 8);
  Append(Payload, Encoded);
  // Processing required: the bytes are not the sections until decoded.
  return GuidDefinedSection(X86 ? LzmaX86 : Lzma, 0x01, {}, Payload, false);
}

// Undoes LzmaSection using only what the section's header says. Section must have the 4-byte
// common header and at least 20 bytes, as the GUID is compared before any size check. With
// Filtered false, an LzmaX86 section comes back with its branch operands still converted.
Bytes LzmaContent(const Bytes &Section, bool Filtered) {
  constexpr std::size_t GuidAt = 4, DataOffsetAt = 20, PropertiesSize = 5, SizeSize = 8;
  const bool X86 = std::equal(LzmaX86.begin(), LzmaX86.end(), Section.begin() + GuidAt);
  const std::size_t Payload = Section.at(DataOffsetAt) | Section.at(DataOffsetAt + 1) << 8;
  lzma_filter Lzma1 = {LZMA_FILTER_LZMA1, nullptr};
  if (Section.size() < Payload + PropertiesSize + SizeSize ||
      lzma_properties_decode(&Lzma1, nullptr, &Section[Payload], PropertiesSize) != LZMA_OK) {
    throw std::runtime_error("the LZMA section's properties cannot be read");
  }
  // The decoder allocated these options with malloc, as no allocator was given. Copying them and
  // freeing the original at once means that no later throw can leak them.
  lzma_options_lzma Options = *static_cast<lzma_options_lzma *>(Lzma1.options);
  std::free(Lzma1.options);
  std::uint64_t Size = 0;
  for (std::size_t Index = 0; Index < SizeSize; Index++) {
    Size |= std::uint64_t{Section[Payload + PropertiesSize + Index]} << (8 * Index);
  }
  // Exactly the size of the header, no end marker, under the header's dictionary.
  Options.ext_flags = 0;
  Options.ext_size_low = static_cast<std::uint32_t>(Size);
  Options.ext_size_high = static_cast<std::uint32_t>(Size >> 32);
  const lzma_filter Filters[] = {
      {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes Out(Size);
  std::size_t Read = Payload + PropertiesSize + SizeSize, Written = 0;
  if (lzma_raw_buffer_decode(X86 && Filtered ? Filters : Filters + 1, nullptr, Section.data(),
                             &Read, Section.size(), Out.data(), &Written, Out.size()) != LZMA_OK ||
      Written != Size) {
    throw std::runtime_error("liblzma cannot decode the LZMA section under its own header");
  }
  return Out;
}

Bytes UncompressedSection(const Bytes &Content) {
  Bytes Body;
  Append(Body, Content.size(), 4);
  Body.push_back(0); // EFI_NOT_COMPRESSED
  Append(Body, Content);
  return Section(0x01, Body);
}

Bytes Stream(const std::vector<Bytes> &Sections) {
  Bytes Out;
  for (const Bytes &One : Sections) {
    // Padding goes before a section, not after the last one, so the stream ends where its last
    // section does. A 154-byte section is followed by two zero bytes and the next starts at 156.
    AlignTo(Out, 4, 0x00);
    Append(Out, One);
  }
  return Out;
}

// The fields are laid out first with both checksums and the state as zero, then filled in. Without
// Large, header and data together must fit in the 24-bit size field; with it, that field is zero
// and a 64-bit size follows the state byte.
Bytes File(const FileFields &Fields, const Bytes &Data) {
  const std::size_t Header = Fields.Large ? 32 : 24;
  Bytes Out;
  Append(Out, Fields.Name);
  Out.push_back(0); // header checksum, below
  Out.push_back(0); // file checksum, below
  Out.push_back(Fields.Type);
  Out.push_back(static_cast<std::uint8_t>(
      (Fields.Large ? 0x01 : 0) | (Fields.Alignment2 ? 0x02 : 0) | (Fields.Fixed ? 0x04 : 0) |
      (Fields.Alignment << 3) | (Fields.ChecksumData ? 0x40 : 0)));
  Append(Out, Fields.Large ? 0 : Header + Data.size(), 3);
  Out.push_back(0); // state, below
  if (Fields.Large) {
    Append(Out, Header + Data.size(), 8);
  }
  // This must come before bytes 17 and 23 are set, because the header sum counts both as zero. If
  // the header adds up to 0x3C, the checksum is 0xC4 and the total wraps to zero.
  Out[16] = static_cast<std::uint8_t>(-Sum8(Out.data(), Header));
  Out[17] = Fields.ChecksumData ? static_cast<std::uint8_t>(-Sum8(Data.data(), Data.size())) : 0xAA;
  // Header valid and data valid, stored inverted for erase polarity 1.
  Out[23] = Fields.ErasePolarity ? static_cast<std::uint8_t>(~0x07) : 0x07;
  Append(Out, Data);
  return Out;
}

Bytes Volume(const VolumeFields &Fields, const std::vector<Bytes> &Files) {
  const std::uint8_t Erased = Fields.ErasePolarity ? 0xFF : 0x00;
  constexpr std::uint32_t Block = 4096;
  Bytes Out(16, 0);
  Append(Out, Fields.FileSystem);
  Append(Out, Fields.Length, 8);
  Append(Out, 0x4856465F, 4); // "_FVH"
  Append(Out,
         0x0000F6FF | Fields.Alignment << 16 | (Fields.ErasePolarity ? 0x800 : 0) |
             (Fields.WeakAlignment ? 0x80000000 : 0),
         4);          // attributes
  Append(Out, 72, 2); // header length
  Append(Out, 0, 2);  // checksum, below
  // ext header offset: after the header, or in the data of the pad file that wraps it
  Append(Out, Fields.HasName ? (Fields.ExtHeaderInPadFile ? 96 : 72) : 0, 2);
  Out.push_back(0);
  Out.push_back(2); // revision
  // Length should be a multiple of 4096, since the block count drops any remainder.
  Append(Out, Fields.Length / Block, 4);
  Append(Out, Block, 4);
  Append(Out, 0, 8);
  // The checksum makes the 36 words of the header add up to zero modulo 65536. Its own field is
  // still zero while they are summed.
  std::uint16_t Sum = 0;
  for (std::size_t At = 0; At < 72; At += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (Out[At] | Out[At + 1] << 8));
  }
  Put(Out, 50, static_cast<std::uint16_t>(-Sum), 2);
  if (Fields.HasName) {
    Bytes Ext(Fields.Name.begin(), Fields.Name.end());
    Append(Ext, 20 + Fields.ExtensionEntries.size(), 4);
    Append(Ext, Fields.ExtensionEntries);
    if (Fields.ExtHeaderInPadFile) {
      Ext = DataPadFile(Ext, Fields.ErasePolarity);
    }
    Append(Out, Ext);
  }
  constexpr std::size_t FileHeader = 24, LargeHeader = 32, AttributesAt = 19;
  for (const Bytes &One : Files) {
    AlignTo(Out, 8, Erased);
    const std::size_t Header = (One[AttributesAt] & 0x01) ? LargeHeader : FileHeader;
    const std::size_t Alignment = DataAlignment(One[AttributesAt]);
    if (Fields.PadForAlignment && (Out.size() + Header) % Alignment != 0) {
      // It is the file's data that must be aligned, not its header, and the gap must also hold the
      // pad file's header. At offset 72 with a 24-byte header and alignment 128, Data is (72 + 24
      // + 24 + 127) / 128 * 128 = 128. The pad file then takes 32 bytes, the file starts at 104
      // and its data at 128.
      const std::size_t Data =
          (Out.size() + FileHeader + Header + Alignment - 1) / Alignment * Alignment;
      Append(Out, PadFile(Data - Header - Out.size(), Fields.ErasePolarity));
    }
    Append(Out, One);
  }
  // The top file has to end on the volume's last byte, so the gap before it is closed with a pad
  // file. A gap of 1 to 23 bytes cannot hold a file header and is refused. Without a top file, the
  // rest is plain erased space.
  const std::size_t End = Fields.Length - Fields.TopFile.size();
  if (!Fields.TopFile.empty()) {
    AlignTo(Out, 8, Erased);
    if (Out.size() < End && End - Out.size() < FileHeader) {
      throw std::length_error("no pad file fits before the volume top file");
    }
    if (Out.size() < End) {
      Append(Out, PadFile(End - Out.size(), Fields.ErasePolarity));
    }
  }
  // Checked before the resize, which would otherwise silently cut off files that run past End.
  if (Out.size() > End) {
    throw std::length_error("files do not fit in the volume");
  }
  Out.resize(End, Erased);
  Append(Out, Fields.TopFile);
  return Out;
}

// Size is that of the whole file, header included, so it must be at least 24 or the subtraction
// wraps.
Bytes PadFile(std::size_t Size, bool ErasePolarity) {
  return File({.Name = Guid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
               .Type = 0xF0,
               .ChecksumData = false,
               .ErasePolarity = ErasePolarity},
              Bytes(Size - 24, ErasePolarity ? 0xFF : 0x00));
}

// Here the size follows from Data and the header is added to it, whereas PadFile takes the total.
Bytes DataPadFile(const Bytes &Data, bool ErasePolarity) {
  return File({.Name = Guid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
               .Type = 0xF0,
               .ErasePolarity = ErasePolarity},
              Data);
}

Bytes UsedSizeEntry(std::uint32_t UsedSize) {
  Bytes Out;
  // The entry's size counts its own size and type fields: 2 + 2 + 4.
  Append(Out, 8, 2);
  Append(Out, 0x03, 2); // EFI_FV_EXT_TYPE_USED_SIZE_TYPE
  Append(Out, UsedSize, 4);
  return Out;
}

std::size_t DataAlignment(std::uint8_t Attributes) {
  // FFS_ATTRIB_DATA_ALIGNMENT picks one of eight; with FFS_ATTRIB_DATA_ALIGNMENT_2, of the next.
  const std::size_t Index = (Attributes >> 3) & 0x07;
  constexpr std::size_t Alignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  // Attributes 0x18 has index 3 and gives 512. With bit 0x02 also set, 0x1A gives 128 KiB << 3,
  // which is 1 MiB.
  return (Attributes & 0x02) ? std::size_t{128 << 10} << Index : Alignments[Index];
}

// Region contents are copied first and the descriptor's fields written over them, so the map stays
// valid even when a region covers offset 0. Content past Size is cut off, and where regions
// overlap the later one wins. Size must reach 0x80, the end of the region registers.
Bytes FlashImage(std::size_t Size, const std::vector<FlashRegion> &Regions, std::uint32_t Unused) {
  // The descriptor's map: FLMAP0 holds the component section's base (FCBA, bits 11:4 of its
  // offset) in bits 7:0 and the region section's (FRBA) in bits 23:16; FLMAP1 the master
  // section's (FMBA) in bits 7:0 and the PCH straps' (FPSBA) in bits 23:16.
  constexpr std::uint32_t ComponentSection = 0x30, RegionSection = 0x40, MasterSection = 0x80,
                          StrapSection = 0x100;
  constexpr std::size_t Registers = 16;
  Bytes Image(Size, 0xFF);
  for (const FlashRegion &Region : Regions) {
    for (std::size_t At = 0; At < Region.Content.size() && Region.Base + At < Size; At++) {
      Image[Region.Base + At] = Region.Content[At];
    }
  }
  Put(Image, 0x10, 0x0FF0A55A, 4);
  // Gives 0x00040003 here and 0x00100008 in the next word.
  Put(Image, 0x14, (ComponentSection >> 4) | (RegionSection >> 4) << 16, 4);
  Put(Image, 0x18, (MasterSection >> 4) | (StrapSection >> 4) << 16, 4);
  // All 16 registers start as Unused, so those without a region in the list keep that value.
  for (std::size_t Number = 0; Number < Registers; Number++) {
    Put(Image, RegionSection + 4 * Number, Unused, 4);
  }
  for (const FlashRegion &Region : Regions) {
    // Base and limit are kept in 4 KiB units: a base of 0x1000 and a limit of 0x1FFFFF give
    // 0x01FF0001. Number must be below 16 to stay within the registers.
    Put(Image, RegionSection + 4 * Region.Number, (Region.Limit >> 12) << 16 | Region.Base >> 12,
        4);
  }
  return Image;
}

Bytes Capsule(const CapsuleFields &Fields, const Bytes &Body) {
  constexpr std::size_t FieldsSize = 28;
  Bytes Out;
  Append(Out, Fields.Id);
  Append(Out, Fields.HeaderSize, 4);
  Append(Out, Fields.Flags, 4);
  // An ImageSize of zero means the size is computed; any other value is written as it is, even if
  // it does not match the body.
  Append(Out, Fields.ImageSize != 0 ? Fields.ImageSize : Fields.HeaderSize + Body.size(), 4);
  // A HeaderSize above 28 is filled up with zeros. A smaller one is still written to its field,
  // but the body starts at 28, since the fixed fields are not cut.
  Out.resize(std::max<std::size_t>(Fields.HeaderSize, FieldsSize), 0);
  Append(Out, Body);
  return Out;
}

Bytes FmpBody(const std::vector<Bytes> &Drivers, const std::vector<Bytes> &Payloads,
              const std::vector<std::uint64_t> &Offsets) {
  constexpr std::size_t HeaderSize = 8, OffsetSize = 8;
  Bytes Out;
  Append(Out, 1, 4);
  Append(Out, Drivers.size(), 2);
  Append(Out, Payloads.size(), 2);
  // Offsets count from the start of this body, and the first item follows the offset table. With a
  // 100-byte driver and one payload they are 8 + 16 = 24 and 124.
  std::uint64_t Next = HeaderSize + OffsetSize * (Drivers.size() + Payloads.size());
  std::size_t Index = 0;
  for (const std::vector<Bytes> *Items : {&Drivers, &Payloads}) {
    for (const Bytes &Item : *Items) {
      // Offsets replaces the computed values by position, drivers first and then payloads, and may
      // be shorter than the list. Next still advances by the real sizes, so the entries after a
      // replaced one stay right.
      Append(Out, Index < Offsets.size() ? Offsets[Index] : Next, 8);
      Next += Item.size();
      Index++;
    }
  }
  for (const std::vector<Bytes> *Items : {&Drivers, &Payloads}) {
    for (const Bytes &Item : *Items) {
      Append(Out, Item);
    }
  }
  return Out;
}

// The header grows with Version: 32 bytes, 40 from version 2 and 48 from version 3. ImageSizeAdded
// changes only the size field, not the image that follows.
Bytes FmpPayload(const PayloadFields &Fields, const Bytes &Image) {
  Bytes Out;
  Append(Out, Fields.Version, 4);
  Append(Out, Fields.ImageType);
  Append(Out, Fields.ImageIndex, 1);
  Append(Out, 0, 3);
  Append(Out, Image.size() + Fields.ImageSizeAdded, 4);
  Append(Out, Fields.VendorCode.size(), 4);
  if (Fields.Version >= 2) {
    Append(Out, Fields.HardwareInstance, 8);
  }
  if (Fields.Version >= 3) {
    Append(Out, Fields.CapsuleSupport, 8);
  }
  Append(Out, Image);
  Append(Out, Fields.VendorCode);
  return Out;
}

Bytes FmpAuthentication(std::uint64_t MonotonicCount, const Bytes &Certificate,
                        std::uint32_t LengthAdded) {
  constexpr std::size_t CertificateHeaderSize = 24;
  constexpr std::uint16_t Revision = 0x0200, EfiGuidType = 0x0EF1;
  Bytes Out;
  Append(Out, MonotonicCount, 8);
  // This length starts at its own field, so it leaves out the 8-byte count before it: a 100-byte
  // certificate gives 124. LengthAdded shifts the field without changing the bytes.
  Append(Out, CertificateHeaderSize + Certificate.size() + LengthAdded, 4);
  Append(Out, Revision, 2);
  Append(Out, EfiGuidType, 2);
  Append(Out, Pkcs7CertType);
  Append(Out, Certificate);
  return Out;
}

// The count follows the image here, while FmpAuthentication stores it at the front. Both need the
// same MonotonicCount for a signature over these bytes to match.
Bytes SignedData(const Bytes &Image, std::uint64_t MonotonicCount) {
  Bytes Out = Image;
  Append(Out, MonotonicCount, 8);
  return Out;
}

// Joins the parts with no padding between them, unlike Stream.
Bytes Concat(const std::vector<Bytes> &Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) {
    Append(Out, Part);
  }
  return Out;
}

Bytes GuidList(const std::vector<GuidBytes> &Ids) {
  Bytes Out;
  for (const GuidBytes &Id : Ids) {
    Out.insert(Out.end(), Id.begin(), Id.end());
  }
  return Out;
}

} // namespace ImageBuilder
