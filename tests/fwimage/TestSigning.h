// SPDX-License-Identifier: MIT
// Test keys and signatures made by the openssl command at test time, an oracle independent of
// the tool's own use of libcrypto: never a key from a product.
#pragma once

#include "ImageBuilder.h"

#include <filesystem>
#include <string>

namespace ImageBuilder {

struct TestKey {
  std::string Key;         // the private key, PEM, unencrypted
  std::string Certificate; // its self-signed certificate, PEM
};

// A 2048-bit RSA key and its certificate, as Name.key and Name.pem in Directory.
TestKey MakeTestKey(const std::filesystem::path &Directory, const std::string &Name);

// The detached PKCS7 SignedData (DER) of Data, SHA-256, by openssl smime -sign.
Bytes OpensslSignature(const Bytes &Data, const TestKey &Key,
                       const std::filesystem::path &Directory);

// An FMP payload's update image signed as a firmware checks it: the authentication, whose
// certificate signs Image and MonotonicCount, then Image.
Bytes SignedUpdateImage(const Bytes &Image, std::uint64_t MonotonicCount, const TestKey &Key,
                        const std::filesystem::path &Directory);

} // namespace ImageBuilder
