// SPDX-License-Identifier: MIT
// ExtractCrc32Section against the recording fake: what it returns, what it leaves in each
// out-parameter, and which services it called with which arguments.

#include "Crc32GuidedSection.h"
#include "FakeBootServices.h"
#include "NamedCase.h"
#include "SectionBuilder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Crc32Tests {

// Feeds built sections to ExtractCrc32Section and checks the returned status, the three
// out-parameters and the logged service calls. The fixture fills the out-parameters with
// recognisable values, so a test can tell a field that was left alone from one that was written.
// Extract passes those members to the routine, and TakeOutput then checks the returned block
// against the fake's pool and releases it. The routine gets its services through the global
// SavedBootServices, which must point at the fake before any extraction.
constexpr UINT32 Untouched32 = 0xA5A5A5A5;
constexpr UINTN UntouchedSize = 0xA5A5A5A5A5A5A5A5ULL;
// Non-null on purpose: finding null afterwards proves that the routine cleared the pointer itself.
VOID *const UntouchedPointer = reinterpret_cast<VOID *>(0xA5A5A5A5);
constexpr UINT32 SignedWord = 0x00020002;
// Equals 0x00030003: the override bits are added to the signed bits, not put in their place.
constexpr UINT32 OverrideWord = 0x00020002 | 0x00010001;
constexpr UINT32 TestFailedWord = 0x00020002 | 0x00080008;

// Bits 0, 1, 3 and 16, 17, 19 alone, the two groups equal.
void ExpectWellFormedWord(UINT32 Word) {
  EXPECT_EQ(Word & ~0x000B000BU, 0U) << std::hex << Word;
  // For TestFailedWord, 0x000A000A, both sides are 0xA; a word with a bit set in only one half
  // fails here.
  EXPECT_EQ(Word & 0xF, (Word >> 16) & 0xF) << std::hex << Word;
}

class ExtractCrc32SectionTest : public ::testing::Test {
protected:
  void SetUp() override { SavedBootServices = &Fake.Table; }
  void TearDown() override { SavedBootServices = nullptr; }

  // The out-parameters are members set once per test, so a second call starts from the results of
  // the first. The untouched values therefore prove something only for the first extraction.
  EFI_STATUS Extract(const TestSection &Section,
                     EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This = nullptr) {
    return ExtractCrc32Section(This, Section.data(), &Output, &OutputSize, &AuthStatus);
  }

  // The payload copy is the caller's: compare it, then hand it back to the pool.
  Bytes TakeOutput() {
    // The bytes are copied before Release, which frees the block they sit in.
    Bytes Copy(static_cast<UINT8 *>(Output), static_cast<UINT8 *>(Output) + OutputSize);
    EXPECT_EQ(Fake.LivePool().count(Output), 1U);
    // The pool remembers the size asked for, so the reported length must equal the allocation
    // request exactly.
    EXPECT_EQ(Fake.LivePool().at(Output), OutputSize);
    Fake.Release(Output);
    return Copy;
  }

  // Any non-null interface pointer will do. Going straight to the fake's database adds no entry to
  // Calls, so the expected service sequence stays unaffected.
  void InstallOverridePolicy() { Fake.Install(OVERRIDE_POLICY_PROTOCOL_GUID, &Fake); }

  // A rejected section: nothing allocated or called, only *OutputBuffer cleared.
  void ExpectRejected(EFI_STATUS Status) {
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(Output, nullptr);
    EXPECT_EQ(OutputSize, UntouchedSize);
    EXPECT_EQ(AuthStatus, Untouched32);
    EXPECT_TRUE(Fake.Calls.empty());
  }

  FakeBootServices Fake;
  VOID *Output = UntouchedPointer;
  UINTN OutputSize = UntouchedSize;
  UINT32 AuthStatus = Untouched32;
};

