// SPDX-License-Identifier: MIT
// Update capsules: an EFI_CAPSULE_HEADER around a flash image, a volume or an FMP capsule. An
// FMP capsule lists its items by offset, embedded drivers first and then payloads; a payload is
// an image header, the update image (after its EFI_FIRMWARE_IMAGE_AUTHENTICATION when it is
// authenticated) and the vendor code. The capsule is a container element like a descriptor
// image: what does not fit is a problem at its place, and the rest is still walked. Signatures
// are only recorded here (the certificate and the bytes it signs); a verifier checks them.

#include "ImageMachine.h"
#include "ParseContext.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Uefi/Capsule.h"
#include "Uefi/FirmwareManagement.h"

namespace FwImage {

namespace {

// The parser reads fields through ByteView at these offsets instead of casting the input to a
// structure. The integer reads give an optional, empty when the field lies past the end. A
// dereference without a test therefore relies on an earlier size check, and moving a read above
// its check breaks that.
constexpr std::uint64_t CapsuleHeaderSize = sizeof(EFI_CAPSULE_HEADER);
constexpr std::uint64_t HeaderSizeOffset = __builtin_offsetof(EFI_CAPSULE_HEADER, HeaderSize);
constexpr std::uint64_t FlagsOffset = __builtin_offsetof(EFI_CAPSULE_HEADER, Flags);
constexpr std::uint64_t ImageSizeOffset = __builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize);
constexpr std::uint64_t FmpHeaderSize = sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER);
constexpr std::uint64_t ItemOffsetSize = sizeof(UINT64);
constexpr std::uint64_t AuthenticationSize = sizeof(EFI_FIRMWARE_IMAGE_AUTHENTICATION);
constexpr std::uint64_t MonotonicCountSize = sizeof(UINT64);
constexpr std::uint64_t CertificateHeaderSize = sizeof(WIN_CERTIFICATE_UEFI_GUID);
constexpr std::uint64_t VolumeSignatureOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);

// A body that is a flash image or a volume: a flash descriptor or a volume header at its start.
bool StartsWithFirmware(ByteView Body) {
  // A body too short to hold the signature yields an empty optional, which compares unequal to it,
  // so such a body simply does not match.
  return HasFlashDescriptor(Body) || Body.U32(VolumeSignatureOffset) == EFI_FVH_SIGNATURE;
}

// Gives the value both in hex, as a dump shows it, and in grouped decimal. Against is the second
// half of the sentence, so it has to start with a verb, as in "runs past the input".
std::string SizeFault(const char *Field, std::uint64_t Value, const std::string &Against) {
  return std::string(Field) + " " + HexText(Value) + " (" + Grouped(Value) + " bytes) " + Against;
}

// The header's sizes, checked against the input: the capsule's extent, or nothing (with the
// problems on Node) when its body cannot be found.
std::optional<std::uint64_t> CheckCapsuleSizes(ByteView View, Element &Node) {
  // This test comes first because ParseCapsuleImage reads absent fields as 0: a header that is cut
  // off would otherwise be reported as a HeaderSize of 0. Passing all four tests means
  // CapsuleHeaderSize <= HeaderSize <= ImageSize <= View.size(), and the caller dereferences its
  // Sub results on the strength of that.
  if (View.size() < CapsuleHeaderSize) {
    Node.Problems.push_back({0, "the capsule header is cut off: " + Grouped(View.size()) +
                                    " bytes, where it has " + Grouped(CapsuleHeaderSize)});
    return std::nullopt;
  }
  const CapsuleFacts &Facts = *Node.Capsule;
  const std::string Input = "the " + Grouped(View.size()) + "-byte input";
  if (Facts.HeaderSize < CapsuleHeaderSize) {
    Node.Problems.push_back({HeaderSizeOffset, SizeFault("HeaderSize", Facts.HeaderSize,
                                                         "is less than the capsule header's " +
                                                             Grouped(CapsuleHeaderSize))});
    return std::nullopt;
  }
  if (Facts.ImageSize > View.size()) {
    Node.Problems.push_back(
        {ImageSizeOffset, SizeFault("CapsuleImageSize", Facts.ImageSize, "runs past " + Input)});
    return std::nullopt;
  }
  // Equal sizes pass and leave an empty body. With a HeaderSize of 60 and a CapsuleImageSize of 50
  // the body's length, 50 - 60, would wrap round to a huge unsigned number.
  if (Facts.HeaderSize > Facts.ImageSize) {
    Node.Problems.push_back({HeaderSizeOffset, SizeFault("HeaderSize", Facts.HeaderSize,
                                                         "is more than the CapsuleImageSize of " +
                                                             Grouped(Facts.ImageSize))});
    return std::nullopt;
  }
  return Facts.ImageSize;
}

