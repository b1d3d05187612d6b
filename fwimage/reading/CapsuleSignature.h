// SPDX-License-Identifier: MIT
// The check of an FMP payload's PKCS7 signature, through OpenSSL's libcrypto: the parse records
// the certificate and the bytes it signs, and this verifier alone reads them as cryptography.
// The signed data is the image after the authentication, followed by the monotonic count's 8
// bytes, little-endian; the signature is a detached PKCS7 SignedData.
#pragma once

#include "FirmwareImage.h"

#include <string>
#include <variant>
#include <vector>

namespace FwImage {

// The certificates a signature must lead to, each in DER.
struct TrustedCertificates {
  std::vector<Bytes> Der;
};

// The certificates in a file, PEM (any number) or one DER certificate; or why there are none.
std::variant<TrustedCertificates, std::string> ReadTrustedCertificates(ByteSpan File);

// Sets each authenticated payload's signature in the tree: valid when it verifies over its
// signed data and its signer's chain leads to a trusted certificate, invalid with why when not;
// a payload whose authentication could not be read stays not checked. A dependency expression
// after the authentication is signed with the image after it.
void CheckCapsuleSignatures(Element &Root, const TrustedCertificates &Trust);

// The bytes the signature of an authentication covers: Signed, then the count.
Bytes SignedData(const AuthenticationFacts &Facts);

} // namespace FwImage
