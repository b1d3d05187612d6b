// Firmware volumes (PI Volume 3) and the FFS files in them.

#include "ParseContext.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <array>

namespace FwImage {

namespace {

// Turns the bytes of a firmware volume, or of one file on its own, into a tree of elements.
// VolumeHeaderFault decides whether bytes are a volume at all, and ParseVolume relies on that,
// since it reads header fields without testing them again. ParseVolume finds where the files begin
// and ParseFiles walks them through ParseFile, which hands section data on to ParseSectionStream.
// Damage that still leaves a usable length is noted in Problems and parsing goes on. Header and
// children together cover an element's bytes, so HeaderSize spans the whole element when it has no
// children.
constexpr std::uint64_t FvLengthOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength);
constexpr std::uint64_t SignatureOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
constexpr std::uint64_t AttributesOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes);
constexpr std::uint64_t HeaderLengthOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
constexpr std::uint64_t ExtHeaderOffsetOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset);
constexpr std::uint64_t RevisionOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision);
constexpr std::uint64_t BlockMapOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
constexpr std::uint64_t FileSystemOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid);
constexpr std::uint64_t BlockMapEntrySize = sizeof(EFI_FV_BLOCK_MAP_ENTRY);
// One block map entry and the zero entry that ends the map.
constexpr std::uint64_t MinimumHeaderLength = BlockMapOffset + 2 * BlockMapEntrySize;

constexpr std::uint64_t FileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr std::uint64_t LargeFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
constexpr std::uint64_t FileChecksumOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum);
constexpr std::uint64_t FileTypeOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, Type);
constexpr std::uint64_t FileAttributesOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes);
constexpr std::uint64_t FileSizeOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, Size);
constexpr std::uint64_t FileStateOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, State);
constexpr std::uint64_t ExtendedSizeOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize);

// The data alignments that FFS_ATTRIB_DATA_ALIGNMENT selects, and with FFS_ATTRIB_DATA_ALIGNMENT_2.
constexpr std::array<std::uint64_t, 8> DataAlignments = {1,       16,      128,      512,
                                                         1 << 10, 4 << 10, 32 << 10, 64 << 10};
// The same 3-bit index picks from either table, and the extra attribute bit says which: index 3
// means 512 bytes in the first and 1 MiB here.
constexpr std::array<std::uint64_t, 8> DataAlignments2 = {
    128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20};

// The sum is kept wide; callers cut it to 8 bits after adding or taking away the checksum fields.
std::uint64_t ByteSum(ByteView View) {
  std::uint64_t Sum = 0;
  for (const std::uint8_t Byte : View.span()) {
    Sum += Byte;
  }
  return Sum;
}

// Sums 16-bit words modulo 65536. An odd last byte would be left out, which is why
// VolumeHeaderFault refuses an odd header length.
std::uint16_t WordSum(ByteView View) {
  std::uint16_t Sum = 0;
  for (std::uint64_t At = 0; At + 1 < View.size(); At += 2) {
    Sum = static_cast<std::uint16_t>(Sum + *View.U16(At));
  }
  return Sum;
}

// Files whose data is a section stream; the others (raw, pad, OEM, debug) are kept whole.
bool HoldsSections(std::uint8_t Type) {
  return Type != EFI_FV_FILETYPE_RAW && Type != EFI_FV_FILETYPE_FFS_PAD &&
         Type < EFI_FV_FILETYPE_OEM_MIN;
}

// The first UI section's text, looked for through encapsulations but not into inner volumes.
std::string UiName(const Element &Node) {
  for (const Element &Child : Node.Children) {
    if (Child.Kind == ElementKind::Section && Child.Type == EFI_SECTION_USER_INTERFACE) {
      return Child.Name;
    }
    if (Child.Kind == ElementKind::Section) {
      if (std::string Inner = UiName(Child); !Inner.empty()) {
        return Inner;
      }
    }
  }
  return {};
}