// UpdateCapsule refuses a capsule whose flags ask the system table or a reset without
// persisting across it.
void CheckFlags(Element &Node) {
  // The two bits are tested separately, so a capsule that sets both without the persist bit gets
  // two problems. Neither stops the parse, since the flags do not affect where the body lies.
  const std::uint32_t Flags = Node.Capsule->Flags;
  const bool Persists = (Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0;
  for (const auto &[Bit, Name] :
       {std::pair{CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, "populate system table"},
        std::pair{CAPSULE_FLAGS_INITIATE_RESET, "initiate reset"}}) {
    if ((Flags & Bit) && !Persists) {
      Node.Problems.push_back({FlagsOffset, std::string("the flags ask ") + Name +
                                                " without persist across reset, which "
                                                "UpdateCapsule refuses"});
    }
  }
}

void AddLeaf(Element &Parent, ElementKind Kind, ByteView View, std::uint64_t Offset,
             const ParseContext &Context) {
  // Callers pass gaps and remainders without testing them first. Dropping empty views here keeps
  // zero-length elements out of the tree.
  if (!View.empty()) {
    Parent.Children.push_back(MakeLeaf(Kind, View, Offset, Context));
  }
}

// The item offsets, each after the offset list and within the body, each after the one before.
bool CheckItemOffsets(const CapsuleFacts &Facts, std::uint64_t ListEnd, std::uint64_t BodySize,
                      std::uint64_t Base, Element &Node) {
  // Offsets count from the start of the FMP body, while FieldAt is the place in the input of the
  // list entry itself: entry 2 stands at Base + 8 + 2 * 8, which is Base + 24. The first fault
  // ends the check, because the caller then gives up the whole list.
  for (std::size_t Index = 0; Index < Facts.ItemOffsets.size(); Index++) {
    const std::uint64_t Offset = Facts.ItemOffsets[Index];
    const std::uint64_t FieldAt = Base + FmpHeaderSize + Index * ItemOffsetSize;
    const std::string Item = "item " + std::to_string(Index) + "'s offset " + HexText(Offset);
    if (Offset < ListEnd) {
      Node.Problems.push_back(
          {FieldAt, Item + " lies in the FMP header, which ends at " + HexText(ListEnd)});
      return false;
    }
    // An offset equal to BodySize is accepted and gives an item of no bytes. As offsets must rise
    // strictly, this can happen only to the last item.
    if (Offset > BodySize) {
      Node.Problems.push_back(
          {FieldAt, Item + " runs past the FMP capsule's " + Grouped(BodySize) + " bytes"});
      return false;
    }
    // Equal offsets are refused as well as falling ones. ParseFmpBody subtracts neighbouring
    // offsets to get the extent of an item, and the strict order keeps those unsigned differences
    // above zero.
    if (Index > 0 && Offset <= Facts.ItemOffsets[Index - 1]) {
      Node.Problems.push_back({FieldAt, Item + " is not after item " + std::to_string(Index - 1) +
                                            "'s " + HexText(Facts.ItemOffsets[Index - 1]) +
                                            ": the items are out of order"});
      return false;
    }
  }
  return true;
}

// The update image walked as a flash image, as an element of kind Image.
Element UpdateImage(ByteView View, std::uint64_t Offset, const ParseContext &Context) {
  Element Image = MakeLeaf(ElementKind::Image, View, Offset, Context);
  // The view holds nothing but the image, as the capsule or payload header before it belongs to
  // the parent element. If EnterLevel returns false, the element is still returned, but its
  // contents are not walked.
  Image.HeaderSize = 0;
  ParseContext Inner;
  if (EnterLevel(Context, Inner, Image)) {
    ParseInnerImage(View, Offset, Inner, Image);
  }
  return Image;
}

// The EFI_FIRMWARE_IMAGE_AUTHENTICATION at the start of Image: its length, or nothing (with the
// problem on Payload) when it does not fit or is not a PKCS7 signature.
std::optional<std::uint64_t> ReadAuthentication(ByteView Image, std::uint64_t Offset,
                                                Element &Payload) {
  // The fixed-position reads below dereference their optionals and take a GUID straight from the
  // data pointer, so the complete structure must be present before any of them.
  if (Image.size() < AuthenticationSize) {
    Payload.Problems.push_back(
        {Offset, "the image's authentication is cut off: " + Grouped(Image.size()) +
                     " bytes, where it has " + Grouped(AuthenticationSize)});
    return std::nullopt;
  }
  AuthenticationFacts Facts;
  Facts.MonotonicCount = *Image.U64(0);
  Facts.Length = *Image.U32(MonotonicCountSize);
  Facts.Revision = *Image.U16(MonotonicCountSize + __builtin_offsetof(WIN_CERTIFICATE, wRevision));
  Facts.CertificateType =
      *Image.U16(MonotonicCountSize + __builtin_offsetof(WIN_CERTIFICATE, wCertificateType));
  Facts.CertType = Guid::FromBytes(Image.data() + MonotonicCountSize +
                                   __builtin_offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType));
  // Each fault found below is placed at dwLength, the first field after the monotonic count, even
  // when the revision or the certificate type is to blame.
  const std::uint64_t LengthAt = Offset + MonotonicCountSize;
  std::optional<std::string> Fault;
  // dwLength counts from the start of the certificate and includes its header, but not the
  // monotonic count before it. That is why it is compared with the header size here, and has the
  // count's 8 bytes added when compared with the image.
  if (Facts.Length < CertificateHeaderSize) {
    Fault = SizeFault("the certificate's dwLength", Facts.Length,
                      "is less than its " + Grouped(CertificateHeaderSize) + "-byte header");
  } else if (MonotonicCountSize + Facts.Length > Image.size()) {
    Fault = SizeFault("the certificate's dwLength", Facts.Length,
                      "runs past the " + Grouped(Image.size()) + "-byte payload image");
  } else if (Facts.Revision != WIN_CERT_REVISION_2_0 ||
             Facts.CertificateType != WIN_CERT_TYPE_EFI_GUID) {
    Fault = "the certificate's revision " + HexText(Facts.Revision) + " and type " +
            HexText(Facts.CertificateType) + " are not WIN_CERTIFICATE_UEFI_GUID's 0x200 and 0xEF1";
  } else if (Facts.CertType != Pkcs7CertType) {
    Fault = "the certificate type " + Facts.CertType.Text() + " is not PKCS7";
  }
  // The facts are stored on failure too, so the fields that were read stay available. Read is set
  // only on the success path, and the signature check skips an authentication without it.
  if (Fault) {
    Payload.Problems.push_back({LengthAt, *Fault});
    Facts.SignatureWhy = "its authentication cannot be read";
    Payload.Item->Authentication = Facts;
    return std::nullopt;
  }
  // With a dwLength of 1,000 the authentication ends at 8 + 1,000 = 1,008, and Signed is
  // everything from there to the end of the image, including any dependency expression. The count
  // is not in that range, so SignedData appends it.
  const std::uint64_t End = MonotonicCountSize + Facts.Length;
  Facts.Certificate = Image.Sub(AuthenticationSize, Facts.Length - CertificateHeaderSize)->span();
  Facts.Signed = Image.From(End).span();
  Facts.Read = true;
  Payload.Item->Authentication = Facts;
  return End;
}

