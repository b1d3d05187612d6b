// SPDX-License-Identifier: MIT
// The probe: the smallest DXE driver there is. Started, it installs the marker protocol on its
// own image handle, so that whoever finds the marker can tell from the image's file path which
// FFS file the dispatcher started.

#include "DeployedFlash.h"
#include "Uefi/BootServices.h"
#include "Uefi/SystemTable.h"

extern "C" EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = ImageHandle;
  return SystemTable->BootServices->InstallProtocolInterface(&Handle, &PROBE_MARKER_PROTOCOL_GUID,
                                                             EFI_NATIVE_INTERFACE, nullptr);
}
