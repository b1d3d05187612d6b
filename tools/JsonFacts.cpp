// SPDX-License-Identifier: MIT
#include "JsonFacts.h"

#include "Pi/PiFirmwareFile.h"

namespace SectionTool {

// Turns facts about a parsed image into JSON values, with null where a fact is missing, so absence
// stays distinct from zero. SpaceJson calls itself outward through the enclosing decoded spaces
// until there is none. AddCrc32Facts fills an object that the caller owns.
Json SpaceJson(const std::shared_ptr<const FwImage::DecodedSpace> &Space) {
  if (!Space) {
    return nullptr;
  }
  Json Object;
  Object["offset"] = Space->SectionOffset;
  Object["guid"] = GuidJson(Space->SectionGuid);
  // A space without a GUID comes from a standard compression section, so the missing GUID itself
  // sets the flag.
  Object["encapsulation"] = EncapsulationJson(Space->SectionGuid, !Space->SectionGuid);
  Object["inside"] = SpaceJson(Space->Outer);
  return Object;
}

namespace {

// A firmware reads the payload only through an extraction provider, which checks the CRC.
bool Enforced(const FwImage::Crc32Facts &Facts) {
  return (Facts.Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0;
}

bool NotEnforced(const FwImage::Crc32Facts &Facts) {
  return Facts.Verdict == FwImage::Crc32Verdict::Match && !Enforced(Facts);
}

} // namespace

// Shares its test with VerdictWhy, so the verdict and its reason always agree.
std::string VerdictText(const FwImage::Crc32Facts &Facts) {
  return NotEnforced(Facts) ? "match, not enforced" : FwImage::Crc32VerdictName(Facts.Verdict);
}

std::string VerdictWhy(const FwImage::Crc32Facts &Facts) {
  return NotEnforced(Facts) ? "a firmware without the driver reads the payload unchecked"
                            : Facts.Why;
}

void AddCrc32Facts(Json &Object, const FwImage::Crc32Facts &Facts) {
  Object["size"] = Facts.Size;
  Object["data_offset"] = Facts.DataOffset;
  Object["attributes"] = Facts.Attributes;
  Object["extended_header"] = Facts.ExtendedHeader;
  Object["stored_crc"] = Facts.StoredCrc;
  Object["computed_crc"] = Facts.ComputedCrc ? Json(*Facts.ComputedCrc) : Json(nullptr);
  Object["driver_status"] = Facts.DriverChecked ? Json(Facts.DriverStatus) : Json(nullptr);
  Object["authentication_status"] = Facts.AuthenticationStatus;
  Object["verdict"] = FwImage::Crc32VerdictName(Facts.Verdict);
  Object["enforced"] = Enforced(Facts);
  Object["why"] = TextJson(VerdictWhy(Facts));
}

Json CapsuleJson(const FwImage::CapsuleFacts &Facts) {
  Json Flags = Json::array();
  for (const std::string &Name : FwImage::CapsuleFlagNames(Facts.Flags)) {
    Flags.push_back(Name);
  }
  Json Object = {{"header_size", Facts.HeaderSize},
                 {"flags", Facts.Flags},
                 {"flag_names", std::move(Flags)},
                 {"capsule_image_size", Facts.ImageSize}};
  Json Fmp = nullptr;
  if (Facts.FmpHeaderRead) {
    Fmp = {{"version", Facts.FmpVersion},
           {"embedded_driver_count", Facts.EmbeddedDriverCount},
           {"payload_item_count", Facts.PayloadItemCount},
           {"item_offsets", Facts.ItemOffsets}};
  }
  Object["fmp"] = std::move(Fmp);
  return Object;
}

std::string SignatureText(const FwImage::AuthenticationFacts &Facts) {
  const std::string Word = FwImage::SignatureVerdictName(Facts.Signature);
  return Facts.SignatureWhy.empty() ? Word : Word + ": " + Facts.SignatureWhy;
}

Json CapsuleItemJson(const FwImage::Element &Item) {
  const FwImage::CapsuleItemFacts &Facts = *Item.Item;
  Json Object;
  Object["number"] = Facts.Number;
  if (Item.Kind == FwImage::ElementKind::EmbeddedDriver) {
    Object["machine"] = Facts.Machine ? Json(*Facts.Machine) : Json(nullptr);
    return Object;
  }
  const bool HasHeader = Facts.Version != 0;
  Object["version"] = HasHeader ? Json(Facts.Version) : Json(nullptr);
  Object["image_type"] = HasHeader ? GuidJson(Facts.ImageType) : Json(nullptr);
  Object["image_index"] = HasHeader ? Json(Facts.ImageIndex) : Json(nullptr);
  Object["image_size"] = HasHeader ? Json(Facts.ImageSize) : Json(nullptr);
  Object["vendor_code_size"] = HasHeader ? Json(Facts.VendorCodeSize) : Json(nullptr);
  Object["hardware_instance"] =
      Facts.HardwareInstance ? Json(*Facts.HardwareInstance) : Json(nullptr);
  Object["capsule_support"] = Facts.CapsuleSupport ? Json(*Facts.CapsuleSupport) : Json(nullptr);
  Json Authentication = nullptr;
  if (const std::optional<FwImage::AuthenticationFacts> &Auth = Facts.Authentication) {
    Authentication = {
        {"monotonic_count", Auth->MonotonicCount},
        {"length", Auth->Length},
        {"revision", Auth->Revision},
        {"certificate_type", Auth->CertificateType},
        {"cert_type", GuidJson(Auth->CertType)},
        {"certificate_size", Auth->Read ? Json(Auth->Certificate.size()) : Json(nullptr)},
        {"signed_size", Auth->Read ? Json(Auth->Signed.size()) : Json(nullptr)},
        {"signature", FwImage::SignatureVerdictName(Auth->Signature)},
        {"signature_why", TextJson(Auth->SignatureWhy)}};
  }
  Object["authentication"] = std::move(Authentication);
  return Object;
}

// The flag is tested before the GUID. An unfamiliar GUID gives null, just as a missing one does.
Json EncapsulationJson(const std::optional<FwImage::Guid> &Id, bool StandardCompressionSection) {
  if (StandardCompressionSection) {
    return "standard compression";
  }
  if (!Id) {
    return nullptr;
  }
  if (*Id == FwImage::StandardCompressionSection) {
    return "standard compression GUIDed";
  }
  if (*Id == FwImage::BrotliSection) {
    return "Brotli";
  }
  if (*Id == FwImage::LzmaSection) {
    return "LZMA";
  }
  if (*Id == FwImage::LzmaX86Section) {
    return "LZMA with the x86 filter";
  }
  if (*Id == FwImage::Crc32Section) {
    return "CRC32";
  }
  return nullptr;
}

Json VariantJson(const FwImage::Element &Node) {
  if (Node.Encoding != FwImage::Encoding::StandardCompression) {
    return nullptr;
  }
  return FwImage::VariantName(Node.Variant);
}

Json GuidJson(const std::optional<FwImage::Guid> &Id) {
  return Id ? Json(Id->Text()) : Json(nullptr);
}

// Null means either no GUID or one without a known name; GuidJson tells the two apart.
Json GuidNameJson(const std::optional<FwImage::Guid> &Id) {
  if (!Id) {
    return nullptr;
  }
  const std::optional<std::string> Known = FwImage::KnownGuidName(*Id);
  return Known ? Json(*Known) : Json(nullptr);
}

Json TextJson(const std::string &Text) {
  return Text.empty() ? Json(nullptr) : Json(Text);
}

} // namespace SectionTool
