// SPDX-License-Identifier: MIT
#include "ElfBuilder.h"

namespace {

constexpr std::uint64_t HeaderSize = 64;
constexpr std::uint64_t ProgramHeaderSize = 56;
constexpr std::uint64_t ElfSectionHeaderSize = 64;
// The entries are made at their whole size: a vector grown by each field in turn is what GCC's
// -Warray-bounds misreads at -O3.
constexpr std::uint64_t RelaSize = 24;
constexpr std::uint64_t DynamicEntrySize = 16;

// Writes the low Width bytes of Value, lowest first, and grows Bytes with zeros if they do not
// reach that far. Width may be 8 at most, as a shift by 64 is undefined.
void Put(std::vector<std::uint8_t> &Bytes, std::uint64_t At, std::uint64_t Value, unsigned Width) {
  if (Bytes.size() < At + Width) {
    Bytes.resize(At + Width, 0);
  }
  for (unsigned Byte = 0; Byte < Width; Byte++) {
    Bytes[At + Byte] = static_cast<std::uint8_t>(Value >> (8 * Byte));
  }
}

// Rounds up by whole division, so 65 aligned to 8 gives 72 / 8 * 8 = 72 and 64 stays 64. Alignment
// must not be zero.
std::uint64_t AlignUp(std::uint64_t Value, std::uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

} // namespace

// The reference lets the caller set what the constructor does not take, such as Info. The next Add
// may move the sections and leave it dangling.
ElfBuilderSection &ElfBuilder::Add(ElfBuilderSection Section) {
  Sections.push_back(std::move(Section));
  return Sections.back();
}

// Gives the first section of that name, or null. The pointer goes stale on a later Add, like the
// reference Add returns.
ElfBuilderSection *ElfBuilder::Find(const std::string &Name) {
  for (ElfBuilderSection &Section : Sections) {
    if (Section.Name == Name) {
      return &Section;
    }
  }
  return nullptr;
}

std::vector<std::uint8_t> ElfBuilder::Build() const {
  std::vector<std::uint8_t> File(HeaderSize, 0);
  Put(File, 0, 0x464C457F, 4);
  File[4] = Class;
  File[5] = Encoding;
  File[6] = 1;
  Put(File, 16, Type, 2);
  Put(File, 18, Machine, 2);
  Put(File, 20, 1, 4);
  Put(File, 24, Entry, 8);
  Put(File, 32, ProgramHeaderTypes.empty() ? 0 : HeaderSize, 8);
  Put(File, 52, HeaderSize, 2);
  Put(File, 54, ProgramHeaderSize, 2);
  Put(File, 56, ProgramHeaderTypes.size(), 2);
  Put(File, 58, ElfSectionHeaderSize, 2);
  for (std::size_t Index = 0; Index < ProgramHeaderTypes.size(); Index++) {
    // Writing the entry's last byte grows the file to the full 56 bytes; only the type is filled
    // in, the rest stays zero.
    Put(File, HeaderSize + Index * ProgramHeaderSize + ProgramHeaderSize - 1, 0, 1);
    Put(File, HeaderSize + Index * ProgramHeaderSize, ProgramHeaderTypes[Index], 4);
  }

  // The null section first, the given ones, then the names' table.
  std::vector<std::uint8_t> Names(1, 0);
  std::vector<std::uint64_t> NameOffsets, Offsets;
  for (const ElfBuilderSection &Section : Sections) {
    // Offset 0 is the empty name, so a first section '.text' gets 1 and the next one 1 + 5 + 1 =
    // 7.
    NameOffsets.push_back(Names.size());
    Names.insert(Names.end(), Section.Name.begin(), Section.Name.end());
    Names.push_back(0);
    // File offsets are aligned to 8 regardless of the section's own Align, which is only recorded
    // in its header.
    Offsets.push_back(AlignUp(File.size(), 8));
    File.resize(Offsets.back(), 0);
    File.insert(File.end(), Section.Bytes.begin(), Section.Bytes.end());
  }
  const std::uint64_t NamesName = Names.size();
  const std::string ShStrTab = ".shstrtab";
  Names.insert(Names.end(), ShStrTab.begin(), ShStrTab.end());
  Names.push_back(0);
  const std::uint64_t NamesOffset = File.size();
  File.insert(File.end(), Names.begin(), Names.end());

  const std::uint64_t Headers = AlignUp(File.size(), 8);
  const std::uint64_t Count = Sections.size() + 2;
  File.resize(Headers + Count * ElfSectionHeaderSize, 0);
  Put(File, 40, Headers, 8);
  Put(File, 60, Count, 2);
  Put(File, 62, Count - 1, 2);
  for (std::size_t Index = 0; Index < Sections.size(); Index++) {
    const ElfBuilderSection &Section = Sections[Index];
    const std::uint64_t At = Headers + (Index + 1) * ElfSectionHeaderSize;
    std::uint32_t Link = 0, Info = 0;
    for (std::size_t Other = 0; Other < Sections.size(); Other++) {
      if (!Section.Link.empty() && Sections[Other].Name == Section.Link) {
        // Header numbers are one above the position in Sections, because the null section comes
        // first. A name that matches nothing leaves 0, and the last of several matches wins.
        Link = static_cast<std::uint32_t>(Other + 1);
      }
      if (!Section.Info.empty() && Sections[Other].Name == Section.Info) {
        Info = static_cast<std::uint32_t>(Other + 1);
      }
    }
    Put(File, At, NameOffsets[Index], 4);
    Put(File, At + 4, Section.Type, 4);
    Put(File, At + 8, Section.Flags, 8);
    Put(File, At + 16, Section.Address, 8);
    Put(File, At + 24, Offsets[Index], 8);
    Put(File, At + 32, Section.Type == SHT_NOBITS ? Section.NoBitsSize : Section.Bytes.size(), 8);
    Put(File, At + 40, Link, 4);
    Put(File, At + 44, Info, 4);
    Put(File, At + 48, Section.Align, 8);
  }
  const std::uint64_t NamesHeader = Headers + (Count - 1) * ElfSectionHeaderSize;
  Put(File, NamesHeader, NamesName, 4);
  Put(File, NamesHeader + 4, SHT_STRTAB, 4);
  Put(File, NamesHeader + 24, NamesOffset, 8);
  Put(File, NamesHeader + 32, Names.size(), 8);
  Put(File, NamesHeader + 48, 1, 8);
  return File;
}

std::vector<std::uint8_t> Rela(std::uint64_t Site, std::uint32_t Type, std::uint32_t Symbol,
                               std::uint64_t Addend) {
  std::vector<std::uint8_t> Bytes(RelaSize, 0);
  Put(Bytes, 0, Site, 8);
  Put(Bytes, 8, (static_cast<std::uint64_t>(Symbol) << 32) | Type, 8);
  Put(Bytes, 16, Addend, 8);
  return Bytes;
}

std::vector<std::uint8_t> Dynamic(std::uint64_t Tag, std::uint64_t Value) {
  std::vector<std::uint8_t> Bytes(DynamicEntrySize, 0);
  Put(Bytes, 0, Tag, 8);
  Put(Bytes, 8, Value, 8);
  return Bytes;
}

std::vector<std::uint8_t> Symbol(std::uint32_t Name, std::uint16_t SectionIndex,
                                 std::uint64_t Value) {
  // All 24 bytes are made up front, because the writes below end at byte 16 and the entry would
  // otherwise be too short.
  std::vector<std::uint8_t> Bytes(24, 0);
  Put(Bytes, 0, Name, 4);
  Put(Bytes, 6, SectionIndex, 2);
  Put(Bytes, 8, Value, 8);
  return Bytes;
}

std::vector<std::uint8_t> Concatenated(const std::vector<std::vector<std::uint8_t>> &Parts) {
  std::vector<std::uint8_t> Bytes;
  for (const std::vector<std::uint8_t> &Part : Parts) {
    Bytes.insert(Bytes.end(), Part.begin(), Part.end());
  }
  return Bytes;
}