// Whether an image header of a version before 3, which has no ImageCapsuleSupport, starts its
// image with an authentication: its certificate header is there.
bool LooksAuthenticated(ByteView Image) {
  // An image too short for these fields gives empty optionals and so counts as not authenticated.
  // Only the revision and type are compared; a bad length or certificate GUID still counts as
  // authenticated, and ReadAuthentication then reports it.
  return Image.U16(MonotonicCountSize + __builtin_offsetof(WIN_CERTIFICATE, wRevision)) ==
             WIN_CERT_REVISION_2_0 &&
         Image.U16(MonotonicCountSize + __builtin_offsetof(WIN_CERTIFICATE, wCertificateType)) ==
             WIN_CERT_TYPE_EFI_GUID;
}

std::uint64_t ImageHeaderSize(std::uint32_t Version) {
  switch (Version) {
  case 1:
    return FMP_IMAGE_HEADER_V1_SIZE;
  case 2:
    return FMP_IMAGE_HEADER_V2_SIZE;
  case 3:
    return FMP_IMAGE_HEADER_V3_SIZE;
  // Zero stands for an unknown version. ParsePayload tests for it before using the size, and also
  // passes 0 when the version field itself is missing.
  default:
    return 0;
  }
}

// A payload item over Extent, as an element of kind Payload; any bytes after its image and
// vendor code go to the capsule as padding.
void ParsePayload(ByteView Extent, std::uint64_t Offset, unsigned Number,
                  const ParseContext &Context, Element &Capsule) {
  Element Payload = MakeLeaf(ElementKind::Payload, Extent, Offset, Context);
  Payload.Item.emplace().Number = Number;
  // Item refers into Payload, so it may be used only until Payload is moved into the capsule's
  // children.
  CapsuleItemFacts &Item = *Payload.Item;
  const std::string Name = "payload " + std::to_string(Number);
  const std::optional<std::uint32_t> Version = Extent.U32(0);
  const std::uint64_t HeaderSize = ImageHeaderSize(Version.value_or(0));
  // After this test the header of this version lies wholly within the extent, which the
  // dereferenced reads below depend on. A missing version field is reported as version 0.
  if (!Version || HeaderSize == 0 || HeaderSize > Extent.size()) {
    Payload.Problems.push_back(
        {Offset, !Version || HeaderSize == 0
                     ? Name + "'s image header version " + HexText(Version.value_or(0)) +
                           " is not one of 1 to 3"
                     : Name + "'s version " + std::to_string(*Version) + " image header of " +
                           Grouped(HeaderSize) + " bytes is cut off by the item's " +
                           Grouped(Extent.size())});
    Payload.NotOpened = "its image header cannot be read";
    Capsule.Children.push_back(std::move(Payload));
    return;
  }
  Item.Version = *Version;
  Item.ImageHeaderSize = HeaderSize;
  Item.ImageType = Guid::FromBytes(
      Extent.data() +
      __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId));
  Item.ImageIndex = *Extent.U8(
      __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageIndex));
  Item.ImageSize = *Extent.U32(
      __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize));
  Item.VendorCodeSize = *Extent.U32(
      __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateVendorCodeSize));
  // Older headers end before these fields, so reading them there would take image bytes for header
  // values. CapsuleSupport stays unset below version 3, and its absence later selects the guess by
  // certificate header.
  if (Item.Version >= 2) {
    Item.HardwareInstance = *Extent.U64(
        __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateHardwareInstance));
  }
  if (Item.Version >= 3) {
    Item.CapsuleSupport = *Extent.U64(
        __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, ImageCapsuleSupport));
  }
  // The sum is 64 bits wide, so two 32-bit sizes near their maximum cannot wrap to a small total
  // and pass the test. A 40-byte header, a 1,000-byte image and 24 bytes of vendor code give
  // 1,064; in an item of 1,100 bytes the last 36 become padding.
  const std::uint64_t Used = HeaderSize + std::uint64_t{Item.ImageSize} + Item.VendorCodeSize;
  if (Used > Extent.size()) {
    Payload.Problems.push_back(
        {Offset + __builtin_offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize),
         Name + "'s UpdateImageSize " + Grouped(Item.ImageSize) + " and UpdateVendorCodeSize " +
             Grouped(Item.VendorCodeSize) + " run past the item's " +
             Grouped(Extent.size() - HeaderSize) + " bytes after its header"});
    // The boundary between image and vendor code is unknown here, so everything after the header
    // is kept as one padding leaf and the bytes stay in the tree.
    Payload.HeaderSize = HeaderSize;
    Payload.NotOpened = "its sizes run past the item";
    AddLeaf(Payload, ElementKind::Padding, Extent.From(HeaderSize), Offset + HeaderSize, Context);
    Capsule.Children.push_back(std::move(Payload));
    return;
  }
  const ByteView Image = *Extent.Sub(HeaderSize, Item.ImageSize);
  // The payload is cut down to the bytes it uses, because the remainder of the extent becomes a
  // sibling and would otherwise belong to two elements.
  Payload.Bytes = Extent.Sub(0, Used)->span();
  Payload.HeaderSize = HeaderSize;
  // When the header has the support field, its bit alone decides, even if the image bytes resemble
  // a certificate. The bytes are consulted only for versions 1 and 2.
  const bool Authenticated = Item.CapsuleSupport
                                 ? (*Item.CapsuleSupport & CAPSULE_SUPPORT_AUTHENTICATION) != 0
                                 : LooksAuthenticated(Image);
  // Counted from the start of Image, this is where the update image proper begins: 0 without an
  // authentication, the end of a readable one, or Image.size() when nothing is to be opened.
  std::uint64_t ImageStart = 0;
  if (Authenticated) {
    const std::optional<std::uint64_t> AuthenticationEnd =
        ReadAuthentication(Image, Offset + HeaderSize, Payload);
    if (!AuthenticationEnd) {
      Payload.NotOpened = "its authentication cannot be read";
    }
    ImageStart = AuthenticationEnd.value_or(Image.size());
  }
  // The problem is placed using ImageStart before that is moved to the end, so it points just past
  // a readable authentication. The authentication facts recorded above are kept, and the signature
  // can still be checked although the image is not opened.
  if (Item.CapsuleSupport && (*Item.CapsuleSupport & CAPSULE_SUPPORT_DEPENDENCY)) {
    Payload.Problems.push_back({Offset + HeaderSize + ImageStart,
                                Name + " carries a dependency expression, which is not read: "
                                       "its image is not opened",
                                true});
    Payload.NotOpened = "a dependency expression before its image";
    ImageStart = Image.size();
  }
  // The payload's header grows to take in the authentication, so the child starts where the header
  // ends: a 40-byte header and a 1,008-byte authentication put it at Offset + 1,048. In the other
  // case the whole image, authentication included, becomes padding, and an empty image adds
  // nothing.
  if (ImageStart < Image.size()) {
    Payload.HeaderSize += ImageStart;
    Payload.Children.push_back(
        UpdateImage(Image.From(ImageStart), Offset + HeaderSize + ImageStart, Context));
  } else {
    AddLeaf(Payload, ElementKind::Padding, Image, Offset + HeaderSize, Context);
  }
  AddLeaf(Payload, ElementKind::VendorCode,
          Extent.Sub(HeaderSize + Item.ImageSize, Item.VendorCodeSize).value(),
          Offset + HeaderSize + Item.ImageSize, Context);
  // These bytes are added to the capsule after the payload has been moved there, which keeps the
  // children in the order of their offsets.
  const ByteView After = Extent.From(Used);
  Capsule.Children.push_back(std::move(Payload));
  AddLeaf(Capsule, ElementKind::Padding, After, Offset + Used, Context);
}

