// SPDX-License-Identifier: MIT
// Secure Boot: enabled, and the unsigned driver refused by the loader.

#include "FirmwareSuite.h"

namespace Suite {

namespace {

// Present only on a Secure Boot run, where the driver at DriverPath is signed and this is not.
constexpr const CHAR16 *UnsignedDriverPath = u"\\crc32\\unsigned\\Crc32SectionExtract.efi";

} // namespace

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

} // namespace Suite
