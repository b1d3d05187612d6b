// SPDX-License-Identifier: MIT
// EFI_BOOT_SERVICES: the boot-services table, members in the order the UEFI standard gives them.
//
// Services that nothing in this project calls stay as pointer-size placeholders so that every
// member after them keeps its offset. A wrong offset calls the wrong firmware service, so each
// offset is asserted below.
#pragma once

#include "Uefi/UefiBaseType.h"

// The UEFI standard declares this as an enum; a UINT32 fixes the width of the value passed to the
// firmware.
typedef UINT32 EFI_INTERFACE_TYPE;
inline constexpr EFI_INTERFACE_TYPE EFI_NATIVE_INTERFACE = 0;

// Selects which arguments of LocateHandleBuffer count: ByProtocol reads Protocol, ByRegisterNotify
// reads SearchKey, and AllHandles reads neither.
typedef UINT32 EFI_LOCATE_SEARCH_TYPE;
inline constexpr EFI_LOCATE_SEARCH_TYPE AllHandles = 0;
inline constexpr EFI_LOCATE_SEARCH_TYPE ByRegisterNotify = 1;
inline constexpr EFI_LOCATE_SEARCH_TYPE ByProtocol = 2;

// Only pointers to it are passed, in LoadImage, so the incomplete type is enough.
struct EFI_DEVICE_PATH_PROTOCOL;

// On success *Buffer belongs to the caller until it is handed to FreePool.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
// Handle is in and out: when *Handle is null the firmware creates a handle and stores it there.
// The firmware keeps the Interface pointer rather than a copy, so the object must outlive the
// installation.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
// Takes the handle by value, unlike the install call, and Interface must be the same pointer that
// was installed.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);
// A null Table removes the entry that Guid names; otherwise an entry with the same Guid is
// replaced.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// With a null SourceBuffer the image is read through DevicePath. Loading does not run it: the
// returned ImageHandle goes to StartImage, or to UnloadImage to discard it.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// Timeout is in seconds, whereas Stall takes microseconds; a Timeout of zero disables the
// watchdog.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// On success *Buffer is a pool array of *NoHandles handles, which the caller releases with
// FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     const EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
// Returns one matching interface, the first found, with no handle; a null Registration searches
// all installed instances.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
// The checksum comes back through Crc32 and the return value is only the status. A DataSize of
// zero is rejected as an invalid parameter, not given a checksum.
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, const VOID *Source, UINTN Length);
// Size comes before Value, the reverse of the C library's memset, so swapped arguments can compile
// unnoticed.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);

// A member that nothing here calls: it only holds its place in the table.
typedef VOID *EFI_UNUSED_SERVICE;

// After the 24-byte header come 44 pointer-size slots, so slot n, counted from zero, lies at 0x18
// + 8n on 64-bit and 0x18 + 4n on 32-bit. Members may change type from placeholder to function
// pointer, but must not be added, removed or reordered.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Task priority services
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;

  // Memory services
  EFI_UNUSED_SERVICE AllocatePages;
  EFI_UNUSED_SERVICE FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;

  // Event and timer services
  EFI_UNUSED_SERVICE CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_UNUSED_SERVICE SignalEvent;
  EFI_UNUSED_SERVICE CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;

  // Protocol handler services
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // A slot of the standard table like the others: dropping it would shift RegisterProtocolNotify
  // and everything after it by one pointer.
  VOID *Reserved;
  EFI_UNUSED_SERVICE RegisterProtocolNotify;
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;

  // Image services
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;

  // Miscellaneous services
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;

  // Driver support services
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;

  // Open and close protocol services
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;

  // Library services
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;

  // 32-bit CRC services
  EFI_CALCULATE_CRC32 CalculateCrc32;

  // Miscellaneous services
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_UNUSED_SERVICE CreateEventEx;
};

static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RaiseTPL) == PerBinding(0x18, 0x18));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == PerBinding(0x40, 0x2C));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == PerBinding(0x48, 0x30));
// Slot 13: 0x18 + 13 * 8 = 0x80 on 64-bit and 0x18 + 13 * 4 = 0x4C on 32-bit.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) ==
              PerBinding(0x80, 0x4C));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) ==
              PerBinding(0x90, 0x54));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == PerBinding(0x98, 0x58));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) ==
              PerBinding(0xC0, 0x6C));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == PerBinding(0xC8, 0x70));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, StartImage) == PerBinding(0xD0, 0x74));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UnloadImage) == PerBinding(0xE0, 0x7C));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == PerBinding(0xF8, 0x88));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == PerBinding(0x100, 0x8C));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == PerBinding(0x138, 0xA8));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == PerBinding(0x140, 0xAC));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == PerBinding(0x158, 0xB8));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CopyMem) == PerBinding(0x160, 0xBC));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetMem) == PerBinding(0x168, 0xC0));
// The total, 0x18 + 44 * 8 = 0x178 or 0x18 + 44 * 4 = 0xC8, also catches a slot lost or added
// after SetMem, which the offset checks above cannot see.
static_assert(sizeof(EFI_BOOT_SERVICES) == PerBinding(0x178, 0xC8));
