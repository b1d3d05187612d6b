// SPDX-License-Identifier: MIT
#include "Dependency.h"

#include "Crc32GuidedSection.h"
#include "Pi/ArchitecturalProtocols.h"
#include "Pi/PiDependency.h"

#include <array>
#include <utility>

namespace FwImage {

namespace {

// Turns the postfix bytes of a dependency expression into a list of opcodes, then reasons about
// that list or prints it. DecodeDependency is the step that checks form; DependencyNeeds and
// DependencyText work on the decoded list and do not go back to the raw bytes. Printing takes
// opcode names from a table indexed by opcode value, whose entries must keep the numeric order of
// the EFI_DEP codes, and adds a protocol's name where KnownProtocolName has one.
constexpr std::array<const char *, EFI_DEP_SOR + 1> OpcodeNames = {
    "BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};

// In the order of DXE_ARCHITECTURAL_PROTOCOLS.
constexpr std::array<const char *, DXE_ARCHITECTURAL_PROTOCOL_COUNT> ArchitecturalProtocolNames = {
    "Boot Device Selection",
    "CPU",
    "Metronome",
    "Monotonic Counter",
    "Real Time Clock",
    "Reset",
    "Runtime",
    "Security",
    "Security2",
    "Timer",
    "Variable",
    "Variable Write",
    "Watchdog Timer",
    "Capsule"};

Guid FromEfiGuid(const EFI_GUID &Id) {
  return Guid::FromBytes(reinterpret_cast<const std::uint8_t *>(&Id));
}

// Decides how far DecodeDependency steps: were a code missing here, the GUID bytes after it would
// be read as opcodes.
bool TakesGuid(std::uint8_t Code) {
  return Code == EFI_DEP_PUSH || Code == EFI_DEP_BEFORE || Code == EFI_DEP_AFTER;
}

} // namespace

std::variant<std::vector<DependencyOpcode>, std::string>
DecodeDependency(std::span<const std::uint8_t> Expression) {
  std::vector<DependencyOpcode> Opcodes;
  for (std::size_t At = 0; At < Expression.size();) {
    const std::uint8_t Code = Expression[At];
    // Comes first because Code indexes OpcodeNames below; an out-of-range byte after END is
    // therefore reported as unknown.
    if (Code > EFI_DEP_SOR) {
      return "unknown opcode " + std::to_string(Code) + " at byte " + std::to_string(At);
    }
    if (!Opcodes.empty() && Opcodes.back().Code == EFI_DEP_END) {
      return "bytes after END at byte " + std::to_string(At);
    }
    DependencyOpcode Opcode{Code, std::nullopt};
    At++;
    if (TakesGuid(Code)) {
      // At is already past the opcode and at most the size, so the subtraction cannot wrap. A PUSH
      // at byte 0 has its GUID in bytes 1 to 16, and the next opcode is at byte 17.
      if (Expression.size() - At < EFI_DEP_GUID_OPERAND_SIZE) {
        return std::string(OpcodeNames[Code]) + " at byte " + std::to_string(At - 1) +
               " lacks its GUID";
      }
      Opcode.Operand = Guid::FromBytes(Expression.data() + At);
      At += EFI_DEP_GUID_OPERAND_SIZE;
    }
    Opcodes.push_back(Opcode);
  }
  // Also catches an empty expression, for which the loop never runs.
  if (Opcodes.empty() || Opcodes.back().Code != EFI_DEP_END) {
    return std::string("no END");
  }
  return Opcodes;
}

// Runs the program on marks instead of values. With P as Protocol, PUSH P and PUSH Q give [true,
// false]; AND then leaves [true], so P is needed, while OR leaves [false].
bool DependencyNeeds(const std::vector<DependencyOpcode> &Opcodes, const Guid &Protocol) {
  // For each value on the dispatcher's stack: whether it is FALSE whenever Protocol is absent.
  std::vector<bool> Stack;
  for (const DependencyOpcode &Opcode : Opcodes) {
    switch (Opcode.Code) {
    case EFI_DEP_PUSH:
      Stack.push_back(Opcode.Operand == Protocol);
      break;
    case EFI_DEP_FALSE:
      Stack.push_back(true);
      break;
    case EFI_DEP_TRUE:
    case EFI_DEP_BEFORE:
    case EFI_DEP_AFTER:
      Stack.push_back(false);
      break;
    case EFI_DEP_AND:
    case EFI_DEP_OR: {
      // DecodeDependency does not check stack depth, so a list it accepted can still run short of
      // operands.
      if (Stack.size() < 2) {
        return false;
      }
      const bool Right = Stack.back();
      Stack.pop_back();
      Stack.back() = Opcode.Code == EFI_DEP_AND ? Stack.back() || Right : Stack.back() && Right;
      break;
    }
    case EFI_DEP_NOT:
      if (Stack.empty()) {
        return false;
      }
      // A false mark means only that FALSE is not proven: even NOT TRUE, which is FALSE, gets it.
      Stack.back() = false;
      break;
    case EFI_DEP_END:
      return Stack.size() == 1 && Stack.back();
    default: // SOR only schedules
      break;
    }
  }
  return false;
}

const char *DependencyOpcodeName(std::uint8_t Code) {
  return Code < OpcodeNames.size() ? OpcodeNames[Code] : "unknown";
}

std::string DependencyText(const std::vector<DependencyOpcode> &Opcodes) {
  std::string Text;
  for (const DependencyOpcode &Opcode : Opcodes) {
    Text += (Text.empty() ? "" : " ") + std::string(DependencyOpcodeName(Opcode.Code));
    if (Opcode.Operand) {
      Text += " " + Opcode.Operand->Text();
      if (const std::optional<std::string> Name = KnownProtocolName(*Opcode.Operand)) {
        Text += " (" + *Name + ")";
      }
    }
  }
  return Text;
}

std::optional<std::string> KnownProtocolName(const Guid &Protocol) {
  for (std::size_t Index = 0; Index < DXE_ARCHITECTURAL_PROTOCOL_COUNT; Index++) {
    if (FromEfiGuid(DXE_ARCHITECTURAL_PROTOCOLS[Index]) == Protocol) {
      return std::string(ArchitecturalProtocolNames[Index]) + " architectural protocol";
    }
  }
  // PPIs of the PEI foundation that PEIMs commonly wait for.
  static const std::pair<Guid, const char *> Ppis[] = {
      {*Guid::Parse("7408D748-FC8C-4EE6-9288-C4BEC092A410"), "master boot mode PPI"},
      {*Guid::Parse("F894643D-C449-42D1-8EA8-85BDD8C65BDE"), "permanent memory installed PPI"}};
  for (const auto &[Ppi, Name] : Ppis) {
    if (Ppi == Protocol) {
      return Name;
    }
  }
  // The GUID that marks a CRC32 section is also accepted as a protocol that an expression asks
  // for.
  if (Protocol == Crc32Section) {
    return "CRC32 section extraction";
  }
  return std::nullopt;
}

} // namespace FwImage
