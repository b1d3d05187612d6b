// SPDX-License-Identifier: MIT
// The demonstration: a UEFI application booted on a flash that carries the driver. It reports
// what the firmware's dispatcher did with each file of the deployment, and has the firmware
// open three CRC32 GUIDed sections, each from a firmware volume of its own, through the
// Firmware Volume2 protocol and the driver from flash. On a flash that carries the strict image
// (\demo\strict on the boot volume) the driver's file is that image's. One line each goes to the
// console:
//   demo file NAME: started yes|no status 0x... word 0x...
//   demo NAME: status 0x... length N word 0x...

#include "Crc32GuidedSection.h"
#include "DeployedFlash.h"
#include "FirmwareVolumeBuilder.h"
#include "UefiApp.h"

namespace {

struct DEMO_SECTION {
  const char *Name;
  const CHAR16 *Path;
  bool UnderOverridePolicy;
};

constexpr DEMO_SECTION Sections[] = {
    {"good", u"\\demo\\good.sec", false},
    {"tampered", u"\\demo\\tampered.sec", false},
    {"override", u"\\demo\\override.sec", true},
};

VOID OpenSection(const DEMO_SECTION &Demo) {
  UINT8 *Section = nullptr;
  UINTN Size = 0;
  VOID *Buffer = nullptr;
  UINTN Length = 0;
  UINT32 Word = 0;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;

  EFI_STATUS Status = ReadBootFile(Demo.Path, &Section, &Size);
  if (!EFI_ERROR(Status)) {
    Status = PublishVolumeWithSection(Section, static_cast<UINT32>(Size), &Volume);
  }
  if (!EFI_ERROR(Status)) {
    if (Demo.UnderOverridePolicy) {
      InstallOverridePolicy();
    }
    Status =
        Volume->ReadSection(Volume, &TEST_FILE_NAME, EFI_SECTION_RAW, 0, &Buffer, &Length, &Word);
    if (Demo.UnderOverridePolicy) {
      RemoveOverridePolicy();
    }
  }
  ReportLine Line;
  Line << "demo " << Demo.Name << ": status ";
  Line.Hex(Status, 16) << " length " << Length << " word ";
  Line.Hex(Word, 8);
  Line.Print();
  FreePoolIfSet(Buffer);
  FreePoolIfSet(Section);
}

bool ProtocolPresent(const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(App.BootServices->LocateProtocol(&Protocol, nullptr, &Interface));
}

// The driver started from flash: an instance of the CRC32 protocol whose image came from its file.
bool DriverStartedFromFlash(const EFI_GUID &File) {
  return FindCrc32Instance(
             [](const EFI_LOADED_IMAGE_PROTOCOL *Image, const VOID *Context) {
               return LoadedFromFlashFile(Image, *static_cast<const EFI_GUID *>(Context));
             },
             &File)
             .Protocol != nullptr;
}

VOID ReportFile(const char *Name, const EFI_GUID &File, bool Started) {
  const FLASH_READ Read = ReadFlashFile(File, EFI_SECTION_PE32);
  ReportLine Line;
  Line << "demo file " << Name << ": started " << (Started ? "yes" : "no") << " status ";
  Line.Hex(Read.Status, 16) << " word ";
  Line.Hex(Read.Word, 8);
  Line.Print();
  FreePoolIfSet(Read.Buffer);
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeApp(ImageHandle, SystemTable);
  const EFI_GUID &DriverFile =
      BootFileExists(u"\\demo\\strict") ? STRICT_DRIVER_FILE : CONFIG_ENTRY_DRIVER_FILE;
  ReportFile("driver", DriverFile, DriverStartedFromFlash(DriverFile));
  ReportFile("RamDiskDxe", RAM_DISK_DXE_FILE, ProtocolPresent(EFI_RAM_DISK_PROTOCOL_GUID));
  ReportFile("probe", GOOD_PROBE_FILE, ProbeStarted(GOOD_PROBE_FILE));
  ReportFile("tampered-probe", TAMPERED_PROBE_FILE, ProbeStarted(TAMPERED_PROBE_FILE));
  for (const DEMO_SECTION &Demo : Sections) {
    OpenSection(Demo);
  }
  ReportLine Done;
  Done << "demo: done";
  Done.Print();
  ShutDown();
}
