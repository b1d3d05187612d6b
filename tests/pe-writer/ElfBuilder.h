// SPDX-License-Identifier: MIT
// An independent builder of small ELF64 files, as a linker would lay them out: the header,
// program headers of the given types, each section's bytes and the section headers, with the
// names' table last. It checks nothing: a test gives it what it means to be refused.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ElfBuilderSection {
  ElfBuilderSection(std::string Name, std::uint32_t Type, std::uint64_t Flags,
                    std::uint64_t Address, std::uint64_t Align, std::vector<std::uint8_t> Bytes,
                    std::uint64_t NoBitsSize = 0, std::string Link = {})
      : Name(std::move(Name)), Type(Type), Flags(Flags), Address(Address), Align(Align),
        Bytes(std::move(Bytes)), NoBitsSize(NoBitsSize), Link(std::move(Link)) {}

  std::string Name;
  std::uint32_t Type = 0;
  std::uint64_t Flags = 0;
  std::uint64_t Address = 0;
  std::uint64_t Align = 8;
  std::vector<std::uint8_t> Bytes;
  std::uint64_t NoBitsSize = 0; // the size of a SHT_NOBITS section, which has no bytes
  std::string Link;             // the section sh_link names, by name
  std::string Info;             // the section sh_info names (a relocation's target), by name
};

struct ElfBuilder {
  std::uint8_t Class = 2;      // ELFCLASS64
  std::uint8_t Encoding = 1;   // ELFDATA2LSB
  std::uint16_t Type = 3;      // ET_DYN
  std::uint16_t Machine = 243; // EM_RISCV
  std::uint64_t Entry = 0x1000;
  std::vector<std::uint32_t> ProgramHeaderTypes;
  std::vector<ElfBuilderSection> Sections;

  ElfBuilderSection &Add(ElfBuilderSection Section);
  ElfBuilderSection *Find(const std::string &Name);
  std::vector<std::uint8_t> Build() const;
};

// ELF constants the tests build with.
inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_SYMTAB = 2;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_RELA = 4;
inline constexpr std::uint32_t SHT_DYNAMIC = 6;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_DYNSYM = 11;
inline constexpr std::uint32_t SHT_INIT_ARRAY = 14;
inline constexpr std::uint32_t SHT_FINI_ARRAY = 15;
inline constexpr std::uint32_t SHT_RELR = 19;                 // packed relative relocations
inline constexpr std::uint32_t SHT_ANDROID_RELA = 0x60000002; // packed RELA
inline constexpr std::uint32_t SHT_LOUSER = 0x80000000;       // the first of the users' kinds
inline constexpr std::uint64_t SHF_WRITE = 0x1;
inline constexpr std::uint64_t SHF_ALLOC = 0x2;
inline constexpr std::uint64_t SHF_EXECINSTR = 0x4;
inline constexpr std::uint64_t SHF_TLS = 0x400;
inline constexpr std::uint32_t PT_LOAD = 1;
inline constexpr std::uint32_t PT_INTERP = 3;
inline constexpr std::uint64_t DT_NULL = 0;
inline constexpr std::uint64_t DT_NEEDED = 1;
inline constexpr std::uint64_t DT_RELA = 7;
inline constexpr std::uint64_t DT_RELASZ = 8;
inline constexpr std::uint64_t DT_RELAENT = 9;
inline constexpr std::uint64_t DT_TEXTREL = 22;
inline constexpr std::uint64_t DT_RELR = 36;
inline constexpr std::uint32_t R_RISCV_64 = 2;
inline constexpr std::uint32_t R_RISCV_RELATIVE = 3;
inline constexpr std::uint32_t R_RISCV_PCREL_HI20 = 23;
inline constexpr std::uint32_t R_RISCV_HI20 = 26;
inline constexpr std::uint16_t SHN_ABS = 0xFFF1;

// The bytes of one Elf64_Rela, of one Elf64_Dyn and of one Elf64_Sym.
std::vector<std::uint8_t> Rela(std::uint64_t Site, std::uint32_t Type, std::uint32_t Symbol,
                               std::uint64_t Addend);
std::vector<std::uint8_t> Dynamic(std::uint64_t Tag, std::uint64_t Value);
std::vector<std::uint8_t> Symbol(std::uint32_t Name, std::uint16_t SectionIndex,
                                 std::uint64_t Value);
// The bytes of each part one after another.
std::vector<std::uint8_t> Concatenated(const std::vector<std::vector<std::uint8_t>> &Parts);
