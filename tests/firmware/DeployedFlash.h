// SPDX-License-Identifier: MIT
// What the firmware suite, the demonstration and the probe driver share about a flash that
// carries the driver: the FFS names of the files that crc32-section puts in it, the probe's
// marker protocol, and how an application sees what the firmware's dispatcher did with them.
#pragma once

#include "Pi/FirmwareVolume2.h"
#include "Pi/GuidedSectionExtraction.h"
#include "Uefi/LoadedImage.h"

// {313F1B1C-77CC-4081-90EF-A26F21ED0B82}: the driver image that publishes its own
// configuration-table entry, as its FFS file is named.
inline constexpr EFI_GUID CONFIG_ENTRY_DRIVER_FILE = {
    0x313F1B1C, 0x77CC, 0x4081, {0x90, 0xEF, 0xA2, 0x6F, 0x21, 0xED, 0x0B, 0x82}};

// {EEA8CF32-90DA-4CD9-BEBB-C80F9DFB34FD}: the strict image, which refuses a section whose CRC
// does not match, as its FFS file is named.
inline constexpr EFI_GUID STRICT_DRIVER_FILE = {
    0xEEA8CF32, 0x90DA, 0x4CD9, {0xBE, 0xBB, 0xC8, 0x0F, 0x9D, 0xFB, 0x34, 0xFD}};

// The probe, guarded, as built and with one byte of its guarded payload changed.
inline constexpr EFI_GUID GOOD_PROBE_FILE = {
    0xC5C50010, 0x7A3E, 0x4B1C, {0x9D, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x10}};
inline constexpr EFI_GUID TAMPERED_PROBE_FILE = {
    0xC5C50011, 0x7A3E, 0x4B1C, {0x9D, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x11}};

// {C5C500FF-7A3E-4B1C-9D2E-1122334455FF}: installed, with no interface, on the image handle of
// every probe that starts.
inline constexpr EFI_GUID PROBE_MARKER_PROTOCOL_GUID = {
    0xC5C500FF, 0x7A3E, 0x4B1C, {0x9D, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF}};

// {28A03FF4-12B3-4305-A417-BB1A4F94081E}: the firmware's own RamDiskDxe, which the deployment
// guards, and {AB38A0DF-6873-44A9-87E6-D4EB56148449}, the RAM disk protocol that it installs
// when it starts.
inline constexpr EFI_GUID RAM_DISK_DXE_FILE = {
    0x28A03FF4, 0x12B3, 0x4305, {0xA4, 0x17, 0xBB, 0x1A, 0x4F, 0x94, 0x08, 0x1E}};
inline constexpr EFI_GUID EFI_RAM_DISK_PROTOCOL_GUID = {
    0xAB38A0DF, 0x6873, 0x44A9, {0x87, 0xE6, 0xD4, 0xEB, 0x56, 0x14, 0x84, 0x49}};

// A file of the flash image, read through the firmware's own Firmware Volume2 instances.
struct FLASH_READ {
  EFI_STATUS Status = EFI_NOT_FOUND;
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Word = 0;
};

FLASH_READ ReadFlashFile(const EFI_GUID &Name, EFI_SECTION_TYPE Type = EFI_SECTION_RAW);

// The loaded image whose memory holds Address, or null.
EFI_LOADED_IMAGE_PROTOCOL *ImageHolding(const VOID *Address);

// Whether the image was loaded from the firmware file of that name.
bool LoadedFromFlashFile(const EFI_LOADED_IMAGE_PROTOCOL *Image, const EFI_GUID &File);

// An instance of the CRC32 extraction protocol and the loaded image that holds its code.
struct CRC32_INSTANCE {
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Protocol = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
};

// The instance under CRC32_SECTION_GUID whose image Wanted accepts, if any. The firmware may
// bring an instance of its own (AAVMF does), which LocateProtocol would find first.
CRC32_INSTANCE FindCrc32Instance(bool (*Wanted)(const EFI_LOADED_IMAGE_PROTOCOL *Image,
                                                const VOID *Context),
                                 const VOID *Context);

// Whether a probe loaded from that file started: its image handle carries the marker.
bool ProbeStarted(const EFI_GUID &File);
