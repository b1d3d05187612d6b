// SPDX-License-Identifier: MIT
#include "CapsuleLayer.h"

#include "CapsuleSignature.h"
#include "ParseContext.h"
#include "Scan.h"

#include "Uefi/Capsule.h"
#include "Uefi/FirmwareManagement.h"

#include <algorithm>
#include <limits>

namespace FwImage {

namespace {

constexpr std::uint64_t CapsuleImageSizeAt =
    __builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize);
constexpr std::uint64_t UpdateImageSizeAt =
    __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize);
constexpr std::uint64_t FmpHeaderSize = sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER);
constexpr std::uint64_t ItemOffsetSize = sizeof(UINT64);
constexpr std::uint32_t Largest32 = std::numeric_limits<std::uint32_t>::max();

void Put(Bytes &Out, std::uint64_t At, std::uint64_t Value, unsigned Width) {
  for (unsigned Byte = 0; Byte < Width; Byte++) {
    Out[At + Byte] = static_cast<std::uint8_t>(Value >> (8 * Byte));
  }
}

void Append(Bytes &Out, std::uint64_t Value, unsigned Width) {
  Out.resize(Out.size() + Width);
  Put(Out, Out.size() - Width, Value, Width);
}

const Element *OfKind(const Element &Node, ElementKind Kind) {
  const auto Found = std::find_if(Node.Children.begin(), Node.Children.end(),
                                  [Kind](const Element &Child) { return Child.Kind == Kind; });
  return Found == Node.Children.end() ? nullptr : &*Found;
}

// The first problem of the capsule outside its image, which an edit would write on unseen.
const Problem *ProblemOutside(const Element &Node, const Element *Image) {
  if (&Node == Image) {
    return nullptr;
  }
  if (!Node.Problems.empty()) {
    return &Node.Problems[0];
  }
  for (const Element &Child : Node.Children) {
    if (const Problem *Found = ProblemOutside(Child, Image)) {
      return Found;
    }
  }
  return nullptr;
}

// The payloads that hold an image, or the body that is one.
std::vector<std::pair<const Element *, const Element *>> EditableImages(const Element &Capsule) {
  std::vector<std::pair<const Element *, const Element *>> Found;
  if (!Capsule.Capsule->Fmp) {
    if (const Element *Image = OfKind(Capsule, ElementKind::Image)) {
      Found.emplace_back(nullptr, Image);
    }
    return Found;
  }
  for (const Element &Child : Capsule.Children) {
    if (Child.Kind != ElementKind::Payload) {
      continue;
    }
    if (const Element *Image = OfKind(Child, ElementKind::Image)) {
      Found.emplace_back(&Child, Image);
    }
  }
  return Found;
}

std::string PayloadName(const Element &Payload) {
  return "payload " + std::to_string(Payload.Item->Number);
}

// Defined below, with the capsule maker that shares them.
std::optional<std::string> SignatureFault(FirmwareImage &Read, const SigningKey &Key,
                                          const Element &Payload);
OrError<Bytes> SignedAuthentication(const Bytes &Image, std::uint64_t Count, const SigningKey &Key);

