// SPDX-License-Identifier: MIT
#include "DeployedFlash.h"

#include "Crc32GuidedSection.h"
#include "Uefi/DevicePath.h"
#include "UefiApp.h"

// Finds out what the firmware did with the files of a flash by asking its handle database, through
// the boot services in App. The searches share one pattern: LocateHandleBuffer lists the handles
// that carry a protocol, a loop stops at the first match, and the list is freed on the way out.
// FindCrc32Instance passes a function's address to ImageHolding to learn which image owns an
// instance, while ProbeStarted uses LoadedFromFlashFile to tie a marked handle to its file.
// ReadFlashFile hands its buffer to the caller, who must free it.
FLASH_READ ReadFlashFile(const EFI_GUID &Name, EFI_SECTION_TYPE Type) {
  FLASH_READ Read;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(App.BootServices->LocateHandleBuffer(
          ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    // Status is still EFI_NOT_FOUND, so having no volumes looks the same to the caller as having
    // no such file.
    return Read;
  }
  // Only EFI_NOT_FOUND moves on to the next volume. Success ends the search, and so does another
  // error, such as a refused section, which must reach the caller unchanged.
  for (UINTN Index = 0; Index < Count && Read.Status == EFI_NOT_FOUND; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    if (EFI_ERROR(App.BootServices->HandleProtocol(Handles[Index],
                                                   &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID **>(&Volume)))) {
      continue;
    }
    // Buffer is null here, which asks the volume to allocate one from pool; Word receives the
    // authentication status.
    Read.Status = Volume->ReadSection(Volume, &Name, Type, 0, &Read.Buffer, &Read.Size, &Read.Word);
  }
  FreePoolIfSet(Handles);
  return Read;
}

EFI_LOADED_IMAGE_PROTOCOL *ImageHolding(const VOID *Address) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_LOADED_IMAGE_PROTOCOL *Found = nullptr;
  if (EFI_ERROR(App.BootServices->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                     nullptr, &Count, &Handles))) {
    return nullptr;
  }
  const UINTN At = reinterpret_cast<UINTN>(Address);
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    App.BootServices->HandleProtocol(Handles[Index], &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                     reinterpret_cast<VOID **>(&Image));
    const UINTN Base = reinterpret_cast<UINTN>(Image->ImageBase);
    // The end is exclusive: with a base of 0x1000 and a size of 0x200, 0x11FF matches and 0x1200
    // does not. ImageSize makes the sum 64 bits wide, so it cannot wrap on a 32-bit binding.
    if (At >= Base && At < Base + Image->ImageSize) {
      Found = Image;
    }
  }
  FreePoolIfSet(Handles);
  return Found;
}

bool LoadedFromFlashFile(const EFI_LOADED_IMAGE_PROTOCOL *Image, const EFI_GUID &File) {
  const auto *Node = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(Image->FilePath);
  // Type and subtype are tested before FvFileName is read, since other kinds of node hold
  // different data there.
  return Node != nullptr && Node->Header.Type == MEDIA_DEVICE_PATH &&
         Node->Header.SubType == MEDIA_PIWG_FW_FILE_DP && GuidEqual(Node->FvFileName, File);
}

CRC32_INSTANCE FindCrc32Instance(bool (*Wanted)(const EFI_LOADED_IMAGE_PROTOCOL *Image,
                                                const VOID *Context),
                                 const VOID *Context) {
  CRC32_INSTANCE Found;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(App.BootServices->LocateHandleBuffer(ByProtocol, &CRC32_SECTION_GUID, nullptr,
                                                     &Count, &Handles))) {
    return Found;
  }
  for (UINTN Index = 0; Index < Count && Found.Protocol == nullptr; Index++) {
    EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Protocol = nullptr;
    App.BootServices->HandleProtocol(Handles[Index], &CRC32_SECTION_GUID,
                                     reinterpret_cast<VOID **>(&Protocol));
    // The interface doesn't say who installed it, but its ExtractSection points into the code of
    // the image that did.
    EFI_LOADED_IMAGE_PROTOCOL *Image =
        Protocol != nullptr ? ImageHolding(reinterpret_cast<const VOID *>(Protocol->ExtractSection))
                            : nullptr;
    if (Image != nullptr && Wanted(Image, Context)) {
      Found = {Protocol, Image};
    }
  }
  // Frees only the array of handles; the protocol and image in Found belong to the firmware.
  FreePoolIfSet(Handles);
  return Found;
}

bool ProbeStarted(const EFI_GUID &File) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  bool Started = false;
  if (EFI_ERROR(App.BootServices->LocateHandleBuffer(ByProtocol, &PROBE_MARKER_PROTOCOL_GUID,
                                                     nullptr, &Count, &Handles))) {
    return false;
  }
  for (UINTN Index = 0; Index < Count && !Started; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    // The marker sits on the probe's image handle, so the same handle also yields its loaded
    // image. Image is examined only once HandleProtocol has succeeded.
    Started =
        !EFI_ERROR(App.BootServices->HandleProtocol(Handles[Index], &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                    reinterpret_cast<VOID **>(&Image))) &&
        LoadedFromFlashFile(Image, File);
  }
  FreePoolIfSet(Handles);
  return Started;
}
