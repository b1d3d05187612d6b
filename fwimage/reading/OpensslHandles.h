// SPDX-License-Identifier: MIT
// libcrypto's objects owned as unique pointers, for the verifier and the signer of capsule
// payloads, the only two files that use libcrypto.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace FwImage::Openssl {

template <typename T, void (*Free)(T *)> struct Freer {
  void operator()(T *Object) const { Free(Object); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Signature = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;

// What libcrypto last said went wrong, after What, and its error queue emptied.
inline std::string ErrorText(const std::string &What) {
  const unsigned long Code = ERR_peek_last_error();
  ERR_clear_error();
  const char *Reason = Code != 0 ? ERR_reason_error_string(Code) : nullptr;
  return Reason ? What + " (" + Reason + ")" : What;
}

} // namespace FwImage::Openssl