// The payload's authentication as it is to be written, or why the edit is refused.
OrError<Bytes> Authentication(const CapsuleEnvelope &Envelope, const Bytes &Old,
                              const Bytes &Edited, bool Changed, std::vector<std::string> &Notes) {
  const Element &Payload = *Envelope.Payload;
  const CapsuleSigning &Signing = Envelope.Signing;
  const std::optional<AuthenticationFacts> &Facts = Payload.Item->Authentication;
  if (!Facts) {
    if (Signing.Key || Signing.MonotonicCount) {
      return EditError{PayloadName(Payload) + " of the capsule carries no authentication: "
                                              "--sign-key signs only a payload that has one; "
                                              "nothing written"};
    }
    return Bytes{};
  }
  if (Signing.Key) {
    const std::uint64_t Count = Signing.MonotonicCount.value_or(Facts->MonotonicCount);
    OrError<Bytes> Made = SignedAuthentication(Edited, Count, *Signing.Key);
    if (const EditError *Refusal = std::get_if<EditError>(&Made)) {
      return EditError{"cannot sign " + PayloadName(Payload) + " anew: " + Refusal->Message +
                       "; nothing written"};
    }
    Notes.push_back(PayloadName(Payload) + " of the capsule signed anew, monotonic count " +
                    std::to_string(Count));
    return Made;
  }
  if (Signing.MonotonicCount) {
    return EditError{"--monotonic-count is the count a new signature signs: it needs --sign-key "
                     "and --sign-cert; nothing written"};
  }
  if (!Changed) {
    return Old;
  }
  if (Signing.UnsignedOutput) {
    Notes.push_back(PayloadName(Payload) +
                    " of the capsule keeps its old signature, which no longer verifies over "
                    "the edited image: firmware that checks it refuses the capsule "
                    "(--unsigned-output)");
    return Old;
  }
  return EditError{PayloadName(Payload) +
                   " of the capsule is signed, and the edit changes its image, which makes its "
                   "signature invalid: firmware that checks it would refuse the capsule. Sign it "
                   "anew with --sign-key KEY --sign-cert CERT, or write it with the old "
                   "signature with --unsigned-output; nothing written"};
}

// The capsule with Edited in the place of the FMP payload's image.
OrError<Bytes> PutBackInPayload(const CapsuleEnvelope &Envelope, const Bytes &Edited,
                                std::vector<std::string> &Notes) {
  const Bytes &Input = *Envelope.Capsule.Data;
  const Element &Capsule = Envelope.Capsule.Root.Children[0];
  const Element &Payload = *Envelope.Payload;
  const Element &Image = *Envelope.Image;
  const std::uint64_t AuthenticationAt = Payload.Offset + Payload.Item->ImageHeaderSize;
  const std::uint64_t ImageEnd = Image.Offset + Image.Bytes.size();
  const Bytes Old(Input.begin() + static_cast<std::ptrdiff_t>(AuthenticationAt),
                  Input.begin() + static_cast<std::ptrdiff_t>(Image.Offset));
  const bool Changed =
      !std::equal(Edited.begin(), Edited.end(), Image.Bytes.begin(), Image.Bytes.end());
  OrError<Bytes> Made = Authentication(Envelope, Old, Edited, Changed, Notes);
  if (Failed(Made)) {
    return ErrorOf(Made);
  }
  const Bytes &NewAuthentication = std::get<Bytes>(Made);
  const std::uint64_t UpdateImageSize = NewAuthentication.size() + Edited.size();
  const std::int64_t Grown = static_cast<std::int64_t>(UpdateImageSize) -
                             static_cast<std::int64_t>(ImageEnd - AuthenticationAt);
  const std::uint64_t CapsuleImageSize = Capsule.Bytes.size() + Grown;
  if (UpdateImageSize > Largest32 || CapsuleImageSize > Largest32) {
    return EditError{"the edited image makes the capsule larger than its 32-bit sizes hold; "
                     "nothing written"};
  }
  Bytes Out(Input.begin(), Input.begin() + static_cast<std::ptrdiff_t>(AuthenticationAt));
  Out.insert(Out.end(), NewAuthentication.begin(), NewAuthentication.end());
  Out.insert(Out.end(), Edited.begin(), Edited.end());
  Out.insert(Out.end(), Input.begin() + static_cast<std::ptrdiff_t>(ImageEnd), Input.end());
  Put(Out, Payload.Offset + UpdateImageSizeAt, UpdateImageSize, sizeof(UINT32));
  Put(Out, CapsuleImageSizeAt, CapsuleImageSize, sizeof(UINT32));
  const CapsuleFacts &Facts = *Capsule.Capsule;
  const std::size_t Index = Facts.EmbeddedDriverCount + Payload.Item->Number;
  for (std::size_t Later = Index + 1; Later < Facts.ItemOffsets.size(); Later++) {
    Put(Out, Facts.HeaderSize + FmpHeaderSize + Later * ItemOffsetSize,
        Facts.ItemOffsets[Later] + Grown, sizeof(UINT64));
  }
  return Out;
}

