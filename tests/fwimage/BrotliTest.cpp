// SPDX-License-Identifier: MIT
// Brotli section payloads: ours decode to their content with the sizes right; a payload whose
// sizes or stream are wrong is a problem.
#include "Brotli.h"
#include "BrotliEncoder.h"

#include <gtest/gtest.h>

#include <random>

namespace FwImage {
namespace {

using Bytes = std::vector<std::uint8_t>;
// 512 MiB, or 536870912 bytes: far above the 100000 bytes of the test content, so only a forged
// size can exceed it.
constexpr std::uint64_t DecodedLimit = 512ULL << 20;

// The fixed seed gives the same bytes on every call, so callers can compare against a fresh copy.
// Every seventh byte is random and the rest change once per 64 bytes. At 100000 bytes the content
// exceeds a 16-bit window (65536) but fits an 18-bit one.
Bytes Content() {
  std::mt19937 Random(3);
  Bytes Made;
  for (unsigned Index = 0; Index < 100000; Index++) {
    Made.push_back(static_cast<std::uint8_t>(Index % 7 == 0 ? Random() : Index / 64));
  }
  return Made;
}

Bytes Payload(const Bytes &Of, unsigned WindowBits = 22) {
  auto Encoded = EncodeBrotliPayload(Of, WindowBits, 0x10000, 0);
  EXPECT_TRUE(std::holds_alternative<Bytes>(Encoded));
  // Throws if encoding failed, which ends the test after the expectation above has recorded it.
  return std::get<Bytes>(Encoded);
}

TEST(Brotli, PayloadsDecodeToTheirContentInTheirWindow) {
  for (const unsigned WindowBits : {16U, 18U, 22U, 24U}) {
    const Bytes Encoded = Payload(Content(), WindowBits);
    EXPECT_EQ(*ByteView(Encoded).U64(0), Content().size());
    // The old scratch grows by what the ring buffer, at most the window, grows.
    EXPECT_EQ(*ByteView(Encoded).U64(BrotliScratchSizeOffset),
              0x10000 + std::min<std::uint64_t>(Content().size(), 1ULL << WindowBits));
    EXPECT_EQ(BrotliWindowBits(ByteView(Encoded).From(BrotliHeaderSize)), WindowBits);
    auto Decoded = DecodeBrotliSection(ByteView(Encoded), DecodedLimit);
    ASSERT_TRUE(std::holds_alternative<Bytes>(Decoded)) << std::get<std::string>(Decoded);
    EXPECT_TRUE(std::get<Bytes>(Decoded) == Content());
  }
  auto Empty = DecodeBrotliSection(ByteView(Payload({})), DecodedLimit);
  ASSERT_TRUE(std::holds_alternative<Bytes>(Empty));
  EXPECT_TRUE(std::get<Bytes>(Empty).empty());
}

TEST(Brotli, WrongSizesAndStreamsAreProblems) {
  const Bytes Good = Payload(Content());
  Bytes Shorter = Good;
  // The size is stored low byte first. 100000 is 0x186A0, so lowering byte 0 from 0xA0 to 0x9F
  // gives 99999 without a borrow, and raising it gives 100001.
  Shorter[0]--;
  Bytes Longer = Good;
  Longer[0]++;
  Bytes Huge = Good;
  // Byte 7 is the highest byte of the 64-bit size, so this makes the size enormous while the
  // stream stays intact.
  Huge[7] = 0x10;
  Bytes Cut = Good;
  Cut.resize(Good.size() / 2);
  Bytes Corrupt = Good;
  // Starts past the header and the first four stream bytes, so the sizes stay right and the damage
  // falls in the body of the stream.
  for (std::size_t At = BrotliHeaderSize + 4; At < Corrupt.size(); At += 5) {
    Corrupt[At] ^= 0xA5;
  }
  const struct {
    const char *Name;
    Bytes Payload;
    const char *Says;
  } Cases[] = {
      {"no header", Bytes(15, 0), "too short"},  {"a size too small", Shorter, "not the 99999"},
      {"a size too large", Longer, "not the"},   {"a size past the limit", Huge, "past the limit"},
      {"a stream cut short", Cut, "ends early"}, {"a corrupt stream", Corrupt, "corrupt"},
  };
  for (const auto &Case : Cases) {
    auto Decoded = DecodeBrotliSection(ByteView(Case.Payload), DecodedLimit);
    ASSERT_TRUE(std::holds_alternative<std::string>(Decoded)) << Case.Name;
    EXPECT_NE(std::get<std::string>(Decoded).find(Case.Says), std::string::npos)
        << Case.Name << ": " << std::get<std::string>(Decoded);
  }
}

} // namespace
} // namespace FwImage