TEST_F(ExtractCrc32SectionTest, NullOutputBufferIsRejectedBeforeAnythingElse) {
  const TestSection Section = MakeSection(PatternPayload(64));
  // Called directly because Extract always supplies the address of Output.
  EXPECT_EQ(ExtractCrc32Section(nullptr, Section.data(), nullptr, &OutputSize, &AuthStatus),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(OutputSize, UntouchedSize);
  EXPECT_EQ(AuthStatus, Untouched32);
  EXPECT_TRUE(Fake.Calls.empty());
}

class WrongGuidTest : public ExtractCrc32SectionTest, public ::testing::WithParamInterface<int> {};

TEST_P(WrongGuidTest, SectionWithOneGuidByteChangedIsRejected) {
  TestSection Section = MakeSection(PatternPayload(64));
  // The GUID fills bytes 4 to 19, after the 4-byte common header. Flipping one bit always changes
  // the byte, so parameters 0 to 15 each give a different mismatch.
  Section.data()[4 + GetParam()] ^= 0x01;
  ExpectRejected(Extract(Section));
}

INSTANTIATE_TEST_SUITE_P(EveryGuidByte, WrongGuidTest, ::testing::Range(0, 16));

struct MalformedCase {
  const char *Name;
  UINT32 Size;
  UINT16 DataOffset;
};

class MalformedSectionTest : public ExtractCrc32SectionTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

// Each section sits in a block of exactly Size bytes: rejecting it must not read past them.
TEST_P(MalformedSectionTest, IsRejectedWithoutReadingPastItsSize) {
  const TestSection Section = MakeRawSection(GetParam().Size, GetParam().DataOffset);
  ExpectRejected(Extract(Section));
}

// The smallest acceptable section is 28 bytes: 24 of header and 4 of CRC. The first four rows fall
// below that; the last two are long enough but their offset passes the end. Offset 28 in a 28-byte
// section is accepted as an empty payload, so 29 is the first one refused.
INSTANTIATE_TEST_SUITE_P(TooShortOrOffsetPastEnd, MalformedSectionTest,
                         ::testing::Values(MalformedCase{"SizeZero", 0, 28},
                                           MalformedCase{"CommonHeaderOnly", 4, 28},
                                           MalformedCase{"GuidedHeaderWithoutCrc", 24, 24},
                                           MalformedCase{"OneByteShort", 27, 27},
                                           MalformedCase{"OffsetOnePastEnd", 28, 29},
                                           MalformedCase{"OffsetFarPastEnd", 100, 0xFFFF}),
                         CaseName);

struct ResultCase {
  const char *Name;
  bool CorrectCrc;
  bool OverrideInstalled;
  UINT32 ExpectedWord;
};

class ExtractionResultTest : public ExtractCrc32SectionTest,
                             public ::testing::WithParamInterface<ResultCase> {};

// The CRC decides the status word alone: every outcome copies the payload and succeeds, by the
// same sequence of services with the arguments that the caller's out-parameters fix.
TEST_P(ExtractionResultTest, CopiesPayloadAndReportsTheWord) {
  const ResultCase &Case = GetParam();
  if (Case.OverrideInstalled) {
    InstallOverridePolicy();
  }
  const Bytes Payload = PatternPayload(300);
  const TestSection Section = MakeSection(Payload, {.CorrectCrc = Case.CorrectCrc});
  // Calling through this pointer would crash, so the pass that uses it shows that This is not
  // relied on.
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL Garbage = {
      reinterpret_cast<EFI_EXTRACT_GUIDED_SECTION>(0x1)};

  for (EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This :
       {static_cast<EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *>(nullptr), &Garbage}) {
    // Drops the first pass's calls so that the second is compared with the expected sequence on
    // its own.
    Fake.Calls.clear();
    ASSERT_EQ(Extract(Section, This), EFI_SUCCESS);
    EXPECT_EQ(AuthStatus, Case.ExpectedWord);
    ExpectWellFormedWord(AuthStatus);
    EXPECT_EQ(OutputSize, Payload.size());

    const UINT8 *PayloadStart = Section.data() + HeaderLength;
    std::vector<Service> Expected = {Service::AllocatePool, Service::LocateProtocol};
    // With an override installed the CRC service is not called at all, which is why a wrong CRC
    // goes unnoticed in that case.
    if (!Case.OverrideInstalled) {
      Expected.push_back(Service::CalculateCrc32);
    }
    Expected.push_back(Service::CopyMem);
    std::vector<Service> Seen;
    for (const ServiceCall &Call : Fake.Calls) {
      Seen.push_back(Call.Which);
    }
    EXPECT_EQ(Seen, Expected);

    // Held by value: CallsOf returns a temporary vector, and a reference obtained through at(0)
    // would dangle after this statement.
    const ServiceCall Allocate = Fake.CallsOf(Service::AllocatePool).at(0);
    EXPECT_EQ(Allocate.PoolType, EfiBootServicesData);
    EXPECT_EQ(Allocate.Size, Payload.size());
    // The allocator writes straight into the caller's pointer, with no local variable in between.
    // That is why the pointer's state after a failed allocation is up to the allocator.
    EXPECT_EQ(Allocate.BufferAddress, &Output);
    const ServiceCall Locate = Fake.CallsOf(Service::LocateProtocol).at(0);
    EXPECT_EQ(Locate.Guid, OVERRIDE_POLICY_PROTOCOL_GUID);
    EXPECT_EQ(Locate.Registration, nullptr);
    if (!Case.OverrideInstalled) {
      const ServiceCall Crc = Fake.CallsOf(Service::CalculateCrc32).at(0);
      EXPECT_EQ(Crc.Source, PayloadStart);
      EXPECT_EQ(Crc.Size, Payload.size());
    }
    const ServiceCall Copy = Fake.CallsOf(Service::CopyMem).at(0);
    EXPECT_EQ(Copy.Buffer, Output);
    EXPECT_EQ(Copy.Source, PayloadStart);
    EXPECT_EQ(Copy.Size, Payload.size());
    // Comes last because it releases Output, which the checks above still compare.
    EXPECT_EQ(TakeOutput(), Payload);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ExtractionResultTest,
    ::testing::Values(ResultCase{"CrcEqual", true, false, SignedWord},
                      ResultCase{"CrcDifferent", false, false, TestFailedWord},
                      ResultCase{"OverrideWithWrongCrc", false, true, OverrideWord},
                      ResultCase{"OverrideWithCorrectCrc", true, true, OverrideWord}),
    CaseName);

TEST_F(ExtractCrc32SectionTest, OnePayloadByteChangedIsReportedAsTestFailed) {
  const Bytes Payload = PatternPayload(64);
  TestSection Section = MakeSection(Payload);
  // Index 63 is the last of the 64 payload bytes, so a CRC range that stopped one byte short would
  // miss this change.
  Section.data()[HeaderLength + 63] ^= 0x80;
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(AuthStatus, TestFailedWord);
  // The expected bytes are read from the altered section: the damaged payload is delivered as it
  // is, and only the status word reports it.
  EXPECT_EQ(TakeOutput(), Section.Payload(HeaderLength));
}

class AllocationFailureTest : public ExtractCrc32SectionTest,
                              public ::testing::WithParamInterface<EFI_STATUS> {};

// Whatever the allocator said, the routine says out of resources; the length is already stored,
// the word is not, and nothing is tested or copied.
TEST_P(AllocationFailureTest, ReturnsOutOfResourcesWithLengthStored) {
  Fake.AllocatePool = ServiceOutcome::Fail(GetParam());
  const TestSection Section = MakeSection(PatternPayload(64));
  EXPECT_EQ(Extract(Section), EFI_OUT_OF_RESOURCES);
  // This failure writes nothing through the pointer, so the null comes from the routine clearing
  // it before it allocates.
  EXPECT_EQ(Output, nullptr);
  EXPECT_EQ(OutputSize, 64U);
  EXPECT_EQ(AuthStatus, Untouched32);
  ASSERT_EQ(Fake.Calls.size(), 1U);
  EXPECT_EQ(Fake.Calls[0].Which, Service::AllocatePool);
}

// The last value sets the error bit over arbitrary low bits, so the outcome cannot depend on a
// list of known codes.
INSTANTIATE_TEST_SUITE_P(AllocatorStatuses, AllocationFailureTest,
                         ::testing::Values(EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                                           EFI_DEVICE_ERROR, EFI_ERROR_BIT | 0x7FFF));

TEST_F(ExtractCrc32SectionTest, FailedAllocationThatSetThePointerLeavesItAsTheAllocatorDid) {
  Fake.AllocatePool = ServiceOutcome::FailAfterWork(EFI_OUT_OF_RESOURCES);
  const TestSection Section = MakeSection(PatternPayload(64));
  EXPECT_EQ(Extract(Section), EFI_OUT_OF_RESOURCES);
  ASSERT_NE(Output, nullptr);
  // Unlike DriverEntry, the routine does not free a block that arrives with an error. It stays
  // live and reachable through Output, so the test releases it.
  EXPECT_EQ(Fake.LivePool().count(Output), 1U);
  EXPECT_EQ(Fake.CallsOf(Service::FreePool).size(), 0U);
  EXPECT_EQ(Fake.CallsOf(Service::CopyMem).size(), 0U);
  Fake.Release(Output);
}

TEST_F(ExtractCrc32SectionTest, WarningsFromTheServicesCountAsSuccess) {
  const Bytes Payload = PatternPayload(64);
  const TestSection Section = MakeSection(Payload);

  Fake.AllocatePool = ServiceOutcome::Warn(EFI_WARN_BUFFER_TOO_SMALL);
  Fake.CalculateCrc32 = ServiceOutcome::Warn(EFI_WARN_UNKNOWN_GLYPH);
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(AuthStatus, SignedWord);
  EXPECT_EQ(TakeOutput(), Payload);

  // A lookup that answers with a warning has found the policy.
  Fake.LocateProtocol = ServiceOutcome::Warn(EFI_WARN_DELETE_FAILURE);
  // The scripted lookup takes precedence over the empty protocol database and supplies a non-null
  // interface, so the word changes from SignedWord to OverrideWord.
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(AuthStatus, OverrideWord);
  EXPECT_EQ(TakeOutput(), Payload);
}

TEST_F(ExtractCrc32SectionTest, FailedLookupMeansNoOverrideWhateverTheStatus) {
  // Deliberately not EFI_NOT_FOUND: an unexpected lookup error must also lead to the CRC check
  // instead of ending the extraction.
  Fake.LocateProtocol = ServiceOutcome::Fail(EFI_DEVICE_ERROR);
  const TestSection Section = MakeSection(PatternPayload(64));
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(AuthStatus, SignedWord);
  EXPECT_EQ(Fake.CallsOf(Service::CalculateCrc32).size(), 1U);
  // The returned bytes are not needed; the call is made for its pool checks and to release the
  // block.
  TakeOutput();
}

// A stored CRC of 0 is what an unwritten result would wrongly match.
TEST_F(ExtractCrc32SectionTest, CrcThatFailsToComputeOnAPayloadIsTestFailed) {
  Fake.CalculateCrc32 = ServiceOutcome::Fail(EFI_DEVICE_ERROR);
  TestSection Section = MakeSection(PatternPayload(64));
  // The stored CRC occupies bytes 24 to 27, directly before the payload at 28.
  std::memset(Section.data() + 24, 0, 4);
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(AuthStatus, TestFailedWord);
  TakeOutput();
}

struct EmptyPayloadCase {
  const char *Name;
  bool ServiceRefusesEmpty;
  UINT32 StoredCrc;
  UINT32 ExpectedWord;
};

class EmptyPayloadTest : public ExtractCrc32SectionTest,
                         public ::testing::WithParamInterface<EmptyPayloadCase> {};

// The CRC-32 of no bytes is 0, whether or not the firmware agrees to compute it.
TEST_P(EmptyPayloadTest, IsComparedWithTheCrcOfNoBytes) {
  // Makes the fake return EFI_INVALID_PARAMETER for a length of 0 only. Here that failure still
  // counts as a CRC of 0, whereas a failure on a non-empty payload is reported as test failed.
  Fake.CalculateCrc32RefusesEmpty = GetParam().ServiceRefusesEmpty;
  TestSection Section = MakeSection({});
  for (int Byte = 0; Byte < 4; Byte++) {
    // Writes the CRC low byte first: 0x12345678 is stored as 78 56 34 12.
    Section.data()[24 + Byte] = static_cast<UINT8>(GetParam().StoredCrc >> (8 * Byte));
  }
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(OutputSize, 0U);
  EXPECT_EQ(AuthStatus, GetParam().ExpectedWord);
  // A zero-length request still goes to the allocator, so the caller gets a block it has to
  // release even for an empty payload.
  EXPECT_EQ(Fake.CallsOf(Service::AllocatePool).at(0).Size, 0U);
  TakeOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Crc, EmptyPayloadTest,
    ::testing::Values(EmptyPayloadCase{"RefusedAndZero", true, 0, SignedWord},
                      EmptyPayloadCase{"RefusedAndNonzero", true, 0x12345678, TestFailedWord},
                      EmptyPayloadCase{"ComputedAndZero", false, 0, SignedWord},
                      EmptyPayloadCase{"ComputedAndNonzero", false, 1, TestFailedWord}),
    CaseName);

struct LayoutCase {
  const char *Name;
  UINT8 Type;
  UINT16 Attributes;
  UINT16 DataOffset;
};

class HeaderFieldTest : public ExtractCrc32SectionTest,
                        public ::testing::WithParamInterface<LayoutCase> {};

// Neither Type nor Attributes is read, and padding before an unusual DataOffset is skipped.
TEST_P(HeaderFieldTest, OnlySizeGuidOffsetAndCrcDecide) {
  const LayoutCase &Case = GetParam();
  const Bytes Payload = PatternPayload(100);
  TestSection Section = MakeSection(
      Payload, {.Type = Case.Type, .DataOffset = Case.DataOffset, .Attributes = Case.Attributes});
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(AuthStatus, SignedWord);
  EXPECT_EQ(OutputSize, Payload.size());
  EXPECT_EQ(TakeOutput(), Payload);
}

// PaddedOffset leaves 4 bytes between the CRC field and the payload, and LargeOffset leaves 4068.
// Both expect SignedWord, so the CRC must start at DataOffset and not at byte 28.
INSTANTIATE_TEST_SUITE_P(Fields, HeaderFieldTest,
                         ::testing::Values(LayoutCase{"Plain", 0x02, 0x0000, 28},
                                           LayoutCase{"AllAttributes", 0x02, 0xFFFF, 28},
                                           LayoutCase{"RawType", 0x19, 0x0003, 28},
                                           LayoutCase{"TypeFF", 0xFF, 0xFFFF, 28},
                                           LayoutCase{"TypeZero", 0x00, 0x0001, 28},
                                           LayoutCase{"PaddedOffset", 0x02, 0x0000, 32},
                                           LayoutCase{"LargeOffset", 0x02, 0x0000, 4096}),
                         CaseName);

TEST_F(ExtractCrc32SectionTest, TypeByteNeverAddsToTheSize) {
  // Size bytes 40 00 00 with Type 0xFF: 64 bytes in all, 36 of them payload.
  const TestSection Section = MakeSection(PatternPayload(36), {.Type = 0xFF});
  // Confirms the setup: 28 + 36 = 64 = 0x40. Type is the fourth byte, so a plain 32-bit read of
  // the size would yield 0xFF000040.
  ASSERT_EQ(Section.data()[0], 0x40);
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(OutputSize, 36U);
  TakeOutput();
}

// A DataOffset inside the header is used as it stands: the payload then starts in the header.
TEST_F(ExtractCrc32SectionTest, OffsetBelowTheHeaderIsUsedUnchanged) {
  // The section is 68 bytes long, so these offsets give payloads of 68, 64 and 41 bytes. The
  // status word is not compared, because the stored CRC was made for the payload at 28.
  for (UINT16 DataOffset : {0, 4, 27}) {
    TestSection Section = MakeSection(PatternPayload(40));
    // DataOffset is little-endian at bytes 20 and 21. The values used fit in the low byte, so the
    // high byte is zero.
    Section.data()[20] = static_cast<UINT8>(DataOffset);
    Section.data()[21] = 0;
    ASSERT_EQ(Extract(Section), EFI_SUCCESS) << DataOffset;
    EXPECT_EQ(OutputSize, Section.size() - DataOffset);
    // Calls keeps growing over the loop, so the latest copy is the last entry and not the first.
    const ServiceCall Copy = Fake.CallsOf(Service::CopyMem).back();
    EXPECT_EQ(Copy.Source, Section.data() + DataOffset);
    EXPECT_EQ(TakeOutput(), Section.Payload(DataOffset));
  }
}

TEST_F(ExtractCrc32SectionTest, LargestSectionIsSixteenMebibytesLessOne) {
  // The size field has three bytes, so 0xFFFFFF is its largest value; taking off the 28-byte
  // header leaves a payload of 16777187 bytes.
  const Bytes Payload = PatternPayload(0xFFFFFF - HeaderLength);
  const TestSection Section = MakeSection(Payload);
  ASSERT_EQ(Section.data()[0], 0xFF);
  ASSERT_EQ(Section.data()[1], 0xFF);
  ASSERT_EQ(Section.data()[2], 0xFF);
  ASSERT_EQ(Extract(Section), EFI_SUCCESS);
  EXPECT_EQ(AuthStatus, SignedWord);
  EXPECT_EQ(OutputSize, 16777215U - 28U);
  // Compared as a boolean so that a mismatch does not make the test framework print two buffers of
  // almost 16 MiB.
  EXPECT_TRUE(TakeOutput() == Payload);
}

TEST_F(ExtractCrc32SectionTest, SameSectionTwiceGivesTwoIndependentCopies) {
  const Bytes Payload = PatternPayload(64);
  const TestSection Section = MakeSection(Payload);
  VOID *First = nullptr;
  VOID *Second = nullptr;
  UINTN Size = 0;
  // Separate pointers are passed because Extract would overwrite Output and lose the first block
  // before the two could be compared.
  ASSERT_EQ(ExtractCrc32Section(nullptr, Section.data(), &First, &Size, &AuthStatus), EFI_SUCCESS);
  ASSERT_EQ(ExtractCrc32Section(nullptr, Section.data(), &Second, &Size, &AuthStatus), EFI_SUCCESS);
  EXPECT_NE(First, Second);
  EXPECT_EQ(std::memcmp(First, Second, Size), 0);
  EXPECT_EQ(Fake.LivePool().size(), 2U);
  Fake.Release(First);
  Fake.Release(Second);
}

} // namespace Crc32Tests
