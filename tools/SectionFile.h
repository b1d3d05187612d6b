// SPDX-License-Identifier: MIT
// A bare CRC32 GUIDed section file: why the driver could not be handed it.
#pragma once

#include "ToolSupport.h"

#include <optional>

namespace SectionTool {

// Why a section file cannot be handed to the driver, or nothing when it can.
std::optional<std::string> SectionFault(const Bytes &File);

} // namespace SectionTool
