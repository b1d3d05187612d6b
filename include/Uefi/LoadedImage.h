// SPDX-License-Identifier: MIT
// EFI_LOADED_IMAGE_PROTOCOL: where an image was loaded from and where it lies in memory.
#pragma once

#include "Uefi/SystemTable.h"

// {5B1B31A1-9562-11D2-8E3F-00A0C969723B}
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The firmware fills this structure, so order and width of the members are fixed by the standard;
// one added, dropped or resized would move those after it.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  // LoadedFromFlashFile checks this for null, then looks at the first node only.
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  // Stays 64 bits wide on the 32-bit bindings, where it needs 8-byte alignment: ImageBase ends at
  // 0x24, so four bytes of padding put this at 0x28.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) ==
              PerBinding(0x18, 0x0C));
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) ==
              PerBinding(0x30, 0x18));
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == PerBinding(0x40, 0x20));
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == PerBinding(0x48, 0x28));
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == PerBinding(0x58, 0x38));
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == PerBinding(0x60, 0x40));
