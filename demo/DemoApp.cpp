// The demonstration: a UEFI application that loads the driver from its boot volume and has the
// firmware open three CRC32 GUIDed sections, each from a firmware volume of its own, through
// the Firmware Volume2 protocol. One line per section goes to the console:
//   demo NAME: status 0x... length N word 0x...

#include "Crc32GuidedSection.h"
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

VOID Say(const char *Text, EFI_STATUS Status) {
  ReportLine Line;
  Line << "demo: " << Text << " ";
  Line.Hex(Status, 16);
  Line.Print();
}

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

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeApp(ImageHandle, SystemTable);
  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = LoadBootImage(u"\\demo\\Crc32SectionExtract.efi", &Driver);
  if (!EFI_ERROR(Status)) {
    Status = App.BootServices->StartImage(Driver, nullptr, nullptr);
  }
  Say("driver started with status", Status);
  PublishExtractionEntry();
  for (const DEMO_SECTION &Demo : Sections) {
    OpenSection(Demo);
  }
  ReportLine Done;
  Done << "demo: done";
  Done.Print();
  ShutDown();
}
