// SPDX-License-Identifier: MIT
// ExtractSection for CRC32 GUIDed sections: checks the section, hands back a new pool copy of
// its payload and reports in the authentication-status word whether the payload's CRC-32 held.
// A CRC mismatch is reported in that word only; the extraction itself still succeeds.
//
// Built with CRC32_REFUSE_CRC_MISMATCH (the strict image), a mismatch fails the extraction
// instead, for platforms that must never run a corrupted file and have no security policy that
// acts on the word: EFI_CRC_ERROR, no payload, nothing left allocated, and the word still says
// test failed, so that a caller that looks can tell why.

#include "Crc32GuidedSection.h"
#include "Crc32SectionLayout.h"

#ifndef CRC32_REFUSE_CRC_MISMATCH
#define CRC32_REFUSE_CRC_MISMATCH 0
#endif

EFI_BOOT_SERVICES *SavedBootServices;

namespace {

bool OverridePolicyInstalled(EFI_BOOT_SERVICES *Services) {
  VOID *Interface;
  return !EFI_ERROR(Services->LocateProtocol(&OVERRIDE_POLICY_PROTOCOL_GUID, nullptr, &Interface));
}

// CalculateCrc32 may refuse an empty buffer and leave the result unwritten; the CRC-32 of no
// bytes is 0. On a non-empty payload a computation that did not run never counts as a match.
bool PayloadCrc32Matches(EFI_BOOT_SERVICES *Services, const UINT8 *Section, const UINT8 *Payload,
                         UINTN PayloadLength) {
  UINT32 Computed = 0;
  const EFI_STATUS Status = Services->CalculateCrc32(Payload, PayloadLength, &Computed);
  if (EFI_ERROR(Status) && PayloadLength != 0) {
    return false;
  }
  return Computed == SectionPayloadCrc32(Section);
}

} // namespace

extern "C" EFI_STATUS EFIAPI ExtractCrc32Section(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This,
                                                 const VOID *InputSection, VOID **OutputBuffer,
                                                 UINTN *OutputSize, UINT32 *AuthenticationStatus) {
  (VOID) This;
  if (OutputBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *OutputBuffer = nullptr;

  // Size is read first and bounds every later read: a section too short for its own header, or
  // whose payload would start past its end, is rejected before anything is allocated.
  const UINT8 *Section = static_cast<const UINT8 *>(InputSection);
  const UINT32 Size = SectionSize(Section);
  if (Size < CRC32_SECTION_HEADER_SIZE || !SectionHasCrc32Guid(Section)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT16 DataOffset = SectionDataOffset(Section);
  if (DataOffset > Size) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Payload = Section + DataOffset;
  *OutputSize = Size - DataOffset;

  // The saved table never changes once DriverEntry has stored it: read once, it stays in a
  // register for every call below.
  EFI_BOOT_SERVICES *const Services = SavedBootServices;
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, *OutputSize, OutputBuffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  *AuthenticationStatus = AUTH_STATUS_IMAGE_SIGNED_WORD;
  if (OverridePolicyInstalled(Services)) {
    *AuthenticationStatus |= AUTH_STATUS_PLATFORM_OVERRIDE_WORD;
  } else if (!PayloadCrc32Matches(Services, Section, Payload, *OutputSize)) {
    *AuthenticationStatus |= AUTH_STATUS_TEST_FAILED_WORD;
#if CRC32_REFUSE_CRC_MISMATCH
    Services->FreePool(*OutputBuffer);
    *OutputBuffer = nullptr;
    return EFI_CRC_ERROR;
#endif
  }
  Services->CopyMem(*OutputBuffer, Payload, *OutputSize);
  return EFI_SUCCESS;
}
