// SPDX-License-Identifier: MIT
// Section streams and the sections in them; encapsulations are opened recursively.

#include "Brotli.h"
#include "Crc32Check.h"
#include "Lzma.h"
#include "ParseContext.h"
#include "StandardCompression.h"
#include "StreamCache.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <functional>

namespace FwImage {

namespace {

// Turns a run of section bytes into child elements of a parent and opens nested encapsulations on
// the way. ParseSectionStream cuts the run by length and alignment, ParseSection checks one header
// and picks an opener by type, and the openers come back to ParseSectionStream with a plain body
// or with decoded bytes. Each level passes EnterLevel for the depth limit, and decoded bytes are
// charged to the budget the context points to. Faults are recorded on elements as problems, and
// bytes that cannot be cut into sections are kept as padding.
constexpr std::uint64_t CommonHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr std::uint64_t ExtendedHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
constexpr std::uint64_t TypeOffset = __builtin_offsetof(EFI_COMMON_SECTION_HEADER, Type);
constexpr std::uint64_t ExtendedSizeOffset =
    __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize);
// The GUID-defined fields after the common header: the GUID, DataOffset and Attributes.
constexpr std::uint64_t GuidedFieldsSize =
    sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
// Counted from the end of the common header, so that adding Header, 4 or 8, finds the field behind
// either form of header.
constexpr std::uint64_t DataOffsetAfterHeader =
    __builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) - CommonHeaderSize;
constexpr std::uint64_t AttributesAfterHeader =
    __builtin_offsetof(EFI_GUID_DEFINED_SECTION, Attributes) - CommonHeaderSize;
constexpr std::uint64_t CompressionFieldsSize =
    EFI_COMPRESSION_SECTION_HEADER_SIZE - sizeof(EFI_COMMON_SECTION_HEADER);
constexpr std::uint64_t CompressionTypeAfterHeader =
    __builtin_offsetof(EFI_COMPRESSION_SECTION, CompressionType) - CommonHeaderSize;
constexpr std::uint64_t BuildNumberSize = sizeof(EFI_VERSION_SECTION::BuildNumber);

void AddFiller(Element &Parent, ByteView View, std::uint64_t Offset, const ParseContext &Context) {
  // An empty gap adds no child, so callers need not test for one.
  if (!View.empty()) {
    Parent.Children.push_back(MakeLeaf(ElementKind::Padding, View, Offset, Context));
  }
}

// UCS-2 up to its NUL, as UTF-8.
std::string Ucs2Text(ByteView View) {
  std::string Text;
  // An odd last byte is ignored: 5 bytes give the units at 0 and 2.
  for (std::uint64_t At = 0; At + 1 < View.size(); At += 2) {
    const std::uint16_t Unit = *View.U16(At);
    if (Unit == 0) {
      break;
    }
    if (Unit < 0x80) {
      Text += static_cast<char>(Unit);
    } else if (Unit < 0x800) {
      // Two bytes: 0x00E9 gives 0xC3 0xA9.
      Text += static_cast<char>(0xC0 | Unit >> 6);
      Text += static_cast<char>(0x80 | (Unit & 0x3F));
    } else if (Unit >= 0xD800 && Unit <= 0xDFFF) {
      // Surrogates are not paired, so a character beyond 16 bits becomes two question marks.
      Text += '?';
    } else {
      // Three bytes: 0x20AC gives 0xE2 0x82 0xAC.
      Text += static_cast<char>(0xE0 | Unit >> 12);
      Text += static_cast<char>(0x80 | (Unit >> 6 & 0x3F));
      Text += static_cast<char>(0x80 | (Unit & 0x3F));
    }
  }
  return Text;
}

// From counts from the start of the section. The body is not decoded, so the children stay in the
// section's own space, at its offset plus From.
void OpenStream(Element &Section, ByteView View, std::uint64_t From, const ParseContext &Context) {
  ParseContext Inner;
  Section.HeaderSize = From;
  // The size is tested first, so an empty body enters no level and cannot meet the depth limit.
  if (From < View.size() && EnterLevel(Context, Inner, Section)) {
    ParseSectionStream(View.From(From), Section.Offset + From, Inner, Section);
  }
}