std::optional<std::string> SignatureFault(FirmwareImage &Read, const SigningKey &Key,
                                          const Element &Payload);
OrError<Bytes> SignedAuthentication(const Bytes &Image, std::uint64_t Count, const SigningKey &Key);

// The capsule read back: its image where the edit put it, nothing wrong around it, and a new
// signature valid by the certificate that made it.
std::optional<std::string> ReadBack(const CapsuleEnvelope &Envelope, const Bytes &Written,
                                    const Bytes &Edited) {
  FirmwareImage Read = ParseImage(Written);
  if (Read.Root.Children.empty() || Read.Root.Children[0].Kind != ElementKind::Capsule) {
    return "it is no longer read as a capsule";
  }
  const Element &Capsule = Read.Root.Children[0];
  const auto Images = EditableImages(Capsule);
  const auto Same = std::find_if(Images.begin(), Images.end(), [&](const auto &Found) {
    return !Envelope.Payload ||
           (Found.first && Found.first->Item->Number == Envelope.Payload->Item->Number);
  });
  if (Same == Images.end() || !std::equal(Edited.begin(), Edited.end(), Same->second->Bytes.begin(),
                                          Same->second->Bytes.end())) {
    return "its image is not the edited image";
  }
  if (const Problem *Fault = ProblemOutside(Capsule, Same->second)) {
    return Fault->What;
  }
  if (Envelope.Signing.Key) {
    return SignatureFault(Read, *Envelope.Signing.Key, *Same->first);
  }
  return std::nullopt;
}

constexpr std::uint64_t AlignTo8(std::uint64_t Size) {
  return (Size + 7) / 8 * 8;
}

std::uint64_t ImageHeaderSizeOf(std::uint32_t Version) {
  return Version == 1   ? FMP_IMAGE_HEADER_V1_SIZE
         : Version == 2 ? FMP_IMAGE_HEADER_V2_SIZE
                        : FMP_IMAGE_HEADER_V3_SIZE;
}

// The authentication that signs Image by Key with Count before it.
OrError<Bytes> SignedAuthentication(const Bytes &Image, std::uint64_t Count,
                                    const SigningKey &Key) {
  AuthenticationFacts Signed;
  Signed.Signed = Image;
  Signed.MonotonicCount = Count;
  OrError<Bytes> Signature = SignDetached(SignedData(Signed), Key);
  if (Failed(Signature)) {
    return Signature;
  }
  const Bytes &Certificate = std::get<Bytes>(Signature);
  Bytes Made;
  Append(Made, Count, sizeof(UINT64));
  Append(Made, sizeof(WIN_CERTIFICATE_UEFI_GUID) + Certificate.size(), sizeof(UINT32));
  Append(Made, WIN_CERT_REVISION_2_0, sizeof(UINT16));
  Append(Made, WIN_CERT_TYPE_EFI_GUID, sizeof(UINT16));
  Made.insert(Made.end(), Pkcs7CertType.Bytes.begin(), Pkcs7CertType.Bytes.end());
  Made.insert(Made.end(), Certificate.begin(), Certificate.end());
  return Made;
}

// Why the signature of the one authenticated payload in Read is not valid by Key's certificate.
std::optional<std::string> SignatureFault(FirmwareImage &Read, const SigningKey &Key,
                                          const Element &Payload) {
  std::variant<TrustedCertificates, std::string> Trust = ReadTrustedCertificates(Key.Certificate);
  if (const std::string *Why = std::get_if<std::string>(&Trust)) {
    return "its signing certificate cannot be read back: " + *Why;
  }
  CheckCapsuleSignatures(Read.Root, std::get<TrustedCertificates>(Trust));
  const AuthenticationFacts &Facts = *Payload.Item->Authentication;
  if (Facts.Signature != SignatureVerdict::Valid) {
    return "its new signature does not verify: " + Facts.SignatureWhy;
  }
  return std::nullopt;
}

} // namespace

bool IsCapsule(const FirmwareImage &Input) {
  return !Input.Root.Children.empty() && Input.Root.Children[0].Kind == ElementKind::Capsule;
}

