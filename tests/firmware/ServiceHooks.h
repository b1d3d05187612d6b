// SPDX-License-Identifier: MIT
// Fault injection in real firmware: entries of the live boot-services table are swapped, for the
// length of one case, for hooks that count every call coming from the driver image and can make
// it fail, fail with the pointer set, or return a warning. Calls from anywhere else (the
// firmware's own timers and drivers) pass straight through.
#pragma once

#include "Uefi/BootServices.h"

struct HOOK_OUTCOME {
  EFI_STATUS Status = EFI_SUCCESS;
  bool CallsFirmware = true; // false fails without doing the work
};

struct DRIVER_CALLS {
  UINTN AllocatePool;
  UINTN FreePool;
  UINTN InstallProtocolInterface;
  UINTN LocateProtocol;
  UINTN CalculateCrc32;
  UINTN CopyMem;
  VOID *LastAllocated;
  VOID *LastFreed;
};

struct SERVICE_HOOKS {
  HOOK_OUTCOME AllocatePool;
  HOOK_OUTCOME InstallProtocolInterface;
  DRIVER_CALLS Calls;
};

// Hooks the services for calls from the image that lies at [ImageBase, ImageBase + ImageSize).
VOID HookServices(const VOID *ImageBase, UINT64 ImageSize, const SERVICE_HOOKS &Hooks);
// The calls seen so far; the table is restored as it was.
DRIVER_CALLS UnhookServices();
