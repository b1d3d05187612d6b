// SPDX-License-Identifier: MIT
// The firmware suite: a UEFI application that OVMF boots. It loads the driver image from its
// boot volume and proves it against the firmware's real loader, pool, protocol database,
// CalculateCrc32, CopyMem and section extraction. Each case reports one line on the console
// ("case NAME: pass" or "case NAME: FAIL why"); the run ends with a completion line and shuts
// the machine down.

#include "Crc32GuidedSection.h"
#include "DeployedFlash.h"
#include "FirmwareVolumeBuilder.h"
#include "Pi/ArchitecturalProtocols.h"
#include "Pi/DxeServices.h"
#include "Pi/FirmwareVolume2.h"
#include "ServiceHooks.h"
#include "Uefi/DevicePath.h"
#include "Uefi/LoadedImage.h"
#include "UefiApp.h"

namespace {

constexpr const CHAR16 *DriverPath = u"\\crc32\\Crc32SectionExtract.efi";
constexpr const CHAR16 *FixtureSectionPath = u"\\crc32\\fixture.sec";
constexpr const CHAR16 *FixtureRawPath = u"\\crc32\\fixture.raw";
// Present only on a Secure Boot run, where the driver at DriverPath is signed and this is not.
constexpr const CHAR16 *UnsignedDriverPath = u"\\crc32\\unsigned\\Crc32SectionExtract.efi";

// Present only on the boot that proves the guard below, in OVMF: the suite installs a stand-in
// for a firmware's own instance before it counts the handles, then tries the cases that have the
// firmware open CRC32 sections anyway, and each must fail without reading anything.
constexpr const CHAR16 *AttemptFirmwareReadsPath = u"\\crc32\\attempt-firmware-reads";

// Present only on a boot of a flash that carries the strict image: the driver under test refuses
// a section whose CRC does not match.
constexpr const CHAR16 *StrictPath = u"\\crc32\\strict";
bool Strict;

// Present only on a boot of a flash that carries the driver: the suite then loads no driver and
// installs no configuration entry itself.
constexpr const CHAR16 *DeployedPath = u"\\crc32\\deployed";
constexpr const CHAR16 *ReplacedPath = u"\\crc32\\replaced";

// Present only on a boot of an edited flash image: one letter for each file of FlashFiles, S
// when it must read back as image signed, F as test failed.
constexpr const CHAR16 *FlashExpectPath = u"\\crc32\\flash\\expect";

// The files that crc32-section inserted into the DXE volume of that image, and the payloads
// of their raw sections on the boot volume.
struct FLASH_FILE {
  const char *Case;
  EFI_GUID Name;
  const CHAR16 *PayloadPath;
};
constexpr FLASH_FILE FlashFiles[] = {
    {"flash-file-packed-guarded",
     {0xC5C50001, 0x7A3E, 0x4B1C, {0x9D, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01}},
     u"\\crc32\\flash\\guarded.raw"},
    {"flash-file-guarded-in-place",
     {0xC5C50002, 0x7A3E, 0x4B1C, {0x9D, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02}},
     u"\\crc32\\flash\\plain.raw"},
};

// {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}: the UEFI global variables, SecureBoot among them.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

constexpr UINT32 SignedWord = 0x00020002;
constexpr UINT32 OverrideWord = 0x00030003;
constexpr UINT32 TestFailedWord = 0x000A000A;

// The instances of the CRC32 extraction protocol that the firmware installs itself, before any
// driver: OVMF brings none, AAVMF and AAVMF32 bring one. Such an instance is another
// implementation of what this driver does, and the suite never calls it: it puts no CRC32
// GUIDed section through the firmware's volumes (whose DXE core would hand it to that
// instance), deploys no guarded file, and keeps nothing of that instance but the count of its
// handles.
#if defined(__aarch64__) || defined(__arm__)
constexpr UINTN ExpectedOwnInstances = 1;
#else
constexpr UINTN ExpectedOwnInstances = 0;
#endif
constexpr UINT32 MaximumSectionSize = 0xFFFFFF;
constexpr UINT16 HeaderLength = 28;
constexpr UINT16 ProcessingRequiredAndAuthValid = 0x03;

// Values that out-parameters hold before a call, to see whether it wrote them (as wide as
// UINTN: 32 bits on IA32 and Arm).
constexpr UINTN UnwrittenSize = static_cast<UINTN>(0xAFAFAFAFAFAFAFAFULL);
VOID *const UnwrittenPointer = reinterpret_cast<VOID *>(UnwrittenSize);
constexpr UINT32 UnwrittenWord = 0xAFAFAFAF;

// What the firmware's AllocatePool gives for 0 bytes (measured at the start): OVMF and AAVMF
// give a block, U-Boot succeeds with no block, and the driver passes on what it was given.
bool ZeroBytePoolGivesABlock = true;

// ---- Reporting -------------------------------------------------------------------------------

UINTN CasesRun;
UINTN CasesFailed;
const char *CaseName;
bool CaseFailed;

VOID BeginCase(const char *Name) {
  CaseName = Name;
  CaseFailed = false;
}

// Records the first failed check of the case; later ones add a line of detail.
bool Expect(bool Holds, const char *What, UINT64 Seen = 0, UINT64 Wanted = 0) {
  if (!Holds) {
    ReportLine Line;
    Line << (CaseFailed ? "  also: " : "  detail: ") << CaseName << ": " << What << " (seen ";
    Line.Hex(Seen, 16) << ", wanted ";
    Line.Hex(Wanted, 16) << ")";
    Line.Print();
    CaseFailed = true;
  }
  return Holds;
}

bool ExpectStatus(EFI_STATUS Seen, EFI_STATUS Wanted, const char *What) {
  return Expect(Seen == Wanted, What, Seen, Wanted);
}

VOID EndCase() {
  CasesRun++;
  CasesFailed += CaseFailed ? 1 : 0;
  ReportLine Line;
  Line << "case " << CaseName << (CaseFailed ? ": FAIL" : ": pass");
  Line.Print();
}

// ---- Firmware that brings its own extraction -------------------------------------------------

// Set once the handles under CRC32_SECTION_GUID that no driver of ours installed are counted, or
// from the start where the firmware is known to bring an instance: either is reason enough.
bool OwnExtraction = ExpectedOwnInstances != 0;
bool AttemptFirmwareReads;
ReportLine LeftOut;
UINTN LeftOutCount;

// Begins a case that has the firmware open CRC32 GUIDed sections itself (through its volumes,
// or its dispatcher through a guarded file). Where the firmware brings its own extraction its DXE
// core would hand them to that instance: the case is left out, and named at the end of the run.
bool BeginCaseThroughTheFirmware(const char *Name) {
  if (OwnExtraction && !AttemptFirmwareReads) {
    if (LeftOutCount++ == 0) {
      LeftOut << "not run: the firmware brings its own extraction:";
    }
    LeftOut << " " << Name;
    return false;
  }
  BeginCase(Name);
  return true;
}

// The guard in front of every read of a CRC32 section through the firmware's volumes: on firmware
// that brings its own extraction nothing is read, and the case fails.
bool MayReadThroughTheFirmware() {
  return Expect(!OwnExtraction, "a CRC32 section read through the firmware's volumes, refused: "
                                "the firmware brings its own extraction");
}

// The stand-in: it extracts nothing, and it must never be called.
UINTN StandInCalls;

EFI_STATUS EFIAPI StandInExtractSection(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *, const VOID *,
                                        VOID **, UINTN *, UINT32 *) {
  StandInCalls++;
  return EFI_UNSUPPORTED;
}

EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL StandIn = {StandInExtractSection};

VOID InstallStandIn() {
  EFI_HANDLE Handle = nullptr;
  App.BootServices->InstallProtocolInterface(&Handle, &CRC32_SECTION_GUID, EFI_NATIVE_INTERFACE,
                                             &StandIn);
}

VOID StandInCase() {
  BeginCase("stand-in-instance-never-called");
  Expect(StandInCalls == 0, "calls of the stand-in's ExtractSection", StandInCalls, 0);
  EndCase();
}

VOID ReportLeftOut() {
  if (LeftOutCount != 0) {
    LeftOut.Print();
  }
}

// ---- The driver under test -------------------------------------------------------------------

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

UINTN Crc32Handles(EFI_HANDLE **Handles) {
  UINTN Count = 0;
  *Handles = nullptr;
  if (EFI_ERROR(App.BootServices->LocateHandleBuffer(ByProtocol, &CRC32_SECTION_GUID, nullptr,
                                                     &Count, Handles))) {
    return 0;
  }
  return Count;
}

UINTN Crc32HandleCount() {
  EFI_HANDLE *Handles = nullptr;
  const UINTN Count = Crc32Handles(&Handles);
  FreePoolIfSet(Handles);
  return Count;
}

bool Contains(EFI_HANDLE *Handles, UINTN Count, EFI_HANDLE Handle) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Handles[Index] == Handle) {
      return true;
    }
  }
  return false;
}

