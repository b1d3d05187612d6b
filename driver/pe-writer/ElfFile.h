// SPDX-License-Identifier: MIT
// Reading the linked ELF file: its header and section headers, the bytes each section holds,
// and the checks that refuse what no UEFI loader does for an image (an interpreter, thread-local
// storage, imports, a PLT, constructors).
#pragma once

#include "ByteView.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PeWriter {

using FwImage::ByteView;

inline constexpr std::uint8_t ElfClass64 = 2;
inline constexpr std::uint8_t ElfDataLittleEndian = 1;
inline constexpr std::uint8_t ElfCurrentVersion = 1;
inline constexpr std::uint16_t ElfTypeDynamic = 3;
inline constexpr std::uint16_t ElfMachineRiscV = 243;
inline constexpr std::uint64_t ElfHeaderSize = 64;
inline constexpr std::uint64_t ElfSectionHeaderSize = 64;
inline constexpr std::uint64_t ElfProgramHeaderSize = 56;
inline constexpr std::uint64_t ElfSymbolSize = 24;
inline constexpr std::uint64_t ElfRelaSize = 24;
inline constexpr std::uint64_t ElfDynamicSize = 16;

inline constexpr std::uint32_t SectionProgramBits = 1;
inline constexpr std::uint32_t SectionSymbols = 2;
inline constexpr std::uint32_t SectionStrings = 3;
inline constexpr std::uint32_t SectionRela = 4;
inline constexpr std::uint32_t SectionHash = 5;
inline constexpr std::uint32_t SectionDynamic = 6;
inline constexpr std::uint32_t SectionNote = 7;
inline constexpr std::uint32_t SectionNoBits = 8;
inline constexpr std::uint32_t SectionRel = 9;
inline constexpr std::uint32_t SectionDynamicSymbols = 11;
inline constexpr std::uint32_t SectionInitArray = 14;
inline constexpr std::uint32_t SectionFiniArray = 15;
inline constexpr std::uint32_t SectionPreinitArray = 16;
inline constexpr std::uint32_t SectionRelr = 19; // packed relative relocations
inline constexpr std::uint32_t SectionAndroidRel = 0x60000001;
inline constexpr std::uint32_t SectionAndroidRela = 0x60000002;
inline constexpr std::uint32_t SectionGnuHash = 0x6FFFFFF6;
inline constexpr std::uint32_t SectionAndroidRelr = 0x6FFFFF00;
inline constexpr std::uint32_t SectionGnuVersionDefinitions = 0x6FFFFFFD;
inline constexpr std::uint32_t SectionGnuVersionNeeds = 0x6FFFFFFE;
inline constexpr std::uint32_t SectionGnuVersionSymbols = 0x6FFFFFFF;

inline constexpr std::uint64_t FlagWrite = 0x1;
inline constexpr std::uint64_t FlagAlloc = 0x2;
inline constexpr std::uint64_t FlagExecute = 0x4;
inline constexpr std::uint64_t FlagTls = 0x400;

inline constexpr std::uint32_t SegmentInterpreter = 3;
inline constexpr std::uint32_t SegmentTls = 7;

inline constexpr std::uint64_t DynamicNull = 0;
inline constexpr std::uint64_t DynamicNeeded = 1;
inline constexpr std::uint64_t DynamicPltRelocationSize = 2;
inline constexpr std::uint64_t DynamicInit = 12;
inline constexpr std::uint64_t DynamicFini = 13;
inline constexpr std::uint64_t DynamicRel = 17;
inline constexpr std::uint64_t DynamicTextRelocations = 22;
inline constexpr std::uint64_t DynamicJumpRelocations = 23;
inline constexpr std::uint64_t DynamicInitArray = 25;
inline constexpr std::uint64_t DynamicFiniArray = 26;
inline constexpr std::uint64_t DynamicFlags = 30;
inline constexpr std::uint64_t DynamicPreinitArray = 32;
inline constexpr std::uint64_t DynamicRelrSize = 35;
inline constexpr std::uint64_t DynamicRelr = 36;
inline constexpr std::uint64_t DynamicRelrEntry = 37;
inline constexpr std::uint64_t DynamicAndroidRel = 0x6000000F;
inline constexpr std::uint64_t DynamicAndroidRelSize = 0x60000010;
inline constexpr std::uint64_t DynamicAndroidRela = 0x60000011;
inline constexpr std::uint64_t DynamicAndroidRelaSize = 0x60000012;
inline constexpr std::uint64_t DynamicFlagTextRelocations = 0x4;

inline constexpr std::uint16_t SymbolUndefined = 0;
inline constexpr std::uint16_t SymbolAbsolute = 0xFFF1;
inline constexpr std::uint8_t SymbolTypeTls = 6;
inline constexpr std::uint32_t RelocationRiscV32 = 1;
inline constexpr std::uint32_t RelocationRiscV64 = 2;
inline constexpr std::uint32_t RelocationRiscVRelative = 3;
inline constexpr std::uint32_t RelocationRiscVHi20 = 26;
inline constexpr std::uint32_t RelocationRiscVLo12I = 27;
inline constexpr std::uint32_t RelocationRiscVLo12S = 28;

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

struct ElfFile {
  std::uint64_t Entry = 0;
  std::uint64_t ProgramHeaders = 0;
  std::uint16_t ProgramHeaderCount = 0;
  std::vector<ElfSection> Sections;
};

std::string Hex(std::uint64_t Value);
std::string Quoted(const ElfSection &Section);
// A NUL-terminated name at Offset of a string table, or nothing when it runs past the table.
std::optional<std::string> NameAt(ByteView Table, std::uint64_t Offset);

std::string ReadSections(ByteView Elf, ElfFile &File);
// The bytes a section holds in the file.
std::optional<ByteView> Contents(ByteView Elf, const ElfSection &Section);

std::string CheckSegments(ByteView Elf, const ElfFile &File);
// What no UEFI loader does for an image: run constructors, resolve calls through a PLT, load an
// interpreter, set up thread-local storage.
std::string CheckSectionKinds(const ElfFile &File);
std::string CheckDynamic(ByteView Elf, const ElfFile &File);
std::string CheckSymbols(ByteView Elf, const ElfFile &File);
// Sections the link keeps for a dynamic loader, which the writer reads and leaves out.
bool IsLinkMetadata(const ElfSection &Section);

} // namespace PeWriter