// Asked only when judging whether bytes look like a section stream; ParseSection accepts a section
// of another type and keeps it as a leaf.
bool KnownSectionType(std::uint8_t Type) {
  return (Type >= EFI_SECTION_COMPRESSION && Type <= EFI_SECTION_DISPOSABLE) ||
         (Type >= EFI_SECTION_PE32 && Type <= EFI_SECTION_RAW) || Type == EFI_SECTION_PEI_DEPEX ||
         Type == EFI_SECTION_MM_DEPEX;
}

// Sections of known types, each on a 4-byte boundary, whose lengths end exactly at the end.
bool FormsSectionStream(ByteView Stream) {
  // An empty stream passes, as there is nothing in it that fails.
  std::uint64_t At = 0;
  while (At < Stream.size()) {
    const ByteView Rest = Stream.From(At);
    const std::optional<std::uint32_t> Size = Rest.U24(0);
    const std::optional<std::uint8_t> Type = Rest.U8(TypeOffset);
    if (!Size || !Type || !KnownSectionType(*Type)) {
      return false;
    }
    const bool Extended = *Size == EFI_SECTION_MAX_SIZE;
    const std::optional<std::uint32_t> Length = Extended ? Rest.U32(ExtendedSizeOffset) : Size;
    // The lower bound also makes the loop advance: a length of 0 would leave At where it is for
    // good.
    if (!Length || *Length < (Extended ? ExtendedHeaderSize : CommonHeaderSize) ||
        *Length > Rest.size()) {
      return false;
    }
    // The last section need not be padded: one of 10 bytes in a stream of 10 aligns to 12, is
    // capped at 10 and ends the loop. What the padding bytes hold is not looked at.
    At = std::min(AlignUp(At + *Length, SECTION_ALIGNMENT), Stream.size());
  }
  return true;
}

// An encapsulation that a firmware must process before it reads the sections inside, which the
// tool cannot do: what it holds is not known, and a CRC32 section may lie there unchecked.
void CouldNotCheck(Element &Section, const std::string &Why) {
  // The true that ends the problem marks it as unopened, which is what lets AcceptUnopened move it
  // out of the way.
  Section.NotOpened = Why;
  Section.Problems.push_back(
      {Section.Offset,
       "could not be checked: " + Why + " is not opened, and a CRC32 GUIDed section may lie inside",
       true});
}

// The decoded bytes of an encapsulation, or why there are none, as a problem of the section.
using Decoding = std::variant<Bytes, std::string>;
using SharedDecoding = std::variant<std::shared_ptr<const Bytes>, std::string>;

std::uint64_t DecodeLimit(const ParseContext &Context) {
  // DecodedBudget must point to a count before any encapsulation is decoded. With less budget left
  // than the limit for one section, the budget decides.
  return std::min(MaximumDecodedSectionSize, *Context.DecodedBudget);
}

// Stream decoded by Decode, or taken from the active stream cache where it holds it within the
// limit (see StreamCache.h); a stream decoded is added to the cache. Decode sets Section's
// variant facts (of a standard-compression stream), as the cache does for a stream it holds.
SharedDecoding DecodeOnce(ByteView Stream, StreamCodec Codec, std::uint64_t Limit, Element &Section,
                          const std::function<Decoding()> &Decode) {
  StreamCache *Cache = ActiveStreamCache();
  if (Cache != nullptr) {
    // Looked up by codec as well as by bytes, since the same stream can decode differently under
    // another codec.
    if (const DecodedStream *Held = Cache->Find(Codec, Stream.span()); Held != nullptr) {
      // Decoded again, the stream would give the same bytes, past the limit as well; and a
      // pass's stand-in gives what it stands for only here.
      if (Held->Decoded->size() > Limit) {
        return "decodes to " + std::to_string(Held->Decoded->size()) +
               " bytes, past the limit of " + std::to_string(Limit);
      }
      Section.Variant = Held->Variant;
      Section.AmbiguousVariant = Held->AmbiguousVariant;
      return Held->Decoded;
    }
  }
  Decoding Decoded = Decode();
  // A failure is not added to the cache, so the same bad stream is tried again wherever it occurs.
  if (std::string *Fault = std::get_if<std::string>(&Decoded)) {
    return std::move(*Fault);
  }
  // Shared, so that the cache and the section's Decoded hold one buffer between them.
  auto Shared = std::make_shared<const Bytes>(std::move(std::get<Bytes>(Decoded)));
  if (Cache != nullptr) {
    // Decode must have set the variant facts by now, or later hits would hand on the wrong ones.
    Cache->Add(Codec, Stream.span(), {Shared, Section.Variant, Section.AmbiguousVariant});
  }
  return Shared;
}

