// SPDX-License-Identifier: MIT
// Starting the driver: each failed start, a good start and a start with warnings.

#include "FirmwareSuite.h"

namespace Suite {

namespace {

struct START_FAULT {
  const char *Name;
  HOOK_OUTCOME Allocate;
  HOOK_OUTCOME Install;
  EFI_STATUS Expected;
  UINTN Frees;
};

} // namespace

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

namespace {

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

} // namespace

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

} // namespace Suite
