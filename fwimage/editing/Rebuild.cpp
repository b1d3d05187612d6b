// SPDX-License-Identifier: MIT
#include "Edit.h"

#include "APriori.h"
#include "ExtractionProviders.h"
#include "FileChecks.h"
#include "Layout.h"
#include "ParseContext.h"
#include "Placement.h"

#include "Crc32SectionLayout.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <zlib.h>

#include <algorithm>
#include <set>

namespace FwImage {

namespace {

constexpr std::uint64_t CommonHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr std::uint64_t ExtendedHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
constexpr std::uint64_t LargestCommonSection = EFI_SECTION_MAX_SIZE - 1;
constexpr std::uint64_t FileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr std::uint64_t LargeFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
constexpr std::uint64_t GuidedDataOffsetField =
    __builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) - CommonHeaderSize;
constexpr std::uint64_t UncompressedLengthField =
    __builtin_offsetof(EFI_COMPRESSION_SECTION, UncompressedLength) - CommonHeaderSize;
constexpr std::uint64_t LzmaPropertiesSize = 5;
constexpr std::uint64_t Crc32Field = sizeof(EFI_GUID_DEFINED_SECTION) - CommonHeaderSize;

OrError<Bytes> Fail(std::string Message) {
  return EditError{std::move(Message)};
}

template <typename T> bool Failed(const OrError<T> &Result) {
  return std::holds_alternative<EditError>(Result);
}

template <typename T> EditError ErrorOf(const OrError<T> &Result) {
  return std::get<EditError>(Result);
}

} // namespace

Bytes Original(const Element &Node) {
  return Bytes(Node.Bytes.begin(), Node.Bytes.end());
}

std::string VolumeLabel(const Element &Volume) {
  return "volume " + Volume.Id->Text();
}

bool IsTopFile(const Element &File, const Element &Volume) {
  return File.Id == VolumeTopFile &&
         File.Offset + File.Bytes.size() == Volume.Offset + Volume.Bytes.size();
}

