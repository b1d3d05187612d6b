// SPDX-License-Identifier: MIT
#include "ServiceHooks.h"

#include "UefiApp.h"

namespace {

// Swaps six entries of the live boot-services table for hooks that tell the driver's calls from
// others by their return address. HookServices saves the table, sets the image range and the
// wanted outcomes, and installs the hooks; these count into Active.Calls and reach the firmware
// through Original. UnhookServices puts the entries back and returns the counts, so the two must
// be called in pairs.
SERVICE_HOOKS Active;
EFI_BOOT_SERVICES Original;
UINTN ImageStart;
UINTN ImageEnd;

// The range is half open: for an image at 0x1000 of 0x200 bytes, 0x11FF is inside and 0x1200 is
// not. Each hook takes the return address itself, since taken in here it would point into the
// hook.
bool FromDriver(const VOID *ReturnAddress) {
  const UINTN Address = reinterpret_cast<UINTN>(ReturnAddress);
  return Address >= ImageStart && Address < ImageEnd;
}

// EFI_SUCCESS as the outcome means no interference, so the firmware's own status goes through;
// another value, a warning included, replaces it after the work is done.
EFI_STATUS Apply(const HOOK_OUTCOME &Outcome, EFI_STATUS FirmwareStatus) {
  return Outcome.Status == EFI_SUCCESS ? FirmwareStatus : Outcome.Status;
}

EFI_STATUS EFIAPI HookedAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (!FromDriver(__builtin_return_address(0))) {
    return Original.AllocatePool(PoolType, Size, Buffer);
  }
  Active.Calls.AllocatePool++;
  if (!Active.AllocatePool.CallsFirmware) {
    return Active.AllocatePool.Status;
  }
  const EFI_STATUS Status = Original.AllocatePool(PoolType, Size, Buffer);
  // Recorded before the status is replaced, so a block that the driver is told it did not get can
  // still be compared with LastFreed.
  Active.Calls.LastAllocated = *Buffer;
  return Apply(Active.AllocatePool, Status);
}

EFI_STATUS EFIAPI HookedFreePool(VOID *Buffer) {
  if (FromDriver(__builtin_return_address(0))) {
    Active.Calls.FreePool++;
    Active.Calls.LastFreed = Buffer;
  }
  return Original.FreePool(Buffer);
}

EFI_STATUS EFIAPI HookedInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType,
                                                 VOID *Interface) {
  if (!FromDriver(__builtin_return_address(0))) {
    return Original.InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
  }
  Active.Calls.InstallProtocolInterface++;
  if (!Active.InstallProtocolInterface.CallsFirmware) {
    return Active.InstallProtocolInterface.Status;
  }
  // The firmware installs first, so an outcome that replaces the status here leaves the protocol
  // published.
  return Apply(Active.InstallProtocolInterface,
               Original.InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface));
}

EFI_STATUS EFIAPI HookedLocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                       VOID **Interface) {
  if (FromDriver(__builtin_return_address(0))) {
    Active.Calls.LocateProtocol++;
  }
  return Original.LocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI HookedCalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  if (FromDriver(__builtin_return_address(0))) {
    Active.Calls.CalculateCrc32++;
  }
  return Original.CalculateCrc32(Data, DataSize, Crc32);
}

VOID EFIAPI HookedCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  if (FromDriver(__builtin_return_address(0))) {
    Active.Calls.CopyMem++;
  }
  Original.CopyMem(Destination, Source, Length);
}

// The table's header CRC covers the table, so it follows every change of an entry.
VOID UpdateTableCrc(EFI_BOOT_SERVICES *Table) {
  Table->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  // The CRC field has to be zero while the sum is taken. Going through Original keeps this call
  // out of the hooks.
  Original.CalculateCrc32(Table, Table->Hdr.HeaderSize, &Crc);
  Table->Hdr.CRC32 = Crc;
}

} // namespace

VOID HookServices(const VOID *ImageBase, UINT64 ImageSize, const SERVICE_HOOKS &Hooks) {
  EFI_BOOT_SERVICES *Table = App.BootServices;
  // The copy must come before the swaps. Hooking twice without unhooking would save the hooks as
  // Original, and they would then call themselves without end.
  Original = *Table;
  Active = Hooks;
  // Counting starts from zero whatever the caller left in Hooks.Calls.
  Active.Calls = {};
  ImageStart = reinterpret_cast<UINTN>(ImageBase);
  ImageEnd = ImageStart + ImageSize;
  Table->AllocatePool = HookedAllocatePool;
  Table->FreePool = HookedFreePool;
  Table->InstallProtocolInterface = HookedInstallProtocolInterface;
  Table->LocateProtocol = HookedLocateProtocol;
  Table->CalculateCrc32 = HookedCalculateCrc32;
  Table->CopyMem = HookedCopyMem;
  UpdateTableCrc(Table);
}

// Restores just the swapped entries rather than the whole saved table, then renews the CRC to
// match.
DRIVER_CALLS UnhookServices() {
  EFI_BOOT_SERVICES *Table = App.BootServices;
  Table->AllocatePool = Original.AllocatePool;
  Table->FreePool = Original.FreePool;
  Table->InstallProtocolInterface = Original.InstallProtocolInterface;
  Table->LocateProtocol = Original.LocateProtocol;
  Table->CalculateCrc32 = Original.CalculateCrc32;
  Table->CopyMem = Original.CopyMem;
  UpdateTableCrc(Table);
  return Active.Calls;
}
