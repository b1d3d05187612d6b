// SPDX-License-Identifier: MIT
#include "Layout.h"

#include "Locate.h"
#include "ParseContext.h"
#include "Placement.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>

namespace FwImage {

namespace {

constexpr std::uint64_t FileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr std::uint64_t LargeFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER2);

OrError<Bytes> Fail(std::string Message) {
  return EditError{std::move(Message)};
}

// A file whose attributes say FFS_ATTRIB_FIXED may not move from where it lies (the firmware or
// its tools find it there); At is where the layout would put it, in the volume.
std::optional<std::string> FixedFileFault(const Element &File, const Element &Volume,
                                          std::uint64_t At) {
  const std::uint64_t Was = File.Offset - Volume.Offset;
  if ((File.Attributes & FFS_ATTRIB_FIXED) == 0 || At == Was) {
    return std::nullopt;
  }
  return FileLabel(File) + " has FFS_ATTRIB_FIXED: it may not move from " + HexText(File.Offset) +
         ", and the edit would put it at " + HexText(Volume.Offset + At);
}

constexpr std::uint64_t HeaderLengthOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
constexpr std::uint64_t ExtHeaderOffsetOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset);
constexpr std::uint64_t FileChecksumOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum);
constexpr std::uint64_t FileAttributesOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes);
constexpr std::uint64_t FileSizeOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, Size);

std::uint8_t ByteSum(ByteView View) {
  std::uint8_t Sum = 0;
  for (const std::uint8_t Byte : View.span()) {
    Sum = static_cast<std::uint8_t>(Sum + Byte);
  }
  return Sum;
}

// The reader takes the extended header for part of the volume's header area, but a tool may
// have wrapped it in a file right after the header (a pad file whose data it is): where that
// file carries a data checksum that holds, the new UsedSize must not break it.
void KeepWrapperChecksum(const Element &Volume, const UsedSizeEntry &Entry, Bytes &Out) {
  const ByteView Was(Volume.Bytes);
  const std::uint64_t Wrapper = *Was.U16(HeaderLengthOffset);
  const std::uint64_t ExtOffset = *Was.U16(ExtHeaderOffsetOffset);
  const std::optional<std::uint32_t> Size = Was.U24(Wrapper + FileSizeOffset);
  const std::optional<std::uint8_t> Attributes = Was.U8(Wrapper + FileAttributesOffset);
  if (Wrapper + FileHeaderSize > ExtOffset || !Size || *Size < FileHeaderSize ||
      Wrapper + *Size < Entry.At + sizeof(Entry.UsedSize) || !Was.Holds(Wrapper, *Size) ||
      (*Attributes & FFS_ATTRIB_LARGE_FILE) || !(*Attributes & FFS_ATTRIB_CHECKSUM)) {
    return;
  }
  const std::uint64_t Data = Wrapper + FileHeaderSize, DataSize = *Size - FileHeaderSize;
  const std::uint8_t Stored = Out[Wrapper + FileChecksumOffset];
  if (static_cast<std::uint8_t>(ByteSum(*Was.Sub(Data, DataSize)) + Stored) != 0) {
    return;
  }
  Out[Wrapper + FileChecksumOffset] =
      static_cast<std::uint8_t>(-ByteSum(*ByteView(Out).Sub(Data, DataSize)));
}

// A pad file is a filler, which the layout drops and writes anew where an alignment asks, only
// while its data is erased. One whose data is not holds what a vendor or its tools put there
// (and a checksum over it): content like any other file, kept whole and moved only whole.
bool IsFiller(const Element &File) {
  if (File.Type != EFI_FV_FILETYPE_FFS_PAD) {
    return false;
  }
  const std::uint64_t Header = File.LargeFile ? LargeFileHeaderSize : FileHeaderSize;
  return ByteView(File.Bytes).From(Header).AllBytesAre(File.ErasePolarity ? 0xFF : 0x00);
}