OrError<Bytes> LayOutVolume(const Element &Volume, std::vector<VolumeItem> Items) {
  std::size_t First = Items.size();
  for (std::size_t Index = 0; Index < Items.size(); Index++) {
    if (Items[Index].NewBytes || Items[Index].Removed) {
      First = Index;
      break;
    }
  }
  // Pad files before the change only align what follows: they are laid out again with it.
  while (First > 0 && Items[First - 1].Existing != nullptr &&
         Items[First - 1].Existing->Type == EFI_FV_FILETYPE_FFS_PAD) {
    First--;
  }
  const std::uint64_t Length = Volume.Bytes.size();
  std::uint64_t Keep = Volume.HeaderSize;
  for (std::size_t Index = 0; Index < First; Index++) {
    const Element &File = *Items[Index].Existing;
    Keep = File.Offset - Volume.Offset + File.Bytes.size();
  }
  if (First < Items.size() && Items[First].Existing != nullptr) {
    Keep = Items[First].Existing->Offset - Volume.Offset;
  }

  const std::uint8_t Erased = Volume.ErasePolarity ? 0xFF : 0x00;
  Bytes Out(Volume.Bytes.begin(), Volume.Bytes.begin() + Keep);
  std::optional<Bytes> TopFile;
  const auto Place = [&](const Bytes &File) {
    const std::uint8_t Attributes = File[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)];
    const std::uint64_t Header =
        (Attributes & FFS_ATTRIB_LARGE_FILE) ? LargeFileHeaderSize : FileHeaderSize;
    const std::uint64_t Index =
        (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
    static constexpr std::uint64_t Alignments[] = {1,       16,      128,      512,
                                                   1 << 10, 4 << 10, 32 << 10, 64 << 10};
    static constexpr std::uint64_t Alignments2[] = {128 << 10, 256 << 10, 512 << 10, 1 << 20,
                                                    2 << 20,   4 << 20,   8 << 20,   16 << 20};
    const std::uint64_t Alignment =
        (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? Alignments2[Index] : Alignments[Index];
    std::uint64_t At = AlignUp(Out.size(), FFS_FILE_ALIGNMENT);
    if ((At + Header) % Alignment != 0) {
      const std::uint64_t Aligned = AlignUp(At + FileHeaderSize + Header, Alignment) - Header;
      Out.resize(At, Erased);
      const Bytes Pad = MakePadFile(Aligned - At, Volume.ErasePolarity);
      Out.insert(Out.end(), Pad.begin(), Pad.end());
      At = Aligned;
    }
    Out.resize(At, Erased);
    Out.insert(Out.end(), File.begin(), File.end());
  };
  for (std::size_t Index = First; Index < Items.size(); Index++) {
    const VolumeItem &Item = Items[Index];
    if (Item.Removed) {
      continue;
    }
    if (Item.Existing != nullptr && !Item.NewBytes) {
      if (Item.Existing->Type == EFI_FV_FILETYPE_FFS_PAD) {
        continue;
      }
      if (IsTopFile(*Item.Existing, Volume)) {
        TopFile = Original(*Item.Existing);
        continue;
      }
    }
    Place(Item.NewBytes ? *Item.NewBytes : Original(*Item.Existing));
  }

  const std::uint64_t Used = AlignUp(Out.size(), FFS_FILE_ALIGNMENT);
  const std::uint64_t End = TopFile ? Length - TopFile->size() : Length;
  if (Used > End || (TopFile && End - Used > 0 && End - Used < FileHeaderSize)) {
    const std::uint64_t Missing = Used > End ? Used - End : FileHeaderSize - (End - Used);
    const std::uint64_t Free = Length - Keep - (TopFile ? TopFile->size() : 0);
    return Fail(VolumeLabel(Volume) + " has " + std::to_string(Free) +
                " bytes for the files laid out again, and they need " +
                std::to_string(Free + Missing) + ": " + std::to_string(Missing) +
                " bytes are missing");
  }
  Out.resize(Used, Erased);
  if (TopFile) {
    if (End > Used) {
      const Bytes Pad = MakePadFile(End - Used, Volume.ErasePolarity);
      Out.insert(Out.end(), Pad.begin(), Pad.end());
    }
    Out.insert(Out.end(), TopFile->begin(), TopFile->end());
  }
  Out.resize(Length, Erased);
  if (std::optional<std::string> Fault = PlacementFault(Volume, Out)) {
    return Fail(*Fault);
  }
  return Out;
}

namespace {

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
  explicit Rebuilder(const Replacements &Changes) : Changes(Changes) {}

  OrError<Bytes> Build(const Element &Root) {
    Mark(Root);
    return Rebuild(Root, false);
  }

private:
  bool Mark(const Element &Node) {
    bool Inside = Changes.count(&Node) != 0;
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
      if (Made.size() != Child.Bytes.size() && Node.Kind == ElementKind::Image) {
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
    return LayOutVolume(Volume, std::move(Items));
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
    if (Section.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      OrError<Bytes> Body = Concatenated(Section);
      if (Failed(Body)) {
        return Body;
      }
      const Bytes &Made = std::get<Bytes>(Body);
      return Reheadered(Section, Section.HeaderSize, ByteSpan(Made).subspan(Section.HeaderSize));
    }
    OrError<Bytes> Content = Stream(Section);
    if (Failed(Content)) {
      return Content;
    }
    Bytes &Inner = std::get<Bytes>(Content);
    if (Section.Crc32) {
      return RebuildCrc32(Section, Inner);
    }
    if (Section.Decoded) {
      const ByteSpan Properties = Section.Bytes.subspan(Section.HeaderSize, LzmaPropertiesSize);
      OrError<Bytes> Payload = EncodeLzmaPayload(Inner, Properties, Section.Id == LzmaX86Section);
      if (Failed(Payload)) {
        return Payload;
      }
      return Reheadered(Section, Section.HeaderSize, std::get<Bytes>(Payload));
    }
    Bytes Made = Reheadered(Section, Section.HeaderSize, Inner);
    if (Section.Type == EFI_SECTION_COMPRESSION) {
      const std::uint64_t Common = Made.size() - Inner.size() - CompressionFieldsSize;
      WriteLittleEndian(Made.data() + Common + UncompressedLengthField, sizeof(UINT32),
                        static_cast<UINT32>(Inner.size()));
    }
    return Made;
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
  std::set<const Element *> Touched;
};

// File types whose sections the DXE phase reads, where the driver runs.
bool Guardable(std::uint8_t Type) {
  return Type == EFI_FV_FILETYPE_FREEFORM || Type == EFI_FV_FILETYPE_DRIVER ||
         Type == EFI_FV_FILETYPE_APPLICATION;
}

bool Contains(const std::vector<Guid> &Names, const Guid &Name) {
  return std::find(Names.begin(), Names.end(), Name) != Names.end();
}

} // namespace

bool IsExtractionDriver(const Guid &Name) {
  return Contains(ExtractionDriverFiles(), Name);
}

namespace {

bool IsDepex(ByteSpan Section) {
  return Section.size() > sizeof(EFI_COMMON_SECTION_HEADER) &&
         Section[__builtin_offsetof(EFI_COMMON_SECTION_HEADER, Type)] == EFI_SECTION_DXE_DEPEX;
}

} // namespace

namespace {

// The first problem in Node or below it, outside files that are not live (the firmware reads
// nothing of them, and an edit keeps their bytes).
const Problem *FirstProblem(const Element &Node, const Element *&Holder) {
  if (Node.Kind == ElementKind::File && !IsLive(Node)) {
    return nullptr;
  }
  if (!Node.Problems.empty()) {
    Holder = &Node;
    return &Node.Problems[0];
  }
  for (const Element &Child : Node.Children) {
    if (const Problem *Found = FirstProblem(Child, Holder)) {
      return Found;
    }
  }
  return nullptr;
}

} // namespace

std::optional<EditError> ImageFault(const FirmwareImage &Image) {
  const Element *Holder = nullptr;
  const Problem *Found = FirstProblem(Image.Root, Holder);
  if (Found == nullptr) {
    return std::nullopt;
  }
  return EditError{"the image has problems: " + Found->What + " at " + HexText(Found->Offset) +
                   (Holder->Space ? " inside " + Holder->Space->Text() : "") +
                   "; an edit would carry them into the output (scan lists them all)"};
}

OrError<std::vector<const Element *>> FilesToEdit(const FirmwareImage &Image,
                                                  const std::vector<Guid> &Names) {
  if (std::optional<EditError> Fault = ImageFault(Image)) {
    return *Fault;
  }
  auto Files = FilesNamed(Image.Root, Names);
  if (EditError *Error = std::get_if<EditError>(&Files)) {
    return *Error;
  }
  return std::get<std::vector<const Element *>>(std::move(Files));
}

OrError<Bytes> RebuildWith(const FirmwareImage &Image, const Replacements &Changes) {
  return Rebuilder(Changes).Build(Image.Root);
}

OrError<FfsFile> ReadFfsFile(Bytes Data) {
  if (Data.size() < FileHeaderSize) {
    return EditError{std::to_string(Data.size()) + " bytes cannot hold an FFS file header"};
  }
  const ByteView View(Data);
  const bool Large =
      (*View.U8(__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)) & FFS_ATTRIB_LARGE_FILE) != 0;
  const std::optional<std::uint64_t> Size =
      Large
          ? View.U64(__builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize))
          : std::optional<std::uint64_t>(*View.U24(__builtin_offsetof(EFI_FFS_FILE_HEADER, Size)));
  if (!Size || *Size != Data.size()) {
    return EditError{"its Size field does not give its length of " + std::to_string(Data.size()) +
                     " bytes: not an FFS file"};
  }
  const std::uint64_t Header = Large ? LargeFileHeaderSize : FileHeaderSize;
  std::uint8_t Sum = 0;
  for (std::uint64_t At = 0; At < Header; At++) {
    Sum = static_cast<std::uint8_t>(Sum + Data[At]);
  }
  Sum = static_cast<std::uint8_t>(Sum - Data[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] -
                                  Data[__builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum)]);
  if (Sum != 0) {
    return EditError{"its header checksum fails: not an FFS file"};
  }
  // A file on its own has no erase polarity: its state must say complete in one of the two.
  const std::uint8_t State = Data[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)];
  if (!FileIsLive(State) && !FileIsLive(static_cast<std::uint8_t>(~State))) {
    return EditError{"its state " + HexText(State) +
                     " says that it was deleted or never became valid: not a file to insert"};
  }
  const std::optional<Element> File = ParseFfsFile(Data);
  if (!File || File->DataChecksum == Checksum::Bad) {
    return EditError{"its data checksum fails: the file is damaged"};
  }
  return FfsFile{Guid::FromBytes(Data.data()), std::move(Data)};
}

