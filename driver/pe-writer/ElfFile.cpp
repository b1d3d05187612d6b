// SPDX-License-Identifier: MIT
#include "ElfFile.h"

#include <cstdio>

namespace PeWriter {

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Quoted(const ElfSection &Section) {
  return "section '" + Section.Name + "'";
}

std::optional<std::string> NameAt(ByteView Table, std::uint64_t Offset) {
  std::string Name;
  for (std::uint64_t At = Offset;; At++) {
    const std::optional<std::uint8_t> Byte = Table.U8(At);
    if (!Byte) {
      return std::nullopt;
    }
    if (*Byte == 0) {
      return Name;
    }
    Name.push_back(static_cast<char>(*Byte));
  }
}

namespace {

std::string ReadHeader(ByteView Elf, ElfFile &File, std::uint64_t &SectionHeaders,
                       std::uint16_t &SectionCount, std::uint16_t &NameTable) {
  const std::optional<ByteView> Header = Elf.Sub(0, ElfHeaderSize);
  if (!Header || Header->U32(0) != 0x464C457FU) {
    return "not an ELF file";
  }
  if (Header->U8(4) != ElfClass64 || Header->U8(5) != ElfDataLittleEndian ||
      Header->U8(6) != ElfCurrentVersion) {
    return "not a little-endian ELF64 file: RISC-V 64 UEFI images are linked as one";
  }
  if (Header->U16(18) != ElfMachineRiscV) {
    return "an ELF file for machine " + std::to_string(*Header->U16(18)) + ", not RISC-V (243)";
  }
  if (Header->U16(16) != ElfTypeDynamic) {
    return "ELF type " + std::to_string(*Header->U16(16)) +
           ", not a position-independent executable (ET_DYN): link with -pie";
  }
  File.Entry = *Header->U64(24);
  File.ProgramHeaders = *Header->U64(32);
  SectionHeaders = *Header->U64(40);
  File.ProgramHeaderCount = *Header->U16(56);
  SectionCount = *Header->U16(60);
  NameTable = *Header->U16(62);
  if (File.ProgramHeaderCount != 0 && Header->U16(54) != ElfProgramHeaderSize) {
    return "program headers of " + std::to_string(*Header->U16(54)) + " bytes, not 56";
  }
  if (Header->U16(58) != ElfSectionHeaderSize) {
    return "section headers of " + std::to_string(*Header->U16(58)) + " bytes, not 64";
  }
  return {};
}

} // namespace

std::string ReadSections(ByteView Elf, ElfFile &File) {
  std::uint64_t SectionHeaders = 0;
  std::uint16_t SectionCount = 0;
  std::uint16_t NameTable = 0;
  if (std::string Error = ReadHeader(Elf, File, SectionHeaders, SectionCount, NameTable);
      !Error.empty()) {
    return Error;
  }
  const std::optional<ByteView> Headers =
      Elf.Sub(SectionHeaders, SectionCount * ElfSectionHeaderSize);
  if (!Headers || SectionCount == 0) {
    return "the section headers lie outside the file";
  }
  std::vector<std::uint32_t> NameOffsets;
  for (std::uint16_t Index = 0; Index < SectionCount; Index++) {
    const ByteView Header = *Headers->Sub(Index * ElfSectionHeaderSize, ElfSectionHeaderSize);
    ElfSection Section;
    NameOffsets.push_back(*Header.U32(0));
    Section.Type = *Header.U32(4);
    Section.Flags = *Header.U64(8);
    Section.Address = *Header.U64(16);
    Section.Offset = *Header.U64(24);
    Section.Size = *Header.U64(32);
    Section.Link = *Header.U32(40);
    Section.Info = *Header.U32(44);
    Section.Align = *Header.U64(48);
    File.Sections.push_back(Section);
  }
  if (NameTable >= SectionCount) {
    return "the section names' table is missing";
  }
  const ElfSection &Names = File.Sections[NameTable];
  const std::optional<ByteView> NameBytes = Elf.Sub(Names.Offset, Names.Size);
  if (!NameBytes) {
    return "the section names' table lies outside the file";
  }
  for (std::size_t Index = 0; Index < File.Sections.size(); Index++) {
    const std::optional<std::string> Name = NameAt(*NameBytes, NameOffsets[Index]);
    if (!Name) {
      return "section " + std::to_string(Index) + " has a name outside the names' table";
    }
    File.Sections[Index].Name = *Name;
  }
  return {};
}

std::optional<ByteView> Contents(ByteView Elf, const ElfSection &Section) {
  if (Section.Type == SectionNoBits) {
    return ByteView();
  }
  return Elf.Sub(Section.Offset, Section.Size);
}

std::string CheckSegments(ByteView Elf, const ElfFile &File) {
  const std::optional<ByteView> Headers =
      Elf.Sub(File.ProgramHeaders, File.ProgramHeaderCount * ElfProgramHeaderSize);
  if (!Headers) {
    return "the program headers lie outside the file";
  }
  for (std::uint16_t Index = 0; Index < File.ProgramHeaderCount; Index++) {
    const std::uint32_t Type = *Headers->U32(Index * ElfProgramHeaderSize);
    if (Type == SegmentInterpreter) {
      return "an interpreter segment (PT_INTERP): UEFI loads the image itself; link with "
             "--no-dynamic-linker";
    }
    if (Type == SegmentTls) {
      return "thread-local storage (PT_TLS): UEFI has no threads";
    }
  }
  return {};
}

namespace {

// Relocations packed for a dynamic loader that unpacks them: the writer, which reads RELA
// entries only, would leave them out, and the image would not move with its load address.
bool IsPackedRelocations(std::uint32_t Type) {
  return Type == SectionRelr || Type == SectionAndroidRel || Type == SectionAndroidRela ||
         Type == SectionAndroidRelr;
}

bool IsPackedRelocationTag(std::uint64_t Tag) {
  return Tag == DynamicRelr || Tag == DynamicRelrSize || Tag == DynamicRelrEntry ||
         Tag == DynamicAndroidRel || Tag == DynamicAndroidRelSize || Tag == DynamicAndroidRela ||
         Tag == DynamicAndroidRelaSize;
}

} // namespace

std::string CheckSectionKinds(const ElfFile &File) {
  for (const ElfSection &Section : File.Sections) {
    if (Section.Name == ".interp") {
      return "an interpreter (" + Quoted(Section) + "): UEFI loads the image itself";
    }
    if (Section.Name == ".plt" || Section.Name == ".got.plt") {
      return "a procedure linkage table (" + Quoted(Section) +
             "): nothing resolves calls when UEFI loads an image";
    }
    if (Section.Flags & FlagTls) {
      return "thread-local storage (" + Quoted(Section) + "): UEFI has no threads";
    }
    const bool Array = Section.Type == SectionInitArray || Section.Type == SectionFiniArray ||
                       Section.Type == SectionPreinitArray;
    if (Array || Section.Name == ".init_array" || Section.Name == ".fini_array" ||
        Section.Name == ".ctors" || Section.Name == ".dtors") {
      return "constructors or destructors (" + Quoted(Section) +
             "): nothing runs them in UEFI; keep every global constant-initialised";
    }
    if (Section.Type == SectionRel && (Section.Flags & FlagAlloc)) {
      return "REL relocations (" + Quoted(Section) + "): RISC-V images carry RELA only";
    }
    if (IsPackedRelocations(Section.Type) && (Section.Flags & FlagAlloc)) {
      return "packed relocations (" + Quoted(Section) + ", type " + Hex(Section.Type) +
             "): only RELA ones become base relocations; link without -z pack-relative-relocs";
    }
  }
  return {};
}

std::string CheckDynamic(ByteView Elf, const ElfFile &File) {
  for (const ElfSection &Section : File.Sections) {
    if (Section.Type != SectionDynamic) {
      continue;
    }
    const std::optional<ByteView> Entries = Contents(Elf, Section);
    if (!Entries) {
      return Quoted(Section) + " lies outside the file";
    }
    for (std::uint64_t At = 0; At + ElfDynamicSize <= Entries->size(); At += ElfDynamicSize) {
      const std::uint64_t Tag = *Entries->U64(At);
      const std::uint64_t Value = *Entries->U64(At + 8);
      if (Tag == DynamicNull) {
        break;
      }
      if (Tag == DynamicNeeded) {
        return "a needed shared library (DT_NEEDED): a UEFI image imports nothing";
      }
      if (Tag == DynamicTextRelocations ||
          (Tag == DynamicFlags && (Value & DynamicFlagTextRelocations))) {
        return "relocations in code (DT_TEXTREL): code must need no load-time patching";
      }
      if (Tag == DynamicJumpRelocations || Tag == DynamicPltRelocationSize) {
        return "PLT relocations (DT_JMPREL): nothing resolves calls when UEFI loads an image";
      }
      if (Tag == DynamicInit || Tag == DynamicFini || Tag == DynamicInitArray ||
          Tag == DynamicFiniArray || Tag == DynamicPreinitArray) {
        return "constructors or destructors (dynamic tag " + std::to_string(Tag) +
               "): nothing runs them in UEFI";
      }
      if (Tag == DynamicRel) {
        return "REL relocations (DT_REL): RISC-V images carry RELA only";
      }
      if (IsPackedRelocationTag(Tag)) {
        return "packed relocations (dynamic tag " + std::to_string(Tag) +
               "): only RELA ones become base relocations; link without -z "
               "pack-relative-relocs";
      }
    }
  }
  return {};
}

std::string CheckSymbols(ByteView Elf, const ElfFile &File) {
  for (const ElfSection &Section : File.Sections) {
    if (Section.Type != SectionSymbols && Section.Type != SectionDynamicSymbols) {
      continue;
    }
    const std::optional<ByteView> Symbols = Contents(Elf, Section);
    if (!Symbols || Section.Link >= File.Sections.size()) {
      return Quoted(Section) + " or its names lie outside the file";
    }
    const std::optional<ByteView> Names = Contents(Elf, File.Sections[Section.Link]);
    if (!Names) {
      return "the names of " + Quoted(Section) + " lie outside the file";
    }
    // The first symbol is the null symbol of every ELF symbol table.
    for (std::uint64_t At = ElfSymbolSize; At + ElfSymbolSize <= Symbols->size();
         At += ElfSymbolSize) {
      const std::optional<std::string> Name = NameAt(*Names, *Symbols->U32(At));
      const std::string Shown = Name ? "'" + *Name + "'" : "at " + Hex(At / ElfSymbolSize);
      if ((*Symbols->U8(At + 4) & 0xF) == SymbolTypeTls) {
        return "thread-local storage (symbol " + Shown + "): UEFI has no threads";
      }
      if (*Symbols->U16(At + 6) == SymbolUndefined) {
        return "undefined symbol " + Shown + " in " + Quoted(Section) +
               ": nothing provides it at run time";
      }
    }
  }
  return {};
}

bool IsLinkMetadata(const ElfSection &Section) {
  return Section.Type == SectionDynamic || Section.Type == SectionDynamicSymbols ||
         Section.Type == SectionHash || Section.Type == SectionGnuHash ||
         Section.Type == SectionStrings || Section.Type == SectionRela ||
         Section.Type == SectionNote || Section.Type == SectionGnuVersionDefinitions ||
         Section.Type == SectionGnuVersionNeeds || Section.Type == SectionGnuVersionSymbols;
}

} // namespace PeWriter
