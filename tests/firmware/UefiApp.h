// SPDX-License-Identifier: MIT
// What the UEFI applications that exercise the driver in real firmware share: the console
// report, pool memory, files on the boot volume, loading the driver image, a CRC-32 of their
// own (independent of the firmware's), building sections, and ending the boot.
#pragma once

#include "Uefi/BootServices.h"
#include "Uefi/SystemTable.h"

struct UEFI_APP {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
};
extern UEFI_APP App;

VOID InitializeApp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Whether the firmware is U-Boot's UEFI (by its vendor string), which differs from OVMF and
// AAVMF in what the suite measures and in how a boot ends.
bool IsUBoot();
[[noreturn]] VOID ShutDown();

// One line of the console report, built piece by piece and written with Print.
class ReportLine {
public:
  ReportLine &operator<<(const char *Text);
  ReportLine &operator<<(const CHAR16 *Text);
  ReportLine &operator<<(UINT64 Number);
  ReportLine &Hex(UINT64 Number, UINTN Digits = 8);
  VOID Print();

private:
  VOID Put(CHAR16 Character);
  static constexpr UINTN Capacity = 400;
  CHAR16 Buffer[Capacity + 3];
  UINTN Length = 0;
};

VOID *AllocatePoolOrNull(UINTN Size);
VOID FreePoolIfSet(VOID *Buffer);
VOID Fill(VOID *Buffer, UINTN Size, UINT8 Value);
VOID Copy(VOID *Destination, const VOID *Source, UINTN Length);
bool BytesEqual(const VOID *Left, const VOID *Right, UINTN Length);
bool GuidEqual(const EFI_GUID &Left, const EFI_GUID &Right);

// Reads a whole file of the volume this application was loaded from into pool memory.
EFI_STATUS ReadBootFile(const CHAR16 *Path, UINT8 **Data, UINTN *Size);
// Whether the boot volume holds that file: the runner's way of choosing what a boot checks.
bool BootFileExists(const CHAR16 *Path);
// Loads an image from the boot volume by its file path, as the boot manager would.
EFI_STATUS LoadBootImage(const CHAR16 *Path, EFI_HANDLE *Image);

// The entry of the system configuration table under Guid, or null.
VOID *FindConfigurationTable(const EFI_GUID &Guid);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it), computed here without the firmware.
UINT32 Crc32Of(const UINT8 *Data, UINTN Length);

// Fills a payload with a byte pattern that differs from position to position.
VOID FillPattern(UINT8 *Payload, UINTN Length, UINT8 Seed);

// A CRC32 GUIDed section in pool memory, built with the section layout the tools use.
struct SECTION_REQUEST {
  UINT32 PayloadLength;
  UINT16 DataOffset = 28;
  UINT8 Type = 0x02;
  UINT16 Attributes = 0;
  bool CorrectCrc = true;
  UINT8 Seed = 1;                 // of the pattern payload
  const UINT8 *Payload = nullptr; // or these bytes
};
UINT8 *BuildSection(const SECTION_REQUEST &Request);