// Needs a View of at least HeaderSize bytes. The outcome goes into File, and a failed sum adds a
// problem without stopping the parse.
void CheckFileChecksums(Element &File, ByteView View, std::uint64_t HeaderSize) {
  const std::uint8_t FileChecksum = View.data()[FileChecksumOffset];
  const std::uint8_t Stored = View.data()[FileStateOffset];
  // The header checksum is defined with the file checksum and state bytes taken as zero, because
  // both are filled in separately. Subtracting them from the full sum has that effect, and what is
  // left must be 0 modulo 256. State is used as stored here, not with its polarity undone.
  const auto HeaderSum =
      static_cast<std::uint8_t>(ByteSum(*View.Sub(0, HeaderSize)) - FileChecksum - Stored);
  File.HeaderChecksum = HeaderSum == 0 ? Checksum::Good : Checksum::Bad;
  if (File.HeaderChecksum == Checksum::Bad) {
    File.Problems.push_back({File.Offset, "file header checksum fails"});
  }
  if (File.Attributes & FFS_ATTRIB_CHECKSUM) {
    // Data and checksum byte must cancel out: data that sums to 0x1F0 has the low byte 0xF0 and
    // needs a checksum of 0x10. Without the attribute nothing is summed, and the field has to hold
    // the fixed value instead.
    const auto DataSum = static_cast<std::uint8_t>(ByteSum(View.From(HeaderSize)) + FileChecksum);
    File.DataChecksum = DataSum == 0 ? Checksum::Good : Checksum::Bad;
  } else {
    File.DataChecksum = FileChecksum == FFS_FIXED_CHECKSUM ? Checksum::Good : Checksum::Bad;
  }
  if (File.DataChecksum == Checksum::Bad) {
    File.Problems.push_back({File.Offset, "file data checksum fails"});
  }
}

