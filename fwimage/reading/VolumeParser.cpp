// SPDX-License-Identifier: MIT
// Firmware volumes (PI Volume 3) and the FFS files in them.

#include "APriori.h"
#include "ParseContext.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <array>

namespace FwImage {

namespace {

// Checks firmware volume headers and turns volumes and their files into a tree of elements that
// leaves no byte after the header unaccounted for. CheckVolumeHeader judges the raw bytes first
// and decides whether the volume may be opened. ParseVolume takes that verdict and hands the file
// area to ParseFiles, which steps from file to file through ParseFile. ParseFile passes live files
// on to the section parser. Damage becomes a problem text on the volume or file concerned, and
// what cannot be divided further is kept whole.
constexpr std::uint64_t FvLengthOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength);
constexpr std::uint64_t SignatureOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
constexpr std::uint64_t AttributesOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes);
constexpr std::uint64_t HeaderLengthOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
constexpr std::uint64_t ChecksumOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum);
constexpr std::uint64_t ExtHeaderOffsetOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset);
constexpr std::uint64_t RevisionOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision);
constexpr std::uint64_t BlockMapOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
constexpr std::uint64_t FileSystemOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid);
constexpr std::uint64_t BlockMapEntrySize = sizeof(EFI_FV_BLOCK_MAP_ENTRY);
// One block map entry and the zero entry that ends the map.
constexpr std::uint64_t MinimumHeaderLength = BlockMapOffset + 2 * BlockMapEntrySize;

// 24 bytes for the ordinary header. The large form repeats it and adds a 64-bit ExtendedSize,
// which makes 32.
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
constexpr std::array<std::uint64_t, 8> DataAlignments2 = {
    128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20};

// Over plain pointers: a span's iterators cost a call a byte in the unoptimised test build,
// seconds for a file past 16 MiB.
std::uint64_t ByteSum(ByteView View) {
  const std::uint8_t *Bytes = View.data();
  std::uint64_t Sum = 0;
  for (std::uint64_t At = 0; At < View.size(); At++) {
    Sum += Bytes[At];
  }
  return Sum;
}

// The sum wraps modulo 65536, and a trailing odd byte would be left out. Both callers pass a
// header whose length has been checked to be even.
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
    // The first UI section at this level ends the search here, even when its name is empty. The
    // level above then goes on to its next child.
    if (Child.Kind == ElementKind::Section && Child.Type == EFI_SECTION_USER_INTERFACE) {
      return Child.Name;
    }
    if (Child.Kind == ElementKind::Section) {
      // An empty result means nothing was found in that section, so the search moves on to the
      // next sibling instead of giving up.
      if (std::string Inner = UiName(Child); !Inner.empty()) {
        return Inner;
      }
    }
  }
  return {};
}

// Needs File.Attributes and File.Offset to be set already, and a View of at least HeaderSize
// bytes.
void CheckFileChecksums(Element &File, ByteView View, std::uint64_t HeaderSize) {
  const std::uint8_t FileChecksum = View.data()[FileChecksumOffset];
  const std::uint8_t Stored = View.data()[FileStateOffset];
  // The header is summed as if FileChecksum and State were zero, because State changes during a
  // file's life while the header checksum stays. If the other bytes add up to 0x300, FileChecksum
  // is 0xAA and State is 0xF8, the full sum is 0x4A2; taking both away leaves 0x300, whose low
  // byte is 0. State is taken away as stored, not inverted.
  const auto HeaderSum =
      static_cast<std::uint8_t>(ByteSum(*View.Sub(0, HeaderSize)) - FileChecksum - Stored);
  File.HeaderChecksum = HeaderSum == 0 ? Checksum::Good : Checksum::Bad;
  if (File.HeaderChecksum == Checksum::Bad) {
    File.Problems.push_back({File.Offset, "file header checksum fails"});
  }
  if (File.Attributes & FFS_ATTRIB_CHECKSUM) {
    // Only the bytes after the header count here. Data that sums to 0x1234 has the low byte 0x34,
    // so a FileChecksum of 0xCC brings the total to 0x100 and the low byte to 0.
    const auto DataSum = static_cast<std::uint8_t>(ByteSum(View.From(HeaderSize)) + FileChecksum);
    File.DataChecksum = DataSum == 0 ? Checksum::Good : Checksum::Bad;
    if (File.DataChecksum == Checksum::Bad) {
      File.Problems.push_back({File.Offset, "file data checksum fails"});
    }
  } else if (FileChecksum == FFS_FIXED_CHECKSUM) {
    // Nothing was verified in this case, so the result is kept apart from Good.
    File.DataChecksum = Checksum::NotCarried;
  } else {
    File.DataChecksum = Checksum::Bad;
    File.Problems.push_back(
        {File.Offset, "file data checksum fails: the file carries none, and its FileChecksum " +
                          HexText(FileChecksum) + " is not the fixed " +
                          HexText(FFS_FIXED_CHECKSUM)});
  }
}

