// SPDX-License-Identifier: MIT
// Dependency expressions of the DXE dispatcher: a postfix program of opcodes, PUSH followed by
// the GUID of a protocol, ended by END.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef UINT8 EFI_DEP_OPCODE;
inline constexpr EFI_DEP_OPCODE EFI_DEP_BEFORE = 0x00;
inline constexpr EFI_DEP_OPCODE EFI_DEP_AFTER = 0x01;
inline constexpr EFI_DEP_OPCODE EFI_DEP_PUSH = 0x02;
inline constexpr EFI_DEP_OPCODE EFI_DEP_AND = 0x03;
inline constexpr EFI_DEP_OPCODE EFI_DEP_OR = 0x04;
inline constexpr EFI_DEP_OPCODE EFI_DEP_NOT = 0x05;
inline constexpr EFI_DEP_OPCODE EFI_DEP_TRUE = 0x06;
inline constexpr EFI_DEP_OPCODE EFI_DEP_FALSE = 0x07;
inline constexpr EFI_DEP_OPCODE EFI_DEP_END = 0x08;
inline constexpr EFI_DEP_OPCODE EFI_DEP_SOR = 0x09;

// BEFORE and AFTER take a GUID too, and stand alone before END.
inline constexpr UINTN EFI_DEP_GUID_OPERAND_SIZE = sizeof(EFI_GUID);
