// SPDX-License-Identifier: MIT
// EFI_SYSTEM_TABLE and the parts of it that this project reaches: the console output protocol,
// the runtime services that end a boot, and the configuration table.
#pragma once

#include "Uefi/BootServices.h"
#include "Uefi/UefiBaseType.h"

// Mirrors tables that the firmware builds and an image only reads through pointers, so layout is
// the contract here and the assertions pin it for both word sizes. An image's entry point receives
// EFI_SYSTEM_TABLE, and from there control reaches the console through ConOut, the runtime
// services and the boot services. Slots typed VOID * keep the offsets of the members after them
// without giving a callable signature. The function pointers carry EFIAPI, because a call with
// another convention would pass its arguments in the wrong places.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            const CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  // String must end in a null character, as no length is passed.
  EFI_TEXT_STRING OutputString;
  VOID *TestString;
  VOID *QueryMode;
  VOID *SetMode;
  VOID *SetAttribute;
  VOID *ClearScreen;
  VOID *SetCursorPosition;
  VOID *EnableCursor;
  VOID *Mode;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) ==
              PerBinding(0x08, 0x04));
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == PerBinding(0x50, 0x28));

// A fixed-width integer rather than an enum, so its size as an argument doesn't depend on the
// compiler. The value 1, the standard's warm reset, is not declared.
typedef UINT32 EFI_RESET_TYPE;
inline constexpr EFI_RESET_TYPE EfiResetCold = 0;
inline constexpr EFI_RESET_TYPE EfiResetShutdown = 2;

// DataSize is the capacity of Data on entry and the variable's size on return. When the buffer is
// too small, the call fails with EFI_BUFFER_TOO_SMALL and DataSize holds the size needed.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, const VOID *Data);
// Has no status to return: a successful reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID *ResetData);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Time services
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  // Virtual memory services
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  // Variable services
  EFI_GET_VARIABLE GetVariable;
  VOID *GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  // Miscellaneous services
  VOID *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  // Capsule services
  VOID *UpdateCapsule;
  VOID *QueryCapsuleCapabilities;
  // Miscellaneous services
  VOID *QueryVariableInfo;
};
// The 24-byte header and six pointers come first: 24 + 6 * 8 = 0x48, or 24 + 6 * 4 = 0x30.
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == PerBinding(0x48, 0x30));
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetVariable) == PerBinding(0x58, 0x38));
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == PerBinding(0x68, 0x40));
static_assert(sizeof(EFI_RUNTIME_SERVICES) == PerBinding(0x88, 0x50));

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
// The table is an array, so this size is also its stride. EFI_GUID aligns to 4, which leaves the
// 32-bit entry at 16 + 4 = 20 with no padding.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == PerBinding(24, 20));

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // On the 64-bit bindings four bytes of padding follow, taking ConsoleInHandle to 0x28; on the
  // 32-bit ones it follows directly at 0x20.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // Bounds a walk of ConfigurationTable, which has no terminating entry.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == PerBinding(0x20, 0x1C));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == PerBinding(0x40, 0x2C));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == PerBinding(0x58, 0x38));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == PerBinding(0x60, 0x3C));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == PerBinding(0x70, 0x44));
static_assert(sizeof(EFI_SYSTEM_TABLE) == PerBinding(0x78, 0x48));

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);
