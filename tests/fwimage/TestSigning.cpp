// SPDX-License-Identifier: MIT
#include "TestSigning.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ImageBuilder {

namespace {

// Goes through the shell, so arguments must arrive already quoted. Output is discarded; a nonzero
// status throws with the whole command, which can be rerun by hand.
void RunOpenssl(const std::string &Arguments) {
  const std::string Command = "openssl " + Arguments + " >/dev/null 2>&1";
  if (std::system(Command.c_str()) != 0) {
    throw std::runtime_error("failed: " + Command);
  }
}

std::string Quoted(const std::filesystem::path &Path) {
  return "'" + Path.string() + "'";
}

} // namespace

TestKey MakeTestKey(const std::filesystem::path &Directory, const std::string &Name) {
  const TestKey Made{(Directory / (Name + ".key")).string(),
                     (Directory / (Name + ".pem")).string()};
  // -nodes leaves the key unencrypted, so signing with it later never waits for a passphrase.
  RunOpenssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=" + Name +
             " test key' -keyout " + Quoted(Made.Key) + " -out " + Quoted(Made.Certificate));
  return Made;
}

// The file names are fixed, so calls that share a Directory overwrite each other's files and must
// not overlap.
Bytes OpensslSignature(const Bytes &Data, const TestKey &Key,
                       const std::filesystem::path &Directory) {
  const std::filesystem::path In = Directory / "signed-data", Out = Directory / "signature.der";
  // The temporary stream closes at the end of this statement, so the data is on file before
  // openssl reads it.
  std::ofstream(In, std::ios::binary)
      .write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
  // -binary keeps line endings unconverted, and the signature is detached: the DER output leaves
  // out the data.
  RunOpenssl("smime -sign -binary -md sha256 -outform DER -in " + Quoted(In) + " -signer " +
             Quoted(Key.Certificate) + " -inkey " + Quoted(Key.Key) + " -out " + Quoted(Out));
  std::ifstream Read(Out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(Read), std::istreambuf_iterator<char>());
}

Bytes SignedUpdateImage(const Bytes &Image, std::uint64_t MonotonicCount, const TestKey &Key,
                        const std::filesystem::path &Directory) {
  // The same count must go into the signed data and the header.
  const Bytes Signature = OpensslSignature(SignedData(Image, MonotonicCount), Key, Directory);
  return Concat({FmpAuthentication(MonotonicCount, Signature), Image});
}

} // namespace ImageBuilder
