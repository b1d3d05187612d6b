// SPDX-License-Identifier: MIT
#include "Relocations.h"

#include <algorithm>

namespace PeWriter {

// Carries relocations from the ELF records to the PE blocks. ReadRelocations collects the loader's
// records, and CheckAbsoluteAddresses holds their sites against those the link recorded.
// ApplyRelocations then sorts the same list in place and stores each address in its group's bytes,
// and RelocationBlocks relies on that order to pack the sites page by page. The first three return
// an empty string on success and otherwise the reason for the refusal.
std::string ReadRelocations(ByteView Elf, const ElfFile &File, std::vector<Relocation> &Out) {
  for (const ElfSection &Section : File.Sections) {
    if (Section.Type != SectionRela || !(Section.Flags & FlagAlloc)) {
      continue; // a static link's relocations (--emit-relocs) are not for the loader
    }
    const std::optional<ByteView> Entries = Contents(Elf, Section);
    if (!Entries || Entries->size() % ElfRelaSize != 0) {
      return Quoted(Section) + " is not a whole number of relocations inside the file";
    }
    for (std::uint64_t At = 0; At < Entries->size(); At += ElfRelaSize) {
      const std::uint64_t Site = *Entries->U64(At);
      const std::uint64_t Info = *Entries->U64(At + 8);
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
      Out.push_back({Site, *Entries->U64(At + 16)});
    }
  }
  return {};
}

std::string CheckAbsoluteAddresses(ByteView Elf, const ElfFile &File,
                                   const std::vector<Relocation> &Dynamic) {
  // A sorted copy of the sites alone, for the binary search below; Dynamic is still in file order
  // at this point.
  std::vector<std::uint64_t> Moved;
  for (const Relocation &Entry : Dynamic) {
    Moved.push_back(Entry.Site);
  }
  std::sort(Moved.begin(), Moved.end());
  bool Kept = false;
  for (const ElfSection &Section : File.Sections) {
    // Info is the index of the section being patched. Relocations for sections that are not
    // loaded, such as debug information, are skipped below, since the addresses they hold never
    // reach the image.
    if (Section.Type != SectionRela || (Section.Flags & FlagAlloc) ||
        Section.Info >= File.Sections.size()) {
      continue;
    }
    const ElfSection &Target = File.Sections[Section.Info];
    if (!(Target.Flags & FlagAlloc) || IsLinkMetadata(Target)) {
      continue;
    }
    // Set before any entry is read: a relocation section for a loaded target proves that the link
    // kept its relocations, even if none of them is absolute.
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
      // Offset 6 in an ELF64 symbol is its section index. Symbol has at most 32 bits, so the
      // product cannot wrap, and an index past the table yields no value.
      const std::optional<std::uint16_t> Index = Symbols->U16(Symbol * ElfSymbolSize + 6);
      if (!Index) {
        return "a relocation of " + Quoted(Section) + " names a symbol past its table";
      }
      if (*Index == SymbolAbsolute) {
        continue;
      }
      // The name serves only the error text, so one that cannot be read is left out instead of
      // becoming an error itself.
      const std::optional<std::uint32_t> NameOffset = Symbols->U32(Symbol * ElfSymbolSize);
      const std::optional<std::string> Name = NameAt(*Names, NameOffset.value_or(0));
      const std::string Shown = Name && !Name->empty() ? " ('" + *Name + "')" : "";
      if (Unmovable) {
        return "an absolute address in an instruction or 32-bit word at " + Hex(Site) + Shown +
               " (relocation type " + std::to_string(Type) +
               "): no base relocation can move it; compile position-independent (-fPIE)";
      }
      // Only the site has to match; the addend is not compared with the symbol's value.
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

std::string ApplyRelocations(std::vector<Relocation> &Relocations, std::vector<Group *> Groups,
                             std::vector<std::uint64_t> &RawEnds) {
  // Once sorted, overlaps can only show between neighbours, so one comparison per entry is enough.
  std::sort(Relocations.begin(), Relocations.end(),
            [](const Relocation &A, const Relocation &B) { return A.Site < B.Site; });
  for (std::size_t Index = 0; Index < Relocations.size(); Index++) {
    const Relocation &Entry = Relocations[Index];
    // Sites 0x2000 and 0x2004 share four bytes and are refused; 0x2000 and 0x2008 just touch and
    // pass.
    if (Index > 0 && Entry.Site < Relocations[Index - 1].Site + 8) {
      return "two relocations patch the bytes at " + Hex(Entry.Site);
    }
    bool Placed = false;
    for (std::size_t At = 0; At < Groups.size() && !Placed; At++) {
      for (const ElfSection *Section : Groups[At]->Sections) {
        // Only a section of program bits qualifies, so a site in zero-initialized memory finds no
        // place. The size test comes before the subtraction, which would wrap for a section under
        // 8 bytes. With 0x10 bytes at 0x2000, the last site accepted is 0x2008.
        if (Section->Type == SectionProgramBits && Entry.Site >= Section->Address &&
            Section->Size >= 8 && Entry.Site - Section->Address <= Section->Size - 8) {
          const std::uint64_t Value = ImageBase + Entry.Addend;
          // Bytes starts at the group's start, not the section's, so the offset is taken from
          // there. Gather must already have filled it.
          const std::uint64_t Offset = Entry.Site - Groups[At]->Start;
          for (unsigned Byte = 0; Byte < 8; Byte++) {
            Groups[At]->Bytes[Offset + Byte] = static_cast<std::uint8_t>(Value >> (8 * Byte));
          }
          // Keeps all eight bytes in the file even where they are zero. The address 0x3010 is
          // stored as 10 30 and six zero bytes, which RawData would otherwise be free to trim from
          // the end.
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

std::vector<std::uint8_t> RelocationBlocks(const std::vector<Relocation> &Relocations) {
  constexpr std::uint16_t Dir64 = 10;
  std::vector<std::uint8_t> Blocks;
  // Writes little-endian into space that must already exist, so each use follows a resize. It
  // works by index because a resize may move the buffer.
  auto Put = [&Blocks](std::size_t At, std::uint64_t Value, unsigned Width) {
    for (unsigned Byte = 0; Byte < Width; Byte++) {
      Blocks[At + Byte] = static_cast<std::uint8_t>(Value >> (8 * Byte));
    }
  };
  // Index advances only in the inner loop, which takes at least the entry that set Page, so the
  // outer loop ends. Unsorted input would open several blocks for one page.
  for (std::size_t Index = 0; Index < Relocations.size();) {
    const std::uint64_t Page = Relocations[Index].Site & ~(SectionAlignment - 1);
    const std::size_t Header = Blocks.size();
    Blocks.resize(Header + 8);
    Put(Header, Page, 4);
    for (;
         Index < Relocations.size() && (Relocations[Index].Site & ~(SectionAlignment - 1)) == Page;
         Index++) {
      const std::size_t Entry = Blocks.size();
      Blocks.resize(Entry + 2);
      // The type fills the top four bits and the offset in the page the lower twelve: site 0x3018
      // gives page 0x3000 and entry 0xA018.
      Put(Entry, (Dir64 << 12) | (Relocations[Index].Site - Page), 2);
    }
    // One site makes 8 + 2 = 10 bytes, padded to 12 by a zero entry; two sites make 12 and need
    // none. This also keeps the next header on a four-byte boundary.
    Blocks.resize(RoundUp(Blocks.size(), 4), 0);
    // The size counts the header and the padding, so it can be written only now; a loader adds it
    // to reach the next block.
    Put(Header + 4, Blocks.size() - Header, 4);
  }
  return Blocks;
}

} // namespace PeWriter