// Opens the section stream that Decoded holds (or says why it cannot) as Section's children.
void OpenDecoded(Element &Section, SharedDecoding Decoded, Encoding Kind,
                 const ParseContext &Context) {
  if (std::string *Fault = std::get_if<std::string>(&Decoded)) {
    Section.NotOpened = *Fault;
    Section.Problems.push_back(
        {Section.Offset, std::string(EncodingName(Kind)) + " section: " + *Fault});
    return;
  }
  ParseContext Inner;
  // Past the depth limit Decoded stays unset and nothing is charged to the budget.
  if (!EnterLevel(Context, Inner, Section)) {
    return;
  }
  // The size is charged before the children are parsed, so that nested streams see only what is
  // left: with a budget of 100, a stream of 60 leaves its inner ones 40. The subtraction stays in
  // range because DecodeLimit, which bounded the decoding, is never above the budget.
  Section.Decoded = std::move(std::get<std::shared_ptr<const Bytes>>(Decoded));
  Section.Encoding = Kind;
  *Context.DecodedBudget -= Section.Decoded->size();
  // Decoded bytes are a space of their own, in which offsets start again at 0. It records the
  // section's offset and the space around it, so a place inside can be traced outwards.
  Inner.Space = std::make_shared<const DecodedSpace>(
      DecodedSpace{Section.Offset, Section.Id, Context.Space, Kind});
  if (!Section.Decoded->empty()) {
    // The children are views into the shared buffer, not into Section, so they stay good when
    // Section is moved into its parent.
    ParseSectionStream(ByteView(*Section.Decoded), 0, Inner, Section);
  }
}

// A standard-compression stream in whichever variant decodes it cleanly, and where both do, in
// the one that decodes it to a section stream: the form of the kind of section (EFI 1.1 for a
// compression section, the larger window for the GUIDed one) only where both or neither do. A
// compression section's UncompressedLength must be what it decodes to.
void OpenStandardCompression(Element &Section, ByteView Stream,
                             std::optional<std::uint32_t> UncompressedLength,
                             const ParseContext &Context) {
  // Whether a length was passed tells the two kinds of section apart: a compression section has
  // one, the GUIDed section does not.
  const StandardCompressionVariant Preferred = UncompressedLength
                                                   ? StandardCompressionVariant::Efi11
                                                   : StandardCompressionVariant::LargeWindow;
  // The preference is part of the cache key, as it can decide which variant an ambiguous stream is
  // read in.
  const StreamCodec Codec = UncompressedLength ? StreamCodec::StandardCompressionEfi11
                                               : StreamCodec::StandardCompressionLarge;
  SharedDecoding Decoded =
      DecodeOnce(Stream, Codec, DecodeLimit(Context), Section, [&]() -> Decoding {
        auto Found = DecodeStandardCompressionEitherVariant(Stream, DecodeLimit(Context), Preferred,
                                                            FormsSectionStream);
        if (auto *Stated = std::get_if<StandardCompressionDecoded>(&Found)) {
          // Set inside the callback so that DecodeOnce can store both facts with the bytes.
          Section.Variant = Stated->Variant;
          Section.AmbiguousVariant = Stated->Ambiguous;
          return std::move(Stated->Bytes);
        }
        return std::move(std::get<std::string>(Found));
      });
  // Tested after DecodeOnce, so that it holds for cached bytes too: the same stream may stand in
  // another section with another length. A stated 100 against 96 decoded bytes replaces the result
  // with a fault, and OpenDecoded then opens nothing.
  if (const auto *Shared = std::get_if<std::shared_ptr<const Bytes>>(&Decoded);
      Shared != nullptr && UncompressedLength && *UncompressedLength != (*Shared)->size()) {
    Decoded = "UncompressedLength " + std::to_string(*UncompressedLength) + " is not the " +
              std::to_string((*Shared)->size()) + " bytes the stream decodes to";
  }
  OpenDecoded(Section, std::move(Decoded), Encoding::StandardCompression, Context);
}