OrError<FirmwareImage> ImageInCapsule(FirmwareImage Input, CapsuleSigning Signing) {
  auto Envelope = std::make_shared<CapsuleEnvelope>();
  Envelope->Capsule = std::move(Input);
  Envelope->Signing = std::move(Signing);
  const Element &Capsule = Envelope->Capsule.Root.Children[0];
  const auto Images = EditableImages(Capsule);
  if (Images.empty()) {
    const Problem *Fault = ProblemOutside(Capsule, nullptr);
    return EditError{"the capsule holds no image that can be edited" +
                     (Fault ? ": " + Fault->What + " at " + HexText(Fault->Offset)
                            : std::string(": it has no payload")) +
                     "; nothing written"};
  }
  if (Images.size() > 1) {
    return EditError{"the capsule holds " + std::to_string(Images.size()) +
                     " payloads with an image, and an edit works on one: take the one to edit "
                     "out with extract --capsule-payload N; nothing written"};
  }
  Envelope->Payload = Images[0].first;
  Envelope->Image = Images[0].second;
  if (const Problem *Fault = ProblemOutside(Capsule, Envelope->Image)) {
    return EditError{"the capsule has a problem around its image, which an edit would write on: " +
                     Fault->What + " at " + HexText(Fault->Offset) + "; nothing written"};
  }
  const Element &Image = *Envelope->Image;
  FirmwareImage Inner = ParseImage(Bytes(Image.Bytes.begin(), Image.Bytes.end()));
  Inner.Envelope = std::move(Envelope);
  return Inner;
}

OrError<Bytes> PutBackInCapsule(const CapsuleEnvelope &Envelope, const Bytes &Edited,
                                std::vector<std::string> &Notes) {
  OrError<Bytes> Written = Bytes{};
  if (Envelope.Payload) {
    Written = PutBackInPayload(Envelope, Edited, Notes);
  } else {
    const Bytes &Input = *Envelope.Capsule.Data;
    const Element &Image = *Envelope.Image;
    const std::uint64_t Size =
        Envelope.Capsule.Root.Children[0].Bytes.size() + Edited.size() - Image.Bytes.size();
    if (Size > Largest32) {
      return EditError{"the edited image makes the capsule larger than its 32-bit CapsuleImageSize "
                       "holds; nothing written"};
    }
    Bytes Out(Input.begin(), Input.begin() + static_cast<std::ptrdiff_t>(Image.Offset));
    Out.insert(Out.end(), Edited.begin(), Edited.end());
    Out.insert(Out.end(),
               Input.begin() + static_cast<std::ptrdiff_t>(Image.Offset + Image.Bytes.size()),
               Input.end());
    Put(Out, CapsuleImageSizeAt, Size, sizeof(UINT32));
    Written = std::move(Out);
  }
  if (Failed(Written)) {
    return Written;
  }
  if (std::optional<std::string> Why = ReadBack(Envelope, std::get<Bytes>(Written), Edited)) {
    return EditError{"the capsule written anew does not read back as it should: " + *Why +
                     "; nothing written"};
  }
  return Written;
}

