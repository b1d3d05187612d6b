// SPDX-License-Identifier: MIT
// Base types of UEFI for its five bindings here, x64, AArch64, IA32, 32-bit Arm and RISC-V 64:
// fixed-width integers, EFI_STATUS and its codes, EFI_GUID, handles, memory types and the common
// table header.
//
// The same header serves the freestanding driver images (targets x86_64-, aarch64-, i686- and
// thumbv7-unknown-windows, where `long` is 32 bits; riscv64-unknown-elf, where it is 64) and host
// builds (x86_64 Linux, where `long` is 64 bits), so every width is spelled with a type that has
// the same size on all, and asserted below. UINTN and pointers are as wide as the binding's
// native word: 64 bits on x64, AArch64 and RISC-V 64, 32 bits on IA32 and Arm.
#pragma once

// Firmware-facing functions and function pointers use the UEFI calling convention of the
// processor. On x64 that is the Microsoft one: the Windows target uses it already, a Linux host
// must ask for it. On AArch64 it is the platform's standard procedure call standard (AAPCS64).
// On IA32 it is the C convention (cdecl: arguments on the stack, the caller pops them), which
// the i686 Windows target uses for every free function; on 32-bit Arm it is the AAPCS, with
// no floating-point arguments anywhere in the interfaces. On RISC-V 64 it is the standard
// calling convention of the LP64 ABI, the target's own.
#if defined(__x86_64__)
#define EFIAPI               __attribute__((ms_abi))
#define EFI_NATIVE_WORD_BITS 64
#elif defined(__aarch64__)
#define EFIAPI
#define EFI_NATIVE_WORD_BITS 64
#elif defined(__i386__)
#define EFIAPI               __attribute__((cdecl))
#define EFI_NATIVE_WORD_BITS 32
#elif defined(__arm__)
#define EFIAPI
#define EFI_NATIVE_WORD_BITS 32
#elif defined(__riscv) && __riscv_xlen == 64
#define EFIAPI
#define EFI_NATIVE_WORD_BITS 64
#else
#error "UEFI types are defined here for x64, AArch64, IA32, 32-bit Arm and RISC-V 64 only"
#endif

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
#if EFI_NATIVE_WORD_BITS == 64
typedef unsigned long long UINTN;
typedef long long INTN;
#else
typedef unsigned int UINTN;
typedef int INTN;
#endif
typedef unsigned char BOOLEAN;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4);
static_assert(sizeof(UINT64) == 8 && alignof(UINT64) == 8);
static_assert(sizeof(UINTN) * 8 == EFI_NATIVE_WORD_BITS && sizeof(INTN) == sizeof(UINTN));
static_assert(sizeof(CHAR16) == 2 && sizeof(VOID *) == sizeof(UINTN));

// An offset in one of the standard's tables, as the 64-bit bindings and the 32-bit ones lay it
// out: where members are pointers or UINTN, the two differ.
constexpr UINTN PerBinding(UINTN Offset64, UINTN Offset32) {
  return EFI_NATIVE_WORD_BITS == 64 ? Offset64 : Offset32;
}

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

// Status codes: an error has the top bit of UINTN set; a nonzero code with the top bit clear is
// a warning.
inline constexpr EFI_STATUS EFI_ERROR_BIT = static_cast<EFI_STATUS>(1)
                                            << (EFI_NATIVE_WORD_BITS - 1);
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// A service failed exactly when its status has the top bit set; warnings count as success.
constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return static_cast<INTN>(Status) < 0;
}

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// GUIDs are compared as 16 raw bytes, at any alignment: two 64-bit words each, which the
// compiler reads with plain loads (a fixed-size __builtin_memcpy never becomes a call).
inline bool GuidBytesEqual(const VOID *Left, const VOID *Right) {
  UINT64 A[2];
  UINT64 B[2];
  __builtin_memcpy(A, Left, sizeof(A));
  __builtin_memcpy(B, Right, sizeof(B));
  return ((A[0] ^ B[0]) | (A[1] ^ B[1])) == 0;
}
static_assert(sizeof(UINT64[2]) == sizeof(EFI_GUID));

// Memory types are an open set (the firmware and OEMs may add their own), so they are
// fixed-width constants rather than a closed enum.
typedef UINT32 EFI_MEMORY_TYPE;
inline constexpr EFI_MEMORY_TYPE EfiLoaderData = 2;
inline constexpr EFI_MEMORY_TYPE EfiBootServicesCode = 3;
inline constexpr EFI_MEMORY_TYPE EfiBootServicesData = 4;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
