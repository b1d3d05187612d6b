// SPDX-License-Identifier: MIT
// EFI_FIRMWARE_VOLUME2_PROTOCOL: reading files and sections from a firmware volume.
#pragma once

#include "Pi/PiFirmwareFile.h"

// {220E73B6-6BDB-4413-8405-B974B108619A}
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
// SectionInstance counts from zero among the file's sections of SectionType. With *Buffer null on
// entry, the firmware allocates the result from pool and the caller frees it; otherwise
// *BufferSize must give the room in the caller's buffer.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                const EFI_GUID *NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                VOID **Buffer, UINTN *BufferSize,
                                                UINT32 *AuthenticationStatus);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  VOID *ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID *WriteFile;
  VOID *GetNextFile;
  // Six pointers come before this 4-byte field, so it sits at 0x30 on 64-bit. The compiler then
  // pads 4 bytes to align ParentHandle at 0x38; on 32-bit, 0x18 leads straight to 0x1C.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) ==
              PerBinding(0x18, 0x0C));
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) ==
              PerBinding(0x38, 0x1C));
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == PerBinding(0x50, 0x28));
