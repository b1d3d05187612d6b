// SPDX-License-Identifier: MIT
// EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL: the PI protocol through which the firmware's section
// extraction hands a GUID-defined section to the driver that understands its GUID.
#pragma once

#include "Uefi/UefiBaseType.h"

struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_EXTRACT_GUIDED_SECTION)(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This,
                                                       const VOID *InputSection,
                                                       VOID **OutputBuffer, UINTN *OutputSize,
                                                       UINT32 *AuthenticationStatus);

struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL {
  EFI_EXTRACT_GUIDED_SECTION ExtractSection;
};
static_assert(sizeof(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL) == PerBinding(8, 4));
