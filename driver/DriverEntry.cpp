// The image entry point: records the firmware's boot-services table and publishes
// ExtractCrc32Section as an EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL on a new handle, under the
// GUID of the sections it opens. The record stays installed for the rest of boot services.

#include "Crc32GuidedSection.h"
#include "Uefi/SystemTable.h"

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

  // A null handle asks the firmware for a new one: the record does not go on the image's handle.
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Services->InstallProtocolInterface(&Handle, &CRC32_SECTION_GUID,
                                                   EFI_NATIVE_INTERFACE, Protocol))) {
    Services->FreePool(Protocol);
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}
