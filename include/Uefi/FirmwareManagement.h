// SPDX-License-Identifier: MIT
// The firmware management (FMP) capsule: the body of a capsule whose GUID is
// EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID. Its header lists the offsets of its items, embedded
// drivers first and then payloads, each offset counted from the start of this header; each
// payload is an image header, the update image and the vendor code. An update image that the
// firmware authenticates starts with EFI_FIRMWARE_IMAGE_AUTHENTICATION.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Uefi/WinCertificate.h"

// {6DCBD5ED-E82D-4C44-BDA1-7194199AD92A}
inline constexpr EFI_GUID EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID = {
    0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};

// Followed by UINT64 ItemOffsetList[EmbeddedDriverCount + PayloadItemCount].
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER {
  UINT32 Version;
  UINT16 EmbeddedDriverCount;
  UINT16 PayloadItemCount;
};
static_assert(__builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, EmbeddedDriverCount) == 4);
static_assert(__builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, PayloadItemCount) == 6);
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) == 8);

inline constexpr UINT32 EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION = 0x00000001;

// Version 1 ends after UpdateVendorCodeSize, version 2 after UpdateHardwareInstance, version 3
// (the current one) after ImageCapsuleSupport.
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER {
  UINT32 Version;
  EFI_GUID UpdateImageTypeId;
  UINT8 UpdateImageIndex;
  UINT8 reserved_bytes[3];
  UINT32 UpdateImageSize;
  UINT32 UpdateVendorCodeSize;
  UINT64 UpdateHardwareInstance;
  UINT64 ImageCapsuleSupport;
};
static_assert(__builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId) ==
              4);
static_assert(__builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageIndex) ==
              20);
static_assert(__builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize) ==
              24);
static_assert(__builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER,
                                 UpdateVendorCodeSize) == 28);
static_assert(__builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER,
                                 UpdateHardwareInstance) == 32);
static_assert(__builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER,
                                 ImageCapsuleSupport) == 40);
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER) == 48);

inline constexpr UINT32 EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_INIT_VERSION = 0x00000003;
// The size of the image header in each version.
inline constexpr UINT32 FMP_IMAGE_HEADER_V1_SIZE =
    __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateHardwareInstance);
inline constexpr UINT32 FMP_IMAGE_HEADER_V2_SIZE =
    __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, ImageCapsuleSupport);
inline constexpr UINT32 FMP_IMAGE_HEADER_V3_SIZE =
    sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER);

// ImageCapsuleSupport bits.
inline constexpr UINT64 CAPSULE_SUPPORT_AUTHENTICATION = 0x0000000000000001;
inline constexpr UINT64 CAPSULE_SUPPORT_DEPENDENCY = 0x0000000000000002;

// The signed data is the image after AuthInfo (at offset sizeof(MonotonicCount) +
// AuthInfo.Hdr.dwLength), followed by MonotonicCount's 8 bytes, little-endian.
struct EFI_FIRMWARE_IMAGE_AUTHENTICATION {
  UINT64 MonotonicCount;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(__builtin_offsetof(EFI_FIRMWARE_IMAGE_AUTHENTICATION, AuthInfo) == 8);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_AUTHENTICATION) == 32);
