// SPDX-License-Identifier: MIT
#include "HostBootServices.h"

#include "Crc32GuidedSection.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace {

// Backs a boot services table with C library and zlib calls. The constructor fills the table and
// points SavedBootServices at it, so code that calls through that pointer lands in the functions
// below; the destructor clears the pointer again. The flag is file-wide because the service
// functions receive no object, so one HostBootServices may live at a time.
bool OverrideInstalled = false;

// malloc(0) may return null, which would be taken for exhausted memory, so an empty request asks
// for one byte.
EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostFreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostLocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  const bool Found = OverrideInstalled &&
                     std::memcmp(Protocol, &OVERRIDE_POLICY_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0;
  *Interface = Found ? &OverrideInstalled : nullptr;
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// As the UEFI service, it refuses an empty buffer.
EFI_STATUS EFIAPI HostCalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32 = static_cast<UINT32>(crc32_z(0, static_cast<const Bytef *>(Data), DataSize));
  return EFI_SUCCESS;
}

VOID EFIAPI HostCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // memmove because CopyMem allows the two ranges to overlap.
  std::memmove(Destination, Source, Length);
}

} // namespace

HostBootServices::HostBootServices(bool OverridePolicyInstalled) : Table{} {
  OverrideInstalled = OverridePolicyInstalled;
  Table.AllocatePool = HostAllocatePool;
  Table.FreePool = HostFreePool;
  Table.LocateProtocol = HostLocateProtocol;
  Table.CalculateCrc32 = HostCalculateCrc32;
  Table.CopyMem = HostCopyMem;
  SavedBootServices = &Table;
}

HostBootServices::~HostBootServices() {
  SavedBootServices = nullptr;
  OverrideInstalled = false;
}