// One file at OffsetInVolume; Available runs to the end of the volume. Nothing when its length
// does not fit, with the problem on the volume.
std::optional<Element> ParseFile(ByteView Available, std::uint64_t OffsetInVolume, Element &Volume,
                                 bool Ffs3, const ParseContext &Context) {
  const std::uint64_t Offset = Volume.Offset + OffsetInVolume;
  const std::uint8_t Attributes = *Available.U8(FileAttributesOffset);
  const bool Large = (Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  const std::uint64_t HeaderSize = Large ? LargeFileHeaderSize : FileHeaderSize;
  // Near the end of a volume the 64-bit field may not be there, which leaves Size empty. That is a
  // fault only for a large file, as others take the 24-bit size below.
  std::optional<std::uint64_t> Size = Available.U64(ExtendedSizeOffset);
  if (!Large) {
    Size = Available.U24(FileSizeOffset);
  }
  // The lower bound matters as much as the upper one: a size below the header, zero included,
  // would make the header slices fail and could keep ParseFiles from moving forward.
  if (!Size || *Size < HeaderSize || *Size > Available.size()) {
    const std::string What =
        "file " + Guid::FromBytes(Available.data()).Text() + " at " + HexText(Offset);
    Volume.Problems.push_back({Offset, LengthFault(What, Size, Available.size(), "volume")});
    return std::nullopt;
  }
  const ByteView View = *Available.Sub(0, *Size);
  Element File;
  File.Kind = ElementKind::File;
  File.Offset = Offset;
  File.Space = Context.Space;
  File.Bytes = View.span();
  File.Id = Guid::FromBytes(View.data());
  File.Type = *View.U8(FileTypeOffset);
  File.Attributes = Attributes;
  File.LargeFile = Large;
  File.ErasePolarity = Volume.ErasePolarity;
  const std::uint8_t StoredState = *View.U8(FileStateOffset);
  // Under erase polarity 1 a state bit is set by clearing it in flash, so a stored 0xF8 becomes
  // 0x07. After this, a set bit means the same in either polarity.
  File.State = Volume.ErasePolarity ? static_cast<std::uint8_t>(~StoredState) : StoredState;
  File.HeaderSize = HeaderSize;
  if (Large && !Ffs3) {
    File.Problems.push_back({Offset, "large file in a volume whose file system is not FFS3"});
  }
  const std::uint64_t AlignmentIndex =
      (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
  File.Alignment = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? DataAlignments2[AlignmentIndex]
                                                              : DataAlignments[AlignmentIndex];
  // A file on its own has no volume to be aligned in.
  const bool InVolume = Volume.Kind == ElementKind::Volume;
  // It is the data, not the header, that must be aligned, counted from the start of the volume.
  // With a 24-byte header and an alignment of 16, a file at 8 has its data at 32 and passes, while
  // one at 0 has it at 24 and is reported.
  if (InVolume && (OffsetInVolume + HeaderSize) % File.Alignment != 0) {
    File.Problems.push_back(
        {Offset, "file data at " + HexText(Offset + HeaderSize) + " is not aligned to the " +
                     std::to_string(File.Alignment) + " bytes its attributes ask"});
  }
  CheckFileChecksums(File, View, HeaderSize);

  ParseContext Inner;
  // A file with nothing after its header, or one that EnterLevel turns down, stays without
  // children and is kept whole below.
  if (HoldsSections(File.Type) && View.size() > HeaderSize && EnterLevel(Context, Inner, File)) {
    ParseSectionStream(View.From(HeaderSize), Offset + HeaderSize, Inner, File);
    File.Name = UiName(File);
  }
  if (File.Children.empty()) {
    File.HeaderSize = View.size();
  }
  return File;
}

// From the first file to the end: files, the filler that aligns each to 8 bytes, free space.
void ParseFiles(ByteView View, std::uint64_t First, Element &Volume, const ParseContext &Context) {
  const bool Ffs3 = Volume.FileSystem == Ffs3FileSystem;
  const std::uint8_t Erased = Volume.ErasePolarity ? 0xFF : 0x00;
  std::uint64_t At = First;
  while (At < View.size()) {
    const ByteView Rest = View.From(At);
    // Files are packed from the front, so an erased header, or a rest too short for one, ends the
    // list. The rest is free space only if all of it is erased; one stray byte makes it padding
    // with a problem, so that the byte is not taken for unused room.
    if (Rest.size() < FileHeaderSize || Rest.Sub(0, FileHeaderSize)->AllBytesAre(Erased)) {
      const ElementKind Kind =
          Rest.AllBytesAre(Erased) ? ElementKind::FreeSpace : ElementKind::Padding;
      if (Kind == ElementKind::Padding) {
        Volume.Problems.push_back(
            {Volume.Offset + At,
             "free space at " + HexText(Volume.Offset + At) + " holds bytes that are not erased"});
      }
      Volume.Children.push_back(MakeLeaf(Kind, Rest, Volume.Offset + At, Context));
      return;
    }
    std::optional<Element> File = ParseFile(Rest, At, Volume, Ffs3, Context);
    // Without a usable length there is no telling where the next file starts, so everything from
    // here on becomes one padding element.
    if (!File) {
      Volume.Children.push_back(MakeLeaf(ElementKind::Padding, Rest, Volume.Offset + At, Context));
      return;
    }
    const std::uint64_t End = At + File->Bytes.size();
    Volume.Children.push_back(std::move(*File));
    // Alignment counts from the start of the volume: a file at 0x48 of 0x1D bytes ends at 0x65,
    // the next starts at 0x68, and 3 bytes of filler lie between. The minimum stops a last file
    // near an unaligned end from pointing past the volume.
    const std::uint64_t Next = std::min(AlignUp(End, FFS_FILE_ALIGNMENT), View.size());
    if (Next > End) {
      Volume.Children.push_back(
          MakeLeaf(ElementKind::Padding, *View.Sub(End, Next - End), Volume.Offset + End, Context));
    }
    At = Next;
  }
}

} // namespace

// The caller learns only that the bytes are not one whole file, not why.
std::optional<Element> ParseBareFile(ByteView View, const ParseContext &Context) {
  if (View.size() < FileHeaderSize) {
    return std::nullopt;
  }
  // The state bits say the polarity: set from the bottom up, they are stored inverted under
  // erase polarity 1, where a complete file's top bits are all ones.
  constexpr std::uint8_t Unwritten = 0xC0;
  Element Holder;
  // A holder that is not a volume switches off the alignment check in ParseFile, but still
  // supplies the erase polarity.
  Holder.Kind = ElementKind::Image;
  // A complete file with the logical state 0x07 is stored as 0xF8 under polarity 1, where both top
  // bits are set, and as 0x07 under polarity 0, where neither is.
  Holder.ErasePolarity = (*View.U8(FileStateOffset) & Unwritten) == Unwritten;
  std::optional<Element> File = ParseFile(View, 0, Holder, true, Context);
  // The file must fill View exactly and have a good header checksum. A bad data checksum does not
  // reject it and stays among its problems.
  if (!File || File->HeaderChecksum != Checksum::Good || File->Bytes.size() != View.size()) {
    return std::nullopt;
  }
  File->Problems.insert(File->Problems.end(), Holder.Problems.begin(), Holder.Problems.end());
  return File;
}

// Gives the first fault found, or nothing for a usable header. The header checksum is not tested
// here; ParseVolume reports it. Truncated may be null.
std::optional<std::string> VolumeHeaderFault(ByteView View, bool *Truncated) {
  if (Truncated != nullptr) {
    *Truncated = false;
  }
  if (!View.Holds(0, MinimumHeaderLength)) {
    return "too short for a volume header";
  }
  if (*View.U32(SignatureOffset) != EFI_FVH_SIGNATURE) {
    return "no _FVH signature";
  }
  const std::uint8_t Revision = *View.U8(RevisionOffset);
  if (Revision != EFI_FVH_REVISION && Revision != EFI_FVH_PI_REVISION) {
    return "unknown volume revision " + std::to_string(Revision);
  }
  const std::uint64_t Length = *View.U64(FvLengthOffset);
  const std::uint16_t HeaderLength = *View.U16(HeaderLengthOffset);
  if (HeaderLength < MinimumHeaderLength || HeaderLength % 2 != 0 || HeaderLength > Length) {
    return "header length " + std::to_string(HeaderLength) + " is not sane";
  }
  // The block map must end inside the header. It may describe more than the volume (some
  // volumes carry the map of their whole flash device), never less.
  std::uint64_t Mapped = 0;
  for (std::uint64_t At = BlockMapOffset;; At += BlockMapEntrySize) {
    if (At + BlockMapEntrySize > HeaderLength) {
      return "block map does not end inside the header";
    }
    // Widened to 64 bits so that the product of two 32-bit fields does not wrap.
    const std::uint64_t Blocks = *View.U32(At);
    const std::uint64_t BlockLength = *View.U32(At + 4);
    if (Blocks == 0 && BlockLength == 0) {
      break;
    }
    // The cap lets a map of a larger device pass: 0x100 blocks of 0x1000 bytes come to 0x100000,
    // which a volume of 0x80000 bytes cuts to 0x80000, just enough.
    Mapped = std::min(Mapped + Blocks * BlockLength, Length);
  }
  if (Mapped < Length) {
    return "block map covers " + std::to_string(Mapped) + " bytes of a " + std::to_string(Length) +
           "-byte volume";
  }
  // Tested last, so Truncated is set only for a header that passed all the checks above and merely
  // lacks bytes at the end.
  if (Length > View.size()) {
    if (Truncated != nullptr) {
      *Truncated = true;
    }
    return "volume of " + std::to_string(Length) + " bytes runs past the " +
           std::to_string(View.size()) + " bytes that remain";
  }
  return std::nullopt;
}

// View must be exactly the volume, with a header that VolumeHeaderFault accepts: its size is used
// as the volume's length, and FvLength is not read again.
Element ParseVolume(ByteView View, std::uint64_t Offset, const ParseContext &Context) {
  Element Volume;
  Volume.Kind = ElementKind::Volume;
  Volume.Offset = Offset;
  Volume.Space = Context.Space;
  Volume.Bytes = View.span();
  Volume.FileSystem = Guid::FromBytes(View.data() + FileSystemOffset);
  Volume.Id = Volume.FileSystem;
  Volume.Attributes = *View.U32(AttributesOffset);
  Volume.ErasePolarity = (Volume.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const std::uint16_t HeaderLength = *View.U16(HeaderLengthOffset);
  Volume.HeaderChecksum = WordSum(*View.Sub(0, HeaderLength)) == 0 ? Checksum::Good : Checksum::Bad;
  if (Volume.HeaderChecksum == Checksum::Bad) {
    Volume.Problems.push_back({Offset, "volume header checksum fails"});
  }
  // Until the files are about to be parsed, the whole volume counts as header, so each early
  // return below leaves a consistent element without children.
  Volume.HeaderSize = View.size();

  if (Volume.FileSystem != Ffs2FileSystem && Volume.FileSystem != Ffs3FileSystem) {
    const std::optional<std::string> Known = KnownGuidName(*Volume.FileSystem);
    Volume.NotOpened =
        "file system " + Volume.FileSystem->Text() + (Known ? " (" + *Known + ")" : "");
    return Volume;
  }
  std::uint64_t First = HeaderLength;
  if (const std::uint16_t ExtOffset = *View.U16(ExtHeaderOffsetOffset); ExtOffset != 0) {
    const std::optional<std::uint32_t> ExtSize =
        View.U32(ExtOffset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    if (ExtOffset < HeaderLength || !ExtSize || *ExtSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
        !View.Holds(ExtOffset, *ExtSize)) {
      Volume.Problems.push_back({Offset, "extended header at offset " + std::to_string(ExtOffset) +
                                             " does not lie inside the volume"});
      Volume.NotOpened = "extended header out of bounds";
      return Volume;
    }
    // The extended header begins with the volume's own name GUID, which replaces the file system
    // GUID as Id. The files then start after it: at offset 0x60 with a size of 0x14 it ends at
    // 0x74, and the first file is at 0x78.
    Volume.Id = Guid::FromBytes(View.data() + ExtOffset);
    First = ExtOffset + *ExtSize;
  }
  First = std::min(AlignUp(First, FFS_FILE_ALIGNMENT), View.size());
  ParseContext Inner;
  if (!EnterLevel(Context, Inner, Volume)) {
    return Volume;
  }
  Volume.HeaderSize = First;
  ParseFiles(View, First, Volume, Inner);
  if (Volume.Children.empty()) {
    Volume.HeaderSize = View.size();
  }
  return Volume;
}

} // namespace FwImage
