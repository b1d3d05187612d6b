// SPDX-License-Identifier: MIT
#include "CapsuleSignature.h"

#include "OpensslHandles.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>

namespace FwImage {

namespace {

using Openssl::Bio;
using Openssl::Certificate;
using Openssl::Signature;
using Store = std::unique_ptr<X509_STORE, Openssl::Freer<X509_STORE, X509_STORE_free>>;
void FreeCertificates(STACK_OF(X509) * Stack) {
  sk_X509_pop_free(Stack, X509_free);
}
using Certificates =
    std::unique_ptr<STACK_OF(X509), Openssl::Freer<STACK_OF(X509), FreeCertificates>>;

constexpr unsigned MonotonicCountSize = 8;

Bytes Der(X509 *Object) {
  unsigned char *Out = nullptr;
  const int Length = i2d_X509(Object, &Out);
  if (Length <= 0) {
    return {};
  }
  Bytes Copy(Out, Out + Length);
  OPENSSL_free(Out);
  return Copy;
}

Certificate FromDer(const Bytes &Bytes) {
  const unsigned char *At = Bytes.data();
  return Certificate(d2i_X509(nullptr, &At, static_cast<long>(Bytes.size())));
}

// The PKCS7 ContentInfo of the certificate data, which must be all of it.
Signature ReadSignature(ByteSpan Data) {
  if (Data.size() > static_cast<std::size_t>(LONG_MAX)) {
    return nullptr;
  }
  const unsigned char *At = Data.data();
  Signature Read(d2i_PKCS7(nullptr, &At, static_cast<long>(Data.size())));
  if (Read && At != Data.data() + Data.size()) {
    return nullptr;
  }
  return Read;
}

SignatureVerdict Verify(const AuthenticationFacts &Facts, const TrustedCertificates &Trust,
                        std::string &Why) {
  const Signature Read = ReadSignature(Facts.Certificate);
  if (!Read || !PKCS7_type_is_signed(Read.get())) {
    Why = Openssl::ErrorText("the certificate data is not a DER PKCS7 SignedData");
    return SignatureVerdict::Invalid;
  }
  const Store Anchors(X509_STORE_new());
  const Certificates Known(sk_X509_new_null());
  for (const Bytes &Der : Trust.Der) {
    Certificate Anchor = FromDer(Der);
    if (!Anchor || X509_STORE_add_cert(Anchors.get(), Anchor.get()) != 1) {
      Why = Openssl::ErrorText("a trusted certificate cannot be used");
      return SignatureVerdict::NotChecked;
    }
    // A signature that carries no certificate of its signer is found by the trusted one.
    sk_X509_push(Known.get(), Anchor.release());
  }
  // As a firmware checks an update: the chain may end at any trusted certificate, whatever its
  // purpose, and the firmware has no trusted clock.
  X509_STORE_set_flags(Anchors.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_set_purpose(Anchors.get(), X509_PURPOSE_ANY);
  const Bytes Data = SignedData(Facts);
  // A memory BIO takes an int length, and a negative one means "up to the first zero byte": a
  // prefix of the payload would be checked and the whole said to be.
  if (Data.size() > static_cast<std::size_t>(INT_MAX)) {
    Why = "the payload is too large for the signature check";
    return SignatureVerdict::NotChecked;
  }
  const Bio Content(BIO_new_mem_buf(Data.data(), static_cast<int>(Data.size())));
  if (PKCS7_verify(Read.get(), Known.get(), Anchors.get(), Content.get(), nullptr, PKCS7_BINARY) !=
      1) {
    Why = Openssl::ErrorText(
        "it does not verify over the payload and its monotonic count against the "
        "trusted certificates");
    return SignatureVerdict::Invalid;
  }
  ERR_clear_error();
  return SignatureVerdict::Valid;
}

void CheckAll(Element &Node, const TrustedCertificates &Trust) {
  // A payload whose image is not opened for what follows its authentication (a dependency
  // expression) still has its signature over all of it checked.
  if (Node.Item && Node.Item->Authentication && Node.Item->Authentication->Read) {
    AuthenticationFacts &Facts = *Node.Item->Authentication;
    Facts.SignatureWhy.clear();
    Facts.Signature = Verify(Facts, Trust, Facts.SignatureWhy);
  }
  for (Element &Child : Node.Children) {
    CheckAll(Child, Trust);
  }
}

} // namespace

Bytes SignedData(const AuthenticationFacts &Facts) {
  Bytes Data(Facts.Signed.begin(), Facts.Signed.end());
  for (unsigned Byte = 0; Byte < MonotonicCountSize; Byte++) {
    Data.push_back(static_cast<std::uint8_t>(Facts.MonotonicCount >> (8 * Byte)));
  }
  return Data;
}

std::variant<TrustedCertificates, std::string> ReadTrustedCertificates(ByteSpan File) {
  if (File.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::string("it is too large for a certificate file");
  }
  TrustedCertificates Trust;
  const Bio Pem(BIO_new_mem_buf(File.data(), static_cast<int>(File.size())));
  while (X509 *Read = PEM_read_bio_X509(Pem.get(), nullptr, nullptr, nullptr)) {
    const Certificate Owned(Read);
    Trust.Der.push_back(Der(Read));
  }
  ERR_clear_error();
  if (Trust.Der.empty()) {
    const unsigned char *At = File.data();
    if (const Certificate Read{d2i_X509(nullptr, &At, static_cast<long>(File.size()))}) {
      Trust.Der.push_back(Der(Read.get()));
    }
    ERR_clear_error();
  }
  if (Trust.Der.empty()) {
    return std::string("it holds no X.509 certificate, in PEM or DER");
  }
  return Trust;
}

void CheckCapsuleSignatures(Element &Root, const TrustedCertificates &Trust) {
  CheckAll(Root, Trust);
}

} // namespace FwImage
