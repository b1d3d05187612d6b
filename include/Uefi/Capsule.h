// SPDX-License-Identifier: MIT
// The header of an update capsule, as UpdateCapsule receives one and as capsule files carry it:
// the GUID that says what the body is, the header's own size, the flags and the size of the
// whole capsule, header included.
#pragma once

#include "Uefi/UefiBaseType.h"

struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize; // the body starts here; it may leave room after the fields below
  UINT32 Flags;
  UINT32 CapsuleImageSize; // header and body
};
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, HeaderSize) == 16);
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, Flags) == 20);
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize) == 24);
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);

// The upper 16 bits of Flags are defined for every capsule; the lower 16 belong to the capsule
// GUID's owner.
inline constexpr UINT32 CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000;
inline constexpr UINT32 CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000;
inline constexpr UINT32 CAPSULE_FLAGS_INITIATE_RESET = 0x00040000;