// Loads and starts one instance of the driver, with the services hooked for its calls; the
// instance is the one handle under CRC32_SECTION_GUID that was not there before.
DRIVER_START StartDriver(const SERVICE_HOOKS &Hooks) {
  DRIVER_START Start = {};
  EFI_HANDLE *Before = nullptr;
  const UINTN BeforeCount = Crc32Handles(&Before);
  Start.LoadStatus = LoadBootImage(DriverPath, &Start.Image);
  if (!EFI_ERROR(Start.LoadStatus)) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    App.BootServices->HandleProtocol(Start.Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                     reinterpret_cast<VOID **>(&Loaded));
    Start.ImageBase = Loaded->ImageBase;
    Start.ImageSize = Loaded->ImageSize;
    HookServices(Start.ImageBase, Start.ImageSize, Hooks);
    Start.StartStatus = App.BootServices->StartImage(Start.Image, nullptr, nullptr);
    Start.Calls = UnhookServices();
  }
  EFI_HANDLE *After = nullptr;
  const UINTN AfterCount = Crc32Handles(&After);
  for (UINTN Index = 0; Index < AfterCount; Index++) {
    if (!Contains(Before, BeforeCount, After[Index])) {
      Start.NewHandles++;
      Start.NewHandle = After[Index];
    }
  }
  FreePoolIfSet(Before);
  FreePoolIfSet(After);
  return Start;
}

EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Driver;
VOID *DriverBase;
UINT64 DriverSize;

struct EXTRACTION {
  EFI_STATUS Status;
  VOID *Output;
  UINTN Size;
  UINT32 Word;
  DRIVER_CALLS Calls;
};

EXTRACTION Extract(const VOID *Section, const SERVICE_HOOKS &Hooks = {}) {
  EXTRACTION Result = {};
  Result.Output = UnwrittenPointer;
  Result.Size = UnwrittenSize;
  Result.Word = UnwrittenWord;
  HookServices(DriverBase, DriverSize, Hooks);
  Result.Status =
      Driver->ExtractSection(Driver, Section, &Result.Output, &Result.Size, &Result.Word);
  Result.Calls = UnhookServices();
  return Result;
}

// What the strict image does where the others extract with test failed: EFI_CRC_ERROR, no
// payload, the one block it allocated freed again, and the word saying why.
VOID ExpectRefusedForItsCrc(const EXTRACTION &Result) {
  ExpectStatus(Result.Status, EFI_CRC_ERROR, "ExtractSection status");
  Expect(Result.Output == nullptr, "no payload", reinterpret_cast<UINTN>(Result.Output), 0);
  Expect(Result.Word == TestFailedWord, "authentication status", Result.Word, TestFailedWord);
  Expect(Result.Calls.AllocatePool == 1 && Result.Calls.FreePool == 1 &&
             Result.Calls.LastFreed == Result.Calls.LastAllocated,
         "its one allocation freed", Result.Calls.FreePool, 1);
  Expect(Result.Calls.CopyMem == 0, "nothing copied", Result.Calls.CopyMem, 0);
}

