// SPDX-License-Identifier: MIT
// The strict image's ExtractCrc32Section against the recording fake: a section whose CRC does
// not match, or whose CRC could not be computed, is refused with EFI_CRC_ERROR, no payload and
// nothing left in the pool, the word saying why; everything else goes as in the other images.

#include "Crc32GuidedSection.h"
#include "FakeBootServices.h"
#include "NamedCase.h"
#include "SectionBuilder.h"

#include <gtest/gtest.h>

namespace Crc32Tests {

constexpr UINT32 Untouched32 = 0xA5A5A5A5;
constexpr UINTN UntouchedSize = static_cast<UINTN>(0xA5A5A5A5A5A5A5A5ULL);
VOID *const UntouchedPointer = reinterpret_cast<VOID *>(0xA5A5A5A5);
constexpr UINT32 SignedWord = 0x00020002;
constexpr UINT32 OverrideWord = 0x00030003;
constexpr UINT32 TestFailedWord = 0x000A000A;

class StrictExtractionTest : public ::testing::Test {
protected:
  void SetUp() override { SavedBootServices = &Fake.Table; }
  void TearDown() override { SavedBootServices = nullptr; }

  EFI_STATUS Extract(const TestSection &Section) {
    return ExtractCrc32Section(nullptr, Section.data(), &Output, &OutputSize, &AuthStatus);
  }

  std::vector<Service> CallSequence() const {
    std::vector<Service> Sequence;
    for (const ServiceCall &Call : Fake.Calls) {
      Sequence.push_back(Call.Which);
    }
    return Sequence;
  }

  // Refused: the block allocated for the copy went back, the caller holds nothing, and the word
  // says test failed.
  void ExpectRefused(EFI_STATUS Status, UINTN PayloadLength) {
    EXPECT_EQ(Status, EFI_CRC_ERROR);
    EXPECT_EQ(Output, nullptr);
    EXPECT_EQ(OutputSize, PayloadLength);
    EXPECT_EQ(AuthStatus, TestFailedWord);
    EXPECT_TRUE(Fake.LivePool().empty());
    EXPECT_TRUE(Fake.CallsOf(Service::CopyMem).empty());
    const std::vector<ServiceCall> Allocations = Fake.CallsOf(Service::AllocatePool);
    const std::vector<ServiceCall> Frees = Fake.CallsOf(Service::FreePool);
    ASSERT_EQ(Allocations.size(), 1U);
    ASSERT_EQ(Frees.size(), 1U);
    EXPECT_EQ(Frees[0].Buffer, Allocations[0].Buffer);
  }

  // Extracted: the caller's copy of the payload, which goes back to the pool here.
  void ExpectExtracted(EFI_STATUS Status, const Bytes &Payload, UINT32 Word) {
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(AuthStatus, Word);
    ASSERT_EQ(OutputSize, Payload.size());
    ASSERT_EQ(Fake.LivePool().count(Output), 1U);
    EXPECT_EQ(Bytes(static_cast<UINT8 *>(Output), static_cast<UINT8 *>(Output) + OutputSize),
              Payload);
    EXPECT_TRUE(Fake.CallsOf(Service::FreePool).empty());
    Fake.Release(Output);
  }

