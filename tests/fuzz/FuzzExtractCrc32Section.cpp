// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary sections through ExtractCrc32Section over the recording fake,
// with and without the override protocol, checked against an independent model of the result.
//
// Input: one byte of switches, then the section's bytes. The section is placed in a block of
// exactly its declared Size (the caller's guarantee), so any read past it is caught.

#include "Crc32GuidedSection.h"
#include "FakeBootServices.h"
#include "SectionBuilder.h"

#include "FuzzOutcomes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Switch : std::uint8_t {
  OverrideInstalled = 0x01,
  ForceCrc32Guid = 0x02, // reach past the GUID compare more often
  ForceMatchingCrc = 0x04,
  AllocationFails = 0x08,
  Crc32ServiceFails = 0x10,
};

constexpr UINT32 Untouched = 0xA5A5A5A5;

// Sizes up to 16 MiB would spend the run allocating; sections past this length are folded back
// into it (their Size field rewritten), and the largest sizes are left to the unit tests.
constexpr std::uint32_t MaxFuzzedSectionSize = 0x10000;

void Require(bool Condition) {
  if (!Condition) {
    __builtin_trap();
  }
}

std::uint32_t Field(const std::uint8_t *Section, std::size_t Offset, std::size_t Bytes) {
  std::uint32_t Value = 0;
  for (std::size_t Index = Bytes; Index > 0; Index--) {
    Value = (Value << 8) | Section[Offset + Index - 1];
  }
  return Value;
}

TestSection SectionFrom(const std::uint8_t *Data, std::size_t Length, std::uint8_t Switches) {
  std::uint8_t SizeField[3] = {};
  std::memcpy(SizeField, Data, Length < 3 ? Length : 3);
  const std::uint32_t Size = Field(SizeField, 0, 3) % (MaxFuzzedSectionSize + 1);
  TestSection Section(Size);
  std::memcpy(Section.data(), Data, Length < Size ? Length : Size);
  for (int Byte = 0; Byte < 3; Byte++) {
    Section.data()[Byte] = static_cast<std::uint8_t>(Size >> (8 * Byte));
  }
  if ((Switches & ForceCrc32Guid) && Size >= 20) {
    std::memcpy(Section.data() + 4, Crc32SectionGuidBytes, sizeof(Crc32SectionGuidBytes));
  }
  if ((Switches & ForceMatchingCrc) && Size >= HeaderLength) {
    const std::uint32_t Offset = Field(Section.data(), 20, 2);
    if (Offset >= HeaderLength && Offset <= Size) {
      const std::uint32_t Crc = ZlibCrc32(Section.data() + Offset, Size - Offset);
      for (int Byte = 0; Byte < 4; Byte++) {
        Section.data()[24 + Byte] = static_cast<std::uint8_t>(Crc >> (8 * Byte));
      }
    }
  }
  return Section;
}

// What the run reached; at its end every outcome must have been seen, or the run was too short
// or too blind to mean anything.
enum Outcome { Rejected, OutOfResources, Signed, TestFailed, Overridden, EmptyPayload, Outcomes };
constexpr const char *OutcomeNames[Outcomes] = {"rejected",          "out of resources",
                                                "image signed",      "test failed",
                                                "platform override", "empty payload"};
FuzzOutcomes::Tally<Outcomes> Seen{OutcomeNames};

void ReportOutcomes() {
  Seen.Report();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::atexit(ReportOutcomes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Length) {
  if (Length == 0) {
    return 0;
  }
  const std::uint8_t Switches = Data[0];
  const TestSection Section = SectionFrom(Data + 1, Length - 1, Switches);

  FakeBootServices Fake;
  SavedBootServices = &Fake.Table;
  if (Switches & OverrideInstalled) {
    Fake.Install(OVERRIDE_POLICY_PROTOCOL_GUID, &Fake);
  }
  if (Switches & AllocationFails) {
    Fake.AllocatePool = ServiceOutcome::Fail(EFI_OUT_OF_RESOURCES);
  }
  if (Switches & Crc32ServiceFails) {
    Fake.CalculateCrc32 = ServiceOutcome::Fail(EFI_DEVICE_ERROR);
  }

  VOID *Output = &Fake;
  UINTN OutputSize = Untouched;
  UINT32 AuthStatus = Untouched;
  const EFI_STATUS Status =
      ExtractCrc32Section(nullptr, Section.data(), &Output, &OutputSize, &AuthStatus);

  // The model: what a reader of the section layout expects for these bytes.
  const std::uint8_t *Bytes = Section.data();
  const std::uint32_t Size = Field(Bytes, 0, 3);
  const bool WellFormed = Size >= HeaderLength &&
                          std::memcmp(Bytes + 4, Crc32SectionGuidBytes, 16) == 0 &&
                          Field(Bytes, 20, 2) <= Size;
  Require(Fake.CallsOf(Service::FreePool).empty());
  if (!WellFormed) {
    Require(Status == EFI_INVALID_PARAMETER && Output == nullptr);
    Require(OutputSize == Untouched && AuthStatus == Untouched && Fake.Calls.empty());
    Seen.Reached[Rejected]++;
    return 0;
  }
  const std::uint32_t Offset = Field(Bytes, 20, 2);
  Require(OutputSize == Size - Offset);
  if (Switches & AllocationFails) {
    Require(Status == EFI_OUT_OF_RESOURCES && AuthStatus == Untouched);
    Require(Fake.Calls.size() == 1);
    Seen.Reached[OutOfResources]++;
    return 0;
  }
  Require(Status == EFI_SUCCESS);
  Require(std::memcmp(Output, Bytes + Offset, OutputSize) == 0);
  UINT32 Expected = 0x00020002;
  if (Switches & OverrideInstalled) {
    Expected |= 0x00010001;
  } else {
    const std::size_t PayloadLength = Size - Offset;
    const bool Computed = PayloadLength == 0 || !(Switches & Crc32ServiceFails);
    if (!Computed || ZlibCrc32(Bytes + Offset, PayloadLength) != Field(Bytes, 24, 4)) {
      Expected |= 0x00080008;
    }
  }
  Require(AuthStatus == Expected);
  Seen.Reached[Expected == 0x00020002 ? Signed : (Expected & 0x8) ? TestFailed : Overridden]++;
  Seen.Reached[EmptyPayload] += OutputSize == 0 ? 1 : 0;
  Require(Fake.LivePool().size() == 1);
  Fake.Release(Output);
  SavedBootServices = nullptr;
  return 0;
}
