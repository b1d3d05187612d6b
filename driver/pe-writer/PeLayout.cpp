// SPDX-License-Identifier: MIT
#include "PeLayout.h"

#include <algorithm>

namespace PeWriter {

std::string CheckLoadedSection(ByteView Elf, const ElfSection &Section) {
  if (Section.Type != SectionProgramBits && Section.Type != SectionNoBits) {
    return Quoted(Section) + " of type " + Hex(Section.Type) +
           " is neither code, data nor zero-filled data";
  }
  if (Section.Align > 1 && Section.Address % Section.Align != 0) {
    return Quoted(Section) + " at " + Hex(Section.Address) + " is not aligned to its " +
           std::to_string(Section.Align) + " bytes";
  }
  if (Section.Address < SectionAlignment) {
    return Quoted(Section) + " at " + Hex(Section.Address) +
           " lies in the headers' page: link the image from 0x1000 on";
  }
  if (Section.Address > LargestImage || Section.Size > LargestImage - Section.Address) {
    return Quoted(Section) + " lies past the 256 MiB that an image may span";
  }
  if (!Contents(Elf, Section)) {
    return "the bytes of " + Quoted(Section) + " lie outside the file";
  }
  if ((Section.Flags & FlagWrite) && (Section.Flags & FlagExecute)) {
    return Quoted(Section) + " is both writable and executable";
  }
  return {};
}

std::string CheckNoOverlap(std::vector<const ElfSection *> Loaded) {
  std::sort(Loaded.begin(), Loaded.end(),
            [](const ElfSection *A, const ElfSection *B) { return A->Address < B->Address; });
  for (std::size_t Index = 1; Index < Loaded.size(); Index++) {
    const ElfSection &Before = *Loaded[Index - 1];
    if (Loaded[Index]->Address < Before.Address + Before.Size) {
      return Quoted(Before) + " and " + Quoted(*Loaded[Index]) + " overlap";
    }
  }
  return {};
}

std::string Gather(ByteView Elf, Group &Into) {
  std::sort(Into.Sections.begin(), Into.Sections.end(),
            [](const ElfSection *A, const ElfSection *B) { return A->Address < B->Address; });
  Into.Start = Into.Sections.front()->Address;
  if (Into.Start % SectionAlignment != 0) {
    return std::string("the image's ") + Into.Name + " would start at " + Hex(Into.Start) +
           " with " + Quoted(*Into.Sections.front()) + ", not on a 4 KiB page";
  }
  for (const ElfSection *Section : Into.Sections) {
    Into.End = std::max(Into.End, Section->Address + Section->Size);
    Into.Writable = Into.Writable || (Section->Flags & FlagWrite);
  }
  Into.Bytes.assign(Into.End - Into.Start, 0);
  for (const ElfSection *Section : Into.Sections) {
    const ByteView Bytes = *Contents(Elf, *Section);
    std::copy(Bytes.data(), Bytes.data() + Bytes.size(),
              Into.Bytes.begin() + static_cast<std::ptrdiff_t>(Section->Address - Into.Start));
  }
  return {};
}

namespace {

constexpr std::uint16_t MachineRiscV64 = 0x5064;
constexpr std::uint16_t Pe32PlusMagic = 0x20B;
constexpr std::uint64_t PeHeaderOffset = 0x40;
constexpr std::uint16_t OptionalHeaderSize = 240;
constexpr std::uint32_t DataDirectoryCount = 16;
constexpr std::uint32_t BaseRelocationDirectory = 5;
constexpr std::uint16_t ExecutableImage = 0x0002;
constexpr std::uint16_t LargeAddressAware = 0x0020;
constexpr std::uint16_t HighEntropyVa = 0x0020;
constexpr std::uint16_t DynamicBase = 0x0040;
constexpr std::uint16_t NxCompatible = 0x0100;

class Output {
public:
  void Put(std::uint64_t At, std::uint64_t Value, unsigned Width) {
    if (Bytes.size() < At + Width) {
      Bytes.resize(At + Width, 0);
    }
    for (unsigned Byte = 0; Byte < Width; Byte++) {
      Bytes[At + Byte] = static_cast<std::uint8_t>(Value >> (8 * Byte));
    }
  }
  std::vector<std::uint8_t> Bytes;
};

} // namespace

std::vector<std::uint8_t> WritePe(std::vector<PeSection> &Sections, std::uint64_t Entry,
                                  const Options &Choices) {
  std::sort(Sections.begin(), Sections.end(),
            [](const PeSection &A, const PeSection &B) { return A.Rva < B.Rva; });
  Output Pe;
  Pe.Put(0, 0x5A4D, 2); // "MZ"
  Pe.Put(0x3C, PeHeaderOffset, 4);
  Pe.Put(PeHeaderOffset, 0x00004550, 4); // "PE\0\0"
  const std::uint64_t Coff = PeHeaderOffset + 4;
  Pe.Put(Coff, MachineRiscV64, 2);
  Pe.Put(Coff + 2, Sections.size(), 2);
  Pe.Put(Coff + 16, OptionalHeaderSize, 2);
  Pe.Put(Coff + 18, ExecutableImage | LargeAddressAware, 2);

  std::uint64_t SizeOfCode = 0, SizeOfData = 0, SizeOfZeroData = 0, BaseOfCode = 0;
  std::uint64_t SizeOfImage = SectionAlignment, RelocationRva = 0, RelocationSize = 0;
  for (const PeSection &Section : Sections) {
    const std::uint64_t Raw = RoundUp(Section.Raw.size(), FileAlignment);
    if (Section.Characteristics & ContainsCode) {
      SizeOfCode += Raw;
      BaseOfCode = Section.Rva;
    } else {
      SizeOfData += Raw;
      SizeOfZeroData += Section.VirtualSize - std::min<std::uint64_t>(Section.VirtualSize, Raw);
    }
    if (std::string(Section.Name) == ".reloc") {
      RelocationRva = Section.Rva;
      RelocationSize = Section.VirtualSize;
    }
    SizeOfImage =
        std::max(SizeOfImage, RoundUp(Section.Rva + Section.VirtualSize, SectionAlignment));
  }
  const std::uint64_t Optional = Coff + 20;
  Pe.Put(Optional, Pe32PlusMagic, 2);
  Pe.Put(Optional + 4, SizeOfCode, 4);
  Pe.Put(Optional + 8, SizeOfData, 4);
  Pe.Put(Optional + 12, SizeOfZeroData, 4);
  Pe.Put(Optional + 16, Entry, 4);
  Pe.Put(Optional + 20, BaseOfCode, 4);
  Pe.Put(Optional + 24, ImageBase, 8);
  Pe.Put(Optional + 32, SectionAlignment, 4);
  Pe.Put(Optional + 36, FileAlignment, 4);
  Pe.Put(Optional + 44, Choices.MajorImageVersion, 2);
  Pe.Put(Optional + 46, Choices.MinorImageVersion, 2);
  Pe.Put(Optional + 56, SizeOfImage, 4);
  Pe.Put(Optional + 60, HeadersSize, 4);
  Pe.Put(Optional + 68, Choices.Subsystem, 2);
  Pe.Put(Optional + 70, HighEntropyVa | DynamicBase | NxCompatible, 2);
  Pe.Put(Optional + 108, DataDirectoryCount, 4);
  Pe.Put(Optional + 112 + 8 * BaseRelocationDirectory, RelocationRva, 4);
  Pe.Put(Optional + 116 + 8 * BaseRelocationDirectory, RelocationSize, 4);

  std::uint64_t Header = Optional + OptionalHeaderSize;
  std::uint64_t FileOffset = HeadersSize;
  Pe.Put(HeadersSize - 1, 0, 1); // the headers fill their block
  for (const PeSection &Section : Sections) {
    const std::uint64_t Raw = RoundUp(Section.Raw.size(), FileAlignment);
    for (unsigned Byte = 0; Section.Name[Byte] != 0; Byte++) {
      Pe.Put(Header + Byte, static_cast<std::uint8_t>(Section.Name[Byte]), 1);
    }
    Pe.Put(Header + 8, Section.VirtualSize, 4);
    Pe.Put(Header + 12, Section.Rva, 4);
    Pe.Put(Header + 16, Raw, 4);
    Pe.Put(Header + 20, Raw == 0 ? 0 : FileOffset, 4);
    Pe.Put(Header + 36, Section.Characteristics, 4);
    Header += 40;
    if (Raw != 0) {
      Pe.Bytes.resize(FileOffset + Raw, 0);
      std::copy(Section.Raw.begin(), Section.Raw.end(),
                Pe.Bytes.begin() + static_cast<std::ptrdiff_t>(FileOffset));
      FileOffset += Raw;
    }
  }
  return Pe.Bytes;
}

std::vector<std::uint8_t> RawData(const Group &From, std::uint64_t RelocatedEnd) {
  std::uint64_t End = From.Bytes.size();
  while (End > RelocatedEnd && From.Bytes[End - 1] == 0) {
    End--;
  }
  return std::vector<std::uint8_t>(From.Bytes.begin(),
                                   From.Bytes.begin() + static_cast<std::ptrdiff_t>(End));
}

} // namespace PeWriter