  FakeBootServices Fake;
  VOID *Output = UntouchedPointer;
  UINTN OutputSize = UntouchedSize;
  UINT32 AuthStatus = Untouched32;
};

TEST_F(StrictExtractionTest, AMismatchIsRefusedAndTheCopyFreed) {
  const Bytes Payload = PatternPayload(300);
  ExpectRefused(Extract(MakeSection(Payload, {.CorrectCrc = false})), Payload.size());
  EXPECT_EQ(CallSequence(), (std::vector<Service>{Service::AllocatePool, Service::LocateProtocol,
                                                  Service::CalculateCrc32, Service::FreePool}));
}

TEST_F(StrictExtractionTest, OnePayloadByteChangedIsRefused) {
  TestSection Section = MakeSection(PatternPayload(64));
  Section.data()[HeaderLength + 63] ^= 0x80;
  ExpectRefused(Extract(Section), 64);
}

// The CRC-32 of no bytes is 0: an empty payload whose stored CRC is anything else is refused.
TEST_F(StrictExtractionTest, AnEmptyPayloadWithAStoredCrcIsRefused) {
  ExpectRefused(Extract(MakeSection({}, {.CorrectCrc = false})), 0);
}

struct ExtractedCase {
  const char *Name;
  bool CorrectCrc;
  bool OverrideInstalled;
  UINT32 Word;
};

class StrictExtractedTest : public StrictExtractionTest,
                            public ::testing::WithParamInterface<ExtractedCase> {};

// A matching CRC extracts as in the other images; under the override policy the CRC is not
// tested, so a mismatch extracts too.
TEST_P(StrictExtractedTest, ExtractsAsTheOtherImagesDo) {
  if (GetParam().OverrideInstalled) {
    Fake.Install(OVERRIDE_POLICY_PROTOCOL_GUID, &Fake);
  }
  const Bytes Payload = PatternPayload(300);
  ExpectExtracted(Extract(MakeSection(Payload, {.CorrectCrc = GetParam().CorrectCrc})), Payload,
                  GetParam().Word);
  EXPECT_EQ(Fake.CallsOf(Service::CalculateCrc32).size(), GetParam().OverrideInstalled ? 0U : 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StrictExtractedTest,
    ::testing::Values(ExtractedCase{"CrcEqual", true, false, SignedWord},
                      ExtractedCase{"OverrideWithWrongCrc", false, true, OverrideWord},
                      ExtractedCase{"OverrideWithCorrectCrc", true, true, OverrideWord}),
    CaseName);

struct CrcServiceFault {
  const char *Name;
  ServiceOutcome Outcome;
  bool CorrectCrc;
};

class CrcServiceFaultTest : public StrictExtractionTest,
                            public ::testing::WithParamInterface<CrcServiceFault> {};

// A CRC that could not be computed never counts as a match, whatever the service left behind:
// the payload is refused, not handed out untested.
TEST_P(CrcServiceFaultTest, RefusesThePayload) {
  Fake.CalculateCrc32 = GetParam().Outcome;
  const Bytes Payload = PatternPayload(128);
  ExpectRefused(Extract(MakeSection(Payload, {.CorrectCrc = GetParam().CorrectCrc})),
                Payload.size());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrcServiceFaultTest,
    ::testing::Values(
        CrcServiceFault{"FailsWithoutResult", ServiceOutcome::Fail(EFI_DEVICE_ERROR), true},
        CrcServiceFault{"FailsWithTheRightResult",
                        ServiceOutcome::FailAfterWork(EFI_INVALID_PARAMETER), true},
        CrcServiceFault{"FailsOnAMismatch", ServiceOutcome::Fail(EFI_UNSUPPORTED), false}),
    CaseName);

// The firmware may refuse to compute the CRC of no bytes: that payload is still checked against 0.
TEST_F(StrictExtractionTest, AnEmptyPayloadWhoseCrcServiceRefusesIsExtracted) {
  Fake.CalculateCrc32 = ServiceOutcome::Fail(EFI_INVALID_PARAMETER);
  ExpectExtracted(Extract(MakeSection({})), {}, SignedWord);
}

struct AllocationFault {
  const char *Name;
  ServiceOutcome Outcome;
};

class StrictAllocationFaultTest : public StrictExtractionTest,
                                  public ::testing::WithParamInterface<AllocationFault> {};

// Out of resources before anything is tested, as in the other images; nothing to free.
TEST_P(StrictAllocationFaultTest, ReturnsOutOfResourcesAndTestsNothing) {
  Fake.AllocatePool = GetParam().Outcome;
  EXPECT_EQ(Extract(MakeSection(PatternPayload(64), {.CorrectCrc = false})), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Output, nullptr);
  EXPECT_EQ(AuthStatus, Untouched32);
  EXPECT_EQ(CallSequence(), std::vector<Service>{Service::AllocatePool});
  EXPECT_TRUE(Fake.LivePool().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StrictAllocationFaultTest,
    ::testing::Values(AllocationFault{"OutOfResources", ServiceOutcome::Fail(EFI_OUT_OF_RESOURCES)},
                      AllocationFault{"InvalidParameter",
                                      ServiceOutcome::Fail(EFI_INVALID_PARAMETER)}),
    CaseName);

// A warning from the allocator is a block all the same: a mismatch still gives it back.
TEST_F(StrictExtractionTest, AMismatchFreesABlockAllocatedWithAWarning) {
  Fake.AllocatePool = ServiceOutcome::Warn(EFI_WARN_BUFFER_TOO_SMALL);
  ExpectRefused(Extract(MakeSection(PatternPayload(64), {.CorrectCrc = false})), 64);
}

} // namespace Crc32Tests
