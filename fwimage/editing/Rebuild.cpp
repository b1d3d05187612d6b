// SPDX-License-Identifier: MIT
#include "Rebuild.h"

#include "BrotliEncoder.h"
#include "Layout.h"
#include "LzmaEncoder.h"
#include "OnePass.h"
#include "ParseContext.h"
#include "StandardCompression.h"
#include "StandardCompressionEncoder.h"

#include "Crc32SectionLayout.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <zlib.h>

#include <set>

namespace FwImage {

namespace {

constexpr std::uint64_t CommonHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr std::uint64_t ExtendedHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
constexpr std::uint64_t LargestCommonSection = EFI_SECTION_MAX_SIZE - 1;
constexpr std::uint64_t GuidedDataOffsetField =
    __builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) - CommonHeaderSize;
constexpr std::uint64_t UncompressedLengthField =
    __builtin_offsetof(EFI_COMPRESSION_SECTION, UncompressedLength) - CommonHeaderSize;
constexpr std::uint64_t LzmaPropertiesSize = 5;
// The window of a Brotli stream whose header cannot be read (a new section's content only).
constexpr unsigned DefaultBrotliWindowBits = 22;
constexpr std::uint64_t Crc32Field = sizeof(EFI_GUID_DEFINED_SECTION) - CommonHeaderSize;

OrError<Bytes> Fail(std::string Message) {
  return EditError{std::move(Message)};
}

// A section's header for new content: the same fields, the size (and form) the content needs.
Bytes Reheadered(const Element &Section, std::uint64_t HeaderLength, ByteSpan Content) {
  const bool WasExtended = Section.Bytes.size() >= ExtendedHeaderSize &&
                           SectionSize(Section.Bytes.data()) == EFI_SECTION_MAX_SIZE;
  const std::uint64_t OldCommon = WasExtended ? ExtendedHeaderSize : CommonHeaderSize;
  Bytes TypeHeader(Section.Bytes.begin() + OldCommon, Section.Bytes.begin() + HeaderLength);
  const std::uint64_t NewCommon =
      CommonHeaderSize + TypeHeader.size() + Content.size() <= LargestCommonSection
          ? CommonHeaderSize
          : ExtendedHeaderSize;
  if (Section.Type == EFI_SECTION_GUID_DEFINED) {
    const std::uint64_t DataOffset = NewCommon + TypeHeader.size();
    TypeHeader[GuidedDataOffsetField] = static_cast<std::uint8_t>(DataOffset);
    TypeHeader[GuidedDataOffsetField + 1] = static_cast<std::uint8_t>(DataOffset >> 8);
  }
  return MakeSection(Section.Type, TypeHeader, Content);
}

class Rebuilder {
public:
  Rebuilder(const Replacements &Changes, const Unwrappings &Unwrap,
            std::optional<StandardCompressionVariant> EitherVariant, const VolumeCheck &Check)
      : Changes(Changes), Unwrap(Unwrap), EitherVariant(EitherVariant), Check(Check) {}

  OrError<Bytes> Build(const Element &Top) {
    Root = &Top;
    Mark(Top);
    return Rebuild(Top, false);
  }

  std::vector<EncodedAnew> TakeEncoded() { return std::move(EncodedSections); }

private:
  bool Mark(const Element &Node) {
    bool Inside = Changes.count(&Node) != 0 || Unwrap.count(&Node) != 0 || Reencoded(Node);
    for (const Element &Child : Node.Children) {
      Inside = Mark(Child) || Inside;
    }
    if (Inside) {
      Touched.insert(&Node);
    }
    return Inside;
  }

  OrError<Bytes> Rebuild(const Element &Node, bool Ffs3) {
    if (const auto Found = Changes.find(&Node); Found != Changes.end()) {
      return Found->second;
    }
    if (!Touched.count(&Node)) {
      return Original(Node);
    }
    switch (Node.Kind) {
    case ElementKind::Volume:
      return RebuildVolume(Node);
    case ElementKind::File:
      return RebuildFile(Node, Ffs3);
    case ElementKind::Section:
      return RebuildSection(Node);
    default:
      return Concatenated(Node);
    }
  }

