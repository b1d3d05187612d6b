// SPDX-License-Identifier: MIT
// Dependency expressions of the DXE, PEI and MM dispatchers, decoded: the postfix program of a
// dependency section (PUSH GUID, AND, OR, NOT, TRUE, FALSE, BEFORE GUID, AFTER GUID, SOR, END),
// and the names of the protocols it asks for where they are well known.
#pragma once

#include "Guid.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace FwImage {

struct DependencyOpcode {
  std::uint8_t Code = 0;
  std::optional<Guid> Operand; // PUSH, BEFORE and AFTER
};

// The opcodes of a well-formed expression (known opcodes, whole operands, END last and only
// there), or why it is not one.
std::variant<std::vector<DependencyOpcode>, std::string>
DecodeDependency(std::span<const std::uint8_t> Expression);

// Whether the expression is FALSE whenever Protocol is absent, whatever else is there: it is
// PUSH Protocol, or an AND of which one side is, or an OR of which both sides are (FALSE too).
// NOT, BEFORE and AFTER never are, nor is an expression whose stack does not balance.
bool DependencyNeeds(const std::vector<DependencyOpcode> &Opcodes, const Guid &Protocol);

const char *DependencyOpcodeName(std::uint8_t Code); // "PUSH", "AND", ...

// "PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881 (CPU architectural protocol) AND ... END"
std::string DependencyText(const std::vector<DependencyOpcode> &Opcodes);

// The name of a protocol or PPI a driver may depend on: the DXE architectural protocols, the
// PEI foundation's master boot mode and permanent memory PPIs, and the CRC32 section
// extraction; nothing for another.
std::optional<std::string> KnownProtocolName(const Guid &Protocol);

} // namespace FwImage
