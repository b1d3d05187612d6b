// SPDX-License-Identifier: MIT
// The certificate headers that authenticated UEFI data carries: WIN_CERTIFICATE, and the form
// whose certificate type is a GUID, with the PKCS7 type that FMP images are signed in.
#pragma once

#include "Uefi/UefiBaseType.h"

struct WIN_CERTIFICATE {
  UINT32 dwLength; // this header, and all that follows it that belongs to the certificate
  UINT16 wRevision;
  UINT16 wCertificateType;
};
static_assert(__builtin_offsetof(WIN_CERTIFICATE, wRevision) == 4);
static_assert(__builtin_offsetof(WIN_CERTIFICATE, wCertificateType) == 6);
static_assert(sizeof(WIN_CERTIFICATE) == 8);

inline constexpr UINT16 WIN_CERT_REVISION_2_0 = 0x0200;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;

// The certificate data, CertData, follows CertType: dwLength - sizeof(WIN_CERTIFICATE_UEFI_GUID)
// bytes of it.
struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
};
static_assert(__builtin_offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);
static_assert(sizeof(WIN_CERTIFICATE_UEFI_GUID) == 24);

// {4AAFD29D-68DF-49EE-8AA9-347D375665A7}: CertData is a DER-encoded PKCS7 SignedData.
inline constexpr EFI_GUID EFI_CERT_TYPE_PKCS7_GUID = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