// One file at OffsetInVolume; Available runs to the end of the volume. Nothing when its length
// does not fit, with the problem on the volume.
std::optional<Element> ParseFile(ByteView Available, std::uint64_t OffsetInVolume, Element &Volume,
                                 bool Ffs3, const ParseContext &Context) {
  const std::uint64_t Offset = Volume.Offset + OffsetInVolume;
  // The caller must have made sure that an ordinary file header fits in Available. ParseFiles and
  // ParseBareFile both do so before they call.
  const std::uint8_t Attributes = *Available.U8(FileAttributesOffset);
  const bool Large = (Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  const std::uint64_t HeaderSize = Large ? LargeFileHeaderSize : FileHeaderSize;
  // This read yields nothing when a large header does not fit in what is left, and the range check
  // below then rejects the file. For an ordinary file the value is replaced by the 24-bit size.
  std::optional<std::uint64_t> Size = Available.U64(ExtendedSizeOffset);
  if (!Large) {
    Size = Available.U24(FileSizeOffset);
  }
  // The size counts the header too, so one below HeaderSize is impossible. Passing this test is
  // what allows the unconditional Sub below, and it guarantees that ParseFiles moves forward with
  // each file.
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
  // State bits are written by flipping erased bits, so under erase polarity 1 they are stored
  // inverted. A stored 0xF8 becomes 0x07 here, and a set bit means the same under both polarities.
  File.State = Volume.ErasePolarity ? static_cast<std::uint8_t>(~StoredState) : StoredState;
  File.HeaderSize = HeaderSize;
  if (Large && !Ffs3) {
    File.Problems.push_back({Offset, "large file in a volume whose file system is not FFS3"});
  }
  // The field has three bits, so the index stays within the eight entries of either table.
  // Attributes 0x18 give index 3: 512 bytes from the first table, or 1 MiB from the second when
  // FFS_ATTRIB_DATA_ALIGNMENT_2 is also set.
  const std::uint64_t AlignmentIndex =
      (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
  File.Alignment = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? DataAlignments2[AlignmentIndex]
                                                              : DataAlignments[AlignmentIndex];
  // A file on its own has no volume to be aligned in.
  const bool InVolume = Volume.Kind == ElementKind::Volume;
  // Alignment is that of the data, not of the header, and is counted from the volume's start, not
  // the image's. A file at 0x68 in its volume with a 24-byte header has its data at 0x80, which
  // suits an alignment of 128.
  if (InVolume && (OffsetInVolume + HeaderSize) % File.Alignment != 0) {
    File.Problems.push_back(
        {Offset, "file data at " + HexText(Offset + HeaderSize) + " is not aligned to the " +
                     std::to_string(File.Alignment) + " bytes its attributes ask"});
  }
  // Runs before the state is looked at, so files the firmware skips have their checksums reported
  // as well.
  CheckFileChecksums(File, View, HeaderSize);

  // A file that is not live is kept whole: the firmware never opens its sections, so what they
  // hold is neither found nor checked.
  const bool Live = FileIsLive(File.State);
  if (!Live) {
    File.NotOpened = std::string("the file is ") + FileStateName(File.State) + " (state " +
                     HexText(File.State) + "): the firmware skips it";
  }
  ParseContext Inner;
  // EnterLevel comes last in the condition, so it is asked only for a file that has sections to
  // parse. Inner is used only after it has agreed.
  if (Live && HoldsSections(File.Type) && View.size() > HeaderSize &&
      EnterLevel(Context, Inner, File)) {
    ParseSectionStream(View.From(HeaderSize), Offset + HeaderSize, Inner, File);
    // Both the name and the a priori check look at the finished file, so they have to follow the
    // section parser.
    File.Name = UiName(File);
    if (std::optional<std::string> Fault = APrioriFileProblem(File)) {
      File.Problems.push_back({Offset, *Fault});
    }
  }
  // A file with no children counts as header from end to end. Code that uses HeaderSize as the
  // start of the children then finds nothing left over.
  if (File.Children.empty()) {
    File.HeaderSize = View.size();
  }
  return File;
}

// From the first file to the end: files, the filler that aligns each to 8 bytes, free space.
void ParseFiles(ByteView View, std::uint64_t First, Element &Volume, const ParseContext &Context) {
  const bool Ffs3 = Volume.FileSystem == Ffs3FileSystem;
  // Free flash reads as all ones under erase polarity 1 and as all zeros otherwise.
  const std::uint8_t Erased = Volume.ErasePolarity ? 0xFF : 0x00;
  std::uint64_t At = First;
  while (At < View.size()) {
    const ByteView Rest = View.From(At);
    // Files end where the next header would be erased, or where too few bytes remain for one. Only
    // the header's bytes decide this; the rest of the tail is examined next.
    if (Rest.size() < FileHeaderSize || Rest.Sub(0, FileHeaderSize)->AllBytesAre(Erased)) {
      // The tail is free space only if it is erased to its last byte. One stray byte turns the
      // whole of it into padding and adds a problem.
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
    // Without a usable size there is no telling where the next file starts, so the rest of the
    // volume becomes one padding leaf. ParseFile has already put the reason on the volume.
    if (!File) {
      Volume.Children.push_back(MakeLeaf(ElementKind::Padding, Rest, Volume.Offset + At, Context));
      return;
    }
    // Taken before the file is moved into the children, since its Bytes must not be relied on
    // afterwards.
    const std::uint64_t End = At + File->Bytes.size();
    Volume.Children.push_back(std::move(*File));
    // Files start at multiples of 8 from the volume's start. One that ends at 0x1A5 is followed by
    // 3 bytes of filler and the next begins at 0x1A8. The clamp covers a volume whose end comes
    // before that boundary.
    const std::uint64_t Next = std::min(AlignUp(End, FFS_FILE_ALIGNMENT), View.size());
    if (Next > End) {
      Volume.Children.push_back(
          MakeLeaf(ElementKind::Padding, *View.Sub(End, Next - End), Volume.Offset + End, Context));
    }
    At = Next;
  }
}

} // namespace

// Accepts bytes as a file without a volume around them. With no volume header to vouch for them,
// the tests are strict, and any miss gives nothing rather than a file with problems.
std::optional<Element> ParseBareFile(ByteView View, const ParseContext &Context) {
  if (View.size() < FileHeaderSize) {
    return std::nullopt;
  }
  // The state bits say the polarity: set from the bottom up, they are stored inverted under
  // erase polarity 1, where a complete file's top bits are all ones.
  constexpr std::uint8_t Unwritten = 0xC0;
  // Stands in for the volume that ParseFile expects. Its kind is not Volume, which turns the
  // alignment check off, and passing true for Ffs3 lets large files through without a complaint.
  Element Holder;
  Holder.Kind = ElementKind::Image;
  // A stored state of 0xF8 has both top bits set and gives polarity 1; a stored 0x07 has neither
  // and gives 0.
  Holder.ErasePolarity = (*View.U8(FileStateOffset) & Unwritten) == Unwritten;
  std::optional<Element> File = ParseFile(View, 0, Holder, true, Context);
  // The header checksum must hold and the file must fill View exactly. A failing data checksum
  // does not reject the file; it stays among its problems.
  if (!File || File->HeaderChecksum != Checksum::Good || File->Bytes.size() != View.size()) {
    return std::nullopt;
  }
  File->Problems.insert(File->Problems.end(), Holder.Problems.begin(), Holder.Problems.end());
  return File;
}

namespace {

// The block map, from its start to the entry that ends it: an entry {0, 0}. Every other entry
// has blocks and a block length. The map of an FFS volume describes exactly the volume; that of
// another file system may describe more (AAVMF's variable store carries the map of its whole
// flash device), never less.
void CheckBlockMap(ByteView View, std::uint64_t Limit, std::uint64_t Length,
                   std::uint16_t HeaderLength, bool Exact, VolumeHeaderCheck &Check) {
  std::uint64_t Mapped = 0;
  std::uint64_t At = BlockMapOffset;
  bool EntryFault = false;
  for (;; At += BlockMapEntrySize) {
    // Limit never exceeds the size of View, so this test also keeps the two reads below inside it.
    // A map without an end has no reliable total, so the comparison with FvLength is skipped.
    if (At + BlockMapEntrySize > Limit) {
      Check.Faults.push_back("volume header: the block map has no end entry before " +
                             HexText(Limit));
      return;
    }
    const std::uint64_t Blocks = *View.U32(At);
    const std::uint64_t BlockLength = *View.U32(At + 4);
    if (Blocks == 0 && BlockLength == 0) {
      break;
    }
    // Only the first half-empty entry is reported, which keeps a map full of garbage from flooding
    // the list. The walk goes on, and such an entry adds nothing to the total.
    if ((Blocks == 0 || BlockLength == 0) && !EntryFault) {
      Check.Faults.push_back("volume header: block map entry at " + HexText(At) +
                             " has NumBlocks " + HexText(Blocks) + " and Length " +
                             HexText(BlockLength));
      EntryFault = true;
    }
    // Both factors have 32 bits: their product cannot overflow; the sum stops at the largest.
    Mapped += std::min(Blocks * BlockLength, UINT64_MAX - Mapped);
  }
  // One entry of 0x100 blocks of 0x1000 bytes covers 0x100000, which must equal FvLength when
  // Exact is set and must not be less in any case.
  if (Mapped < Length || (Exact && Mapped > Length)) {
    Check.Faults.push_back("volume header: the block map covers " + HexText(Mapped) + " bytes, " +
                           (Mapped < Length ? "less" : "more") + " than FvLength " +
                           HexText(Length));
  }
  const std::uint64_t MapEnd = At + BlockMapEntrySize;
  // With a single entry at 56 the loop stops at 64 and the map ends at 72, or 0x48, the smallest
  // HeaderLength accepted. A HeaderLength below that is reported by the caller, so it is not
  // reported again here.
  if (HeaderLength >= MinimumHeaderLength && MapEnd != HeaderLength) {
    Check.Faults.push_back("volume header: HeaderLength " + HexText(HeaderLength) +
                           " is not the end of the block map at " + HexText(MapEnd));
  }
}

// The extended header, when ExtHeaderOffset names one: after the header, inside the volume.
void CheckExtendedHeader(ByteView Volume, std::uint16_t HeaderLength, VolumeHeaderCheck &Check) {
  const std::uint16_t ExtOffset = *Volume.U16(ExtHeaderOffsetOffset);
  if (ExtOffset == 0) {
    return;
  }
  // Yields nothing when the offset lies so near the end that the size field itself does not fit.
  // The chain below reports that together with a size that runs too far.
  const std::optional<std::uint32_t> ExtSize =
      Volume.U32(ExtOffset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
  std::string Fault;
  if (ExtOffset < HeaderLength) {
    Fault = "ExtHeaderOffset " + HexText(ExtOffset) + " lies inside the header (HeaderLength " +
            HexText(HeaderLength) + ")";
  } else if (!ExtSize || !Volume.Holds(ExtOffset, *ExtSize)) {
    Fault = "the extended header at ExtHeaderOffset " + HexText(ExtOffset) +
            (ExtSize ? " with ExtHeaderSize " + HexText(*ExtSize) : std::string()) +
            " runs past the volume's end at " + HexText(Volume.size());
  } else if (*ExtSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
    Fault = "ExtHeaderSize " + HexText(*ExtSize) + " is less than the " +
            std::to_string(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) + " bytes of an extended header";
  }
  if (!Fault.empty()) {
    Check.Faults.push_back("volume header: " + Fault);
    // ParseVolume reads the extended header's GUID and size without testing them again, so a
    // volume with a fault here must not be opened.
    Check.Openable = false;
  }
}

} // namespace

// Does its own bounds checks, so it does not depend on CheckVolumeHeader having passed. Absent and
// malformed extension data both give nothing, and the first matching entry wins.
std::optional<UsedSizeEntry> FindUsedSizeEntry(ByteView Volume) {
  const std::optional<std::uint16_t> ExtOffset = Volume.U16(ExtHeaderOffsetOffset);
  if (!ExtOffset || *ExtOffset == 0) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> ExtSize =
      Volume.U32(*ExtOffset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
  if (!ExtSize || !Volume.Holds(*ExtOffset, *ExtSize)) {
    return std::nullopt;
  }
  constexpr std::uint64_t EntryHeader = sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY);
  constexpr std::uint64_t UsedSizeField =
      __builtin_offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE, UsedSize);
  // Widened to 64 bits before adding, since a 16-bit offset plus a 32-bit size could wrap in 32
  // bits. If the size is smaller than the extended header itself, At starts beyond End and the
  // loop never runs.
  const std::uint64_t End = *ExtOffset + std::uint64_t{*ExtSize};
  std::uint64_t At = *ExtOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
  while (At + EntryHeader <= End) {
    const std::uint16_t Size = *Volume.U16(At);
    const std::uint16_t Type = *Volume.U16(At + 2);
    // A size of 0 would keep the walk on the same entry for ever, and one past End would lead it
    // out of the extended header.
    if (Size < EntryHeader || At + Size > End) {
      return std::nullopt;
    }
    // An entry of this type that is too short to hold the UsedSize field is stepped over like one
    // of another type.
    if (Type == EFI_FV_EXT_TYPE_USED_SIZE_TYPE &&
        Size >= sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE)) {
      // The position is relative to the volume's start, so a caller adds the volume's own offset
      // to place it in the image.
      return UsedSizeEntry{At + UsedSizeField, *Volume.U32(At + UsedSizeField)};
    }
    At += Size;
  }
  return std::nullopt;
}

// Returns an offset within the volume: the end of the last file, without the filler after it, or
// HeaderSize when there are no files. In a volume at 0x10000, a last file at 0x10048 of 0x100
// bytes gives 0x148. Relies on the children being in address order, as ParseFiles adds them.
std::uint64_t FreeSpaceStart(const Element &Volume) {
  std::uint64_t Start = Volume.HeaderSize;
  for (const Element &Child : Volume.Children) {
    if (Child.Kind == ElementKind::File) {
      Start = Child.Offset - Volume.Offset + Child.Bytes.size();
    }
  }
  return Start;
}

namespace {

// A used-size entry past FvLength, or short of the last file, makes a firmware that writes files
// into the volume take free space for files, or files for free space.
void CheckUsedSize(Element &Volume) {
  const ByteView View(Volume.Bytes);
  const std::optional<UsedSizeEntry> Entry = FindUsedSizeEntry(View);
  if (!Entry) {
    return;
  }
  const std::uint64_t Used = FreeSpaceStart(Volume);
  const std::string Says = "volume header: the used-size extension entry says UsedSize " +
                           HexText(Entry->UsedSize) + ", ";
  // Any value from the last file's end up to the volume's end is accepted, so the entry may count
  // the filler after that file. With the last file ending at 0x1A5, both 0x1A5 and 0x1A8 pass,
  // while 0x1A0 is reported.
  if (Entry->UsedSize > View.size()) {
    Volume.Problems.push_back(
        {Volume.Offset + Entry->At, Says + "more than FvLength " + HexText(View.size())});
  } else if (Entry->UsedSize < Used) {
    Volume.Problems.push_back({Volume.Offset + Entry->At,
                               Says + "less than the end of the last file at " + HexText(Used)});
  }
}

} // namespace

// Gives nothing when the signature is absent, meaning there is no volume here. With the signature
// present it returns a result, however damaged the header: Faults lists what is wrong, Length is
// set only if usable, and Openable says whether ParseVolume may go inside.
std::optional<VolumeHeaderCheck> CheckVolumeHeader(ByteView View, bool LengthsOnly) {
  const std::optional<std::uint32_t> Signature = View.U32(SignatureOffset);
  if (!Signature || *Signature != EFI_FVH_SIGNATURE) {
    return std::nullopt;
  }
  VolumeHeaderCheck Check;
  // From here on the fixed fields and the smallest block map are known to be present, which is why
  // the reads below need no test of their own.
  if (!View.Holds(0, MinimumHeaderLength)) {
    Check.Faults.push_back("volume header is cut off: " + std::to_string(View.size()) +
                           " bytes remain of the " + std::to_string(MinimumHeaderLength) +
                           " that a header with its block map needs");
    return Check;
  }
  const std::uint64_t Length = *View.U64(FvLengthOffset);
  const std::uint16_t HeaderLength = *View.U16(HeaderLengthOffset);
  const bool HeaderLengthSane = HeaderLength >= MinimumHeaderLength && HeaderLength % 2 == 0;

  // The lengths: the volume holds its header and lies inside what remains.
  if (Length < MinimumHeaderLength || (HeaderLengthSane && Length < HeaderLength)) {
    Check.Faults.push_back("volume header: FvLength " + HexText(Length) +
                           " cannot hold the header (HeaderLength " + HexText(HeaderLength) + ")");
  } else if (Length > View.size()) {
    Check.Faults.push_back("volume header: FvLength " + HexText(Length) + " runs past the " +
                           HexText(View.size()) + " bytes that remain");
  } else {
    Check.Length = Length;
  }
  // The end against which the header is measured: the volume's own when FvLength is usable,
  // otherwise that of the bytes at hand.
  const std::uint64_t Limit = Check.Length.value_or(View.size());
  if (HeaderLength < MinimumHeaderLength) {
    Check.Faults.push_back("volume header: HeaderLength " + HexText(HeaderLength) +
                           " is less than the " + HexText(MinimumHeaderLength) +
                           " bytes of a header with its block map");
  } else if (HeaderLength % 2 != 0) {
    Check.Faults.push_back("volume header: HeaderLength " + HexText(HeaderLength) +
                           " is odd, but the header is summed in 16-bit words");
  } else if (HeaderLength > Limit) {
    Check.Faults.push_back("volume header: HeaderLength " + HexText(HeaderLength) +
                           " runs past the volume's end at " + HexText(Limit));
  }
  const bool HeaderInside = HeaderLengthSane && HeaderLength <= Limit;
  // It is the presence of Length that counts here. CheckExtendedHeader can still withdraw this
  // permission, but the checks after it only add faults, so a volume with a bad checksum or block
  // map is still opened and its problems are listed.
  Check.Openable = Check.Length && HeaderInside;
  if (Check.Openable) {
    // Cut to the volume's length, so that an extended header reaching into whatever follows the
    // volume is caught.
    CheckExtendedHeader(*View.Sub(0, *Check.Length), HeaderLength, Check);
  }
  // HeaderSum stays empty on this path, and ParseVolume then computes it for itself.
  if (LengthsOnly) {
    return Check;
  }

  const std::uint8_t Revision = *View.U8(RevisionOffset);
  if (Revision != EFI_FVH_REVISION && Revision != EFI_FVH_PI_REVISION) {
    Check.Faults.push_back("volume header: Revision " + std::to_string(Revision) +
                           " is neither 2 (PI) nor 1 (Framework)");
  }
  const Guid FileSystem = Guid::FromBytes(View.data() + FileSystemOffset);
  const bool Ffs = FileSystem == Ffs2FileSystem || FileSystem == Ffs3FileSystem;
  // Without a sane HeaderLength, the map is looked for no further than a 16-bit length reaches.
  constexpr std::uint64_t LongestHeader = UINT16_MAX + 1;
  // Length is passed as stored, even if it failed the checks above, so the map is compared with
  // what the header claims.
  CheckBlockMap(View, HeaderInside ? HeaderLength : std::min(Limit, LongestHeader), Length,
                HeaderLength, Ffs, Check);
  if (HeaderInside) {
    // The stored Checksum is part of the sum and is chosen to bring the 16-bit total to 0. A
    // header whose other words add up to 0x1234 needs 0xEDCC.
    Check.HeaderSum = WordSum(*View.Sub(0, HeaderLength));
    if (*Check.HeaderSum != 0) {
      Check.Faults.push_back("volume header checksum fails: with Checksum " +
                             HexText(*View.U16(ChecksumOffset)) + " the header sums to " +
                             HexText(*Check.HeaderSum) + ", not 0");
    }
  }
  // All zeros or all ones is what blank memory holds, so neither counts as an identifier.
  const ByteView FileSystemBytes = *View.Sub(FileSystemOffset, sizeof(EFI_GUID));
  if (FileSystemBytes.AllBytesAre(0x00) || FileSystemBytes.AllBytesAre(0xFF)) {
    Check.Faults.push_back("volume header: FileSystemGuid " + FileSystem.Text() +
                           " names no file system");
  }
  return Check;
}

// Check must come from these same bytes. The reads below are not tested again and rest on its
// Openable flag.
Element ParseVolume(ByteView View, std::uint64_t Offset, const VolumeHeaderCheck &Check,
                    const ParseContext &Context) {
  Element Volume;
  Volume.Kind = ElementKind::Volume;
  Volume.Offset = Offset;
  Volume.Space = Context.Space;
  Volume.Bytes = View.span();
  // The whole volume counts as header until its files can be laid out. Each early return below
  // leaves it so.
  Volume.HeaderSize = View.size();
  Volume.FileSystem = Guid::FromBytes(View.data() + FileSystemOffset);
  Volume.Id = Volume.FileSystem;
  for (const std::string &Fault : Check.Faults) {
    Volume.Problems.push_back({Offset, Fault});
  }
  if (!Check.Openable) {
    Volume.NotOpened = "its header fails the checks above";
    return Volume;
  }
  Volume.Attributes = *View.U32(AttributesOffset);
  // Has to be set before ParseFiles runs: the test for free space and the decoding of each file's
  // state depend on it.
  Volume.ErasePolarity = (Volume.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const std::uint16_t HeaderLength = *View.U16(HeaderLengthOffset);
  // The check has summed the header already, unless it looked at the lengths alone.
  const std::uint16_t HeaderSum =
      Check.HeaderSum ? *Check.HeaderSum : WordSum(*View.Sub(0, HeaderLength));
  Volume.HeaderChecksum = HeaderSum == 0 ? Checksum::Good : Checksum::Bad;

  // Only FFS volumes hold files this parser can walk. Others keep their attributes and checksum
  // result but are not divided.
  if (Volume.FileSystem != Ffs2FileSystem && Volume.FileSystem != Ffs3FileSystem) {
    const std::optional<std::string> Known = KnownGuidName(*Volume.FileSystem);
    Volume.NotOpened =
        "file system " + Volume.FileSystem->Text() + (Known ? " (" + *Known + ")" : "");
    return Volume;
  }
  std::uint64_t First = HeaderLength;
  if (const std::uint16_t ExtOffset = *View.U16(ExtHeaderOffsetOffset); ExtOffset != 0) {
    // The extended header opens with the volume's own name GUID, which identifies it better than
    // the file system GUID it shares with other volumes.
    Volume.Id = Guid::FromBytes(View.data() + ExtOffset);
    // Files begin after the extended header. One at 0x48 of 0x14 bytes ends at 0x5C, which the
    // alignment below raises to 0x60.
    First = ExtOffset + *View.U32(ExtOffset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER,
                                                                 ExtHeaderSize));
  }
  First = std::min(AlignUp(First, FFS_FILE_ALIGNMENT), View.size());
  ParseContext Inner;
  if (!EnterLevel(Context, Inner, Volume)) {
    return Volume;
  }
  // Set before CheckUsedSize, because FreeSpaceStart falls back on it when the volume has no
  // files. That check also needs the finished list of children, so it comes after ParseFiles.
  Volume.HeaderSize = First;
  ParseFiles(View, First, Volume, Inner);
  CheckUsedSize(Volume);
  if (Volume.Children.empty()) {
    Volume.HeaderSize = View.size();
  }
  return Volume;
}

} // namespace FwImage
