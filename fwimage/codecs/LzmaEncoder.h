// SPDX-License-Identifier: MIT
// LZMA GUIDed section payloads for edits, encoded with liblzma.
#pragma once

#include "EditError.h"
#include "FirmwareImage.h"
#include "Lzma.h"

namespace FwImage {

// The payload of an LZMA GUIDed section (properties, size, stream without end marker) for
// Content, with the properties of the section it replaces.
OrError<Bytes> EncodeLzmaPayload(ByteSpan Content, ByteSpan Properties, bool X86BranchFilter);

} // namespace FwImage
