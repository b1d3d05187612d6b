// SPDX-License-Identifier: MIT
#include "Writer.h"

#include "Crc32SectionLayout.h"
#include "ParseContext.h"
#include "Pi/ArchitecturalProtocols.h"
#include "Pi/PiDependency.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace FwImage {

namespace {

constexpr std::uint64_t CommonHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr std::uint64_t ExtendedHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
constexpr std::uint64_t GuidedFieldsSize =
    sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
// A common header cannot say 0xFFFFFF: that value announces the extended one.
constexpr std::uint64_t LargestCommonSection = EFI_SECTION_MAX_SIZE - 1;
constexpr std::uint64_t FileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr std::uint64_t LargeFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
constexpr std::uint64_t LargestSmallFile = 0xFFFFFF;
constexpr std::uint8_t PadFileByte = 0xFF; // pad files are named all ones
constexpr std::uint8_t CompleteFileState =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

// Little-endian, lowest byte first: 0x1234 in width 3 becomes 34 12 00. Bits above Width bytes are
// dropped without notice, so a caller has to know that the value fits.
void Append(Bytes &Out, std::uint64_t Value, int Width) {
  for (int Index = 0; Index < Width; Index++) {
    Out.push_back(static_cast<std::uint8_t>(Value >> (8 * Index)));
  }
}

void Append(Bytes &Out, ByteSpan More) {
  Out.insert(Out.end(), More.begin(), More.end());
}

void Append(Bytes &Out, const Guid &Id) {
  Append(Out, ByteSpan(Id.Bytes));
}

// Over plain pointers, as the reader sums: a span's iterators cost a call a byte in the
// unoptimised test build.
std::uint8_t Checksum8(ByteSpan Bytes) {
  const std::uint8_t *Data = Bytes.data();
  std::uint8_t Sum = 0;
  for (std::size_t At = 0; At < Bytes.size(); At++) {
    Sum = static_cast<std::uint8_t>(Sum + Data[At]);
  }
  // The value that brings the sum of all bytes to zero modulo 256: a sum of 0x34 gives 0xCC. A sum
  // of 0 gives 0x100, which the cast turns into 0.
  return static_cast<std::uint8_t>(0x100 - Sum);
}

constexpr std::uint32_t LargestUcs2 = 0xFFFF;
constexpr std::uint32_t LargestCodePoint = 0x10FFFF;
constexpr std::uint32_t FirstSurrogate = 0xD800, LastSurrogate = 0xDFFF;

// The code point of the UTF-8 sequence at Text[At], which it steps past; nothing for a byte
// that does not start a well-formed sequence (a stray continuation, a cut-off or overlong
// sequence, a surrogate, a value past U+10FFFF).
std::optional<std::uint32_t> NextCodePoint(const std::string &Text, std::size_t &At) {
  struct Form {
    std::uint8_t Mask, Lead;
    std::size_t Length;
    std::uint32_t Smallest;
  };
  // One row for each sequence length: the bits of the lead byte to test, what they must be, the
  // length, and the smallest value that needs this length. The lead patterns exclude each other,
  // so at most one row fits.
  static constexpr Form Forms[] = {
      {0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  constexpr std::uint8_t ContinuationMask = 0xC0, Continuation = 0x80, PayloadBits = 0x3F;
  const auto Lead = static_cast<std::uint8_t>(Text[At]);
  for (const Form &Candidate : Forms) {
    if ((Lead & Candidate.Mask) != Candidate.Lead) {
      continue;
    }
    // At must lie inside Text. The comparison uses the bytes that remain, so the loop below cannot
    // read past the end.
    if (Text.size() - At < Candidate.Length) {
      return std::nullopt;
    }
    // The inverted mask leaves the payload bits of the lead byte. For C3 A9 that is 3, and the
    // loop makes it 3 << 6 | 0x29 = 0xE9.
    std::uint32_t Value = Lead & static_cast<std::uint8_t>(~Candidate.Mask);
    for (std::size_t Index = 1; Index < Candidate.Length; Index++) {
      const auto Byte = static_cast<std::uint8_t>(Text[At + Index]);
      if ((Byte & ContinuationMask) != Continuation) {
        return std::nullopt;
      }
      Value = Value << 6 | (Byte & PayloadBits);
    }
    // Smallest catches overlong forms: C0 80 decodes to 0, which is below the 0x80 that two bytes
    // are for.
    if (Value < Candidate.Smallest || Value > LargestCodePoint ||
        (Value >= FirstSurrogate && Value <= LastSurrogate)) {
      return std::nullopt;
    }
    // At moves only on success; after a failure it still points at the byte that was refused.
    At += Candidate.Length;
    return Value;
  }
  // Reached by a continuation byte (0x80 to 0xBF) or a byte from 0xF8 up, as no row takes these.
  return std::nullopt;
}

std::string CodePointText(std::uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "U+%04X", static_cast<unsigned>(Value));
  return Text;
}

} // namespace

OrError<Bytes> EncodeUcs2(const std::string &Text) {
  Bytes Out;
  for (std::size_t At = 0; At < Text.size();) {
    const std::size_t Start = At;
    const std::optional<std::uint32_t> Value = NextCodePoint(Text, At);
    if (!Value) {
      return EditError{"is not UTF-8: byte " + HexText(static_cast<std::uint8_t>(Text[Start])) +
                       " at offset " + std::to_string(Start) +
                       " does not start a well-formed character"};
    }
    if (*Value > LargestUcs2) {
      return EditError{"holds " + CodePointText(*Value) +
                       ", which UCS-2 cannot hold (it ends at U+FFFF)"};
    }
    if (*Value == 0) {
      return EditError{"holds a NUL, which would end it"};
    }
    Append(Out, *Value, 2);
  }
  Append(Out, 0, 2);
  return Out;
}

Bytes MakeSection(std::uint8_t Type, ByteSpan TypeHeader, ByteSpan Content) {
  const std::uint64_t Body = TypeHeader.size() + Content.size();
  Bytes Out;
  // With no TypeHeader the largest content under the common header is 0xFFFFFE - 4 = 0xFFFFFA
  // bytes. One byte more takes the extended header, whose 24-bit Size is all ones and whose real
  // size follows the type.
  if (CommonHeaderSize + Body <= LargestCommonSection) {
    Append(Out, CommonHeaderSize + Body, 3);
    Out.push_back(Type);
  } else {
    Append(Out, EFI_SECTION_MAX_SIZE, 3);
    Out.push_back(Type);
    Append(Out, ExtendedHeaderSize + Body, 4);
  }
  Out.reserve(Out.size() + Body);
  Append(Out, TypeHeader);
  Append(Out, Content);
  return Out;
}

Bytes MakeGuidedSection(const Guid &Definition, std::uint16_t Attributes, ByteSpan GuidHeader,
                        ByteSpan Content) {
  // Must choose the same header as MakeSection will for the same total, because DataOffset counts
  // from the start of the section. Without a GuidHeader it is 4 + 20 = 24 under the common header
  // and 8 + 20 = 28 under the extended one.
  const std::uint64_t Common =
      CommonHeaderSize + GuidedFieldsSize + GuidHeader.size() + Content.size() <=
              LargestCommonSection
          ? CommonHeaderSize
          : ExtendedHeaderSize;
  Bytes Fields;
  Append(Fields, Definition);
  Append(Fields, Common + GuidedFieldsSize + GuidHeader.size(), 2);
  Append(Fields, Attributes, 2);
  Append(Fields, GuidHeader);
  return MakeSection(EFI_SECTION_GUID_DEFINED, Fields, Content);
}

OrError<Bytes> MakeCrc32Section(ByteSpan Content, std::uint16_t Attributes) {
  const std::uint64_t Size = CRC32_SECTION_HEADER_SIZE + Content.size();
  // There is no step up to the extended header here, unlike in MakeSection, so a larger content is
  // an error.
  if (Size > LargestCommonSection) {
    return EditError{"a CRC32 GUIDed section of " + std::to_string(Size) +
                     " bytes is too large: the driver reads sections of at most " +
                     std::to_string(LargestCommonSection) + " bytes"};
  }
  Bytes Section(Size);
  // The CRC covers the content alone and not the header. The size check above is what lets
  // SectionSize be narrowed to 32 bits.
  WriteCrc32SectionHeader(
      Section.data(),
      {.SectionSize = static_cast<UINT32>(Size),
       .Type = EFI_SECTION_GUID_DEFINED,
       .DataOffset = static_cast<UINT16>(CRC32_SECTION_HEADER_SIZE),
       .Attributes = Attributes,
       .PayloadCrc32 = static_cast<UINT32>(crc32_z(0, Content.data(), Content.size()))});
  std::copy(Content.begin(), Content.end(), Section.begin() + CRC32_SECTION_HEADER_SIZE);
  return Section;
}

OrError<Bytes> MakeUiSection(const std::string &Name) {
  OrError<Bytes> Text = EncodeUcs2(Name);
  if (const Bytes *Made = std::get_if<Bytes>(&Text)) {
    return MakeSection(EFI_SECTION_USER_INTERFACE, {}, *Made);
  }
  return Text;
}

OrError<Bytes> MakeVersionSection(const std::string &Version) {
  OrError<Bytes> Text = EncodeUcs2(Version);
  if (const Bytes *Made = std::get_if<Bytes>(&Text)) {
    Bytes BuildNumber;
    Append(BuildNumber, 0, sizeof(EFI_VERSION_SECTION::BuildNumber));
    return MakeSection(EFI_SECTION_VERSION, BuildNumber, *Made);
  }
  return Text;
}

Bytes MakeSectionStream(const std::vector<Bytes> &Sections) {
  Bytes Out;
  for (const Bytes &Section : Sections) {
    // Padding goes before a section and never after the last: sections of 5 and 6 bytes give 5
    // bytes, 3 zeros and 6 bytes, 14 in all.
    Out.resize(AlignUp(Out.size(), SECTION_ALIGNMENT), 0);
    Append(Out, Section);
  }
  return Out;
}

std::uint8_t FileStateFor(bool ErasePolarity) {
  // The three state bits make 0x07. Where erased flash reads as ones, a bit is set by clearing it,
  // so the same state is stored as 0xF8.
  return ErasePolarity ? static_cast<std::uint8_t>(~CompleteFileState) : CompleteFileState;
}

OrError<Bytes> MakeFile(const FileHeaderFields &Fields, ByteSpan Data, bool AllowLarge) {
  // Measured with the small header of 24 bytes: 0xFFFFE7 bytes of data still fit it, and one more
  // makes the file large.
  const bool Large = FileHeaderSize + Data.size() > LargestSmallFile;
  if (Large && !AllowLarge) {
    return EditError{"file " + Fields.Name.Text() + " would be " +
                     std::to_string(FileHeaderSize + Data.size()) +
                     " bytes, past the 16 MiB of a file in a volume that is not FFS3"};
  }
  const std::uint64_t Header = Large ? LargeFileHeaderSize : FileHeaderSize;
  // The bit is cleared first because the attributes may be those of an earlier, larger file; left
  // set on a small one, it would make a reader look for the longer header.
  const std::uint8_t Attributes = static_cast<std::uint8_t>(
      (Fields.Attributes & ~FFS_ATTRIB_LARGE_FILE) | (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  Bytes Out;
  Out.reserve(Header + Data.size());
  Append(Out, Fields.Name);
  Out.push_back(0); // HeaderChecksum, below
  Out.push_back(0); // FileChecksum, below
  Out.push_back(Fields.Type);
  Out.push_back(Attributes);
  // A large file has zero here, and its size, counting the 32-byte header, goes into the 8 bytes
  // after State.
  Append(Out, Large ? 0 : Header + Data.size(), 3);
  Out.push_back(0); // State: outside the header checksum, set last
  if (Large) {
    Append(Out, Header + Data.size(), 8);
  }
  // Has to be taken now, while both checksum bytes and State are still zero and Out holds the
  // header and nothing else. Filling in any of them or appending the data earlier would change the
  // sum.
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = Checksum8(Out);
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] =
      (Attributes & FFS_ATTRIB_CHECKSUM) ? Checksum8(Data) : FFS_FIXED_CHECKSUM;
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = Fields.State;
  Append(Out, Data);
  return Out;
}

Bytes MakePadFile(std::uint64_t Size, bool ErasePolarity) {
  Guid Name;
  Name.Bytes.fill(PadFileByte);
  // Size counts the header and must lie between FileHeaderSize and LargestSmallFile. Below that
  // the subtraction wraps; above it MakeFile returns an error, and std::get throws. The data is
  // filled with the erased value of the volume.
  const Bytes Data(Size - FileHeaderSize, ErasePolarity ? 0xFF : 0x00);
  return std::get<Bytes>(
      MakeFile({Name, EFI_FV_FILETYPE_FFS_PAD, 0, FileStateFor(ErasePolarity)}, Data, false));
}

Bytes DepexTrue() {
  return {EFI_DEP_TRUE, EFI_DEP_END};
}

Bytes DepexAllOf(const std::vector<Guid> &Protocols) {
  if (Protocols.empty()) {
    return DepexTrue();
  }
  Bytes Out;
  for (std::size_t Index = 0; Index < Protocols.size(); Index++) {
    Out.push_back(EFI_DEP_PUSH);
    Append(Out, Protocols[Index]);
    // The expression is postfix, so each operand after the first is joined at once: A, B and C
    // give PUSH A, PUSH B, AND, PUSH C, AND, END. The evaluation stack thus holds two values at
    // most.
    if (Index > 0) {
      Out.push_back(EFI_DEP_AND);
    }
  }
  Out.push_back(EFI_DEP_END);
  return Out;
}

OrError<Bytes> DepexAlsoRequiring(ByteSpan Expression, const Guid &Protocol) {
  // Comes first because the code below reads the first byte and cuts off the last one as END,
  // which holds only for a well-formed expression.
  if (!std::holds_alternative<std::vector<DependencyOpcode>>(DecodeDependency(Expression))) {
    return EditError{"its dependency expression is not well-formed"};
  }
  if (Expression[0] == EFI_DEP_BEFORE || Expression[0] == EFI_DEP_AFTER) {
    return EditError{"its dependency expression orders it BEFORE or AFTER another file, which "
                     "cannot be combined with a protocol"};
  }
  // TRUE adds nothing to a requirement, so the push replaces it. ExpressionBeforeGuard relies on
  // this short form to find its way back to TRUE.
  if (Expression.size() == 2 && Expression[0] == EFI_DEP_TRUE) {
    return DepexAllOf({Protocol});
  }
  Bytes Out(Expression.begin(), Expression.end() - 1);
  Out.push_back(EFI_DEP_PUSH);
  Append(Out, Protocol);
  Out.push_back(EFI_DEP_AND);
  Out.push_back(EFI_DEP_END);
  return Out;
}

bool DepexRequires(ByteSpan Expression, const Guid &Protocol) {
  const auto Decoded = DecodeDependency(Expression);
  const auto *Opcodes = std::get_if<std::vector<DependencyOpcode>>(&Decoded);
  if (Opcodes == nullptr) {
    return false;
  }
  // Looks for the push alone and does not evaluate the operators, so a GUID under OR or NOT counts
  // too, while the operand of BEFORE or AFTER does not.
  for (const DependencyOpcode &Opcode : *Opcodes) {
    if (Opcode.Code == EFI_DEP_PUSH && Opcode.Operand == Protocol) {
      return true;
    }
  }
  return false;
}

const std::vector<Guid> &ArchitecturalProtocols() {
  // Built on the first call and kept until the program ends, so the reference returned stays
  // valid.
  static const std::vector<Guid> Protocols = [] {
    std::vector<Guid> List;
    for (const EFI_GUID &Protocol : DXE_ARCHITECTURAL_PROTOCOLS) {
      List.push_back(Guid::FromBytes(reinterpret_cast<const std::uint8_t *>(&Protocol)));
    }
    return List;
  }();
  return Protocols;
}

} // namespace FwImage
