// SPDX-License-Identifier: MIT
// What the JSON documents of the commands share: the decoded bytes an offset lies in, the facts
// of a CRC32 GUIDed section, and how an element is named. Each document is described by a JSON
// Schema in tools/schema/, installed beside the tool.
#pragma once

#include "FirmwareImage.h"

#include <nlohmann/json.hpp>

namespace SectionTool {

using Json = nlohmann::ordered_json;

// null for the image itself, else {"offset", "guid", "encapsulation", "inside"}: the section
// whose decoded bytes these are, its offset being in the space that its own "inside" names.
Json SpaceJson(const std::shared_ptr<const FwImage::DecodedSpace> &Space);

// The verdict as the text output words it: a match whose section lacks processing-required is
// "match, not enforced", with why: a firmware without the driver reads the payload unchecked.
std::string VerdictText(const FwImage::Crc32Facts &Facts);
std::string VerdictWhy(const FwImage::Crc32Facts &Facts);

// The section's fields, CRCs, the driver's status and word, the verdict as the one word a
// program compares, whether it is enforced (processing-required) and why, added to Object.
void AddCrc32Facts(Json &Object, const FwImage::Crc32Facts &Facts);

// "LZMA", "LZMA with the x86 filter", "standard compression GUIDed", "Brotli" or "CRC32" for the
// GUID-defined sections the model opens; "standard compression" for a compression section of
// that type (StandardCompressionSection).
Json EncapsulationJson(const std::optional<FwImage::Guid> &Id,
                       bool StandardCompressionSection = false);
// "EFI 1.1", "large-window" or "either" for a decoded standard-compression stream, else null.
Json VariantJson(const FwImage::Element &Node);

// A capsule's header and FMP header (common.schema.json#/$defs/capsule), and an FMP
// item: an embedded driver or a payload with its image header and authentication
// (common.schema.json#/$defs/item).
Json CapsuleJson(const FwImage::CapsuleFacts &Facts);
Json CapsuleItemJson(const FwImage::Element &Item);
// A payload's signature as the tool words it: "valid", "invalid: why", "not checked: why".
std::string SignatureText(const FwImage::AuthenticationFacts &Facts);

Json GuidJson(const std::optional<FwImage::Guid> &Id);
Json GuidNameJson(const std::optional<FwImage::Guid> &Id);
Json TextJson(const std::string &Text); // null when empty

} // namespace SectionTool
