// SPDX-License-Identifier: MIT
// Enrolls Secure Boot test keys in a variable store that has none: a UEFI application that
// writes db, KEK and PK (in that order: once PK is there the store leaves setup mode) from the
// authenticated variables on its boot volume, made by crc32_authenticated_variable and signed
// with the test key. One line a variable ("enroll NAME: STATUS"), a completion line, and the
// machine is shut down; the store keeps the keys for the next boot. Where the boot volume holds
// \crc32\then.efi, that application is started instead, under the keys just enrolled: U-Boot's
// UEFI verifies images from the moment PK is set, and its store does not outlive the boot on a
// disk without an EFI system partition.

#include "UefiApp.h"

namespace {

// {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} holds PK and KEK, {D719B2CB-3D3A-4596-A3BC-DAD00E67656F}
// the signature database.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

// Non-volatile, boot and run time, time-based authenticated writes.
constexpr UINT32 KeyVariableAttributes = 0x01 | 0x02 | 0x04 | 0x20;

struct KEY_VARIABLE {
  const char *Name;
  const CHAR16 *VariableName;
  const EFI_GUID *VendorGuid;
  const CHAR16 *Path;
};
constexpr KEY_VARIABLE KeyVariables[] = {
    {"db", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, u"\\crc32\\keys\\db.auth"},
    {"KEK", u"KEK", &EFI_GLOBAL_VARIABLE, u"\\crc32\\keys\\KEK.auth"},
    {"PK", u"PK", &EFI_GLOBAL_VARIABLE, u"\\crc32\\keys\\PK.auth"},
};

constexpr const CHAR16 *NextApplicationPath = u"\\crc32\\then.efi";

UINT8 ReadByteVariable(const CHAR16 *Name) {
  UINT8 Value = 0xFF;
  UINTN Size = sizeof(Value);
  App.SystemTable->RuntimeServices->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, &Value);
  return Value;
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeApp(ImageHandle, SystemTable);
  UINTN Failed = 0;
  for (const KEY_VARIABLE &Variable : KeyVariables) {
    UINT8 *Data = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = ReadBootFile(Variable.Path, &Data, &Size);
    if (!EFI_ERROR(Status)) {
      Status = App.SystemTable->RuntimeServices->SetVariable(
          Variable.VariableName, Variable.VendorGuid, KeyVariableAttributes, Size, Data);
    }
    FreePoolIfSet(Data);
    Failed += EFI_ERROR(Status) ? 1 : 0;
    ReportLine Line;
    Line << "enroll " << Variable.Name << ": ";
    Line.Hex(Status, 16);
    Line.Print();
  }
  ReportLine Line;
  Line << "enroll: complete: " << Failed << " failed, SetupMode "
       << static_cast<UINT64>(ReadByteVariable(u"SetupMode"));
  Line.Print();
  if (BootFileExists(NextApplicationPath)) {
    EFI_HANDLE Next = nullptr;
    EFI_STATUS Status = LoadBootImage(NextApplicationPath, &Next);
    if (!EFI_ERROR(Status)) {
      Status = App.BootServices->StartImage(Next, nullptr, nullptr);
    }
    ReportLine Returned;
    Returned << "enroll: the next application returned ";
    Returned.Hex(Status, 16);
    Returned.Print();
  }
  ShutDown();
}