// The used-size entry keeps what it said of the volume: where its free space begins (Was,
// before the edit; Now, after it), or the whole FvLength. Of anything else the edit cannot
// tell what it should become.
std::optional<std::string> KeepUsedSize(const Element &Volume, std::uint64_t Was, std::uint64_t Now,
                                        Bytes &Out) {
  const std::optional<UsedSizeEntry> Entry = FindUsedSizeEntry(ByteView(Volume.Bytes));
  const std::uint64_t Length = Volume.Bytes.size();
  if (!Entry || Was == Now || Entry->UsedSize == Length) {
    return std::nullopt;
  }
  if (Entry->UsedSize != Was || Now > UINT32_MAX) {
    return VolumeLabel(Volume) + ": its used-size extension entry says UsedSize " +
           HexText(Entry->UsedSize) + ", neither where its free space begins (" + HexText(Was) +
           ") nor its FvLength (" + HexText(Length) +
           "), and the edit cannot tell what it should say once the free space begins at " +
           HexText(Now);
  }
  for (std::uint64_t Byte = 0; Byte < sizeof(std::uint32_t); Byte++) {
    Out[Entry->At + Byte] = static_cast<std::uint8_t>(Now >> (8 * Byte));
  }
  KeepWrapperChecksum(Volume, *Entry, Out);
  return std::nullopt;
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
  // Fillers before the change only align what follows: they are laid out again with it.
  while (First > 0 && Items[First - 1].Existing != nullptr &&
         IsFiller(*Items[First - 1].Existing)) {
    First--;
  }
  const std::uint64_t Length = Volume.Bytes.size();
  std::uint64_t Keep = Volume.HeaderSize;
  for (std::size_t Index = 0; Index < First; Index++) {
    const Element &File = *Items[Index].Existing;
    Keep = File.Offset - Volume.Offset + File.Bytes.size();
  }
  // Where the files laid out so far end: the free space begins there.
  std::uint64_t FilesEnd = Keep;
  if (First < Items.size() && Items[First].Existing != nullptr) {
    Keep = Items[First].Existing->Offset - Volume.Offset;
  }

  const std::uint8_t Erased = Volume.ErasePolarity ? 0xFF : 0x00;
  Bytes Out(Volume.Bytes.begin(), Volume.Bytes.begin() + Keep);
  std::optional<Bytes> TopFile;
  // Lays the file out after the others and gives its offset in the volume.
  const auto Place = [&](const Bytes &File) -> std::uint64_t {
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
    FilesEnd = Out.size();
    return At;
  };
  // The first fixed file that would move; a placed image that would (the PEIMs of a PEI volume
  // are fixed as well) is said by the placement check, which tells more.
  std::optional<std::string> Moved;
  for (std::size_t Index = First; Index < Items.size(); Index++) {
    const VolumeItem &Item = Items[Index];
    if (Item.Removed) {
      continue;
    }
    if (Item.Existing != nullptr && !Item.NewBytes) {
      if (IsFiller(*Item.Existing)) {
        continue;
      }
      if (IsTopFile(*Item.Existing, Volume)) {
        TopFile = Original(*Item.Existing);
        continue;
      }
    }
    const std::uint64_t At = Place(Item.NewBytes ? *Item.NewBytes : Original(*Item.Existing));
    if (Item.Existing != nullptr && !Moved) {
      Moved = FixedFileFault(*Item.Existing, Volume, At);
    }
  }

  const std::uint64_t Used = AlignUp(Out.size(), FFS_FILE_ALIGNMENT);
  const std::uint64_t End = TopFile ? Length - TopFile->size() : Length;
  if (Used > End || (TopFile && End - Used > 0 && End - Used < FileHeaderSize)) {
    const std::uint64_t Missing = Used > End ? Used - End : FileHeaderSize - (End - Used);
    const std::uint64_t Free = Length - Keep - (TopFile ? TopFile->size() : 0);
    return EditError{VolumeLabel(Volume) + " has " + std::to_string(Free) +
                         " bytes for the files laid out again, and they need " +
                         std::to_string(Free + Missing) + ": " + std::to_string(Missing) +
                         " bytes are missing",
                     true};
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
  if (Moved) {
    return Fail(*Moved);
  }
  if (std::optional<std::string> Fault =
          KeepUsedSize(Volume, FreeSpaceStart(Volume), TopFile ? Length : FilesEnd, Out)) {
    return Fail(*Fault);
  }
  return Out;
}

} // namespace FwImage