  // Children one after another (the image: volumes and the bytes between them).
  OrError<Bytes> Concatenated(const Element &Node) {
    Bytes Out(Node.Bytes.begin(), Node.Bytes.begin() + Node.HeaderSize);
    for (const Element &Child : Node.Children) {
      OrError<Bytes> Part = Rebuild(Child, false);
      if (Failed(Part)) {
        return Part;
      }
      const Bytes &Made = std::get<Bytes>(Part);
      // A volume keeps its place in the image and in its flash region, and so does every
      // byte after it: the other regions among them.
      if (Made.size() != Child.Bytes.size() &&
          (Node.Kind == ElementKind::Image || Node.Kind == ElementKind::Region)) {
        return Fail("an edit changed the length of a volume");
      }
      Out.insert(Out.end(), Made.begin(), Made.end());
    }
    return Out;
  }

  OrError<Bytes> RebuildVolume(const Element &Volume) {
    const bool Ffs3 = Volume.FileSystem == Ffs3FileSystem;
    std::vector<VolumeItem> Items;
    for (const Element &Child : Volume.Children) {
      if (Child.Kind != ElementKind::File) {
        continue;
      }
      VolumeItem Item{&Child, std::nullopt};
      if (const auto Found = Changes.find(&Child);
          Found != Changes.end() && Found->second.empty()) {
        Item.Removed = true;
      } else if (Touched.count(&Child)) {
        OrError<Bytes> Made = Rebuild(Child, Ffs3);
        if (Failed(Made)) {
          return Made;
        }
        Item.NewBytes = std::move(std::get<Bytes>(Made));
      }
      Items.push_back(std::move(Item));
    }
    OrError<Bytes> Laid = LayOutVolume(Volume, std::move(Items));
    if (Check && !Failed(Laid)) {
      if (std::optional<EditError> Fault = Check(Volume, std::get<Bytes>(Laid))) {
        return *Fault;
      }
    }
    return Laid;
  }

  // The sections of Node as one stream: as it was up to the first change (fillers and all, so
  // that nothing before it moves), then the rest rebuilt, each on its 4-byte boundary.
  OrError<Bytes> Stream(const Element &Node) {
    const ByteSpan Old =
        Node.Decoded ? ByteSpan(*Node.Decoded) : Node.Bytes.subspan(Node.HeaderSize);
    const std::uint64_t Start = Node.Decoded ? 0 : Node.Offset + Node.HeaderSize;
    Bytes Out;
    bool Changed = false;
    for (const Element &Child : Node.Children) {
      if (!Changed && !Touched.count(&Child)) {
        continue;
      }
      if (!Changed) {
        Changed = true;
        Out.assign(Old.begin(), Old.begin() + static_cast<std::ptrdiff_t>(Child.Offset - Start));
      }
      if (Child.Kind != ElementKind::Section) {
        continue;
      }
      OrError<Bytes> Made = Rebuild(Child, false);
      if (Failed(Made)) {
        return Made;
      }
      Out.resize(AlignUp(Out.size(), SECTION_ALIGNMENT), 0);
      const Bytes &Section = std::get<Bytes>(Made);
      Out.insert(Out.end(), Section.begin(), Section.end());
    }
    return Changed ? Out : Bytes(Old.begin(), Old.end());
  }