void OpenCompression(Element &Section, ByteView View, std::uint64_t Header,
                     const ParseContext &Context) {
  const std::uint64_t Fields = Header + CompressionFieldsSize;
  const std::optional<std::uint32_t> Uncompressed = View.U32(Header);
  const std::optional<std::uint8_t> Type = View.U8(Header + CompressionTypeAfterHeader);
  // Covers all the fields, so the values read above can be used from here on.
  if (!Uncompressed || !Type || !View.Holds(0, Fields)) {
    Section.Problems.push_back({Section.Offset, "compression section too short for its header"});
    return;
  }
  if (*Type == EFI_STANDARD_COMPRESSION) {
    Section.HeaderSize = Fields;
    OpenStandardCompression(Section, View.From(Fields), Uncompressed, Context);
    return;
  }
  if (*Type != EFI_NOT_COMPRESSED) {
    CouldNotCheck(Section, "unknown compression type " + std::to_string(*Type));
    return;
  }
  // Recorded but not fatal, unlike the mismatch of a compressed stream: the bytes stand here as
  // they are and are still walked.
  if (*Uncompressed != View.size() - Fields) {
    Section.Problems.push_back(
        {Section.Offset, "uncompressed length " + std::to_string(*Uncompressed) + " is not the " +
                             std::to_string(View.size() - Fields) + " bytes the section holds"});
  }
  OpenStream(Section, View, Fields, Context);
}

void OpenGuidDefined(Element &Section, ByteView View, std::uint64_t Header,
                     const ParseContext &Context) {
  // Makes the unchecked reads of the GUID, DataOffset and Attributes below valid.
  if (!View.Holds(0, Header + GuidedFieldsSize)) {
    Section.Problems.push_back({Section.Offset, "GUID-defined section too short for its header"});
    return;
  }
  Section.Id = Guid::FromBytes(View.data() + Header);
  const std::uint16_t DataOffset = *View.U16(Header + DataOffsetAfterHeader);
  Section.Attributes = *View.U16(Header + AttributesAfterHeader);
  if (*Section.Id == Crc32Section) {
    // The header is judged by ReadCrc32Facts, ahead of the general DataOffset test. A malformed
    // one is not opened, and its verdict alone keeps the scan from being clean; a section whose
    // checksum merely differs is still opened.
    Section.Crc32 = ReadCrc32Facts(View, Header == ExtendedHeaderSize);
    if (Section.Crc32->Verdict == Crc32Verdict::Malformed) {
      return;
    }
    if (Context.OpaquePayloads && !FormsSectionStream(View.From(DataOffset))) {
      Section.NotOpened = "its payload of " + Grouped(View.size() - DataOffset) +
                          " bytes is data, not a section stream";
      return;
    }
    OpenStream(Section, View, DataOffset, Context);
    return;
  }
  // With the common header the fields end at 4 + 20 = 24, with the extended one at 28, and data
  // may not start earlier. An offset equal to the size is allowed and means no data. The
  // subtractions and views below rely on both bounds.
  if (DataOffset < Header + GuidedFieldsSize || DataOffset > View.size()) {
    Section.Problems.push_back({Section.Offset, "data offset " + std::to_string(DataOffset) +
                                                    " lies outside the section"});
    return;
  }
  if (*Section.Id == LzmaSection || *Section.Id == LzmaX86Section) {
    Section.HeaderSize = DataOffset;
    // Chooses the decoder's mode and the cache codec together, so a stream under one LZMA GUID is
    // never answered with the bytes decoded for the other.
    const bool X86 = *Section.Id == LzmaX86Section;
    const ByteView Stream = View.From(DataOffset);
    OpenDecoded(Section,
                DecodeOnce(Stream, X86 ? StreamCodec::LzmaX86 : StreamCodec::Lzma,
                           DecodeLimit(Context), Section,
                           [&] { return DecodeLzmaSection(Stream, X86, DecodeLimit(Context)); }),
                Encoding::Lzma, Context);
    return;
  }
  if (*Section.Id == StandardCompressionSection) {
    Section.HeaderSize = DataOffset;
    OpenStandardCompression(Section, View.From(DataOffset), std::nullopt, Context);
    return;
  }
  if (*Section.Id == BrotliSection) {
    Section.HeaderSize = DataOffset;
    const ByteView Stream = View.From(DataOffset);
    OpenDecoded(Section,
                DecodeOnce(Stream, StreamCodec::Brotli, DecodeLimit(Context), Section,
                           [&] { return DecodeBrotliSection(Stream, DecodeLimit(Context)); }),
                Encoding::Brotli, Context);
    return;
  }
  const std::optional<std::string> Known = KnownGuidName(*Section.Id);
  const std::string What =
      "GUID-defined section " + Section.Id->Text() + (Known ? " (" + *Known + ")" : "");
  if (Section.Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) {
    CouldNotCheck(Section, "the processing-required " + What);
    return;
  }
  // Without processing-required a firmware that has no handler for the GUID reads the data as
  // it stands: sections, where it holds them.
  if (!FormsSectionStream(View.From(DataOffset))) {
    Section.NotOpened = What + ": its data of " + Grouped(View.size() - DataOffset) +
                        " bytes is not a section stream";
    return;
  }
  OpenStream(Section, View, DataOffset, Context);
}

