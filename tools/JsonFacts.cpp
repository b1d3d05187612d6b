// SPDX-License-Identifier: MIT
#include "JsonFacts.h"

namespace SectionTool {

Json SpaceJson(const std::shared_ptr<const FwImage::DecodedSpace> &Space) {
  if (!Space) {
    return nullptr;
  }
  Json Object;
  Object["offset"] = Space->SectionOffset;
  Object["guid"] = Space->SectionGuid.Text();
  Object["encapsulation"] = EncapsulationJson(Space->SectionGuid);
  Object["inside"] = SpaceJson(Space->Outer);
  return Object;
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
  Object["why"] = TextJson(Facts.Why);
}

Json EncapsulationJson(const std::optional<FwImage::Guid> &Id) {
  if (!Id) {
    return nullptr;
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