// A successful extraction: the payload copy, its length and the word; the copy is the
// caller's and goes back to the pool. The strict image refuses a test-failed one instead.
VOID ExpectExtracted(EXTRACTION &Result, const VOID *Payload, UINTN Length, UINT32 Word) {
  if (Strict && Word == TestFailedWord) {
    ExpectRefusedForItsCrc(Result);
    return;
  }
  if (!ExpectStatus(Result.Status, EFI_SUCCESS, "ExtractSection status")) {
    return;
  }
  Expect(Result.Size == Length, "payload length", Result.Size, Length);
  Expect(Result.Word == Word, "authentication status", Result.Word, Word);
  const bool NoBlock = Length == 0 && !ZeroBytePoolGivesABlock;
  if (NoBlock) {
    Expect(Result.Output == nullptr, "no buffer, as the firmware's AllocatePool of 0 bytes gives",
           reinterpret_cast<UINTN>(Result.Output), 0);
  } else {
    Expect(Result.Output != nullptr && Result.Output != UnwrittenPointer, "payload buffer");
  }
  if (Result.Output != nullptr && Result.Output != UnwrittenPointer && Result.Size == Length) {
    Expect(BytesEqual(Result.Output, Payload, Length), "payload bytes");
  }
  Expect(Result.Calls.AllocatePool == 1 && Result.Calls.CopyMem == 1 &&
             Result.Calls.LocateProtocol == 1,
         "one allocation, one lookup, one copy", Result.Calls.AllocatePool, 1);
  if (!NoBlock) {
    ExpectStatus(App.BootServices->FreePool(Result.Output), EFI_SUCCESS, "caller frees the copy");
  }
}

VOID ExpectRejected(const EXTRACTION &Result) {
  ExpectStatus(Result.Status, EFI_INVALID_PARAMETER, "ExtractSection status");
  Expect(Result.Output == nullptr, "output pointer cleared", reinterpret_cast<UINTN>(Result.Output),
         0);
  Expect(Result.Size == UnwrittenSize, "output size untouched", Result.Size, UnwrittenSize);
  Expect(Result.Word == UnwrittenWord, "status word untouched", Result.Word, UnwrittenWord);
  Expect(Result.Calls.AllocatePool == 0, "nothing allocated", Result.Calls.AllocatePool, 0);
}

// ---- Through the firmware's own section extraction -------------------------------------------

EFI_EXTRACT_GUIDED_SECTION DriverExtractSection;
UINTN ExtractSectionCalls;
EFI_STATUS LastExtractStatus;

EFI_STATUS EFIAPI CountedExtractSection(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This,
                                        const VOID *InputSection, VOID **OutputBuffer,
                                        UINTN *OutputSize, UINT32 *AuthenticationStatus) {
  ExtractSectionCalls++;
  LastExtractStatus =
      DriverExtractSection(This, InputSection, OutputBuffer, OutputSize, AuthenticationStatus);
  return LastExtractStatus;
}

// Counts the calls that the firmware makes of the driver's ExtractSection, and keeps the status
// of the last, until StopCountingExtractions.
VOID CountExtractions() {
  ExtractSectionCalls = 0;
  LastExtractStatus = EFI_SUCCESS;
  if (Driver != nullptr) {
    DriverExtractSection = Driver->ExtractSection;
    Driver->ExtractSection = CountedExtractSection;
  }
}

VOID StopCountingExtractions() {
  if (Driver != nullptr) {
    Driver->ExtractSection = DriverExtractSection;
  }
}

struct VOLUME_READ {
  EFI_STATUS PublishStatus;
  EFI_STATUS Status;
  VOID *Buffer;
  UINTN Size;
  UINT32 Word;
  UINTN ExtractCalls;
  EFI_STATUS ExtractStatus;
};