InsertOutcome InsertFiles(const FirmwareImage &Image, const VolumeChoice &Choice,
                          const std::vector<FfsFile> &Files, const InsertOptions &Options) {
  InsertOutcome Outcome{Bytes(), {}, {}};
  const auto Refuse = [&](std::string Message) {
    Outcome.Image = EditError{std::move(Message)};
    Outcome.Inserted.clear();
    Outcome.Replaced.clear();
    return Outcome;
  };
  if (std::optional<EditError> Fault = ImageFault(Image)) {
    return Refuse(Fault->Message);
  }
  const std::variant<const Element *, EditError> Chosen = ChooseVolume(Image.Root, Choice);
  if (const EditError *Refusal = std::get_if<EditError>(&Chosen)) {
    return Refuse(Refusal->Message);
  }
  const Element &Volume = *std::get<const Element *>(Chosen);
  if (!Volume.NotOpened.empty() || !Volume.Problems.empty()) {
    return Refuse(VolumeLabel(Volume) + " cannot take files: " +
                  (Volume.NotOpened.empty() ? Volume.Problems[0].What : Volume.NotOpened));
  }
  std::vector<VolumeItem> Items;
  for (const Element &Child : Volume.Children) {
    if (Child.Kind == ElementKind::File) {
      Items.push_back({&Child, std::nullopt});
    }
  }
  // The processors of the images that stay: the volume's, or where it holds none, the image's.
  std::vector<Guid> Incoming;
  for (const FfsFile &File : Files) {
    Incoming.push_back(File.Name);
  }
  std::set<std::uint16_t> Processors = ImageProcessors(Volume, Incoming);
  if (Processors.empty()) {
    Processors = ImageProcessors(Image.Root, Incoming);
  }
  // New files go before the volume top file, which stays at the end.
  std::size_t InsertAt = Items.size();
  if (!Items.empty() && IsTopFile(*Items.back().Existing, Volume)) {
    InsertAt--;
  }
  std::set<std::array<std::uint8_t, 16>> Names;
  for (const FfsFile &File : Files) {
    const std::string Label = "file " + File.Name.Text();
    if (!Names.insert(File.Name.Bytes).second) {
      return Refuse(Label + " is given twice");
    }
    const std::optional<Element> Parsed = ParseFfsFile(File.Data);
    if (!Parsed) {
      return Refuse(Label + " is not an FFS file");
    }
    if (std::optional<std::string> Fault = FileFault(*Parsed, Options.AllowCrc32Mismatch)) {
      return Refuse(Label + " is damaged: " + *Fault);
    }
    if (std::optional<std::string> Fault = VolumeFault(*Parsed, Volume, Processors)) {
      return Refuse(Label + " cannot go into " + VolumeLabel(Volume) + ": " + *Fault);
    }
    Bytes Data = File.Data;
    Data[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = FileStateFor(Volume.ErasePolarity);
    const auto Same = std::find_if(Items.begin(), Items.end(), [&](const VolumeItem &Item) {
      return Item.Existing != nullptr && IsLive(*Item.Existing) && Item.Existing->Id == File.Name;
    });
    if (Same != Items.end() && !Options.Replace) {
      return Refuse(Label + " is already in " + VolumeLabel(Volume) + " (--replace replaces it)");
    }
    if (Same != Items.end()) {
      Same->NewBytes = std::move(Data);
      Outcome.Replaced.push_back(File.Name);
    } else {
      Items.insert(Items.begin() + static_cast<std::ptrdiff_t>(InsertAt++),
                   {nullptr, std::move(Data)});
      Outcome.Inserted.push_back(File.Name);
    }
  }
  OrError<Bytes> Laid = LayOutVolume(Volume, std::move(Items));
  if (Failed(Laid)) {
    return Refuse(ErrorOf(Laid).Message);
  }
  Outcome.Image = RebuildWith(Image, {{&Volume, std::move(std::get<Bytes>(Laid))}});
  if (Failed(Outcome.Image)) {
    return Refuse(ErrorOf(Outcome.Image).Message);
  }
  if (std::optional<EditError> Fault = GuardedFileStartedFirst(std::get<Bytes>(Outcome.Image))) {
    return Refuse(Fault->Message);
  }
  return Outcome;
}

OrError<std::vector<Bytes>> GuardSections(const std::vector<Bytes> &Sections, bool Dispatched) {
  std::optional<Bytes> Depex;
  std::vector<Bytes> Guarded;
  for (const Bytes &Section : Sections) {
    if (IsDepex(Section)) {
      if (Depex) {
        return EditError{"it has more than one dependency section"};
      }
      Depex = Bytes(Section.begin() + CommonHeaderSize, Section.end());
    } else {
      Guarded.push_back(Section);
    }
  }
  std::vector<Bytes> Out;
  if (Dispatched || Depex) {
    Bytes Expression;
    if (!Depex) {
      std::vector<Guid> Required = ArchitecturalProtocols();
      Required.push_back(Crc32Section);
      Expression = DepexAllOf(Required);
    } else if (DepexRequires(*Depex, Crc32Section)) {
      Expression = *Depex;
    } else {
      OrError<Bytes> Combined = DepexAlsoRequiring(*Depex, Crc32Section);
      if (Failed(Combined)) {
        return ErrorOf(Combined);
      }
      Expression = std::get<Bytes>(Combined);
    }
    Out.push_back(MakeSection(EFI_SECTION_DXE_DEPEX, {}, Expression));
  }
  OrError<Bytes> Crc32 = MakeCrc32Section(MakeSectionStream(Guarded), GuardedSectionAttributes);
  if (Failed(Crc32)) {
    return ErrorOf(Crc32);
  }
  Out.push_back(std::move(std::get<Bytes>(Crc32)));
  return Out;
}

const std::vector<Guid> &ExtractionDriverFiles() {
  static const std::vector<Guid> Files = {*Guid::Parse("2E7B3331-6FB5-4982-8E07-6E1EA48D63DD"),
                                          *Guid::Parse("313F1B1C-77CC-4081-90EF-A26F21ED0B82"),
                                          *Guid::Parse("EEA8CF32-90DA-4CD9-BEBB-C80F9DFB34FD")};
  return Files;
}

namespace {

bool InVolume(const Element &File, const Element *Volume) {
  return Volume != nullptr && std::any_of(Volume->Children.begin(), Volume->Children.end(),
                                          [&](const Element &Child) { return &Child == &File; });
}

std::string APrioriLabel(const APrioriList &List) {
  return std::string("the ") + APrioriPhaseName(List.Phase) + " a-priori file of volume " +
         List.Volume->Id->Text();
}

// Why the dispatcher would start File before the extraction driver could open it, or why that
// cannot be told: an a-priori file of its volume lists it, or cannot be read.
std::optional<std::string> APrioriFault(const Element &File,
                                        const std::vector<APrioriList> &Lists) {
  if (File.Id == DxeAPrioriFile || File.Id == PeiAPrioriFile) {
    return "is an a-priori file, which the dispatcher reads before any driver has started: "
           "guarded, it could not be read";
  }
  for (const APrioriList &List : Lists) {
    if (!InVolume(File, List.Volume)) {
      continue;
    }
    if (!List.Unreadable.empty()) {
      return "is in " + VolumeLabel(*List.Volume) + ", whose " + APrioriPhaseName(List.Phase) +
             " a-priori file cannot be read (" + List.Unreadable +
             "), so whether the dispatcher starts this file first is not known";
    }
    if (Contains(List.Listed, *File.Id)) {
      return "is listed by " + APrioriLabel(List) +
             ": the dispatcher starts it before any other driver, whatever its dependencies, so "
             "before the CRC32 section extraction driver that would open it";
    }
  }
  return std::nullopt;
}

// The file's own sections hold a CRC32 GUIDed section, at any depth of encapsulation (but not
// in the files of a volume image, which are files of their own).
bool HoldsCrc32Section(const Element &Node) {
  return std::any_of(Node.Children.begin(), Node.Children.end(), [](const Element &Child) {
    return Child.Kind == ElementKind::Section && (Child.Crc32 || HoldsCrc32Section(Child));
  });
}

std::optional<std::string> GuardedFileFault(const Element &Node,
                                            const std::vector<APrioriList> &Lists) {
  if (Node.Kind == ElementKind::File && HoldsCrc32Section(Node)) {
    if (std::optional<std::string> Fault = APrioriFault(Node, Lists)) {
      return FileLabel(Node) + ", which holds a CRC32 GUIDed section, " + *Fault;
    }
  }
  for (const Element &Child : Node.Children) {
    if (std::optional<std::string> Fault = GuardedFileFault(Child, Lists)) {
      return Fault;
    }
  }
  return std::nullopt;
}

// Why no guarded file of the image could be opened, or nothing when something provides the
// extraction protocol: a file that --extractor names must be one the DXE dispatcher can start
// before any guarded file needs it, and so must one of the project's driver files otherwise.
std::optional<std::string> ExtractionFault(const FirmwareImage &Image,
                                           const GuardOptions &Options) {
  for (const Guid &Extractor : Options.Extractors) {
    const std::vector<const Element *> Files = FindFiles(Image.Root, Extractor);
    if (Files.empty()) {
      return "no file " + Extractor.Text() +
             " in the image, which --extractor says provides the CRC32 section extraction "
             "protocol";
    }
    for (const Element *File : Files) {
      if (std::optional<std::string> Fault = ProviderFault(Image.Root, *File)) {
        return "--extractor names " + FileLabel(*File) + ", which " + *Fault;
      }
    }
  }
  if (Options.ExtractionProvided || !Options.Extractors.empty()) {
    return std::nullopt;
  }
  const ExtractionDrivers Drivers = FindExtractionDrivers(Image.Root, {});
  if (Drivers.Serving != nullptr) {
    return std::nullopt;
  }
  if (!Drivers.Faults.empty()) {
    std::string Faults;
    for (const std::string &Fault : Drivers.Faults) {
      Faults += (Faults.empty() ? "" : "; ") + Fault;
    }
    return Faults + "; no other file of the image provides the CRC32 section extraction "
                    "protocol, so nothing could open a guarded file";
  }
  return std::string("no file of the image provides the CRC32 section extraction protocol, so "
                     "nothing could open a guarded file and a guarded driver would never "
                     "start: insert the driver's file first (Crc32SectionExtract.ffs, "
                     "Crc32SectionExtractConfigEntry.ffs or Crc32SectionExtractStrict.ffs), "
                     "name a file that provides it with --extractor, or say with "
                     "--extraction-provided that the firmware brings its own (as AAVMF does)");
}

} // namespace

std::optional<EditError> GuardedFileStartedFirst(const Bytes &Edited) {
  const FirmwareImage Image = ParseImage(Edited);
  if (std::optional<std::string> Fault =
          GuardedFileFault(Image.Root, ReadAPrioriFiles(Image.Root))) {
    return EditError{*Fault};
  }
  return std::nullopt;
}

GuardOutcome GuardFiles(const FirmwareImage &Image, const std::vector<Guid> &Names,
                        const GuardOptions &Options) {
  GuardOutcome Outcome{Bytes(), {}, 0};
  const auto Refuse = [&](std::string Message) {
    Outcome.Image = EditError{std::move(Message)};
    Outcome.Notes.clear();
    Outcome.Guarded = 0;
    return Outcome;
  };
  if (std::optional<EditError> Fault = ImageFault(Image)) {
    return Refuse(Fault->Message);
  }
  for (std::size_t Index = 0; Index < Names.size(); Index++) {
    if (std::find(Names.begin(), Names.begin() + static_cast<std::ptrdiff_t>(Index),
                  Names[Index]) != Names.begin() + static_cast<std::ptrdiff_t>(Index)) {
      return Refuse("file " + Names[Index].Text() + " is given twice");
    }
  }
  if (std::optional<std::string> Fault = ExtractionFault(Image, Options)) {
    return Refuse(*Fault);
  }
  const std::vector<APrioriList> Lists = ReadAPrioriFiles(Image.Root);
  Replacements Changes;
  for (const Guid &Name : Names) {
    const std::vector<const Element *> Files = FindFiles(Image.Root, Name);
    if (Files.empty()) {
      return Refuse("no file " + Name.Text() + " in the image");
    }
    bool Guarded = false;
    for (const Element *File : Files) {
      const std::string Label =
          "file " + Name.Text() + (File->Name.empty() ? "" : " (" + File->Name + ")");
      if (IsExtractionDriver(Name)) {
        return Refuse(Label + " is the CRC32 section extraction driver: guarded, nothing could "
                              "open it");
      }
      if (Contains(Options.Extractors, Name)) {
        return Refuse(Label + " provides the CRC32 section extraction protocol (--extractor): "
                              "guarded, nothing could open it");
      }
      if (std::optional<std::string> Fault = APrioriFault(*File, Lists)) {
        return Refuse(Label + " " + *Fault);
      }
      if (!Guardable(File->Type)) {
        return Refuse(Label + " is " + WithArticle(FileTypeName(File->Type)) +
                      " file: only freeform files, DXE drivers and applications, which the DXE "
                      "phase reads, can be guarded");
      }
      std::vector<Bytes> Sections;
      std::size_t Crc32Sections = 0;
      for (const Element &Child : File->Children) {
        if (Child.Kind == ElementKind::Section) {
          Sections.push_back(Original(Child));
          Crc32Sections += Child.Crc32.has_value();
        }
      }
      const std::size_t Others = std::count_if(
          Sections.begin(), Sections.end(), [](const Bytes &Section) { return !IsDepex(Section); });
      if (Others == 1 && Crc32Sections == 1) {
        Outcome.Notes.push_back(Label + " is already guarded: left alone");
        continue;
      }
      OrError<std::vector<Bytes>> Sectioned =
          GuardSections(Sections, File->Type == EFI_FV_FILETYPE_DRIVER);
      if (Failed(Sectioned)) {
        return Refuse(Label + " cannot be guarded: " + ErrorOf(Sectioned).Message);
      }
      const std::uint8_t *Header = File->Bytes.data();
      OrError<Bytes> Made =
          MakeFile({Name, File->Type, Header[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)],
                    Header[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)]},
                   MakeSectionStream(std::get<std::vector<Bytes>>(Sectioned)), File->LargeFile);
      if (Failed(Made)) {
        return Refuse(ErrorOf(Made).Message);
      }
      Changes[File] = std::move(std::get<Bytes>(Made));
      Guarded = true;
    }
    Outcome.Guarded += Guarded;
  }
  Outcome.Image =
      Changes.empty() ? OrError<Bytes>(Original(Image.Root)) : RebuildWith(Image, Changes);
  if (Failed(Outcome.Image)) {
    return Refuse(ErrorOf(Outcome.Image).Message);
  }
  return Outcome;
}

} // namespace FwImage
