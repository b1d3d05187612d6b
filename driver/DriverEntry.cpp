// SPDX-License-Identifier: MIT
// The image entry point: records the firmware's boot-services table and publishes
// ExtractCrc32Section as an EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL on a new handle, under the
// GUID of the sections it opens. The record stays installed for the rest of boot services.
//
// Built with CRC32_PUBLISH_CONFIGURATION_ENTRY, the image is for DXE cores that hand a GUIDed
// section to an extraction protocol only when the configuration table also holds an entry under
// the section's GUID whose data is that GUID: before the protocol, it publishes that entry, so
// that whoever finds the protocol also finds the entry. An entry already there is left alone.

#include "Crc32GuidedSection.h"
#include "Uefi/SystemTable.h"

#ifndef CRC32_PUBLISH_CONFIGURATION_ENTRY
#define CRC32_PUBLISH_CONFIGURATION_ENTRY 0
#endif

#if CRC32_PUBLISH_CONFIGURATION_ENTRY
namespace {

bool ConfigurationEntryPresent(const EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (GuidBytesEqual(&SystemTable->ConfigurationTable[Index].VendorGuid, &CRC32_SECTION_GUID)) {
      return true;
    }
  }
  return false;
}

// Publishes the entry unless one is there; *Entry is the block installed, or null when none was.
EFI_STATUS PublishConfigurationEntry(EFI_BOOT_SERVICES *Services,
                                     const EFI_SYSTEM_TABLE *SystemTable, VOID **Entry) {
  *Entry = nullptr;
  if (ConfigurationEntryPresent(SystemTable)) {
    return EFI_SUCCESS;
  }
  VOID *Data = nullptr;
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, sizeof(EFI_GUID), &Data))) {
    if (Data != nullptr) {
      Services->FreePool(Data);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  Services->CopyMem(Data, &CRC32_SECTION_GUID, sizeof(EFI_GUID));
  if (EFI_ERROR(Services->InstallConfigurationTable(&CRC32_SECTION_GUID, Data))) {
    Services->FreePool(Data);
    return EFI_LOAD_ERROR;
  }
  *Entry = Data;
  return EFI_SUCCESS;
}

// Undoes PublishConfigurationEntry: an entry this driver did not install is not touched.
VOID WithdrawConfigurationEntry(EFI_BOOT_SERVICES *Services, VOID *Entry) {
  if (Entry != nullptr) {
    Services->InstallConfigurationTable(&CRC32_SECTION_GUID, nullptr);
    Services->FreePool(Entry);
  }
}

} // namespace
#endif

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  SavedBootServices = SystemTable->BootServices;
  // Every call goes to the table just saved, held in a register rather than read back each time.
  EFI_BOOT_SERVICES *const Services = SavedBootServices;

  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Protocol = nullptr;
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, sizeof(*Protocol),
                                       reinterpret_cast<VOID **>(&Protocol)))) {
    // A failing allocator may still have left a block behind; nothing of the driver may remain.
    if (Protocol != nullptr) {
      Services->FreePool(Protocol);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  Protocol->ExtractSection = ExtractCrc32Section;

#if CRC32_PUBLISH_CONFIGURATION_ENTRY
  VOID *Entry = nullptr;
  if (const EFI_STATUS Status = PublishConfigurationEntry(Services, SystemTable, &Entry);
      EFI_ERROR(Status)) {
    Services->FreePool(Protocol);
    return Status;
  }
#endif

  // A null handle asks the firmware for a new one: the record does not go on the image's handle.
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Services->InstallProtocolInterface(&Handle, &CRC32_SECTION_GUID,
                                                   EFI_NATIVE_INTERFACE, Protocol))) {
#if CRC32_PUBLISH_CONFIGURATION_ENTRY
    WithdrawConfigurationEntry(Services, Entry);
#endif
    Services->FreePool(Protocol);
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}