// A fresh volume for every read: the DXE core caches what it extracted per volume.
VOLUME_READ ReadThroughVolume(const UINT8 *Section, UINT32 SectionSize) {
  VOLUME_READ Read = {};
  if (!MayReadThroughTheFirmware()) {
    Read.PublishStatus = EFI_ACCESS_DENIED;
    return Read;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
  Read.PublishStatus = PublishVolumeWithSection(Section, SectionSize, &Volume);
  if (EFI_ERROR(Read.PublishStatus)) {
    return Read;
  }
  CountExtractions();
  Read.Status = Volume->ReadSection(Volume, &TEST_FILE_NAME, EFI_SECTION_RAW, 0, &Read.Buffer,
                                    &Read.Size, &Read.Word);
  StopCountingExtractions();
  Read.ExtractCalls = ExtractSectionCalls;
  Read.ExtractStatus = LastExtractStatus;
  return Read;
}

// A read of a section that the strict image refused: the driver was asked once and said
// EFI_CRC_ERROR, and the firmware's ReadSection failed: OVMF's DXE core answers it with
// EFI_PROTOCOL_ERROR.
VOID ExpectRefusedThroughTheFirmware(EFI_STATUS ReadStatus, UINTN ExtractCalls,
                                     EFI_STATUS ExtractStatus) {
  Expect(ExtractCalls == 1, "calls of the driver's ExtractSection", ExtractCalls, 1);
  ExpectStatus(ExtractStatus, EFI_CRC_ERROR, "the driver's ExtractSection status");
  ExpectStatus(ReadStatus, EFI_PROTOCOL_ERROR, "ReadSection status");
}

// A CRC32 GUIDed section that the firmware must process, wrapping a raw section of Length bytes.
UINT8 *BuildVolumeSection(UINT8 *Data, UINT32 Length, bool CorrectCrc, UINT32 *SectionSize) {
  UINT8 *Raw = BuildRawSection(Data, Length);
  SECTION_REQUEST Request = {.PayloadLength = Length + 4,
                             .Attributes = ProcessingRequiredAndAuthValid,
                             .CorrectCrc = CorrectCrc,
                             .Payload = Raw};
  UINT8 *Section = BuildSection(Request);
  FreePoolIfSet(Raw);
  *SectionSize = HeaderLength + Length + 4;
  return Section;
}

VOID ExpectReadBack(const VOLUME_READ &Read, const UINT8 *Data, UINTN Length, UINT32 Word) {
  if (!ExpectStatus(Read.PublishStatus, EFI_SUCCESS, "ProcessFirmwareVolume") ||
      !ExpectStatus(Read.Status, EFI_SUCCESS, "ReadSection status")) {
    return;
  }
  Expect(Read.Size == Length, "raw section length", Read.Size, Length);
  if (Read.Size == Length) {
    Expect(BytesEqual(Read.Buffer, Data, Length), "raw section bytes");
  }
  Expect(Read.Word == Word, "authentication status", Read.Word, Word);
  Expect(Read.ExtractCalls == 1, "calls of the driver's ExtractSection", Read.ExtractCalls, 1);
  FreePoolIfSet(Read.Buffer);
}

// ---- The cases -------------------------------------------------------------------------------

constexpr UINT32 VolumePayloadLength = 600;

VOID VolumeCaseWithoutTheDriver() {
  if (!BeginCaseThroughTheFirmware("volume-without-driver-is-protocol-error")) {
    return;
  }
  UINT8 Data[VolumePayloadLength];
  FillPattern(Data, sizeof(Data), 7);
  UINT32 Size = 0;
  UINT8 *Section = BuildVolumeSection(Data, sizeof(Data), true, &Size);
  PublishExtractionEntry();
  const VOLUME_READ Read = ReadThroughVolume(Section, Size);
  RemoveExtractionEntry();
  ExpectStatus(Read.PublishStatus, EFI_SUCCESS, "ProcessFirmwareVolume");
  ExpectStatus(Read.Status, EFI_PROTOCOL_ERROR, "ReadSection status");
  FreePoolIfSet(Section);
  EndCase();
}

struct START_FAULT {
  const char *Name;
  HOOK_OUTCOME Allocate;
  HOOK_OUTCOME Install;
  EFI_STATUS Expected;
  UINTN Frees;
};

// Each failed start returns the driver's own status, frees exactly what it holds and leaves
// nothing published.
VOID StartFaultCases() {
  const START_FAULT Faults[] = {
      {"start-allocation-fails", {EFI_OUT_OF_RESOURCES, false}, {}, EFI_OUT_OF_RESOURCES, 0},
      {"start-allocation-fails-with-pointer-set",
       {EFI_DEVICE_ERROR, true},
       {},
       EFI_OUT_OF_RESOURCES,
       1},
      {"start-install-fails", {}, {EFI_OUT_OF_RESOURCES, false}, EFI_LOAD_ERROR, 1},
  };
  for (const START_FAULT &Fault : Faults) {
    BeginCase(Fault.Name);
    SERVICE_HOOKS Hooks = {.AllocatePool = Fault.Allocate,
                           .InstallProtocolInterface = Fault.Install};
    const DRIVER_START Start = StartDriver(Hooks);
    ExpectStatus(Start.LoadStatus, EFI_SUCCESS, "LoadImage");
    ExpectStatus(Start.StartStatus, Fault.Expected, "StartImage");
    Expect(Start.Calls.AllocatePool == 1, "one allocation", Start.Calls.AllocatePool, 1);
    Expect(Start.Calls.FreePool == Fault.Frees, "FreePool calls", Start.Calls.FreePool,
           Fault.Frees);
    if (Fault.Frees == 1) {
      Expect(Start.Calls.LastFreed == Start.Calls.LastAllocated, "frees its own record",
             reinterpret_cast<UINTN>(Start.Calls.LastFreed),
             reinterpret_cast<UINTN>(Start.Calls.LastAllocated));
    }
    Expect(Start.NewHandles == 0, "nothing published", Start.NewHandles, 0);
    EndCase();
  }
}

// Where the PE header keeps the image's size in memory: the offset of the PE signature at 0x3C,
// and SizeOfImage after the signature, the file header and 56 bytes of the optional header.
constexpr UINTN PeSignatureOffsetField = 0x3C;
constexpr UINTN SizeOfImageAfterSignature = 4 + 20 + 56;

UINT32 ReadWord(const UINT8 *Bytes) {
  return Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

// What the firmware's loaded image says of the driver, beside what its file asks for: firmware
// differ in the ImageSize they report, and the service hooks take the image to span it.
VOID ReportLoadedImage(const DRIVER_START &Start) {
  UINT8 *File = nullptr;
  UINTN FileSize = 0;
  UINT32 SizeOfImage = 0;
  if (!EFI_ERROR(ReadBootFile(DriverPath, &File, &FileSize)) &&
      FileSize >= PeSignatureOffsetField + 4) {
    const UINTN Field = ReadWord(File + PeSignatureOffsetField) + SizeOfImageAfterSignature;
    if (Field + 4 <= FileSize) {
      SizeOfImage = ReadWord(File + Field);
    }
  }
  FreePoolIfSet(File);
  const UINT8 *Base = static_cast<const UINT8 *>(Start.ImageBase);
  ReportLine Line;
  Line << "note: the driver's loaded image has ImageSize ";
  Line.Hex(Start.ImageSize) << "; its file is ";
  Line.Hex(FileSize) << " bytes with SizeOfImage ";
  Line.Hex(SizeOfImage) << "; ImageBase "
                        << (Base[0] == 'M' && Base[1] == 'Z' ? "holds" : "does not hold")
                        << " the headers";
  Line.Print();
}

VOID StartCase() {
  BeginCase("start-publishes-on-a-new-handle");
  const DRIVER_START Start = StartDriver({});
  ExpectStatus(Start.LoadStatus, EFI_SUCCESS, "LoadImage");
  ExpectStatus(Start.StartStatus, EFI_SUCCESS, "StartImage");
  Expect(Start.NewHandles == 1, "one new handle under CRC32_SECTION_GUID", Start.NewHandles, 1);
  Expect(Start.NewHandle != Start.Image, "not the image's handle");
  Expect(Start.Calls.AllocatePool == 1 && Start.Calls.InstallProtocolInterface == 1 &&
             Start.Calls.FreePool == 0,
         "allocate and install, nothing freed", Start.Calls.FreePool, 0);
  if (Start.NewHandles == 1) {
    ReportLoadedImage(Start);
    App.BootServices->HandleProtocol(Start.NewHandle, &CRC32_SECTION_GUID,
                                     reinterpret_cast<VOID **>(&Driver));
    Expect(Driver != nullptr && Driver->ExtractSection != nullptr, "ExtractSection set");
    DriverBase = Start.ImageBase;
    DriverSize = Start.ImageSize;
    Expect(reinterpret_cast<UINTN>(Driver->ExtractSection) >= reinterpret_cast<UINTN>(DriverBase) &&
               reinterpret_cast<UINTN>(Driver->ExtractSection) <
                   reinterpret_cast<UINTN>(DriverBase) + DriverSize,
           "ExtractSection lies in the driver image");
  }
  EndCase();
}

// Warnings count as success; the extra instance is taken down again so that the firmware's
// section extraction meets only the one under test.
VOID StartWithWarningsCase() {
  BeginCase("start-warnings-count-as-success");
  SERVICE_HOOKS Hooks = {.AllocatePool = {EFI_WARN_BUFFER_TOO_SMALL, true},
                         .InstallProtocolInterface = {EFI_WARN_UNKNOWN_GLYPH, true}};
  const DRIVER_START Start = StartDriver(Hooks);
  ExpectStatus(Start.StartStatus, EFI_SUCCESS, "StartImage");
  Expect(Start.NewHandles == 1, "one new handle", Start.NewHandles, 1);
  Expect(Start.Calls.FreePool == 0, "nothing freed", Start.Calls.FreePool, 0);
  if (Start.NewHandles == 1) {
    VOID *Interface = nullptr;
    App.BootServices->HandleProtocol(Start.NewHandle, &CRC32_SECTION_GUID, &Interface);
    App.BootServices->UninstallProtocolInterface(Start.NewHandle, &CRC32_SECTION_GUID, Interface);
  }
  EndCase();
}

struct EXTRACT_RESULT_CASE {
  const char *Name;
  bool CorrectCrc;
  bool Override;
  UINT32 Word;
};

VOID ExtractResultCases() {
  const EXTRACT_RESULT_CASE Cases[] = {
      {"extract-matching-crc", true, false, SignedWord},
      {"extract-changed-payload", false, false, TestFailedWord},
      {"extract-override-installed", false, true, OverrideWord},
      {"extract-override-removed-again", false, false, TestFailedWord},
  };
  for (const EXTRACT_RESULT_CASE &Case : Cases) {
    BeginCase(Case.Name);
    UINT8 *Section = BuildSection({.PayloadLength = 4096, .CorrectCrc = Case.CorrectCrc});
    if (Case.Override) {
      InstallOverridePolicy();
    }
    EXTRACTION Result = Extract(Section);
    if (Case.Override) {
      RemoveOverridePolicy();
    }
    const UINTN CrcCalls = Result.Calls.CalculateCrc32;
    ExpectExtracted(Result, Section + HeaderLength, 4096, Case.Word);
    Expect(CrcCalls == (Case.Override ? 0U : 1U), "CalculateCrc32 calls", CrcCalls,
           Case.Override ? 0 : 1);
    FreePoolIfSet(Section);
    EndCase();
  }
}

// The section tool's fixture (zlib's CRC) opened by the firmware's CalculateCrc32, directly
// and through a volume.
VOID FixtureCases(bool VolumePath) {
  UINT8 *Section = nullptr;
  UINT8 *Raw = nullptr;
  UINTN SectionSize = 0;
  UINTN RawSize = 0;
  const EFI_STATUS SectionRead = ReadBootFile(FixtureSectionPath, &Section, &SectionSize);
  const EFI_STATUS RawRead = ReadBootFile(FixtureRawPath, &Raw, &RawSize);

  BeginCase("extract-section-packed-by-the-tool");
  if (ExpectStatus(SectionRead, EFI_SUCCESS, "read fixture.sec") &&
      ExpectStatus(RawRead, EFI_SUCCESS, "read fixture.raw")) {
    EXTRACTION Result = Extract(Section);
    ExpectExtracted(Result, Raw, RawSize, SignedWord);
  }
  EndCase();

  if (VolumePath && BeginCaseThroughTheFirmware("volume-section-packed-by-the-tool")) {
    if (Expect(!EFI_ERROR(SectionRead) && !EFI_ERROR(RawRead), "fixtures read")) {
      PublishExtractionEntry();
      const VOLUME_READ Read = ReadThroughVolume(Section, static_cast<UINT32>(SectionSize));
      ExpectReadBack(Read, Raw + 4, RawSize - 4, SignedWord);
    }
    EndCase();
  }
  FreePoolIfSet(Section);
  FreePoolIfSet(Raw);
}

VOID ExtractEdgeCases() {
  BeginCase("extract-null-output-buffer");
  {
    UINT8 *Section = BuildSection({.PayloadLength = 64});
    UINTN Size = UnwrittenSize;
    UINT32 Word = UnwrittenWord;
    HookServices(DriverBase, DriverSize, {});
    const EFI_STATUS Status = Driver->ExtractSection(Driver, Section, nullptr, &Size, &Word);
    const DRIVER_CALLS Calls = UnhookServices();
    ExpectStatus(Status, EFI_INVALID_PARAMETER, "ExtractSection status");
    Expect(Size == UnwrittenSize && Word == UnwrittenWord, "nothing written");
    Expect(Calls.AllocatePool == 0, "nothing allocated", Calls.AllocatePool, 0);
    FreePoolIfSet(Section);
  }
  EndCase();

  // Sections the driver refuses: one byte of a good section set to a bad value.
  struct MALFORMED {
    const char *Name;
    UINT32 PayloadLength;
    UINTN Offset;
    UINT8 Value;
  };
  const MALFORMED Malformed[] = {
      {"extract-wrong-guid", 64, 4 + 15, 0x82},     // last GUID byte 0x83
      {"extract-shorter-than-header", 0, 0, 27},    // Size 27 < 28
      {"extract-data-offset-past-end", 16, 20, 45}, // DataOffset 45 > Size 44
  };
  for (const MALFORMED &Case : Malformed) {
    BeginCase(Case.Name);
    UINT8 *Section = BuildSection({.PayloadLength = Case.PayloadLength});
    Section[Case.Offset] = Case.Value;
    ExpectRejected(Extract(Section));
    FreePoolIfSet(Section);
    EndCase();
  }

  BeginCase("extract-zero-length-payload");
  {
    UINT8 *Section = BuildSection({.PayloadLength = 0});
    EXTRACTION Result = Extract(Section);
    ExpectExtracted(Result, Section, 0, SignedWord);
    Section[24] = 1;
    Result = Extract(Section);
    ExpectExtracted(Result, Section, 0, TestFailedWord);
    FreePoolIfSet(Section);
  }
  EndCase();

  BeginCase("extract-maximum-size-section");
  {
    const UINT32 Length = MaximumSectionSize - HeaderLength;
    UINT8 *Section = BuildSection({.PayloadLength = Length, .Seed = 3});
    if (Expect(Section != nullptr, "16 MiB for the section")) {
      EXTRACTION Result = Extract(Section);
      ExpectExtracted(Result, Section + HeaderLength, Length, SignedWord);
      Section[HeaderLength + Length - 1] ^= 0x40;
      Result = Extract(Section);
      ExpectExtracted(Result, Section + HeaderLength, Length, TestFailedWord);
    }
    FreePoolIfSet(Section);
  }
  EndCase();

  BeginCase("extract-unusual-offset-type-attributes");
  {
    const SECTION_REQUEST Requests[] = {
        {.PayloadLength = 100, .DataOffset = 64},
        {.PayloadLength = 100, .Type = 0x19, .Attributes = 0xFFFF},
        {.PayloadLength = 100, .Type = 0xFF, .Attributes = 0x0003},
        {.PayloadLength = 100, .DataOffset = 4096, .Type = 0x00},
    };
    for (const SECTION_REQUEST &Request : Requests) {
      UINT8 *Section = BuildSection(Request);
      EXTRACTION Result = Extract(Section);
      ExpectExtracted(Result, Section + Request.DataOffset, 100, SignedWord);
      FreePoolIfSet(Section);
    }
    // An offset inside the header is used as it stands: the payload starts in the header.
    UINT8 *Section = BuildSection({.PayloadLength = 100});
    Section[20] = 0;
    EXTRACTION Result = Extract(Section);
    ExpectExtracted(Result, Section, 128, TestFailedWord);
    FreePoolIfSet(Section);
  }
  EndCase();

  BeginCase("extract-allocation-fails");
  {
    UINT8 *Section = BuildSection({.PayloadLength = 64});
    const EXTRACTION Result = Extract(Section, {.AllocatePool = {EFI_INVALID_PARAMETER, false}});
    ExpectStatus(Result.Status, EFI_OUT_OF_RESOURCES, "ExtractSection status");
    Expect(Result.Output == nullptr, "output pointer as the allocator left it",
           reinterpret_cast<UINTN>(Result.Output), 0);
    Expect(Result.Size == 64, "payload length stored", Result.Size, 64);
    Expect(Result.Word == UnwrittenWord, "status word untouched", Result.Word, UnwrittenWord);
    Expect(Result.Calls.CalculateCrc32 == 0 && Result.Calls.CopyMem == 0,
           "nothing tested or copied");
    FreePoolIfSet(Section);
  }
  EndCase();

  BeginCase("extract-allocation-warning-counts-as-success");
  {
    UINT8 *Section = BuildSection({.PayloadLength = 64});
    EXTRACTION Result = Extract(Section, {.AllocatePool = {EFI_WARN_BUFFER_TOO_SMALL, true}});
    ExpectExtracted(Result, Section + HeaderLength, 64, SignedWord);
    FreePoolIfSet(Section);
  }
  EndCase();
}

// WithoutTheEntry: the suite owns the configuration entry and may take it away for a case (a
// driver that published its own keeps it), on a firmware whose extraction is gated by it.
VOID VolumeCases(bool WithoutTheEntry) {
  UINT8 Data[VolumePayloadLength];
  FillPattern(Data, sizeof(Data), 9);
  UINT32 Size = 0;
  UINT8 *Good = BuildVolumeSection(Data, sizeof(Data), true, &Size);
  UINT8 *Tampered = BuildVolumeSection(Data, sizeof(Data), false, &Size);

  if (WithoutTheEntry &&
      BeginCaseThroughTheFirmware("volume-without-configuration-entry-is-protocol-error")) {
    RemoveExtractionEntry();
    const VOLUME_READ Missing = ReadThroughVolume(Good, Size);
    ExpectStatus(Missing.Status, EFI_PROTOCOL_ERROR, "ReadSection status");
    EndCase();
  }

  PublishExtractionEntry();
  if (BeginCaseThroughTheFirmware("volume-good-section")) {
    ExpectReadBack(ReadThroughVolume(Good, Size), Data, sizeof(Data), SignedWord);
    EndCase();
  }

  if (BeginCaseThroughTheFirmware("volume-tampered-section")) {
    const VOLUME_READ Read = ReadThroughVolume(Tampered, Size);
    if (Strict) {
      ExpectStatus(Read.PublishStatus, EFI_SUCCESS, "ProcessFirmwareVolume");
      ExpectRefusedThroughTheFirmware(Read.Status, Read.ExtractCalls, Read.ExtractStatus);
      FreePoolIfSet(Read.Buffer);
    } else {
      ExpectReadBack(Read, Data, sizeof(Data), TestFailedWord);
    }
    EndCase();
  }

  if (BeginCaseThroughTheFirmware("volume-override-policy")) {
    InstallOverridePolicy();
    const VOLUME_READ Overridden = ReadThroughVolume(Tampered, Size);
    RemoveOverridePolicy();
    ExpectReadBack(Overridden, Data, sizeof(Data), OverrideWord);
    EndCase();
  }

  FreePoolIfSet(Good);
  FreePoolIfSet(Tampered);
}

// The edited flash: the firmware booted it (its DXE volume came out of the re-encoded LZMA
// section), every architectural protocol that a guarded driver without its own dependency
// section waits for is there, and each inserted file reads back through the firmware's own
// volume with the payload and the status word expected.
VOID FlashCases(const UINT8 *Letters, UINTN LetterCount) {
  BeginCase("flash-architectural-protocols-installed");
  for (const EFI_GUID &Protocol : DXE_ARCHITECTURAL_PROTOCOLS) {
    VOID *Interface = nullptr;
    ExpectStatus(App.BootServices->LocateProtocol(&Protocol, nullptr, &Interface), EFI_SUCCESS,
                 "LocateProtocol of an architectural protocol");
  }
  EndCase();

  PublishExtractionEntry();
  for (UINTN Index = 0; Index < sizeof(FlashFiles) / sizeof(FlashFiles[0]); Index++) {
    const FLASH_FILE &File = FlashFiles[Index];
    if (!BeginCaseThroughTheFirmware(File.Case)) {
      continue;
    }
    UINT8 *Payload = nullptr;
    UINTN PayloadSize = 0;
    const FLASH_READ Read = MayReadThroughTheFirmware() ? ReadFlashFile(File.Name) : FLASH_READ{};
    if (ExpectStatus(ReadBootFile(File.PayloadPath, &Payload, &PayloadSize), EFI_SUCCESS,
                     "reading the expected payload") &&
        Expect(Index < LetterCount, "an expectation for the file") &&
        ExpectStatus(Read.Status, EFI_SUCCESS, "ReadSection through the flash volume")) {
      Expect(Read.Size == PayloadSize, "raw section length", Read.Size, PayloadSize);
      Expect(Read.Size == PayloadSize && BytesEqual(Read.Buffer, Payload, PayloadSize),
             "raw section bytes");
      const UINT32 Word = Letters[Index] == 'F' ? TestFailedWord : SignedWord;
      Expect(Read.Word == Word, "authentication status", Read.Word, Word);
    }
    FreePoolIfSet(Read.Buffer);
    FreePoolIfSet(Payload);
    EndCase();
  }
}

// ---- A flash that carries the driver ---------------------------------------------------------

// Before the suite does anything: the firmware's dispatcher started the driver from flash.
VOID DeployedDriverCase() {
  BeginCase("deployed-protocol-from-flash");
  const UINTN Count = Crc32HandleCount();
  const UINTN Wanted = ExpectedOwnInstances + 1;
  Expect(Count == Wanted, "handles under CRC32_SECTION_GUID", Count, Wanted);
  const CRC32_INSTANCE Instance = FindCrc32Instance(
      [](const EFI_LOADED_IMAGE_PROTOCOL *Image, const VOID *) {
        return LoadedFromFlashFile(Image, Strict ? STRICT_DRIVER_FILE : CONFIG_ENTRY_DRIVER_FILE);
      },
      nullptr);
  if (Instance.Protocol != nullptr) {
    Driver = Instance.Protocol;
    DriverBase = Instance.Image->ImageBase;
    DriverSize = Instance.Image->ImageSize;
  }
  Expect(Driver != nullptr, "an instance whose image was loaded from the driver's FFS file");
  // Every other handle is the firmware's own.
  OwnExtraction = OwnExtraction || Count > (Driver != nullptr ? 1U : 0U);
  Expect(FindConfigurationTable(CRC32_SECTION_GUID) != nullptr,
         "the driver published the configuration entry");
  EndCase();
}

// Before any driver is loaded: the instances of the protocol that the firmware brings itself,
// counted and never used. A firmware without section extraction (U-Boot) brings none.
VOID FirmwareInstancesCase(bool VolumePath) {
  BeginCase("firmware-own-crc32-instances");
  const UINTN Count = Crc32HandleCount();
  OwnExtraction = OwnExtraction || Count != 0;
  const UINTN Wanted = VolumePath ? ExpectedOwnInstances : 0;
  Expect(Count == Wanted, "handles under CRC32_SECTION_GUID", Count, Wanted);
  EndCase();
}

// A probe's image read back through the firmware's volumes, with the authentication status
// Wanted.
VOID ExpectProbeReadsAs(const EFI_GUID &Probe, UINT32 Wanted) {
  const FLASH_READ Read =
      MayReadThroughTheFirmware() ? ReadFlashFile(Probe, EFI_SECTION_PE32) : FLASH_READ{};
  if (ExpectStatus(Read.Status, EFI_SUCCESS, "ReadSection of the probe's image")) {
    Expect(Read.Word == Wanted, "authentication status", Read.Word, Wanted);
  }
  FreePoolIfSet(Read.Buffer);
}

// What the dispatcher did with the guarded drivers of the flash. A flash for firmware that
// brings its own extraction holds no guarded file: these cases are left out there.
VOID DeployedDispatchCases() {
  // RamDiskDxe's PE32 image replaced by the probe under its guard: the file, its dependency
  // expression and its guard kept, the probe started in its place and read back as signed.
  if (BootFileExists(ReplacedPath)) {
    if (BeginCaseThroughTheFirmware("deployed-probe-ran-in-place-of-ram-disk-dxe")) {
      Expect(ProbeStarted(RAM_DISK_DXE_FILE), "the probe started from RamDiskDxe's file");
      VOID *Interface = nullptr;
      ExpectStatus(
          App.BootServices->LocateProtocol(&EFI_RAM_DISK_PROTOCOL_GUID, nullptr, &Interface),
          EFI_NOT_FOUND, "no RAM disk protocol: RamDiskDxe's own image did not run");
      ExpectProbeReadsAs(RAM_DISK_DXE_FILE, SignedWord);
      EndCase();
    }
  } else if (BeginCaseThroughTheFirmware("deployed-guarded-firmware-driver-ran")) {
    VOID *Interface = nullptr;
    ExpectStatus(App.BootServices->LocateProtocol(&EFI_RAM_DISK_PROTOCOL_GUID, nullptr, &Interface),
                 EFI_SUCCESS, "the guarded RamDiskDxe installed the RAM disk protocol");
    EndCase();
  }

  if (BeginCaseThroughTheFirmware("deployed-good-probe-ran-and-reads-signed")) {
    Expect(ProbeStarted(GOOD_PROBE_FILE), "the good probe started");
    ExpectProbeReadsAs(GOOD_PROBE_FILE, SignedWord);
    EndCase();
  }

  // The strict image refuses the tampered probe's image: the dispatcher cannot start it, and the
  // boot goes on (this suite runs after it).
  if (Strict) {
    if (BeginCaseThroughTheFirmware("deployed-tampered-probe-not-started")) {
      Expect(!ProbeStarted(TAMPERED_PROBE_FILE), "the tampered probe did not start");
      FLASH_READ Read;
      if (MayReadThroughTheFirmware()) {
        CountExtractions();
        Read = ReadFlashFile(TAMPERED_PROBE_FILE, EFI_SECTION_PE32);
        StopCountingExtractions();
      }
      ExpectRefusedThroughTheFirmware(Read.Status, ExtractSectionCalls, LastExtractStatus);
      FreePoolIfSet(Read.Buffer);
      EndCase();
    }
    return;
  }

  // The word is fixed; what the firmware does with it is the platform's policy, measured here.
  if (!BeginCaseThroughTheFirmware("deployed-tampered-probe-reads-test-failed")) {
    return;
  }
  ExpectProbeReadsAs(TAMPERED_PROBE_FILE, TestFailedWord);
  EndCase();
  ReportLine Line;
  Line << "note: the dispatcher "
       << (ProbeStarted(TAMPERED_PROBE_FILE) ? "started the tampered probe anyway (test failed "
                                               "was not acted on)"
                                             : "did not start the tampered probe");
  Line.Print();
}

// Under Secure Boot the loader refuses the unsigned driver with a security error; the signed one
// then goes through every other case.
bool IsSecureBootRun() {
  return BootFileExists(UnsignedDriverPath);
}

VOID SecureBootCases() {
  BeginCase("secure-boot-is-enabled");
  UINT8 SecureBoot = 0;
  UINTN Size = sizeof(SecureBoot);
  const EFI_STATUS Status = App.SystemTable->RuntimeServices->GetVariable(
      u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &Size, &SecureBoot);
  ExpectStatus(Status, EFI_SUCCESS, "GetVariable SecureBoot");
  Expect(SecureBoot == 1, "SecureBoot variable", SecureBoot, 1);
  EndCase();

  // The loader refuses an image whose signature is not in db by policy (EFI_ACCESS_DENIED, as
  // this firmware does) or defers it (EFI_SECURITY_VIOLATION, with a handle that must not be
  // started); either is a refusal, anything else is not.
  BeginCase("secure-boot-refuses-unsigned-driver");
  EFI_HANDLE Image = nullptr;
  const EFI_STATUS Load = LoadBootImage(UnsignedDriverPath, &Image);
  Expect(Load == EFI_ACCESS_DENIED || Load == EFI_SECURITY_VIOLATION,
         "LoadImage refuses with a security error", Load, EFI_ACCESS_DENIED);
  if (Image != nullptr) {
    App.BootServices->UnloadImage(Image);
  }
  EndCase();
}

// What this firmware does where the UEFI standard leaves it room; reported, not judged.
VOID ReportFirmwareFacts() {
  ReportLine Vendor;
  Vendor << "note: firmware " << App.SystemTable->FirmwareVendor << " revision ";
  Vendor.Hex(App.SystemTable->FirmwareRevision);
  Vendor.Print();
  UINT8 Byte = 0;
  UINT32 Crc = UnwrittenWord;
  const EFI_STATUS CrcStatus = App.BootServices->CalculateCrc32(&Byte, 0, &Crc);
  ReportLine Line;
  Line << "note: CalculateCrc32 of no bytes returns ";
  Line.Hex(CrcStatus, 16) << " and leaves ";
  Line.Hex(Crc, 8);
  Line.Print();
  VOID *Empty = nullptr;
  const EFI_STATUS PoolStatus = App.BootServices->AllocatePool(EfiBootServicesData, 0, &Empty);
  Line << "note: AllocatePool of 0 bytes returns ";
  Line.Hex(PoolStatus, 16) << (Empty != nullptr ? " with a block" : " with no block");
  Line.Print();
  ZeroBytePoolGivesABlock = EFI_ERROR(PoolStatus) || Empty != nullptr;
  FreePoolIfSet(Empty);
  Line << "note: FreePool of a null pointer returns ";
  Line.Hex(App.BootServices->FreePool(nullptr), 16);
  Line.Print();
  // Whether Secure Boot is on and whether a platform key is enrolled (SetupMode 0), as the
  // firmware's variable store has them: OVMF32's packaged store, for one, has no keys.
  struct SECURE_BOOT_VARIABLE {
    const char *Name;
    const CHAR16 *VariableName;
  };
  constexpr SECURE_BOOT_VARIABLE Variables[] = {{"SecureBoot", u"SecureBoot"},
                                                {"SetupMode", u"SetupMode"}};
  Line << "note: Secure Boot variables:";
  for (const SECURE_BOOT_VARIABLE &Variable : Variables) {
    UINT8 Value = 0;
    UINTN Size = sizeof(Value);
    const EFI_STATUS Status = App.SystemTable->RuntimeServices->GetVariable(
        Variable.VariableName, &EFI_GLOBAL_VARIABLE, nullptr, &Size, &Value);
    Line << " " << Variable.Name << " ";
    if (EFI_ERROR(Status)) {
      Line << "unreadable (";
      Line.Hex(Status, 16) << ")";
    } else {
      Line << Value;
    }
  }
  Line.Print();
}

// The PI path of the firmware: DXE services to publish a volume, and the DXE core's section
// extraction behind its Firmware Volume2 protocol. U-Boot's UEFI has neither.
bool HasVolumePath() {
  const bool VolumePath = FindConfigurationTable(DXE_SERVICES_TABLE_GUID) != nullptr;
  if (!VolumePath) {
    ReportLine Line;
    Line << "note: no PI firmware-volume path (no DXE services table): the volume cases do not "
            "apply";
    Line.Print();
  }
  return VolumePath;
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeApp(ImageHandle, SystemTable);
  ReportLine Line;
  Line << "crc32-firmware-suite: start";
  Line.Print();
  ReportFirmwareFacts();
  const bool SecureBoot = IsSecureBootRun();
  if (SecureBoot) {
    SecureBootCases();
  }

  AttemptFirmwareReads = BootFileExists(AttemptFirmwareReadsPath);
  if (AttemptFirmwareReads) {
    InstallStandIn();
  }
  const bool VolumePath = HasVolumePath();
  const bool Deployed = BootFileExists(DeployedPath);
  Strict = BootFileExists(StrictPath);
  if (Deployed) {
    DeployedDriverCase();
  } else {
    FirmwareInstancesCase(VolumePath);
    if (VolumePath) {
      VolumeCaseWithoutTheDriver();
    }
    StartFaultCases();
    StartCase();
  }
  if (Driver != nullptr) {
    if (!Deployed) {
      StartWithWarningsCase();
    }
    ExtractResultCases();
    ExtractEdgeCases();
    if (VolumePath) {
      VolumeCases(!Deployed);
    }
    FixtureCases(VolumePath);
    UINT8 *FlashExpect = nullptr;
    UINTN FlashExpectSize = 0;
    if (!EFI_ERROR(ReadBootFile(FlashExpectPath, &FlashExpect, &FlashExpectSize))) {
      FlashCases(FlashExpect, FlashExpectSize);
    }
    FreePoolIfSet(FlashExpect);
  }
  if (Deployed) {
    DeployedDispatchCases();
    if (SecureBoot && Driver != nullptr) {
      Line << "note: under Secure Boot the dispatcher started the unsigned files of the flash: "
              "the image checks apply to images from outside the flash";
      Line.Print();
    }
  }

  if (AttemptFirmwareReads) {
    StandInCase();
  }
  ReportLeftOut();
  Line << "crc32-firmware-suite: complete: " << CasesRun << " cases, " << CasesFailed << " failed";
  Line.Print();
  ShutDown();
}
