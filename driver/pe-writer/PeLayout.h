// SPDX-License-Identifier: MIT
// Laying out the PE32+ image: the loaded ELF sections gathered into its .text and .data, each
// from a page of its own, and the file written from its sections, headers first.
#pragma once

#include "ElfFile.h"
#include "PeWriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace PeWriter {

inline constexpr std::uint64_t SectionAlignment = 0x1000;
inline constexpr std::uint64_t FileAlignment = 0x200;
inline constexpr std::uint64_t HeadersSize = 0x200;
// Far beyond any driver, and bounds the memory the writer lays an image out in.
inline constexpr std::uint64_t LargestImage = 256ULL << 20;
inline constexpr std::uint64_t ImageBase = 0;

inline std::uint64_t RoundUp(std::uint64_t Value, std::uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// The image's .text or .data: the loaded ELF sections it gathers, from the first one's page to
// the end of the last.
struct Group {
  const char *Name = "";
  std::vector<const ElfSection *> Sections;
  bool Writable = false;
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
  std::vector<std::uint8_t> Bytes; // raw data, up to the last byte the file must hold
};

inline constexpr std::uint32_t ContainsCode = 0x00000020;
inline constexpr std::uint32_t ContainsInitializedData = 0x00000040;
inline constexpr std::uint32_t ContainsUninitializedData = 0x00000080;
inline constexpr std::uint32_t Discardable = 0x02000000;
inline constexpr std::uint32_t Executable = 0x20000000;
inline constexpr std::uint32_t Readable = 0x40000000;
inline constexpr std::uint32_t Writable = 0x80000000;

struct PeSection {
  const char *Name;
  std::uint64_t Rva = 0;
  std::uint64_t VirtualSize = 0;
  std::vector<std::uint8_t> Raw;
  std::uint32_t Characteristics = 0;
};

std::string CheckLoadedSection(ByteView Elf, const ElfSection &Section);
std::string CheckNoOverlap(std::vector<const ElfSection *> Loaded);
std::string Gather(ByteView Elf, Group &Into);
std::vector<std::uint8_t> WritePe(std::vector<PeSection> &Sections, std::uint64_t Entry,
                                  const Options &Choices);
// The raw data a group's section needs: up to its last byte that is not zero or that a
// relocation patches. The loader zero-fills the rest of each section in memory.
std::vector<std::uint8_t> RawData(const Group &From, std::uint64_t RelocatedEnd);

} // namespace PeWriter