  OrError<Bytes> RebuildFile(const Element &File, bool Ffs3) {
    OrError<Bytes> Data = Stream(File);
    if (Failed(Data)) {
      return Data;
    }
    const std::uint8_t *Header = File.Bytes.data();
    return MakeFile({*File.Id, File.Type,
                     Header[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)],
                     Header[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)]},
                    std::get<Bytes>(Data), Ffs3);
  }

  OrError<Bytes> RebuildSection(const Element &Section) {
    if (Unwrap.count(&Section)) {
      return Stream(Section);
    }
    if (Section.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      OrError<Bytes> Body = Concatenated(Section);
      if (Failed(Body)) {
        return Body;
      }
      const Bytes &Made = std::get<Bytes>(Body);
      return Reheadered(Section, Section.HeaderSize, ByteSpan(Made).subspan(Section.HeaderSize));
    }
    // Its place in the list comes before the sections inside it, which Stream adds.
    const std::size_t Slot = EncodedSections.size();
    OrError<Bytes> Content = Stream(Section);
    if (Failed(Content)) {
      return Content;
    }
    Bytes &Inner = std::get<Bytes>(Content);
    if (Section.Crc32) {
      return RebuildCrc32(Section, Inner);
    }
    // An edit that leaves the decoded bytes as they were (a section replaced with the body it
    // had) changes nothing here: the stream as it stands still decodes to them.
    if (Section.Decoded && Inner == *Section.Decoded && !Reencoded(Section)) {
      return Original(Section);
    }
    OrError<Bytes> Payload = Section.Decoded ? Encoded(Section, Inner) : Inner;
    if (Failed(Payload)) {
      return Payload;
    }
    if (!Section.Decoded && Section.Type == EFI_SECTION_GUID_DEFINED) {
      // Read as its data, as a firmware without its handler reads it; but the handler of its
      // GUID may check that data (a signature, a digest) and would refuse it changed.
      return Fail("the edit lies in the GUID-defined section " + Section.Id->Text() + " at " +
                  HexText(Section.Offset) +
                  ", whose data its GUID's handler may check: the tool cannot write it anew");
    }
    const Bytes &Body = std::get<Bytes>(Payload);
    Bytes Made = Reheadered(Section, Section.HeaderSize, Body);
    if (Section.Type == EFI_SECTION_COMPRESSION) {
      const std::uint64_t Common = Made.size() - Body.size() - CompressionFieldsSize;
      WriteLittleEndian(Made.data() + Common + UncompressedLengthField, sizeof(UINT32),
                        static_cast<UINT32>(Inner.size()));
    }
    if (Section.Decoded && !StandsIn()) {
      EncodedSections.insert(EncodedSections.begin() + static_cast<std::ptrdiff_t>(Slot),
                             {&Section, VariantWritten(Section), Made.size(), Inner.size()});
    }
    return Made;
  }

  // Whether an encoded section changed is written as a stand-in, not encoded (see OnePass.h).
  static bool StandsIn() {
    const OnePass *Pass = ActivePass();
    return Pass != nullptr && Pass->Deferring();
  }

  // The variant a standard-compression section was encoded in: as its stream had it, or as the
  // pass's edits passed it on.
  std::optional<StandardCompressionVariant> VariantWritten(const Element &Section) const {
    if (Section.Encoding != Encoding::StandardCompression) {
      return std::nullopt;
    }
    const OnePass *Pass = ActivePass();
    const PendingEncoding *Pending = Pass != nullptr ? Pass->PendingIn(Section) : nullptr;
    return Pending != nullptr ? Pending->Parameters.Variant : VariantFor(Section);
  }

  // A section that holds a stand-in of a pass that is finishing: encoded anew, whether or not
  // a change lies inside it (see OnePass.h).
  static bool Reencoded(const Element &Node) {
    const OnePass *Pass = ActivePass();
    return Pass != nullptr && !Pass->Deferring() && Pass->PendingIn(Node) != nullptr;
  }

  // The section's payload for new content, in the section's own encoding: LZMA with its
  // properties, standard compression in the variant its stream had, Brotli in its window. In a
  // pass that is running its edits, a stand-in for it (see OnePass.h).
  OrError<Bytes> Encoded(const Element &Section, const Bytes &Content) const {
    OnePass *Pass = ActivePass();
    const PendingEncoding *Pending = Pass != nullptr ? Pass->PendingIn(Section) : nullptr;
    OrError<EncodingParameters> Parameters = Pending == nullptr ? ParametersOf(Section)
                                             : Pass->Deferring()
                                                 ? ParametersAfter(Section, *Pending)
                                                 : OrError<EncodingParameters>(Pending->Parameters);
    if (Failed(Parameters)) {
      return ErrorOf(Parameters);
    }
    if (Pass != nullptr && Pass->Deferring()) {
      return Pass->StandIn(*Root, Section, ByteView(Section.Bytes).From(Section.HeaderSize).span(),
                           Content, std::get<EncodingParameters>(Parameters));
    }
    if (Pass != nullptr && Pass->HoldsStandIn(Content)) {
      return StandInLeft();
    }
    return Encode(Section, std::get<EncodingParameters>(Parameters), Content);
  }

  // The parameters that the section's stream gives its encoding.
  OrError<EncodingParameters> ParametersOf(const Element &Section) const {
    const ByteView Old = ByteView(Section.Bytes).From(Section.HeaderSize);
    EncodingParameters Parameters;
    Parameters.Kind = Section.Encoding.value_or(Encoding::Lzma);
    switch (Parameters.Kind) {
    case Encoding::Lzma: {
      const ByteSpan Properties = Old.span().first(std::min(LzmaPropertiesSize, Old.size()));
      Parameters.LzmaProperties.assign(Properties.begin(), Properties.end());
      Parameters.X86BranchFilter = Section.Id == LzmaX86Section;
      return Parameters;
    }
    case Encoding::StandardCompression:
      Parameters.Variant = VariantFor(Section);
      return Parameters;
    case Encoding::Brotli:
      Parameters.BrotliWindowBits =
          BrotliWindowBits(Old.From(BrotliHeaderSize)).value_or(DefaultBrotliWindowBits);
      Parameters.BrotliScratchSize = Old.U64(BrotliScratchSizeOffset).value_or(0);
      Parameters.BrotliSize = Old.U64(0).value_or(0);
      return Parameters;
    }
    return EditError{"the section at " + HexText(Section.Offset) + " has no known encoding"};
  }

  // The parameters of the stream that encoding Pending's content would have given, which the
  // next encoding of the section starts from: LZMA's properties as they were; Brotli's window
  // as libbrotli writes it, its sizes as the encoder gives them; the variant that stream
  // decodes in, or, where it decodes alike in both, the one an edit writes such a stream in.
  OrError<EncodingParameters> ParametersAfter(const Element &Section,
                                              const PendingEncoding &Pending) const {
    EncodingParameters Parameters = Pending.Parameters;
    const std::shared_ptr<const Bytes> Content = Pending.Content.lock();
    switch (Parameters.Kind) {
    case Encoding::Lzma:
      return Parameters;
    case Encoding::StandardCompression: {
      const StandardCompressionVariant Either = VariantForEither(Section);
      if (Parameters.Variant == Either) {
        return Parameters;
      }
      OrError<Bytes> Stream = Encode(Section, Parameters, *Content);
      if (Failed(Stream)) {
        return ErrorOf(Stream);
      }
      // The encoder writes no stream that the other variant decodes to other bytes: what the
      // bytes hold decides nothing here.
      auto Read = DecodeStandardCompressionEitherVariant(
          ByteView(std::get<Bytes>(Stream)), Content->size(),
          Section.Type == EFI_SECTION_COMPRESSION ? StandardCompressionVariant::Efi11
                                                  : StandardCompressionVariant::LargeWindow,
          [](ByteView) { return true; });
      if (const auto *Decoded = std::get_if<StandardCompressionDecoded>(&Read)) {
        Parameters.Variant = Decoded->Variant.value_or(Either);
      }
      return Parameters;
    }
    case Encoding::Brotli: {
      Parameters.BrotliScratchSize =
          BrotliScratchSizeAfter(Content->size(), Parameters.BrotliWindowBits,
                                 Parameters.BrotliScratchSize, Parameters.BrotliSize);
      Parameters.BrotliSize = Content->size();
      Parameters.BrotliWindowBits = BrotliEncoderWindowBits(Parameters.BrotliWindowBits);
      if (Content->empty()) {
        // The stream of nothing says a window of its own; it costs nothing to write.
        OrError<Bytes> Stream = Encode(Section, Pending.Parameters, *Content);
        if (Failed(Stream)) {
          return ErrorOf(Stream);
        }
        Parameters.BrotliWindowBits =
            BrotliWindowBits(ByteView(std::get<Bytes>(Stream)).From(BrotliHeaderSize))
                .value_or(DefaultBrotliWindowBits);
      }
      return Parameters;
    }
    }
    return EditError{"the section at " + HexText(Section.Offset) + " has no known encoding"};
  }

  OrError<Bytes> Encode(const Element &Section, const EncodingParameters &Parameters,
                        const Bytes &Content) const {
    switch (Parameters.Kind) {
    case Encoding::Lzma:
      return EncodeLzmaPayload(Content, Parameters.LzmaProperties, Parameters.X86BranchFilter);
    case Encoding::StandardCompression:
      return FromCodec(EncodeStandardCompression(Content, Parameters.Variant),
                       "standard-compression", Section);
    case Encoding::Brotli:
      return FromCodec(EncodeBrotliPayload(Content, Parameters.BrotliWindowBits,
                                           Parameters.BrotliScratchSize, Parameters.BrotliSize),
                       "Brotli", Section);
    }
    return Fail("the section at " + HexText(Section.Offset) + " has no known encoding");
  }

  // A stream that decodes alike in both variants is written as the caller asked, else in the
  // form its kind of section is made with.
  StandardCompressionVariant VariantFor(const Element &Section) const {
    return Section.Variant ? *Section.Variant : VariantForEither(Section);
  }
  StandardCompressionVariant VariantForEither(const Element &Section) const {
    if (EitherVariant) {
      return *EitherVariant;
    }
    return Section.Type == EFI_SECTION_COMPRESSION ? StandardCompressionVariant::Efi11
                                                   : StandardCompressionVariant::LargeWindow;
  }

  static OrError<Bytes> FromCodec(std::variant<Bytes, std::string> Made, const char *Encoder,
                                  const Element &Section) {
    if (std::string *Fault = std::get_if<std::string>(&Made)) {
      return Fail(std::string("the ") + Encoder + " section at " + HexText(Section.Offset) +
                  " cannot be written anew: " + *Fault);
    }
    return std::move(std::get<Bytes>(Made));
  }

  // A section whose CRC did not match holds what was not guarded: a new CRC would hide that.
  OrError<Bytes> RebuildCrc32(const Element &Section, const Bytes &Payload) {
    if (Section.Crc32->Verdict != Crc32Verdict::Match) {
      return Fail("the edit lies in the CRC32 GUIDed section at " + HexText(Section.Offset) +
                  " whose verdict is " + Crc32VerdictName(Section.Crc32->Verdict) +
                  ": its content is not what was guarded, and a new CRC would hide that");
    }
    if (Section.Crc32->ExtendedHeader ||
        CRC32_SECTION_HEADER_SIZE + Payload.size() > LargestCommonSection) {
      return Fail("the CRC32 GUIDed section at " + HexText(Section.Offset) +
                  " would not be in the header form the driver reads");
    }
    Bytes Made = Reheadered(Section, Section.HeaderSize, Payload);
    WriteLittleEndian(Made.data() + CommonHeaderSize + Crc32Field, sizeof(UINT32),
                      static_cast<UINT32>(crc32_z(0, Payload.data(), Payload.size())));
    return Made;
  }

  static constexpr std::uint64_t CompressionFieldsSize =
      EFI_COMPRESSION_SECTION_HEADER_SIZE - sizeof(EFI_COMMON_SECTION_HEADER);

  const Replacements &Changes;
  const Unwrappings &Unwrap;
  std::optional<StandardCompressionVariant> EitherVariant;
  const VolumeCheck &Check;
  std::set<const Element *> Touched;
  std::vector<EncodedAnew> EncodedSections;
  const Element *Root = nullptr;
};

