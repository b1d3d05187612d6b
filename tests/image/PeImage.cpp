// SPDX-License-Identifier: MIT
#include "PeImage.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// Turns the bytes of a PE32 or PE32+ file into a PeImage. ReadPeImage checks the signatures and
// the extent of each header before it reads the fields, then collects the data directories and the
// sections, and calls ReadRelocations last, because finding the relocation blocks through
// FileOffsetOf needs both lists. A bad header gives no image at all, while bad relocation blocks
// still give an image, with RelocationBlocksWellFormed false. Numbers are read through Reader,
// whose getters check no bounds, so a call to Has must cover the range first.
constexpr std::size_t DosLfanewOffset = 0x3C;
constexpr std::size_t CoffHeaderSize = 20;
constexpr std::size_t SectionHeaderSize = 40;
// Within the optional header, which is longer by four bytes in PE32+ (ImageBase is 64 bits
// wide there, and PE32 has BaseOfData instead).
constexpr std::size_t Pe32DataDirectoriesOffset = 96;
constexpr std::size_t Pe32PlusDataDirectoriesOffset = 112;
constexpr std::size_t RelocationBlockHeaderSize = 8;

class Reader {
public:
  explicit Reader(const std::vector<std::uint8_t> &File) : File(File) {}
  // Compares Length with what is left after Offset, since the sum of the two could wrap round. In
  // a 100-byte file Has(96, 4) is true and Has(97, 4) is false.
  bool Has(std::size_t Offset, std::size_t Length) const {
    return Offset <= File.size() && Length <= File.size() - Offset;
  }
  // Builds a little-endian value from its last byte down: the bytes 4D 5A give 0x5A, then 0x5A4D.
  // Length may be 4 at most, or the high bytes are shifted out.
  std::uint32_t Get(std::size_t Offset, std::size_t Length) const {
    std::uint32_t Value = 0;
    for (std::size_t Index = Length; Index > 0; Index--) {
      Value = (Value << 8) | File[Offset + Index - 1];
    }
    return Value;
  }
  std::uint16_t U16(std::size_t Offset) const { return static_cast<std::uint16_t>(Get(Offset, 2)); }
  std::uint32_t U32(std::size_t Offset) const { return Get(Offset, 4); }

private:
  const std::vector<std::uint8_t> &File;
};

// The blocks of the base-relocation directory: a page RVA, the block's size, then one 16-bit
// entry each (the type in the top 4 bits, the offset in the page below).
void ReadRelocations(const Reader &In, PeImage &Image) {
  // An image with no relocation directory, or an empty one, counts as well formed.
  Image.RelocationBlocksWellFormed = true;
  if (Image.DataDirectories.size() <= static_cast<std::size_t>(IMAGE_DIRECTORY_ENTRY_BASERELOC)) {
    return;
  }
  const PeDataDirectory Directory = Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (Directory.Size == 0) {
    return;
  }
  const std::optional<std::size_t> Start =
      FileOffsetOf(Image, Directory.VirtualAddress, Directory.Size);
  // The section headers are not checked against the file's length, so an offset from FileOffsetOf
  // may still lie past its end.
  if (!Start || !In.Has(*Start, Directory.Size)) {
    Image.RelocationBlocksWellFormed = false;
    return;
  }
  std::size_t Offset = 0;
  while (Offset < Directory.Size) {
    if (Directory.Size - Offset < RelocationBlockHeaderSize) {
      Image.RelocationBlocksWellFormed = false;
      return;
    }
    const std::uint32_t Page = In.U32(*Start + Offset);
    const std::uint32_t BlockSize = In.U32(*Start + Offset + 4);
    // The lower bound also keeps the loop moving: a BlockSize of 0 would leave Offset where it is
    // for ever.
    if (BlockSize < RelocationBlockHeaderSize || BlockSize % 4 != 0 ||
        BlockSize > Directory.Size - Offset) {
      Image.RelocationBlocksWellFormed = false;
      return;
    }
    for (std::size_t Entry = RelocationBlockHeaderSize; Entry < BlockSize; Entry += 2) {
      // On page 0x2000 the entry 0xAFF8 becomes type 10 at RVA 0x2FF8. Entries read before a
      // malformed block stay in the list.
      const std::uint16_t Value = In.U16(*Start + Offset + Entry);
      Image.Relocations.push_back(
          {Page + (Value & 0x0FFFU), static_cast<std::uint16_t>(Value >> 12)});
    }
    Offset += BlockSize;
  }
}

} // namespace

std::vector<std::uint8_t> ReadFileBytes(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, which ReadPeImage then turns down.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(Stream), {});
}