// The driver is added to the capsule whether or not its machine type can be read. An unreadable PE
// header only adds a problem, and Item->Machine is then left unset.
void ParseEmbeddedDriver(ByteView Extent, std::uint64_t Offset, unsigned Number,
                         const ParseContext &Context, Element &Capsule) {
  Element Driver = MakeLeaf(ElementKind::EmbeddedDriver, Extent, Offset, Context);
  Driver.Item.emplace().Number = Number;
  const ImageMachine Machine = ReadImageMachine(Extent.span(), EFI_SECTION_PE32);
  if (Machine.Unreadable.empty()) {
    Driver.Item->Machine = Machine.Machine;
  } else {
    Driver.Problems.push_back({Offset, "embedded driver " + std::to_string(Number) +
                                           " is not a PE image: " + Machine.Unreadable});
  }
  Capsule.Children.push_back(std::move(Driver));
}

// The FMP capsule in Body, at Base in the input, as Capsule's children.
void ParseFmpBody(ByteView Body, std::uint64_t Base, const ParseContext &Context,
                  Element &Capsule) {
  CapsuleFacts &Facts = *Capsule.Capsule;
  if (Body.size() < FmpHeaderSize) {
    Capsule.Problems.push_back({Base, "the FMP capsule header is cut off: " + Grouped(Body.size()) +
                                          " bytes, where it has " + Grouped(FmpHeaderSize)});
    AddLeaf(Capsule, ElementKind::Padding, Body, Base, Context);
    Capsule.NotOpened = "its FMP header is cut off";
    return;
  }
  // Version, driver count and payload count fill the 8-byte header at offsets 0, 4 and 6. They are
  // recorded before any of them is judged, so a rejected capsule still shows what its header says.
  Facts.FmpVersion = *Body.U32(0);
  Facts.EmbeddedDriverCount = *Body.U16(4);
  Facts.PayloadItemCount = *Body.U16(6);
  Facts.FmpHeaderRead = true;
  // One driver and two payloads give three offsets, so the list ends at 8 + 3 * 8 = 32. Two 16-bit
  // counts make at most 131,070 items, far from overflowing 64 bits.
  const std::uint64_t Count = std::uint64_t{Facts.EmbeddedDriverCount} + Facts.PayloadItemCount;
  const std::uint64_t ListEnd = FmpHeaderSize + Count * ItemOffsetSize;
  // The fallback when the items cannot be told apart: the body becomes the capsule's only child, a
  // padding leaf, and the header ends where the body begins, without the FMP header and its list.
  const auto KeepWhole = [&](const std::string &Why) {
    Capsule.Children.clear();
    Capsule.HeaderSize = Base - Capsule.Offset;
    AddLeaf(Capsule, ElementKind::Padding, Body, Base, Context);
    Capsule.NotOpened = Why;
  };
  if (Facts.FmpVersion != EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION) {
    Capsule.Problems.push_back(
        {Base, "the FMP capsule header's version " + HexText(Facts.FmpVersion) + " is not 1"});
    KeepWhole("its FMP header version is not 1");
    return;
  }
  // This must come before the loop that reads the offsets, which dereferences each one without a
  // test of its own.
  if (ListEnd > Body.size()) {
    Capsule.Problems.push_back({Base + FmpHeaderSize, "the offsets of " + Grouped(Count) +
                                                          " items run past the FMP capsule's " +
                                                          Grouped(Body.size()) + " bytes"});
    KeepWhole("its item offsets run past it");
    return;
  }
  for (std::uint64_t Index = 0; Index < Count; Index++) {
    Facts.ItemOffsets.push_back(*Body.U64(FmpHeaderSize + Index * ItemOffsetSize));
  }
  if (!CheckItemOffsets(Facts, ListEnd, Body.size(), Base, Capsule)) {
    KeepWhole("its item offsets do not lie in order within it");
    return;
  }
  // The capsule's header is extended over the FMP header and the offset list: with Base 28, a
  // capsule at 0 and a list ending at 32, it is 60 bytes long.
  Capsule.HeaderSize = Base - Capsule.Offset + ListEnd;
  // Covered is how far the body has been given to elements. With a list ending at 24, items at 40
  // and 100 and a body of 160, the children are padding 24 to 40, an item 40 to 100 and an item
  // 100 to 160. An item runs to the next one's start, so only the first can have a gap before it.
  std::uint64_t Covered = ListEnd;
  for (std::uint64_t Index = 0; Index < Count; Index++) {
    const std::uint64_t Start = Facts.ItemOffsets[Index];
    const std::uint64_t End = Index + 1 < Count ? Facts.ItemOffsets[Index + 1] : Body.size();
    AddLeaf(Capsule, ElementKind::Padding, *Body.Sub(Covered, Start - Covered), Base + Covered,
            Context);
    const ByteView Extent = *Body.Sub(Start, End - Start);
    // The offset list holds drivers first, so the index alone tells the kinds apart. Payload
    // numbers start again at 0 after the drivers.
    if (Index < Facts.EmbeddedDriverCount) {
      ParseEmbeddedDriver(Extent, Base + Start, static_cast<unsigned>(Index), Context, Capsule);
    } else {
      ParsePayload(Extent, Base + Start, static_cast<unsigned>(Index - Facts.EmbeddedDriverCount),
                   Context, Capsule);
    }
    Covered = End;
  }
  // Adds something only when there are no items at all; otherwise the last item has already run to
  // the end of the body.
  AddLeaf(Capsule, ElementKind::Padding, Body.From(Covered), Base + Covered, Context);
}

} // namespace

