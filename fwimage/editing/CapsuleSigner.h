// SPDX-License-Identifier: MIT
// Signing an FMP payload as a firmware checks it, through OpenSSL's libcrypto: a detached PKCS7
// SignedData (DER, SHA-256) over the image after the authentication followed by the monotonic
// count, by a key and its certificate.
#pragma once

#include "EditError.h"
#include "FirmwareImage.h"

namespace FwImage {

// The private key (PEM, unencrypted) and its certificate (PEM or DER), as the files hold them.
struct SigningKey {
  Bytes Key;
  Bytes Certificate;
};

// The signature of Data by Key, or why it cannot be made (a key that cannot be read, is
// encrypted, or is not the certificate's).
OrError<Bytes> SignDetached(ByteSpan Data, const SigningKey &Key);

} // namespace FwImage