std::optional<PeImage> ReadPeImage(const std::vector<std::uint8_t> &File) {
  const Reader In(File);
  if (!In.Has(0, 64) || In.U16(0) != 0x5A4D) {
    return std::nullopt;
  }
  const std::size_t Pe = In.U32(DosLfanewOffset);
  if (!In.Has(Pe, 4 + CoffHeaderSize) || In.U32(Pe) != 0x00004550) {
    return std::nullopt;
  }
  const std::size_t Coff = Pe + 4;
  const std::size_t SectionCount = In.U16(Coff + 2);
  const std::size_t OptionalSize = In.U16(Coff + 16);
  const std::size_t Optional = Coff + CoffHeaderSize;
  if (!In.Has(Optional, 2)) {
    return std::nullopt;
  }
  const std::uint16_t Magic = In.U16(Optional);
  if (Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC && Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return std::nullopt;
  }
  const bool Plus = Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  const std::size_t DataDirectoriesOffset =
      Plus ? Pe32PlusDataDirectoriesOffset : Pe32DataDirectoriesOffset;
  // This covers the reads at fixed offsets below, the last of which is the directory count, in the
  // four bytes just before the directories.
  if (!In.Has(Optional, OptionalSize) || OptionalSize < DataDirectoriesOffset) {
    return std::nullopt;
  }

  PeImage Image = {};
  Image.Machine = In.U16(Coff);
  Image.TimeDateStamp = In.U32(Coff + 4);
  Image.Characteristics = In.U16(Coff + 18);
  Image.Magic = Magic;
  Image.AddressOfEntryPoint = In.U32(Optional + 16);
  Image.ImageBase =
      Plus ? (static_cast<std::uint64_t>(In.U32(Optional + 28)) << 32) | In.U32(Optional + 24)
           : In.U32(Optional + 28);
  Image.SectionAlignment = In.U32(Optional + 32);
  Image.FileAlignment = In.U32(Optional + 36);
  Image.MajorImageVersion = In.U16(Optional + 44);
  Image.MinorImageVersion = In.U16(Optional + 46);
  Image.SizeOfImage = In.U32(Optional + 56);
  Image.SizeOfHeaders = In.U32(Optional + 60);
  Image.Subsystem = In.U16(Optional + 68);
  Image.DllCharacteristics = In.U16(Optional + 70);
  const std::size_t DirectoryCount = In.U32(Optional + DataDirectoriesOffset - 4);
  // The count comes from the file, so it must fit the header's stated size: 16 directories in
  // PE32+ need 112 + 8 * 16 = 240 bytes.
  if (OptionalSize < DataDirectoriesOffset + 8 * DirectoryCount) {
    return std::nullopt;
  }
  for (std::size_t Index = 0; Index < DirectoryCount; Index++) {
    const std::size_t Entry = Optional + DataDirectoriesOffset + 8 * Index;
    Image.DataDirectories.push_back({In.U32(Entry), In.U32(Entry + 4)});
  }

  const std::size_t Table = Optional + OptionalSize;
  if (!In.Has(Table, SectionCount * SectionHeaderSize)) {
    return std::nullopt;
  }
  for (std::size_t Index = 0; Index < SectionCount; Index++) {
    const std::size_t Header = Table + Index * SectionHeaderSize;
    // A name of exactly 8 characters has no terminator, so all 8 bytes are taken and then cut at
    // the first zero, if there is one.
    std::string Name(reinterpret_cast<const char *>(&File[Header]), 8);
    Name.resize(Name.find('\0') == std::string::npos ? 8 : Name.find('\0'));
    Image.Sections.push_back({Name, In.U32(Header + 8), In.U32(Header + 12), In.U32(Header + 16),
                              In.U32(Header + 20), In.U32(Header + 36)});
  }
  ReadRelocations(In, Image);
  return Image;
}

std::optional<std::size_t> FileOffsetOf(const PeImage &Image, std::uint32_t Rva,
                                        std::uint32_t Length) {
  for (const PeSection &Section : Image.Sections) {
    const std::uint64_t Start = Section.VirtualAddress;
    // Memory past SizeOfRawData has no bytes in the file, and raw data past VirtualSize is
    // padding, so the smaller of the two counts.
    const std::uint64_t Held = std::min(Section.VirtualSize, Section.SizeOfRawData);
    // The sum is made in 64 bits, so an Rva near 4 GiB cannot wrap round into a section.
    if (Rva >= Start && static_cast<std::uint64_t>(Rva) + Length <= Start + Held) {
      return Section.PointerToRawData + (Rva - Section.VirtualAddress);
    }
  }
  return std::nullopt;
}
