// SPDX-License-Identifier: MIT
// The layer every edit of a capsule passes through: the image in the capsule's payload is taken
// out and edited as any flash image, then put back with the capsule's sizes renewed (the
// payload's UpdateImageSize, the later items' offsets, CapsuleImageSize). A payload that is
// signed is signed anew, or its old signature kept only when asked: an edit never writes a
// capsule that a firmware checking it would refuse without saying so.
#pragma once

#include "CapsuleSigner.h"
#include "EditError.h"
#include "FirmwareImage.h"

#include <optional>
#include <string>
#include <vector>

namespace FwImage {

// How a signed payload whose image an edit changes is written: signed anew by Key (with the
// monotonic count kept, or MonotonicCount), or with its old authentication, which no longer
// verifies (UnsignedOutput).
struct CapsuleSigning {
  std::optional<SigningKey> Key;
  std::optional<std::uint64_t> MonotonicCount;
  bool UnsignedOutput = false;
};

struct CapsuleEnvelope {
  FirmwareImage Capsule;            // the capsule as it was read
  const Element *Payload = nullptr; // the FMP payload that holds the image; null: the body is it
  const Element *Image = nullptr;   // the image element in the capsule
  CapsuleSigning Signing;
};

// Whether the input is a capsule, whose image an edit works on through ImageInCapsule.
bool IsCapsule(const FirmwareImage &Input);

// The image in the capsule's one payload (or its body), parsed as an image of its own, with the
// envelope to put it back in; or why it cannot be edited: the capsule has a problem outside the
// image, or holds no image, or several.
OrError<FirmwareImage> ImageInCapsule(FirmwareImage Input, CapsuleSigning Signing);

// The capsule with Edited in the place of its image, its sizes renewed and its payload signed as
// Signing says, read back to check; notes say what was signed or left unverifiable.
OrError<Bytes> PutBackInCapsule(const CapsuleEnvelope &Envelope, const Bytes &Edited,
                                std::vector<std::string> &Notes);

// What an FMP capsule made around one flash image says: the capsule's flags, the payload's image
// header (its version, 1 to 3, the image type, index and hardware instance), an embedded driver
// (a PE image) if any, and the signature's key and monotonic count if signed.
struct FmpCapsuleFields {
  std::uint32_t Flags = 0;
  std::uint32_t HeaderVersion = 3;
  Guid ImageType;
  std::uint8_t ImageIndex = 1;
  std::uint64_t HardwareInstance = 0;
  std::optional<Bytes> EmbeddedDriver;
  std::optional<SigningKey> Key;
  std::uint64_t MonotonicCount = 0;
};

// The FMP capsule of Image, read back to check that it walks to the same image (and that its
// signature verifies by Key's certificate); or why it is not made: an image that is not a clean
// flash image, a driver that is not a PE image, fields a firmware would refuse.
OrError<Bytes> MakeFmpCapsule(const FmpCapsuleFields &Fields, const Bytes &Image);

} // namespace FwImage
