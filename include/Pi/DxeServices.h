// SPDX-License-Identifier: MIT
// The DXE Services Table, found in the system configuration table. Only ProcessFirmwareVolume
// is called here; the other services hold their places.
#pragma once

#include "Uefi/UefiBaseType.h"

// {05AD34BA-6F02-4214-952E-4DA0398E2BB9}
inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader,
                                                        UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain services
  VOID *AddMemorySpace;
  VOID *AllocateMemorySpace;
  VOID *FreeMemorySpace;
  VOID *RemoveMemorySpace;
  VOID *GetMemorySpaceDescriptor;
  VOID *SetMemorySpaceAttributes;
  VOID *GetMemorySpaceMap;
  VOID *AddIoSpace;
  VOID *AllocateIoSpace;
  VOID *FreeIoSpace;
  VOID *RemoveIoSpace;
  VOID *GetIoSpaceDescriptor;
  VOID *GetIoSpaceMap;
  // Dispatcher services
  VOID *Dispatch;
  VOID *Schedule;
  VOID *Trust;
  // Service to process a single firmware volume found in a capsule
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Extension to global coherency domain services
  VOID *SetMemorySpaceCapabilities;
};
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) ==
              PerBinding(0x98, 0x58));
static_assert(sizeof(EFI_DXE_SERVICES) == PerBinding(0xA8, 0x60));
