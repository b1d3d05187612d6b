// SPDX-License-Identifier: MIT
#include "JsonFacts.h"

#include "Pi/PiFirmwareFile.h"

namespace SectionTool {

Json SpaceJson(const std::shared_ptr<const FwImage::DecodedSpace> &Space) {
  if (!Space) {
    return nullptr;
  }
  Json Object;
  Object["offset"] = Space->SectionOffset;
  Object["guid"] = GuidJson(Space->SectionGuid);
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