OrError<Bytes> MakeFmpCapsule(const FmpCapsuleFields &Fields, const Bytes &Image) {
  if (Fields.HeaderVersion < 1 || Fields.HeaderVersion > 3) {
    return EditError{"the image header's version is 1, 2 or 3"};
  }
  if (Fields.HardwareInstance != 0 && Fields.HeaderVersion < 2) {
    return EditError{"a hardware instance needs an image header of version 2 or 3"};
  }
  if (Fields.Key && Fields.HeaderVersion < 3) {
    return EditError{"a signed payload needs an image header of version 3, whose capsule-support "
                     "bits say it is authenticated"};
  }
  Bytes Authentication;
  if (Fields.Key) {
    OrError<Bytes> Made = SignedAuthentication(Image, Fields.MonotonicCount, *Fields.Key);
    if (const EditError *Refusal = std::get_if<EditError>(&Made)) {
      return EditError{"cannot sign the payload: " + Refusal->Message};
    }
    Authentication = std::move(std::get<Bytes>(Made));
  }
  const std::uint64_t HeaderSize = ImageHeaderSizeOf(Fields.HeaderVersion);
  Bytes Payload;
  Append(Payload, Fields.HeaderVersion, sizeof(UINT32));
  Payload.insert(Payload.end(), Fields.ImageType.Bytes.begin(), Fields.ImageType.Bytes.end());
  Append(Payload, Fields.ImageIndex, sizeof(UINT8));
  Append(Payload, 0, 3); // reserved
  Append(Payload, Authentication.size() + Image.size(), sizeof(UINT32));
  Append(Payload, 0, sizeof(UINT32)); // no vendor code
  if (Fields.HeaderVersion >= 2) {
    Append(Payload, Fields.HardwareInstance, sizeof(UINT64));
  }
  if (Fields.HeaderVersion >= 3) {
    Append(Payload, Fields.Key ? CAPSULE_SUPPORT_AUTHENTICATION : 0, sizeof(UINT64));
  }
  Payload.resize(HeaderSize);
  Payload.insert(Payload.end(), Authentication.begin(), Authentication.end());
  Payload.insert(Payload.end(), Image.begin(), Image.end());

  // Each item and the FMP header on an 8-byte boundary, as their 64-bit fields want them on
  // processors that fault on a misaligned read: the driver padded, which its loader ignores.
  // The driver is copied as bytes, not as an optional: GCC 12 at -O3 takes the copied
  // optional's vector for uninitialized where it is destroyed.
  const std::uint64_t Drivers = Fields.EmbeddedDriver ? 1 : 0;
  Bytes Driver;
  if (Fields.EmbeddedDriver) {
    Driver = *Fields.EmbeddedDriver;
    Driver.resize(AlignTo8(Driver.size()), 0);
  }
  const std::uint64_t ListEnd = FmpHeaderSize + (Drivers + 1) * ItemOffsetSize;
  Bytes Body;
  Append(Body, EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION, sizeof(UINT32));
  Append(Body, Drivers, sizeof(UINT16));
  Append(Body, 1, sizeof(UINT16));
  if (Drivers != 0) {
    Append(Body, ListEnd, sizeof(UINT64));
  }
  Append(Body, ListEnd + Driver.size(), sizeof(UINT64));
  Body.insert(Body.end(), Driver.begin(), Driver.end());
  Body.insert(Body.end(), Payload.begin(), Payload.end());

  const std::uint64_t CapsuleHeaderSize = AlignTo8(sizeof(EFI_CAPSULE_HEADER));
  if (CapsuleHeaderSize + Body.size() > Largest32) {
    return EditError{"the capsule would be larger than its 32-bit CapsuleImageSize holds"};
  }
  Bytes Out(FmpCapsule.Bytes.begin(), FmpCapsule.Bytes.end());
  Append(Out, CapsuleHeaderSize, sizeof(UINT32));
  Append(Out, Fields.Flags, sizeof(UINT32));
  Append(Out, CapsuleHeaderSize + Body.size(), sizeof(UINT32));
  Out.resize(CapsuleHeaderSize, 0);
  Out.insert(Out.end(), Body.begin(), Body.end());

  FirmwareImage Read = ParseImage(Out);
  const Element &Capsule = Read.Root.Children.at(0);
  const auto Images = EditableImages(Capsule);
  if (const Problem *Fault = ProblemOutside(Read.Root, nullptr)) {
    return EditError{"the capsule would have a problem: " + Fault->What + " at " +
                     HexText(Fault->Offset)};
  }
  if (Images.size() != 1 || !std::equal(Image.begin(), Image.end(), Images[0].second->Bytes.begin(),
                                        Images[0].second->Bytes.end())) {
    return EditError{"the capsule made does not read back to the image"};
  }
  if (Fields.Key) {
    if (std::optional<std::string> Why = SignatureFault(Read, *Fields.Key, *Images[0].first)) {
      return EditError{"the capsule made does not read back as it should: " + *Why};
    }
  }
  return Out;
}

} // namespace FwImage
