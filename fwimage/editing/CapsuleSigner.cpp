// SPDX-License-Identifier: MIT
#include "CapsuleSigner.h"

#include "OpensslHandles.h"

#include <openssl/pem.h>

#include <climits>
#include <memory>

namespace FwImage {

namespace {

using Openssl::Bio;
using Openssl::Certificate;
using Openssl::PrivateKey;
using Openssl::Signature;

EditError CryptoFailure(const std::string &What) {
  return EditError{Openssl::ErrorText(What)};
}

Bio MemoryOf(ByteSpan Data) {
  return Bio(BIO_new_mem_buf(Data.data(), static_cast<int>(Data.size())));
}

// An encrypted key would make libcrypto ask for a passphrase on the terminal: it is refused.
int NoPassphrase(char *, int, int, void *) {
  return -1;
}

} // namespace

OrError<Bytes> SignDetached(ByteSpan Data, const SigningKey &Key) {
  if (Data.size() > static_cast<std::size_t>(INT_MAX) ||
      Key.Key.size() > static_cast<std::size_t>(INT_MAX) ||
      Key.Certificate.size() > static_cast<std::size_t>(INT_MAX)) {
    return EditError{"the data, the key or the certificate is too large to sign with"};
  }
  const PrivateKey Private(
      PEM_read_bio_PrivateKey(MemoryOf(Key.Key).get(), nullptr, NoPassphrase, nullptr));
  if (!Private) {
    return CryptoFailure(
        "the signing key cannot be read: it must be an unencrypted PEM private key");
  }
  Certificate Signer(PEM_read_bio_X509(MemoryOf(Key.Certificate).get(), nullptr, nullptr, nullptr));
  if (!Signer) {
    ERR_clear_error();
    const unsigned char *At = Key.Certificate.data();
    Signer.reset(d2i_X509(nullptr, &At, static_cast<long>(Key.Certificate.size())));
  }
  if (!Signer) {
    return CryptoFailure("the signing certificate cannot be read: it must be an X.509 certificate, "
                         "PEM or DER");
  }
  if (X509_check_private_key(Signer.get(), Private.get()) != 1) {
    return CryptoFailure("the signing key is not the certificate's");
  }
  const Signature Made(PKCS7_sign(Signer.get(), Private.get(), nullptr, MemoryOf(Data).get(),
                                  PKCS7_BINARY | PKCS7_DETACHED));
  if (!Made) {
    return CryptoFailure("the payload cannot be signed");
  }
  unsigned char *Out = nullptr;
  const int Length = i2d_PKCS7(Made.get(), &Out);
  if (Length <= 0) {
    return CryptoFailure("the signature cannot be written");
  }
  Bytes Der(Out, Out + Length);
  OPENSSL_free(Out);
  ERR_clear_error();
  return Der;
}

} // namespace FwImage
