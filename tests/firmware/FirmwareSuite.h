// SPDX-License-Identifier: MIT
// What the files of the firmware suite share: the boot's facts, the case report, the driver
// under test and reads through the firmware's volumes (FirmwareSuite.cpp, DriverUnderTest.cpp),
// and one entry for each family of cases, in the order FirmwareSuite.cpp runs them.
#pragma once

#include "Crc32GuidedSection.h"
#include "ServiceHooks.h"
#include "UefiApp.h"

namespace Suite {

inline constexpr const CHAR16 *DriverPath = u"\\crc32\\Crc32SectionExtract.efi";

// {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}: the UEFI global variables, SecureBoot among them.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

inline constexpr UINT32 SignedWord = 0x00020002;
inline constexpr UINT32 OverrideWord = 0x00030003;
inline constexpr UINT32 TestFailedWord = 0x000A000A;

// The instances of the CRC32 extraction protocol that the firmware installs itself, before any
// driver: OVMF brings none, AAVMF and AAVMF32 bring one. Such an instance is another
// implementation of what this driver does, and the suite never calls it: it puts no CRC32
// GUIDed section through the firmware's volumes (whose DXE core would hand it to that
// instance), deploys no guarded file, and keeps nothing of that instance but the count of its
// handles.
#if defined(__aarch64__) || defined(__arm__)
inline constexpr UINTN ExpectedOwnInstances = 1;
#else
inline constexpr UINTN ExpectedOwnInstances = 0;
#endif
inline constexpr UINT16 HeaderLength = 28;

// Values that out-parameters hold before a call, to see whether it wrote them (as wide as
// UINTN: 32 bits on IA32 and Arm).
inline constexpr UINTN UnwrittenSize = static_cast<UINTN>(0xAFAFAFAFAFAFAFAFULL);
inline constexpr UINT32 UnwrittenWord = 0xAFAFAFAF;

// Present only on a boot of a flash that carries the strict image (FirmwareSuite.cpp).
extern bool Strict;

// What the firmware's AllocatePool gives for 0 bytes (measured at the start): OVMF and AAVMF
// give a block, U-Boot succeeds with no block, and the driver passes on what it was given.
extern bool ZeroBytePoolGivesABlock;

// Whether the firmware brings its own extraction (FirmwareSuite.cpp).
extern bool OwnExtraction;

// The report of the cases (FirmwareSuite.cpp).
VOID BeginCase(const char *Name);
bool Expect(bool Holds, const char *What, UINT64 Seen = 0, UINT64 Wanted = 0);
bool ExpectStatus(EFI_STATUS Seen, EFI_STATUS Wanted, const char *What);
VOID EndCase();
bool BeginCaseThroughTheFirmware(const char *Name);
bool MayReadThroughTheFirmware();

// The driver under test (DriverUnderTest.cpp).
struct DRIVER_START {
  EFI_STATUS LoadStatus;
  EFI_STATUS StartStatus;
  UINTN NewHandles;
  EFI_HANDLE NewHandle;
  EFI_HANDLE Image;
  VOID *ImageBase;
  UINT64 ImageSize;
  DRIVER_CALLS Calls;
};

UINTN Crc32HandleCount();
DRIVER_START StartDriver(const SERVICE_HOOKS &Hooks);
extern EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Driver;
extern VOID *DriverBase;
extern UINT64 DriverSize;

struct EXTRACTION {
  EFI_STATUS Status;
  VOID *Output;
  UINTN Size;
  UINT32 Word;
  DRIVER_CALLS Calls;
};

EXTRACTION Extract(const VOID *Section, const SERVICE_HOOKS &Hooks = {});
VOID ExpectExtracted(EXTRACTION &Result, const VOID *Payload, UINTN Length, UINT32 Word);
VOID ExpectRejected(const EXTRACTION &Result);

// Through the firmware's own section extraction (DriverUnderTest.cpp).
extern UINTN ExtractSectionCalls;
extern EFI_STATUS LastExtractStatus;
VOID CountExtractions();
VOID StopCountingExtractions();

struct VOLUME_READ {
  EFI_STATUS PublishStatus;
  EFI_STATUS Status;
  VOID *Buffer;
  UINTN Size;
  UINT32 Word;
  UINTN ExtractCalls;
  EFI_STATUS ExtractStatus;
};

VOLUME_READ ReadThroughVolume(const UINT8 *Section, UINT32 SectionSize);
VOID ExpectRefusedThroughTheFirmware(EFI_STATUS ReadStatus, UINTN ExtractCalls,
                                     EFI_STATUS ExtractStatus);
UINT8 *BuildVolumeSection(UINT8 *Data, UINT32 Length, bool CorrectCrc, UINT32 *SectionSize);
VOID ExpectReadBack(const VOLUME_READ &Read, const UINT8 *Data, UINTN Length, UINT32 Word);

// The families of cases.
VOID StartFaultCases(); // StartCases.cpp
VOID StartCase();
VOID StartWithWarningsCase();
VOID ExtractResultCases(); // ExtractCases.cpp: the driver called directly
VOID FixtureCases(bool VolumePath);
VOID ExtractEdgeCases();
VOID VolumeCaseWithoutTheDriver(); // VolumeCases.cpp: through the firmware's volumes
VOID VolumeCases(bool WithoutTheEntry);
VOID FlashCases(const UINT8 *Letters, UINTN LetterCount); // EditedFlashCases.cpp
VOID DeployedDriverCase();                                // DeployedFlashCases.cpp
VOID DeployedDispatchCases();
bool IsSecureBootRun(); // SecureBootCases.cpp
VOID SecureBootCases();

} // namespace Suite
