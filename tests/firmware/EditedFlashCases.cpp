// SPDX-License-Identifier: MIT
// The edited flash: files that crc32-section inserted into OVMF's DXE volume and guarded,
// read back through the firmware's own volume.

#include "DeployedFlash.h"
#include "FirmwareSuite.h"
#include "FirmwareVolumeBuilder.h"
#include "Pi/ArchitecturalProtocols.h"

namespace Suite {

namespace {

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

} // namespace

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

} // namespace Suite