void OpenVolumeImage(Element &Section, ByteView View, std::uint64_t Header,
                     const ParseContext &Context) {
  const ByteView Body = View.From(Header);
  const std::optional<VolumeHeaderCheck> Check = CheckVolumeHeader(Body);
  if (!Check) {
    Section.NotOpened = "no volume inside";
    Section.Problems.push_back({Section.Offset,
                                "firmware volume image section: no _FVH signature where a volume "
                                "header has it"});
    return;
  }
  ParseContext Inner;
  if (!EnterLevel(Context, Inner, Section)) {
    return;
  }
  // Without a usable FvLength the whole body is taken as the volume and no filler follows. With a
  // body of 0x1000 bytes and a length of 0xC00, the last 0x400 become padding. Length is set only
  // where it fits, so the Sub below has a value.
  const std::uint64_t Length = Check->Length.value_or(Body.size());
  Section.HeaderSize = Header;
  Section.Children.push_back(
      ParseVolume(*Body.Sub(0, Length), Section.Offset + Header, *Check, Inner));
  AddFiller(Section, Body.From(Length), Section.Offset + Header + Length, Context);
}

void ReadLeaf(Element &Section, ByteView View, std::uint64_t Header) {
  switch (Section.Type) {
  case EFI_SECTION_USER_INTERFACE:
    Section.Name = Ucs2Text(View.From(Header));
    break;
  case EFI_SECTION_VERSION:
    // The text comes after the build number, which is not kept in the model here.
    Section.Name = Ucs2Text(View.From(Header + BuildNumberSize));
    break;
  case EFI_SECTION_DXE_DEPEX:
  case EFI_SECTION_PEI_DEPEX:
  case EFI_SECTION_MM_DEPEX: {
    std::variant<std::vector<DependencyOpcode>, std::string> Decoded =
        DecodeDependency(View.From(Header).span());
    // Dependency stays unset after a fault, so DependsOnCrc32 passes the section by.
    if (std::string *Fault = std::get_if<std::string>(&Decoded)) {
      Section.Problems.push_back({Section.Offset, "dependency expression: " + *Fault});
    } else {
      Section.Dependency = std::move(std::get<std::vector<DependencyOpcode>>(Decoded));
    }
    break;
  }
  case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
    if (View.Holds(Header, sizeof(EFI_GUID))) {
      Section.Id = Guid::FromBytes(View.data() + Header);
    }
    break;
  default:
    break;
  }
}