// An FMP capsule is recognised by its GUID alone, even with a header that is cut off or has wrong
// sizes, so that ParseCapsuleImage can report the damage. A true result also guarantees the 16
// GUID bytes that ParseCapsuleImage reads without a check.
bool IsCapsule(ByteView View) {
  if (!View.Holds(0, CapsuleHeaderSize)) {
    return View.Holds(0, sizeof(EFI_GUID)) && Guid::FromBytes(View.data()) == FmpCapsule;
  }
  if (Guid::FromBytes(View.data()) == FmpCapsule) {
    return true;
  }
  // Any other GUID could be ordinary data, so here the sizes must fit, the body must not be empty
  // and firmware must start right after the header.
  const std::uint32_t HeaderSize = *View.U32(HeaderSizeOffset);
  const std::uint32_t ImageSize = *View.U32(ImageSizeOffset);
  return HeaderSize >= CapsuleHeaderSize && HeaderSize < ImageSize && ImageSize <= View.size() &&
         StartsWithFirmware(View.From(HeaderSize));
}

// View must hold at least a GUID, as IsCapsule ensures. The remaining header fields may be missing
// and then read as 0, which CheckCapsuleSizes reports as a header that is cut off.
void ParseCapsuleImage(ByteView View, const ParseContext &Context, Element &Root) {
  Element Capsule = MakeLeaf(ElementKind::Capsule, View, 0, Context);
  Capsule.Id = Guid::FromBytes(View.data());
  Capsule.Capsule = CapsuleFacts{};
  CapsuleFacts &Facts = *Capsule.Capsule;
  Facts.Fmp = Capsule.Id == FmpCapsule;
  Facts.HeaderSize = View.U32(HeaderSizeOffset).value_or(0);
  Facts.Flags = View.U32(FlagsOffset).value_or(0);
  Facts.ImageSize = View.U32(ImageSizeOffset).value_or(0);
  Capsule.Attributes = Facts.Flags;
  const std::optional<std::uint64_t> Extent = CheckCapsuleSizes(View, Capsule);
  // With no usable extent the capsule element keeps the whole input, and no remainder is split off
  // after it.
  if (!Extent) {
    Capsule.NotOpened = "its header's sizes do not fit the input";
    Root.Children.push_back(std::move(Capsule));
    return;
  }
  CheckFlags(Capsule);
  // From here on the capsule covers only its CapsuleImageSize. For an input of 1,000 bytes and a
  // size of 900, the 100 bytes from 900 on become a separate element below.
  Capsule.Bytes = View.Sub(0, *Extent)->span();
  Capsule.HeaderSize = Facts.HeaderSize;
  const ByteView Body = *View.Sub(Facts.HeaderSize, *Extent - Facts.HeaderSize);
  ParseContext Inner;
  if (EnterLevel(Context, Inner, Capsule)) {
    if (Facts.Fmp) {
      ParseFmpBody(Body, Facts.HeaderSize, Inner, Capsule);
    } else {
      Capsule.Children.push_back(UpdateImage(Body, Facts.HeaderSize, Inner));
    }
  }
  Root.Children.push_back(std::move(Capsule));
  const ByteView After = View.From(*Extent);
  if (!After.empty()) {
    Element Rest = MakeLeaf(ElementKind::Padding, After, *Extent, Context);
    // A remainder entirely of 0xFF or entirely of 0x00 is taken as fill and passes without a
    // problem. A mix of the two, or any other byte, is reported, but the padding element is added
    // either way.
    if (!After.AllBytesAre(0xFF) && !After.AllBytesAre(0x00)) {
      Rest.Problems.push_back({*Extent, Grouped(After.size()) + " bytes after the capsule's " +
                                            "CapsuleImageSize of " + Grouped(*Extent) +
                                            " are not part of it"});
    }
    Root.Children.push_back(std::move(Rest));
  }
}

} // namespace FwImage
