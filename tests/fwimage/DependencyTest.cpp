// SPDX-License-Identifier: MIT
// Dependency expressions decoded as the dispatchers read them, with the names of well-known
// protocols, and every way an expression can be malformed.

#include "Dependency.h"
#include "ImageBuilder.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

namespace Crc32Tests {

namespace {

namespace ib = ImageBuilder;

constexpr std::uint8_t Before = 0x00, Push = 0x02, And = 0x03, Or = 0x04, Not = 0x05, True = 0x06,
                       End = 0x08, Sor = 0x09;

// These strings both build the operands and appear in the expected text, so the decoder must print
// a GUID in just this form: upper case, with hyphens.
const std::string Cpu = "26BACCB1-6F42-11D4-BCE7-0080C73C8881";
const std::string Crc32 = "FC1BCDB0-7D31-49AA-936A-A4600D9DD083";
const std::string Other = "DE9E0000-0001-4000-8000-000000000001";

// Without an operand the result is the code byte alone; with one it is 17 bytes, the code followed
// by the 16 bytes of the GUID. It does not check that the opcode takes an operand.
ib::Bytes Opcode(std::uint8_t Code, const std::string &Operand = "") {
  ib::Bytes Out = {Code};
  if (!Operand.empty()) {
    const ib::GuidBytes Id = ib::Guid(Operand);
    Out.insert(Out.end(), Id.begin(), Id.end());
  }
  return Out;
}

// One expression and the single string it must produce. WellFormed decides which result that
// string is compared with, the decoded text or the error.
struct DependencyCase {
  const char *Name;
  ib::Bytes Expression;
  std::string Decoded; // the text of a well-formed expression, or why it is not one
  bool WellFormed;
};

// A failure names its case, not the bytes of the structure.
void PrintTo(const DependencyCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class DependencyTest : public ::testing::TestWithParam<DependencyCase> {};

TEST_P(DependencyTest, DecodesOrSaysWhyNot) {
  const DependencyCase &Case = GetParam();
  const auto Result = FwImage::DecodeDependency(Case.Expression);
  if (Case.WellFormed) {
    // Fatal, because the next statement takes the opcodes out of the result. The error text is
    // fetched only if the assertion fails, when the result does hold a string.
    ASSERT_TRUE(std::holds_alternative<std::vector<FwImage::DependencyOpcode>>(Result))
        << std::get<std::string>(Result);
    EXPECT_EQ(FwImage::DependencyText(std::get<std::vector<FwImage::DependencyOpcode>>(Result)),
              Case.Decoded);
  } else {
    ASSERT_TRUE(std::holds_alternative<std::string>(Result));
    EXPECT_EQ(std::get<std::string>(Result), Case.Decoded);
  }
}

// Offsets in the errors count bytes from 0 and opcodes print in decimal: in 06 0A 08 the unknown
// 0x0A is reported as opcode 10 at byte 1. A lone PUSH with its GUID is complete but still fails
// for want of END, while three operand bytes fail earlier, at the PUSH itself. The first END
// closes the expression, so in 06 08 06 the last byte is an error although it is a valid opcode. A
// GUID without a known name prints with no parentheses after it.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DependencyTest,
    ::testing::Values(
        DependencyCase{"True", ib::Concat({Opcode(True), Opcode(End)}), "TRUE END", true},
        DependencyCase{
            "GuardedDriver",
            ib::Concat({Opcode(Push, Cpu), Opcode(Push, Crc32), Opcode(And), Opcode(End)}),
            "PUSH " + Cpu + " (CPU architectural protocol) PUSH " + Crc32 +
                " (CRC32 section extraction) AND END",
            true},
        DependencyCase{"UnknownProtocolsKeepTheirGuid",
                       ib::Concat({Opcode(Sor), Opcode(Push, Other), Opcode(Not), Opcode(Push, Cpu),
                                   Opcode(Or), Opcode(End)}),
                       "SOR PUSH " + Other + " NOT PUSH " + Cpu +
                           " (CPU architectural protocol) OR END",
                       true},
        DependencyCase{"Before", ib::Concat({Opcode(Before, Other), Opcode(End)}),
                       "BEFORE " + Other + " END", true},
        DependencyCase{"Empty", {}, "no END", false},
        DependencyCase{"NoEnd", ib::Concat({Opcode(Push, Cpu)}), "no END", false},
        DependencyCase{
            "GuidCutOff", {Push, 0x01, 0x02, 0x03}, "PUSH at byte 0 lacks its GUID", false},
        DependencyCase{"UnknownOpcode", {True, 0x0A, End}, "unknown opcode 10 at byte 1", false},
        DependencyCase{"BytesAfterEnd", {True, End, True}, "bytes after END at byte 2", false}),
    CaseName);

} // namespace

} // namespace Crc32Tests