// The first problem in Node or below it that is unopened or not, as Unopened says, outside
// files that are not live (the firmware reads nothing of them, and an edit keeps their bytes).
const Problem *FirstProblem(const Element &Node, bool Unopened, const Element *&Holder) {
  if (Node.Kind == ElementKind::File && !IsLive(Node)) {
    return nullptr;
  }
  for (const Problem &Found : Node.Problems) {
    if (Found.Unopened == Unopened) {
      Holder = &Node;
      return &Found;
    }
  }
  for (const Element &Child : Node.Children) {
    if (const Problem *Found = FirstProblem(Child, Unopened, Holder)) {
      return Found;
    }
  }
  return nullptr;
}

} // namespace

std::optional<EditError> ImageFault(const FirmwareImage &Image) {
  // A problem that --allow-unopened cannot accept is said first: the option would not help.
  const Element *Holder = nullptr;
  const Problem *Found = FirstProblem(Image.Root, false, Holder);
  if (Found == nullptr) {
    Found = FirstProblem(Image.Root, true, Holder);
  }
  if (Found == nullptr) {
    return std::nullopt;
  }
  if (!HoldsFirmware(Image.Root)) {
    return EditError{"not a firmware image: " + Found->What};
  }
  return EditError{"the image has problems: " + Found->What + " at " + HexText(Found->Offset) +
                   (Holder->Space ? " inside " + Holder->Space->Text() : "") +
                   "; an edit would carry them into the output (scan lists them all" +
                   (Found->Unopened ? "; --allow-unopened accepts what could not be read, and "
                                      "an edit keeps it byte for byte)"
                                    : ")")};
}

OrError<std::vector<const Element *>>
FilesToEdit(const FirmwareImage &Image, const std::vector<FileChoice> &Names, bool AllOfName) {
  if (std::optional<EditError> Fault = ImageFault(Image)) {
    return *Fault;
  }
  auto Files = FilesNamed(Image.Root, Names, AllOfName);
  if (EditError *Error = std::get_if<EditError>(&Files)) {
    return *Error;
  }
  return std::get<std::vector<const Element *>>(std::move(Files));
}

OrError<Bytes> RebuildWith(const FirmwareImage &Image, const Replacements &Changes,
                           const VolumeCheck &Check, const Unwrappings &Unwrap,
                           std::vector<EncodedAnew> *Encoded) {
  Rebuilder Builder(Changes, Unwrap, Image.EitherVariantWrittenAs, Check);
  OrError<Bytes> Made = Builder.Build(Image.Root);
  if (Encoded != nullptr && !Failed(Made)) {
    *Encoded = Builder.TakeEncoded();
  }
  return Made;
}

} // namespace FwImage
