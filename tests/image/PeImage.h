// SPDX-License-Identifier: MIT
// A reader for the headers and base relocations of a PE32 or PE32+ image file: just enough of
// the PE/COFF format to check what the firmware's loader relies on.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

struct PeSection {
  std::string Name;
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t Characteristics;
};

struct PeDataDirectory {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};

// One base relocation: the RVA the loader patches and how (IMAGE_REL_BASED_*).
struct PeRelocation {
  std::uint32_t Rva;
  std::uint16_t Type;
};

struct PeImage {
  std::uint16_t Machine;
  std::uint32_t TimeDateStamp;
  std::uint16_t Characteristics;
  std::uint16_t Magic;
  std::uint32_t AddressOfEntryPoint;
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::vector<PeDataDirectory> DataDirectories;
  std::vector<PeSection> Sections;
  // Every entry of the base-relocation blocks, padding included, in file order. False when a
  // block's size is not a multiple of 4, runs past the directory or lies outside the file.
  std::vector<PeRelocation> Relocations;
  bool RelocationBlocksWellFormed;
};

// PE/COFF constants used by the checks.
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARMTHUMB_MIXED = 0x01C2;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_RISCV64 = 0x5064;
inline constexpr std::uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr std::uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr std::uint16_t IMAGE_FILE_DLL = 0x2000;
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr std::uint16_t IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040;
inline constexpr std::uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
inline constexpr std::uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr std::uint16_t IMAGE_REL_BASED_HIGHLOW = 3;
inline constexpr std::uint16_t IMAGE_REL_BASED_THUMB_MOV32 = 7;
inline constexpr std::uint16_t IMAGE_REL_BASED_DIR64 = 10;
inline constexpr std::uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;
inline constexpr int IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr int IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
inline constexpr int IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr int IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr int IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
inline constexpr int IMAGE_DIRECTORY_ENTRY_IAT = 12;

// Returns nothing when the file is not a well-formed PE32 or PE32+ image.
std::optional<PeImage> ReadPeImage(const std::vector<std::uint8_t> &File);
// The file offset of Length bytes at Rva, when a section's raw data holds them all.
std::optional<std::size_t> FileOffsetOf(const PeImage &Image, std::uint32_t Rva,
                                        std::uint32_t Length);
std::vector<std::uint8_t> ReadFileBytes(const std::string &Path);
