// SPDX-License-Identifier: MIT
// The driver under test: started from the boot volume with the services hooked, called
// directly, and read through the firmware's own section extraction.

#include "FirmwareSuite.h"
#include "FirmwareVolumeBuilder.h"
#include "Pi/FirmwareVolume2.h"
#include "Uefi/LoadedImage.h"

namespace Suite {

// ---- The driver under test -------------------------------------------------------------------

namespace {

constexpr UINT16 ProcessingRequiredAndAuthValid = 0x03;

// UnwrittenSize as an output pointer before the call.
VOID *const UnwrittenPointer = reinterpret_cast<VOID *>(UnwrittenSize);

UINTN Crc32Handles(EFI_HANDLE **Handles) {
  UINTN Count = 0;
  *Handles = nullptr;
  if (EFI_ERROR(App.BootServices->LocateHandleBuffer(ByProtocol, &CRC32_SECTION_GUID, nullptr,
                                                     &Count, Handles))) {
    return 0;
  }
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

} // namespace

UINTN Crc32HandleCount() {
  EFI_HANDLE *Handles = nullptr;
  const UINTN Count = Crc32Handles(&Handles);
  FreePoolIfSet(Handles);
  return Count;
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

EXTRACTION Extract(const VOID *Section, const SERVICE_HOOKS &Hooks) {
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

namespace {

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

} // namespace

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

namespace {

EFI_EXTRACT_GUIDED_SECTION DriverExtractSection;

EFI_STATUS EFIAPI CountedExtractSection(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This,
                                        const VOID *InputSection, VOID **OutputBuffer,
                                        UINTN *OutputSize, UINT32 *AuthenticationStatus) {
  ExtractSectionCalls++;
  LastExtractStatus =
      DriverExtractSection(This, InputSection, OutputBuffer, OutputSize, AuthenticationStatus);
  return LastExtractStatus;
}

} // namespace

UINTN ExtractSectionCalls;
EFI_STATUS LastExtractStatus;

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

} // namespace Suite
