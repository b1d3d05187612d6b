// SPDX-License-Identifier: MIT
// What the CRC32 section extraction and the driver entry share: the two GUIDs, the
// authentication-status words, the boot-services pointer and the extraction routine.
#pragma once

#include "Pi/GuidedSectionExtraction.h"
#include "Uefi/BootServices.h"
#include "Uefi/UefiBaseType.h"

// {FC1BCDB0-7D31-49AA-936A-A4600D9DD083}: marks CRC32 GUIDed sections, and is the protocol GUID
// under which the extraction protocol is published.
inline constexpr EFI_GUID CRC32_SECTION_GUID = {
    0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};

// {78E4D245-CD4D-4A05-A2BA-4743E86CFCAB}: a platform that installs any protocol under this GUID
// switches the CRC test off. Its interface is never read.
inline constexpr EFI_GUID OVERRIDE_POLICY_PROTOCOL_GUID = {
    0x78E4D245, 0xCD4D, 0x4A05, {0xA2, 0xBA, 0x47, 0x43, 0xE8, 0x6C, 0xFC, 0xAB}};

// Authentication-status flags of the PI section extraction, as they stand in the low group
// (bits 0 to 3) of the status word.
inline constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
inline constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
inline constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;

// Every flag is reported in both groups at once: the low group describes this section, the
// group at bits 16 to 19 the aggregate of the sections that enclose it.
inline constexpr UINT32 AUTH_STATUS_AGGREGATE_SHIFT = 16;
constexpr UINT32 AuthStatusWord(UINT32 Flags) {
  return Flags | (Flags << AUTH_STATUS_AGGREGATE_SHIFT);
}

inline constexpr UINT32 AUTH_STATUS_PLATFORM_OVERRIDE_WORD =
    AuthStatusWord(EFI_AUTH_STATUS_PLATFORM_OVERRIDE);
inline constexpr UINT32 AUTH_STATUS_IMAGE_SIGNED_WORD =
    AuthStatusWord(EFI_AUTH_STATUS_IMAGE_SIGNED);
inline constexpr UINT32 AUTH_STATUS_TEST_FAILED_WORD = AuthStatusWord(EFI_AUTH_STATUS_TEST_FAILED);
static_assert(AUTH_STATUS_PLATFORM_OVERRIDE_WORD == 0x00010001);
static_assert(AUTH_STATUS_IMAGE_SIGNED_WORD == 0x00020002);
static_assert(AUTH_STATUS_TEST_FAILED_WORD == 0x00080008);

// The firmware's boot-services table, stored once by DriverEntry before the extraction protocol
// is published; every firmware service the driver uses is called through it.
extern EFI_BOOT_SERVICES *SavedBootServices;

// ExtractSection of the published protocol: returns a new pool copy of the section's payload,
// its length and the authentication-status word.
extern "C" EFI_STATUS EFIAPI ExtractCrc32Section(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This,
                                                 const VOID *InputSection, VOID **OutputBuffer,
                                                 UINTN *OutputSize, UINT32 *AuthenticationStatus);
