// The PI firmware volume: its header, block map, and the FFS2 file header of the files in it.
#pragma once

#include "Uefi/UefiBaseType.h"

// {8C8CE578-8A3D-4F1C-9935-896185C32DD3}: the FFS2 file system.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F; // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

typedef UINT32 EFI_FVB_ATTRIBUTES_2;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT_8 = 0x00030000;

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

// The header ends with a block map of any length, closed by a zero entry.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);

typedef UINT8 EFI_FV_FILETYPE;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;

typedef UINT8 EFI_FFS_FILE_STATE;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;

// The file checksum of a file whose FFS_ATTRIB_CHECKSUM attribute is clear.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  EFI_FV_FILETYPE Type;
  UINT8 Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
};
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, State) == 23);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

// Files in a volume start on 8-byte boundaries.
inline constexpr UINTN FFS_FILE_ALIGNMENT = 8;