// One section at the start of Rest, or nothing (with the problem on Parent) when its length
// does not fit.
std::optional<Element> ParseSection(ByteView Rest, std::uint64_t Offset,
                                    const ParseContext &Context, Element &Parent) {
  const std::optional<std::uint32_t> Size = Rest.U24(0);
  const std::optional<std::uint8_t> Type = Rest.U8(TypeOffset);
  if (!Size || !Type) {
    // A tail of up to 3 bytes that are all 0x00 or all 0xFF is ordinary fill and no problem;
    // ParseSectionStream keeps it as padding either way.
    if (!Rest.AllBytesAre(0x00) && !Rest.AllBytesAre(0xFF)) {
      Parent.Problems.push_back({Offset, std::to_string(Rest.size()) + " bytes at " +
                                             HexText(Offset) +
                                             " are too few for a section header"});
    }
    return std::nullopt;
  }
  std::uint64_t Header = CommonHeaderSize;
  std::optional<std::uint64_t> Length = *Size;
  if (*Size == EFI_SECTION_MAX_SIZE) {
    Header = ExtendedHeaderSize;
    // Unset when the extended header is cut off, which LengthFault then words as having no length.
    Length = Rest.U32(ExtendedSizeOffset);
  }
  // A length below the header's own size, 0 included, is refused, so every section returned moves
  // the stream forward.
  if (!Length || *Length < Header || *Length > Rest.size()) {
    Parent.Problems.push_back(
        {Offset, LengthFault("section at " + HexText(Offset), Length, Rest.size(), "parent")});
    return std::nullopt;
  }
  // The openers get this section's bytes only, so their bounds checks cannot reach into the next
  // section.
  const ByteView View = *Rest.Sub(0, *Length);
  Element Section;
  Section.Kind = ElementKind::Section;
  Section.Type = *Type;
  Section.Offset = Offset;
  Section.Space = Context.Space;
  Section.Bytes = View.span();
  switch (*Type) {
  case EFI_SECTION_COMPRESSION:
    OpenCompression(Section, View, Header, Context);
    break;
  case EFI_SECTION_GUID_DEFINED:
    OpenGuidDefined(Section, View, Header, Context);
    break;
  case EFI_SECTION_DISPOSABLE:
    OpenStream(Section, View, Header, Context);
    break;
  case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
    OpenVolumeImage(Section, View, Header, Context);
    break;
  default:
    ReadLeaf(Section, View, Header);
    break;
  }
  // Nothing was opened, so all the bytes count as header, whatever an opener set before it gave
  // up. A stream that decoded to no bytes keeps its real header size, as Decoded is set.
  if (Section.Children.empty() && !Section.Decoded) {
    Section.HeaderSize = View.size();
  }
  return Section;
}

} // namespace

void ParseSectionStream(ByteView Stream, std::uint64_t Offset, const ParseContext &Context,
                        Element &Parent) {
  std::uint64_t At = 0;
  while (At < Stream.size()) {
    const ByteView Rest = Stream.From(At);
    std::optional<Element> Section = ParseSection(Rest, Offset + At, Context, Parent);
    // With no valid length the start of the next section is unknown, so the walk ends and the rest
    // becomes one padding child.
    if (!Section) {
      AddFiller(Parent, Rest, Offset + At, Context);
      return;
    }
    // Taken before the move below, which leaves the section's contents unspecified.
    const std::uint64_t End = At + Section->Bytes.size();
    Parent.Children.push_back(std::move(*Section));
    // Alignment counts from the start of the stream, not of the image: a first section of 0x35
    // bytes puts the next at 0x38, with 3 bytes of padding kept between them. The cap lets the
    // last section end unaligned.
    const std::uint64_t Next = std::min(AlignUp(End, SECTION_ALIGNMENT), Stream.size());
    AddFiller(Parent, *Stream.Sub(End, Next - End), Offset + End, Context);
    At = Next;
  }
}

} // namespace FwImage
