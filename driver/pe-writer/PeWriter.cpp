// SPDX-License-Identifier: MIT
#include "PeWriter.h"

#include "ByteView.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace PeWriter {
namespace {

using FwImage::ByteView;

// ---- The ELF file ---------------------------------------------------------------------------

constexpr std::uint8_t ElfClass64 = 2;
constexpr std::uint8_t ElfDataLittleEndian = 1;
constexpr std::uint8_t ElfCurrentVersion = 1;
constexpr std::uint16_t ElfTypeDynamic = 3;
constexpr std::uint16_t ElfMachineRiscV = 243;
constexpr std::uint64_t ElfHeaderSize = 64;
constexpr std::uint64_t ElfSectionHeaderSize = 64;
constexpr std::uint64_t ElfProgramHeaderSize = 56;
constexpr std::uint64_t ElfSymbolSize = 24;
constexpr std::uint64_t ElfRelaSize = 24;
constexpr std::uint64_t ElfDynamicSize = 16;

constexpr std::uint32_t SectionProgramBits = 1;
constexpr std::uint32_t SectionSymbols = 2;
constexpr std::uint32_t SectionStrings = 3;
constexpr std::uint32_t SectionRela = 4;
constexpr std::uint32_t SectionHash = 5;
constexpr std::uint32_t SectionDynamic = 6;
constexpr std::uint32_t SectionNote = 7;
constexpr std::uint32_t SectionNoBits = 8;
constexpr std::uint32_t SectionRel = 9;
constexpr std::uint32_t SectionDynamicSymbols = 11;
constexpr std::uint32_t SectionInitArray = 14;
constexpr std::uint32_t SectionFiniArray = 15;
constexpr std::uint32_t SectionPreinitArray = 16;
constexpr std::uint32_t SectionGnuHash = 0x6FFFFFF6;
// IsLinkMetadata takes this as a lower bound: the three version types end at 0x6FFFFFFF, and the
// processor-specific types from 0x70000000 on pass the same test.
constexpr std::uint32_t SectionGnuVersionFirst = 0x6FFFFFFD; // verdef, verneed, versym

constexpr std::uint64_t FlagWrite = 0x1;
constexpr std::uint64_t FlagAlloc = 0x2;
constexpr std::uint64_t FlagExecute = 0x4;
constexpr std::uint64_t FlagTls = 0x400;

constexpr std::uint32_t SegmentInterpreter = 3;
constexpr std::uint32_t SegmentTls = 7;

constexpr std::uint64_t DynamicNull = 0;
constexpr std::uint64_t DynamicNeeded = 1;
constexpr std::uint64_t DynamicPltRelocationSize = 2;
constexpr std::uint64_t DynamicInit = 12;
constexpr std::uint64_t DynamicFini = 13;
constexpr std::uint64_t DynamicRel = 17;
constexpr std::uint64_t DynamicTextRelocations = 22;
constexpr std::uint64_t DynamicJumpRelocations = 23;
constexpr std::uint64_t DynamicInitArray = 25;
constexpr std::uint64_t DynamicFiniArray = 26;
constexpr std::uint64_t DynamicFlags = 30;
constexpr std::uint64_t DynamicPreinitArray = 32;
constexpr std::uint64_t DynamicFlagTextRelocations = 0x4;

// These two are compared with a symbol's section index, not with its value: index 0 means that no
// section defines it, 0xFFF1 that its value is a constant and not an address.
constexpr std::uint16_t SymbolUndefined = 0;
constexpr std::uint16_t SymbolAbsolute = 0xFFF1;
constexpr std::uint8_t SymbolTypeTls = 6;
// The types in which the code or data holds an absolute address: two whole words (32 and 64 bits)
// and the upper and lower parts that instructions carry (HI20, LO12). RELATIVE is the one type
// accepted from the dynamic relocations.
constexpr std::uint32_t RelocationRiscV32 = 1;
constexpr std::uint32_t RelocationRiscV64 = 2;
constexpr std::uint32_t RelocationRiscVRelative = 3;
constexpr std::uint32_t RelocationRiscVHi20 = 26;
constexpr std::uint32_t RelocationRiscVLo12I = 27;
constexpr std::uint32_t RelocationRiscVLo12S = 28;

// One section header, decoded. What Link and Info refer to depends on Type: for RELA, Link is the
// symbol table and Info the section being patched; for a symbol table, Link is its string table.
// Both come from the file unchecked, so each use as an index is bounded first.
struct ElfSection {
  std::string Name;
  std::uint32_t Type = 0;
  std::uint64_t Flags = 0;
  std::uint64_t Address = 0;
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  std::uint32_t Link = 0;
  std::uint32_t Info = 0;
  std::uint64_t Align = 0;
};

// WritePeImage and the groups keep pointers to elements of Sections, so the vector must not grow
// or be reordered once ReadSections has filled it.
struct ElfFile {
  std::uint64_t Entry = 0;
  std::uint64_t ProgramHeaders = 0;
  std::uint16_t ProgramHeaderCount = 0;
  std::vector<ElfSection> Sections;
};

// One R_RISCV_RELATIVE: the RVA it patches and the image-relative address it stores there.
struct Relocation {
  // An address as linked. With an image base of 0 it is also the RVA, so no conversion happens
  // between the ELF side and the PE side.
  std::uint64_t Site = 0;
  std::uint64_t Addend = 0;
};

// The longest text is "0x", 16 digits and the NUL, 19 characters, which the 24 hold.
std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Quoted(const ElfSection &Section) {
  return "section '" + Section.Name + "'";
}

// A NUL-terminated name at Offset of a string table, or nothing when it runs past the table.
std::optional<std::string> NameAt(ByteView Table, std::uint64_t Offset) {
  std::string Name;
  // The loop has no bound of its own: it ends at a NUL or at the first read past the table. An
  // Offset that is already outside fails on its first read, and an empty name is a valid result,
  // distinct from no name.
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

// Like the other readers and checks here, it returns an empty string on success and the reason for
// refusal otherwise. The identity fields are tested before any offset or count is taken from the
// header, and the out parameters mean nothing after an error.
std::string ReadHeader(ByteView Elf, ElfFile &File, std::uint64_t &SectionHeaders,
                       std::uint16_t &SectionCount, std::uint16_t &NameTable) {
  const std::optional<ByteView> Header = Elf.Sub(0, ElfHeaderSize);
  // The bytes 7F 45 4C 46 (0x7F, then "ELF") read as one little-endian word.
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
  // These reads need no test of their own: the last field ends at byte 64, and Header holds
  // exactly 64 bytes.
  File.Entry = *Header->U64(24);
  File.ProgramHeaders = *Header->U64(32);
  SectionHeaders = *Header->U64(40);
  File.ProgramHeaderCount = *Header->U16(56);
  SectionCount = *Header->U16(60);
  NameTable = *Header->U16(62);
  // A file without program headers may state any entry size. The section header size is tested in
  // every case, because a file without sections is refused later anyway.
  if (File.ProgramHeaderCount != 0 && Header->U16(54) != ElfProgramHeaderSize) {
    return "program headers of " + std::to_string(*Header->U16(54)) + " bytes, not 56";
  }
  if (Header->U16(58) != ElfSectionHeaderSize) {
    return "section headers of " + std::to_string(*Header->U16(58)) + " bytes, not 64";
  }
  return {};
}

// Works in two passes: the names' table is itself one of the sections, so its place is unknown
// until the headers have been read. The first pass keeps each name's offset, the second turns the
// offsets into names.
std::string ReadSections(ByteView Elf, ElfFile &File) {
  std::uint64_t SectionHeaders = 0;
  std::uint16_t SectionCount = 0;
  std::uint16_t NameTable = 0;
  if (std::string Error = ReadHeader(Elf, File, SectionHeaders, SectionCount, NameTable);
      !Error.empty()) {
    return Error;
  }
  // The count has 16 bits, so the product is at most 65535 * 64 = 4194240 and cannot wrap. Once
  // this range is known to be inside the file, the reads of each header below cannot fail.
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
  // The index comes from the file and must be bounded before it selects a section.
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

// The bytes a section holds in the file.
std::optional<ByteView> Contents(ByteView Elf, const ElfSection &Section) {
  // A zero-filled section's size describes memory, not file bytes. It gives an empty view, which
  // callers must tell apart from no value: that means the range lies outside the file.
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
    // The type is the first field of a program header; the rest is not read, since the layout is
    // taken from the sections alone.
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

// What no UEFI loader does for an image: run constructors, resolve calls through a PLT, load an
// interpreter, set up thread-local storage.
std::string CheckSectionKinds(const ElfFile &File) {
  for (const ElfSection &Section : File.Sections) {
    if (Section.Name == ".interp") {
      return "an interpreter (" + Quoted(Section) + "): UEFI loads the image itself";
    }
    // A plain .got is let through: it is data, and its address slots are moved by relative
    // relocations like any other pointer.
    if (Section.Name == ".plt" || Section.Name == ".got.plt") {
      return "a procedure linkage table (" + Quoted(Section) +
             "): nothing resolves calls when UEFI loads an image";
    }
    if (Section.Flags & FlagTls) {
      return "thread-local storage (" + Quoted(Section) + "): UEFI has no threads";
    }
    const bool Array = Section.Type == SectionInitArray || Section.Type == SectionFiniArray ||
                       Section.Type == SectionPreinitArray;
    // Names are tested as well as types, because .ctors and .dtors, and at times the arrays too,
    // come as ordinary program bits.
    if (Array || Section.Name == ".init_array" || Section.Name == ".fini_array" ||
        Section.Name == ".ctors" || Section.Name == ".dtors") {
      return "constructors or destructors (" + Quoted(Section) +
             "): nothing runs them in UEFI; keep every global constant-initialised";
    }
    if (Section.Type == SectionRel && (Section.Flags & FlagAlloc)) {
      return "REL relocations (" + Quoted(Section) + "): RISC-V images carry RELA only";
    }
  }
  return {};
}

// Looks at the same demands as CheckSectionKinds from the dynamic table's side, so that a file is
// refused even when its section names or types do not show them.
std::string CheckDynamic(ByteView Elf, const ElfFile &File) {
  for (const ElfSection &Section : File.Sections) {
    if (Section.Type != SectionDynamic) {
      continue;
    }
    const std::optional<ByteView> Entries = Contents(Elf, Section);
    if (!Entries) {
      return Quoted(Section) + " lies outside the file";
    }
    // Each entry is a tag and a value of 8 bytes each. A trailing piece shorter than 16 bytes is
    // not read, which keeps both reads inside the view.
    for (std::uint64_t At = 0; At + ElfDynamicSize <= Entries->size(); At += ElfDynamicSize) {
      const std::uint64_t Tag = *Entries->U64(At);
      const std::uint64_t Value = *Entries->U64(At + 8);
      if (Tag == DynamicNull) {
        // Entries after the terminator are padding. This leaves the entry loop; a further dynamic
        // section would still be read.
        break;
      }
      if (Tag == DynamicNeeded) {
        return "a needed shared library (DT_NEEDED): a UEFI image imports nothing";
      }
      // A linker can state this in two ways: as a tag of its own, whose value does not matter, or
      // as bit 0x4 in the value of DT_FLAGS.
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
    }
  }
  return {};
}

// Goes through both the static and the dynamic symbol tables. A weak undefined symbol is refused
// like any other, since the binding is not looked at.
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
      // A name that cannot be read does not refuse the file; the message then gives the symbol's
      // index. The symbol at byte 72 is shown as "at 0x3", from 72 / 24.
      const std::optional<std::string> Name = NameAt(*Names, *Symbols->U32(At));
      const std::string Shown = Name ? "'" + *Name + "'" : "at " + Hex(At / ElfSymbolSize);
      // The low four bits of this byte are the symbol's type and the high four its binding, so the
      // mask is needed before comparing.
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

// Collects the relocations a loader would have to apply, in file order. An unsupported one ends
// the read with an error, and Out may then hold the entries before it.
std::string ReadRelocations(ByteView Elf, const ElfFile &File, std::vector<Relocation> &Out) {
  for (const ElfSection &Section : File.Sections) {
    if (Section.Type != SectionRela || !(Section.Flags & FlagAlloc)) {
      continue; // a static link's relocations (--emit-relocs) are not for the loader
    }
    const std::optional<ByteView> Entries = Contents(Elf, Section);
    // A size that is a multiple of 24 lets the loop below read whole entries without testing each
    // field.
    if (!Entries || Entries->size() % ElfRelaSize != 0) {
      return Quoted(Section) + " is not a whole number of relocations inside the file";
    }
    for (std::uint64_t At = 0; At < Entries->size(); At += ElfRelaSize) {
      const std::uint64_t Site = *Entries->U64(At);
      const std::uint64_t Info = *Entries->U64(At + 8);
      // The info word packs the symbol's index above the type: 0x0000000000000003 is symbol 0 with
      // type 3, the one combination accepted here.
      const std::uint64_t Symbol = Info >> 32;
      const std::uint32_t Type = static_cast<std::uint32_t>(Info);
      if (Symbol != 0) {
        return "the relocation at " + Hex(Site) + " refers to symbol " + std::to_string(Symbol) +
               ": only image-relative ones (R_RISCV_RELATIVE without a symbol) become base "
               "relocations";
      }
      if (Type != RelocationRiscVRelative) {
        return "a dynamic relocation of type " + std::to_string(Type) + " at " + Hex(Site) +
               ": only R_RISCV_RELATIVE becomes a base relocation";
      }
      // The value to store comes from the entry's addend; whatever the section holds at Site is
      // later overwritten, not added to.
      Out.push_back({Site, *Entries->U64(At + 16)});
    }
  }
  return {};
}

// Sections the link keeps for a dynamic loader, which the writer reads and leaves out.
bool IsLinkMetadata(const ElfSection &Section) {
  // Two callers depend on this list: WritePeImage leaves these sections out of the image, and
  // CheckAbsoluteAddresses ignores relocations that patch them. A type added here disappears from
  // both.
  return Section.Type == SectionDynamic || Section.Type == SectionDynamicSymbols ||
         Section.Type == SectionHash || Section.Type == SectionGnuHash ||
         Section.Type == SectionStrings || Section.Type == SectionRela ||
         Section.Type == SectionNote || Section.Type >= SectionGnuVersionFirst;
}

// The link's own relocations, kept in the file (ld.lld --emit-relocs), are what shows an address
// that the code or data holds absolutely. Each such address into the image must be moved by the
// loader, so each 64-bit one needs its R_RISCV_RELATIVE; one in an instruction (HI20/LO12) or of
// 32 bits cannot be moved at all. An absolute symbol (a constant) moves with nothing. Without the
// link's relocations nothing of this could be checked: the file is refused.
std::string CheckAbsoluteAddresses(ByteView Elf, const ElfFile &File,
                                   const std::vector<Relocation> &Dynamic) {
  // Just the sites, sorted for the binary search below. Dynamic must already be filled by
  // ReadRelocations, or every 64-bit address would look unmoved.
  std::vector<std::uint64_t> Moved;
  for (const Relocation &Entry : Dynamic) {
    Moved.push_back(Entry.Site);
  }
  std::sort(Moved.begin(), Moved.end());
  bool Kept = false;
  for (const ElfSection &Section : File.Sections) {
    // The opposite choice to ReadRelocations: here the sections that are not loaded count. Info
    // must name a real section, as it is the index of the one being patched.
    if (Section.Type != SectionRela || (Section.Flags & FlagAlloc) ||
        Section.Info >= File.Sections.size()) {
      continue;
    }
    const ElfSection &Target = File.Sections[Section.Info];
    // Addresses in sections that are not loaded, such as debug information, may stay as linked,
    // because they never reach the image.
    if (!(Target.Flags & FlagAlloc) || IsLinkMetadata(Target)) {
      continue;
    }
    // One relocation section for loaded bytes is enough to set this, whatever its entries are. A
    // link that kept relocations for debug sections alone still counts as having kept none.
    Kept = true;
    const std::optional<ByteView> Entries = Contents(Elf, Section);
    if (!Entries || Entries->size() % ElfRelaSize != 0 || Section.Link >= File.Sections.size()) {
      return Quoted(Section) + " is not a whole number of relocations inside the file";
    }
    const ElfSection &SymbolTable = File.Sections[Section.Link];
    const std::optional<ByteView> Symbols = Contents(Elf, SymbolTable);
    const std::optional<ByteView> Names = SymbolTable.Link < File.Sections.size()
                                              ? Contents(Elf, File.Sections[SymbolTable.Link])
                                              : std::nullopt;
    if (!Symbols || !Names) {
      return "the symbols of " + Quoted(Section) + " lie outside the file";
    }
    for (std::uint64_t At = 0; At < Entries->size(); At += ElfRelaSize) {
      const std::uint64_t Site = *Entries->U64(At);
      const std::uint64_t Info = *Entries->U64(At + 8);
      const std::uint32_t Type = static_cast<std::uint32_t>(Info);
      const std::uint64_t Symbol = Info >> 32;
      const bool Absolute64 = Type == RelocationRiscV64;
      const bool Unmovable = Type == RelocationRiscV32 || Type == RelocationRiscVHi20 ||
                             Type == RelocationRiscVLo12I || Type == RelocationRiscVLo12S;
      if (!Absolute64 && !Unmovable) {
        continue; // relative to the code itself, or a difference of two addresses
      }
      // Byte 6 of a symbol is its section index. Symbol has at most 32 bits, so the product cannot
      // wrap, and an index past the table shows up as a failed read.
      const std::optional<std::uint16_t> Index = Symbols->U16(Symbol * ElfSymbolSize + 6);
      if (!Index) {
        return "a relocation of " + Quoted(Section) + " names a symbol past its table";
      }
      if (*Index == SymbolAbsolute) {
        continue;
      }
      const std::optional<std::uint32_t> NameOffset = Symbols->U32(Symbol * ElfSymbolSize);
      const std::optional<std::string> Name = NameAt(*Names, NameOffset.value_or(0));
      // Section symbols usually have an empty name; the message then gives the address alone.
      const std::string Shown = Name && !Name->empty() ? " ('" + *Name + "')" : "";
      if (Unmovable) {
        return "an absolute address in an instruction or 32-bit word at " + Hex(Site) + Shown +
               " (relocation type " + std::to_string(Type) +
               "): no base relocation can move it; compile position-independent (-fPIE)";
      }
      // The match is on the exact address patched: a pointer stored at 0x3008 needs a relative
      // relocation whose site is 0x3008. The addend plays no part in this test.
      if (!std::binary_search(Moved.begin(), Moved.end(), Site)) {
        return "an absolute address at " + Hex(Site) + Shown +
               " that no R_RISCV_RELATIVE moves: it would point into the image as linked, not "
               "as loaded; compile position-independent (-fPIE)";
      }
    }
  }
  if (!Kept) {
    return "the link kept none of its relocations: link with --emit-relocs, so that every "
           "absolute address can be checked";
  }
  return {};
}

// ---- The image's layout ---------------------------------------------------------------------

constexpr std::uint64_t SectionAlignment = 0x1000;
constexpr std::uint64_t FileAlignment = 0x200;
// The headers fit with room to spare: 0x40 bytes up to the PE signature, 4 for it, 20 for the COFF
// header, 240 for the optional header and 40 for each of at most three sections make 448 of 512
// bytes. Seven more lines in the section table would not fit, so a new section needs this sum done
// again.
constexpr std::uint64_t HeadersSize = 0x200;
// Far beyond any driver, and bounds the memory the writer lays an image out in.
constexpr std::uint64_t LargestImage = 256ULL << 20;
// Being 0, it makes linked addresses and RVAs the same number. The layout, the entry point and the
// relocation sites use ELF addresses as RVAs directly and rely on this.
constexpr std::uint64_t ImageBase = 0;

// Gives the next multiple, or Value itself when it is one: 0x1234 becomes 0x2000 for 0x1000, while
// 0x2000 and 0 stay. The sum could wrap near the top of 64 bits, so section addresses are bounded
// by CheckLoadedSection before they get here.
std::uint64_t RoundUp(std::uint64_t Value, std::uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// The image's .text or .data: the loaded ELF sections it gathers, from the first one's page to
// the end of the last.
struct Group {
  const char *Name = "";
  // Borrowed from ElfFile::Sections, in address order once Gather has run.
  std::vector<const ElfSection *> Sections;
  bool Writable = false;
  // Start is the first byte's RVA and End the one just past the last, not rounded to a page.
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
  std::vector<std::uint8_t> Bytes; // raw data, up to the last byte the file must hold
};

// Establishes what the layout steps take for granted about each loaded section: its type, its
// place in the address range and its bytes in the file. It must pass before Gather, which uses the
// contents without testing them.
std::string CheckLoadedSection(ByteView Elf, const ElfSection &Section) {
  if (Section.Type != SectionProgramBits && Section.Type != SectionNoBits) {
    return Quoted(Section) + " of type " + Hex(Section.Type) +
           " is neither code, data nor zero-filled data";
  }
  // Alignments of 0 and 1 both mean no constraint, and the test also keeps the division away from
  // 0.
  if (Section.Align > 1 && Section.Address % Section.Align != 0) {
    return Quoted(Section) + " at " + Hex(Section.Address) + " is not aligned to its " +
           std::to_string(Section.Align) + " bytes";
  }
  // The PE headers are mapped at RVA 0, and SizeOfImage counts one whole page for them.
  if (Section.Address < SectionAlignment) {
    return Quoted(Section) + " at " + Hex(Section.Address) +
           " lies in the headers' page: link the image from 0x1000 on";
  }
  // The address is tested first so that the subtraction cannot wrap. At 0x1000, for example, a
  // size of up to 0xFFFF000 passes. Adding address and size instead could overflow.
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

// Takes its own copy to sort, so the caller's order stays. Comparing neighbours is enough: with
// ascending addresses and no neighbours overlapping, the ends ascend too. Sections that touch are
// fine, such as 0x1200 bytes at 0x1000 followed by one at 0x2200.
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

// Turns a group's sections into one contiguous run of bytes. It needs at least one section, which
// its caller makes sure of, and sections that passed CheckLoadedSection.
std::string Gather(ByteView Elf, Group &Into) {
  std::sort(Into.Sections.begin(), Into.Sections.end(),
            [](const ElfSection *A, const ElfSection *B) { return A->Address < B->Address; });
  Into.Start = Into.Sections.front()->Address;
  // A PE section must start on a multiple of the section alignment, and moving the code here would
  // break the distances it was linked with.
  if (Into.Start % SectionAlignment != 0) {
    return std::string("the image's ") + Into.Name + " would start at " + Hex(Into.Start) +
           " with " + Quoted(*Into.Sections.front()) + ", not on a 4 KiB page";
  }
  for (const ElfSection *Section : Into.Sections) {
    Into.End = std::max(Into.End, Section->Address + Section->Size);
    Into.Writable = Into.Writable || (Section->Flags & FlagWrite);
  }
  // Zeros first, so that gaps between sections and zero-filled sections need no handling of their
  // own. This is the full size in memory; RawData later cuts the tail.
  Into.Bytes.assign(Into.End - Into.Start, 0);
  for (const ElfSection *Section : Into.Sections) {
    const ByteView Bytes = *Contents(Elf, *Section);
    std::copy(Bytes.data(), Bytes.data() + Bytes.size(),
              Into.Bytes.begin() + static_cast<std::ptrdiff_t>(Section->Address - Into.Start));
  }
  return {};
}

// Each relocation patches eight bytes that one section holds in the file, and no two patch the
// same bytes; the patched value is the address as linked, which the loader then moves.
std::string ApplyRelocations(std::vector<Relocation> &Relocations, std::vector<Group *> Groups,
                             std::vector<std::uint64_t> &RawEnds) {
  // Sorts the caller's list, which matters beyond this method: RelocationBlocks relies on the
  // order to put each page's sites in one block.
  std::sort(Relocations.begin(), Relocations.end(),
            [](const Relocation &A, const Relocation &B) { return A.Site < B.Site; });
  for (std::size_t Index = 0; Index < Relocations.size(); Index++) {
    const Relocation &Entry = Relocations[Index];
    // After a site at 0x2000, one at 0x2004 is refused and one at 0x2008 passes. The sum cannot
    // wrap, because the entry before was already found inside a loaded section.
    if (Index > 0 && Entry.Site < Relocations[Index - 1].Site + 8) {
      return "two relocations patch the bytes at " + Hex(Entry.Site);
    }
    bool Placed = false;
    for (std::size_t At = 0; At < Groups.size() && !Placed; At++) {
      for (const ElfSection *Section : Groups[At]->Sections) {
        // All eight bytes must lie in one section. The size is tested before 8 is subtracted from
        // it, since a smaller section would wrap. Zero-filled sections do not qualify: they have
        // no file bytes to patch.
        if (Section->Type == SectionProgramBits && Entry.Site >= Section->Address &&
            Section->Size >= 8 && Entry.Site - Section->Address <= Section->Size - 8) {
          const std::uint64_t Value = ImageBase + Entry.Addend;
          const std::uint64_t Offset = Entry.Site - Groups[At]->Start;
          for (unsigned Byte = 0; Byte < 8; Byte++) {
            Groups[At]->Bytes[Offset + Byte] = static_cast<std::uint8_t>(Value >> (8 * Byte));
          }
          // Keeps patched words in the file even where they hold zeros; without it RawData could
          // cut off bytes that a base relocation refers to. RawEnds has one entry per group, in
          // the same order.
          RawEnds[At] = std::max(RawEnds[At], Offset + 8);
          Placed = true;
          break;
        }
      }
    }
    if (!Placed) {
      return "the relocation at " + Hex(Entry.Site) + " patches no bytes of a loaded section";
    }
  }
  return {};
}

// The base-relocation blocks: one per 4 KiB page, each a page RVA, its size and one 16-bit
// DIR64 entry per site, padded to four bytes with an ABSOLUTE entry.
std::vector<std::uint8_t> RelocationBlocks(const std::vector<Relocation> &Relocations) {
  constexpr std::uint16_t Dir64 = 10;
  std::vector<std::uint8_t> Blocks;
  auto Put = [&Blocks](std::size_t At, std::uint64_t Value, unsigned Width) {
    for (unsigned Byte = 0; Byte < Width; Byte++) {
      Blocks[At + Byte] = static_cast<std::uint8_t>(Value >> (8 * Byte));
    }
  };
  // Has no step of its own: the inner loop moves Index on, by at least one, because the first site
  // it tests is the one Page was taken from.
  for (std::size_t Index = 0; Index < Relocations.size();) {
    const std::uint64_t Page = Relocations[Index].Site & ~(SectionAlignment - 1);
    // Kept as an index and not a pointer, because each resize may move the bytes.
    const std::size_t Header = Blocks.size();
    Blocks.resize(Header + 8);
    Put(Header, Page, 4);
    for (;
         Index < Relocations.size() && (Relocations[Index].Site & ~(SectionAlignment - 1)) == Page;
         Index++) {
      const std::size_t Entry = Blocks.size();
      Blocks.resize(Entry + 2);
      // The type takes the top four bits and the offset in the page the lower twelve: a site at
      // 0x2010 on page 0x2000 becomes 0xA010.
      Put(Entry, (Dir64 << 12) | (Relocations[Index].Site - Page), 2);
    }
    // Three sites make 8 + 6 = 14 bytes, padded to 16. The two zero bytes are an entry of type 0,
    // which loaders skip. Each block starts on a multiple of four, so rounding the total rounds
    // the block.
    Blocks.resize(RoundUp(Blocks.size(), 4), 0);
    // Written last, because the size counts the header, the entries and the padding.
    Put(Header + 4, Blocks.size() - Header, 4);
  }
  return Blocks;
}

// ---- The PE32+ file -------------------------------------------------------------------------

constexpr std::uint16_t MachineRiscV64 = 0x5064;
constexpr std::uint16_t Pe32PlusMagic = 0x20B;
constexpr std::uint64_t PeHeaderOffset = 0x40;
// 112 bytes of fixed fields and 16 data directories of 8 bytes each.
constexpr std::uint16_t OptionalHeaderSize = 240;
constexpr std::uint32_t DataDirectoryCount = 16;
constexpr std::uint32_t BaseRelocationDirectory = 5;
constexpr std::uint16_t ExecutableImage = 0x0002;
constexpr std::uint16_t LargeAddressAware = 0x0020;
// The same bit as LargeAddressAware but for another field: this one and the next two go to the DLL
// characteristics in the optional header, the earlier two to the COFF header.
constexpr std::uint16_t HighEntropyVa = 0x0020;
constexpr std::uint16_t DynamicBase = 0x0040;
constexpr std::uint16_t NxCompatible = 0x0100;
constexpr std::uint32_t ContainsCode = 0x00000020;
constexpr std::uint32_t ContainsInitializedData = 0x00000040;
constexpr std::uint32_t ContainsUninitializedData = 0x00000080;
constexpr std::uint32_t Discardable = 0x02000000;
constexpr std::uint32_t Executable = 0x20000000;
constexpr std::uint32_t Readable = 0x40000000;
constexpr std::uint32_t Writable = 0x80000000;

// One section as WritePe needs it. Raw is unpadded and may be shorter than VirtualSize, even
// empty; WritePe pads it to the file alignment, and the loader supplies the rest as zeros.
struct PeSection {
  const char *Name;
  std::uint64_t Rva = 0;
  std::uint64_t VirtualSize = 0;
  std::vector<std::uint8_t> Raw;
  std::uint32_t Characteristics = 0;
};

// A byte buffer written by offset, in little-endian order. It grows with zeros as needed, so a
// header field that is never put reads as 0.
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

// Lays out headers and raw data in one pass over the sections. Fields left at zero include the
// COFF timestamp, so the same input and options give the same bytes.
std::vector<std::uint8_t> WritePe(std::vector<PeSection> &Sections, std::uint64_t Entry,
                                  const Options &Choices) {
  // PE section headers must ascend by RVA, and the caller adds code first even when the data was
  // linked below it.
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
      // At most one section carries the code flag, so BaseOfCode is set once.
      SizeOfCode += Raw;
      BaseOfCode = Section.Rva;
    } else {
      SizeOfData += Raw;
      // What the raw data does not cover: 0x1500 bytes in memory with 0x200 in the file count
      // 0x1300. The minimum prevents a wrap when padding makes the raw size the larger one, as for
      // 0x10 bytes padded to 0x200.
      SizeOfZeroData += Section.VirtualSize - std::min<std::uint64_t>(Section.VirtualSize, Raw);
    }
    if (std::string(Section.Name) == ".reloc") {
      RelocationRva = Section.Rva;
      // The unpadded size, on purpose: a loader walks the blocks up to it, and the file padding
      // after them would read as a block of size 0.
      RelocationSize = Section.VirtualSize;
    }
    // Counts whole pages up to the highest section end, starting from the one page of the headers.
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
  // Each directory is an RVA and a size, so entry 5 begins at 112 + 40 = 152. Both halves stay 0
  // when there is no .reloc section.
  Pe.Put(Optional + 112 + 8 * BaseRelocationDirectory, RelocationRva, 4);
  Pe.Put(Optional + 116 + 8 * BaseRelocationDirectory, RelocationSize, 4);

  std::uint64_t Header = Optional + OptionalHeaderSize;
  std::uint64_t FileOffset = HeadersSize;
  Pe.Put(HeadersSize - 1, 0, 1); // the headers fill their block
  for (const PeSection &Section : Sections) {
    const std::uint64_t Raw = RoundUp(Section.Raw.size(), FileAlignment);
    // The field has eight bytes and short names are padded with zeros. The loop does not enforce
    // that length: a longer name would run into the virtual size.
    for (unsigned Byte = 0; Section.Name[Byte] != 0; Byte++) {
      Pe.Put(Header + Byte, static_cast<std::uint8_t>(Section.Name[Byte]), 1);
    }
    Pe.Put(Header + 8, Section.VirtualSize, 4);
    Pe.Put(Header + 12, Section.Rva, 4);
    Pe.Put(Header + 16, Raw, 4);
    // A section without raw data has neither a size nor an offset in the file and takes no space
    // there.
    Pe.Put(Header + 20, Raw == 0 ? 0 : FileOffset, 4);
    Pe.Put(Header + 36, Section.Characteristics, 4);
    Header += 40;
    if (Raw != 0) {
      // Grows the file by the padded size before copying, so the padding is zero and FileOffset
      // stays a multiple of the file alignment.
      Pe.Bytes.resize(FileOffset + Raw, 0);
      std::copy(Section.Raw.begin(), Section.Raw.end(),
                Pe.Bytes.begin() + static_cast<std::ptrdiff_t>(FileOffset));
      FileOffset += Raw;
    }
  }
  return Pe.Bytes;
}

// The raw data a group's section needs: up to its last byte that is not zero or that a
// relocation patches. The loader zero-fills the rest of each section in memory.
std::vector<std::uint8_t> RawData(const Group &From, std::uint64_t RelocatedEnd) {
  std::uint64_t End = From.Bytes.size();
  // With 0x300 bytes, the last non-zero one at 0x10 and relocations up to 0x20, the result is 0x20
  // bytes long. All zeros and no relocation gives an empty result, which marks a data section as
  // uninitialised.
  while (End > RelocatedEnd && From.Bytes[End - 1] == 0) {
    End--;
  }
  return std::vector<std::uint8_t>(From.Bytes.begin(),
                                   From.Bytes.begin() + static_cast<std::ptrdiff_t>(End));
}

} // namespace

// Checks the whole ELF file first, then gathers the sections into code and data, patches them, and
// writes the PE file. Any refusal returns at once with an error and an empty image; on success the
// error is empty, which is how callers tell the two apart.
Result WritePeImage(std::span<const std::uint8_t> Bytes, const Options &Choices) {
  const ByteView Elf(Bytes);
  ElfFile File;
  std::vector<Relocation> Relocations;
  if (std::string Error = ReadSections(Elf, File); !Error.empty()) {
    return {{}, Error};
  }
  // The list is built before the loop starts, so all five checks run, in this order, and the first
  // error is the one reported. None of them may therefore assume that an earlier one passed.
  // ReadRelocations also fills Relocations here for the steps below.
  for (std::string Error :
       {CheckSegments(Elf, File), CheckSectionKinds(File), CheckDynamic(Elf, File),
        CheckSymbols(Elf, File), ReadRelocations(Elf, File, Relocations)}) {
    if (!Error.empty()) {
      return {{}, Error};
    }
  }
  if (std::string Error = CheckAbsoluteAddresses(Elf, File, Relocations); !Error.empty()) {
    return {{}, Error};
  }

  Group Text;
  Text.Name = ".text";
  Group Data;
  Data.Name = ".data";
  std::vector<const ElfSection *> Loaded;
  for (const ElfSection &Section : File.Sections) {
    // Empty sections are dropped, so the overlap test and the group limits deal with real ranges
    // alone.
    if (!(Section.Flags & FlagAlloc) || IsLinkMetadata(Section) || Section.Size == 0) {
      continue;
    }
    if (std::string Error = CheckLoadedSection(Elf, Section); !Error.empty()) {
      return {{}, Error};
    }
    Loaded.push_back(&Section);
    (Section.Flags & FlagExecute ? Text : Data).Sections.push_back(&Section);
  }
  if (std::string Error = CheckNoOverlap(Loaded); !Error.empty()) {
    return {{}, Error};
  }
  if (Text.Sections.empty()) {
    return {{}, "no executable section: the image would hold no code"};
  }
  // Code is always first and data second when there is any; RelocatedEnds uses the same positions.
  std::vector<Group *> Groups = {&Text};
  if (!Data.Sections.empty()) {
    Groups.push_back(&Data);
  }
  for (Group *Each : Groups) {
    if (std::string Error = Gather(Elf, *Each); !Error.empty()) {
      return {{}, Error};
    }
  }
  // Compares the two groups as ranges of whole pages, whichever comes first. Code from 0x1000 to
  // 0x2345 fills pages up to 0x3000, so data above it may start there at the earliest. Both starts
  // are on a page already, thanks to Gather.
  if (Groups.size() == 2 && Data.Start < RoundUp(Text.End, SectionAlignment) &&
      Text.Start < RoundUp(Data.End, SectionAlignment)) {
    return {{},
            "code and data share the pages from " + Hex(std::max(Text.Start, Data.Start)) +
                ": keeping code unwritable needs pages of its own for each"};
  }
  bool EntryInCode = false;
  for (const ElfSection *Section : Text.Sections) {
    // Tested section by section, so an entry in a gap between two code sections is refused.
    // Subtracting only after the comparison avoids adding address and size.
    EntryInCode = EntryInCode ||
                  (File.Entry >= Section->Address && File.Entry - Section->Address < Section->Size);
  }
  if (!EntryInCode) {
    return {{}, "the entry point " + Hex(File.Entry) + " lies outside the code (.text)"};
  }
  std::vector<std::uint64_t> RelocatedEnds(Groups.size(), 0);
  // Must come after Gather, which creates the bytes to patch, and before RawData, which needs the
  // ends recorded here.
  if (std::string Error = ApplyRelocations(Relocations, Groups, RelocatedEnds); !Error.empty()) {
    return {{}, Error};
  }

  std::vector<PeSection> Sections;
  std::uint64_t ImageEnd = 0;
  for (std::size_t Index = 0; Index < Groups.size(); Index++) {
    const Group &Each = *Groups[Index];
    PeSection Section{Each.Name, Each.Start, Each.End - Each.Start,
                      RawData(Each, RelocatedEnds[Index]), Readable};
    if (&Each == &Text) {
      Section.Characteristics |= ContainsCode | Executable;
    } else {
      // Depends on the trimmed data, not on the ELF types: a group made of program bits that are
      // all zero, with nothing to relocate, also counts as uninitialised.
      Section.Characteristics |=
          Section.Raw.empty() ? ContainsUninitializedData : ContainsInitializedData;
      Section.Characteristics |= Each.Writable ? Writable : 0;
    }
    // The first free page after the groups, where .reloc goes. With code ending at 0x2345 and data
    // at 0x3010, that is 0x4000.
    ImageEnd = std::max(ImageEnd, RoundUp(Each.End, SectionAlignment));
    Sections.push_back(std::move(Section));
  }
  if (!Relocations.empty()) {
    std::vector<std::uint8_t> Blocks = RelocationBlocks(Relocations);
    // Taken before the blocks are moved into the section, which leaves the vector without them.
    const std::uint64_t Size = Blocks.size();
    Sections.push_back(PeSection{".reloc", ImageEnd, Size, std::move(Blocks),
                                 ContainsInitializedData | Discardable | Readable});
  }
  return {WritePe(Sections, File.Entry, Choices), {}};
}

} // namespace PeWriter
