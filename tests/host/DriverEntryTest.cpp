// SPDX-License-Identifier: MIT
// DriverEntry against the recording fake: what it publishes, on which handle, and what it
// leaves behind on each failure path.

#include "Crc32GuidedSection.h"
#include "FakeBootServices.h"
#include "NamedCase.h"
#include "SectionBuilder.h"
#include "Uefi/SystemTable.h"

#include <gtest/gtest.h>

// Runs the driver's entry point against a fake boot services table and checks the calls it makes,
// the protocol it installs and the state it leaves. The fixture wires the fake into a system
// table; a test scripts the fake's outcomes first and only then calls Start, because the services
// consult them during the call. Results are read back from the fake's call log, protocol database
// and live pool. The global SavedBootServices is shared with the driver, so the fixture clears it
// before and after a test.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace Crc32Tests {

// An arbitrary non-null value that is never dereferenced here; it only has to differ from the
// handle the protocol lands on.
EFI_HANDLE const ImageHandle = reinterpret_cast<EFI_HANDLE>(0xD0C0FFEE);

class DriverEntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Starting from null makes a later match with &Fake.Table proof that DriverEntry stored the
    // pointer during this test.
    SavedBootServices = nullptr;
    SystemTable.BootServices = &Fake.Table;
#if CRC32_PUBLISH_CONFIGURATION_ENTRY
    // With an entry already there, the image that publishes one behaves as the default image,
    // call for call: these cases prove it.
    Fake.Configuration.push_back({CRC32_SECTION_GUID, &ForeignEntry});
    // Binding comes after the push_back because it copies the row count and row pointer; a row
    // pushed later would not show in the system table.
    Fake.BindSystemTable(&SystemTable);
#endif
  }
  void TearDown() override {
    // The pointer refers into Fake, which is destroyed with the fixture, so it must not outlive
    // the test.
    SavedBootServices = nullptr;
  }

  EFI_STATUS Start() {
    return DriverEntry(ImageHandle, &SystemTable);
  }

  // After a failed start nothing of the driver is published and none of its pool remains.
  void ExpectNothingLeftBehind() {
    EXPECT_TRUE(Fake.Installed(CRC32_SECTION_GUID).empty());
    EXPECT_TRUE(Fake.LivePool().empty());
    // The saved pointer is not rolled back: a failed start still leaves it at the table it was
    // given.
    EXPECT_EQ(SavedBootServices, &Fake.Table);
  }

  FakeBootServices Fake;
  EFI_SYSTEM_TABLE SystemTable = {};
  EFI_GUID ForeignEntry = CRC32_SECTION_GUID;
};

TEST_F(DriverEntryTest, PublishesTheExtractionProtocolOnANewHandle) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(SavedBootServices, &Fake.Table);

  // An assertion rather than an expectation, since the lines below index both entries. The exact
  // count also rules out any extra service call.
  ASSERT_EQ(Fake.Calls.size(), 2U);
  const ServiceCall &Allocate = Fake.Calls[0];
  EXPECT_EQ(Allocate.Which, Service::AllocatePool);
  EXPECT_EQ(Allocate.PoolType, EfiBootServicesData);
  EXPECT_EQ(Allocate.Size, sizeof(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL));

  const ServiceCall &Install = Fake.Calls[1];
  EXPECT_EQ(Install.Which, Service::InstallProtocolInterface);
  // Null on entry asks for a new handle. The fake logs this value before it writes the created
  // handle back.
  EXPECT_EQ(Install.HandleOnEntry, nullptr);
  EXPECT_EQ(Install.Guid, CRC32_SECTION_GUID);
  EXPECT_EQ(Install.InterfaceType, EFI_NATIVE_INTERFACE);
  EXPECT_EQ(Install.Buffer, Allocate.Buffer);

  const std::vector<InstalledProtocol> Published = Fake.Installed(CRC32_SECTION_GUID);
  ASSERT_EQ(Published.size(), 1U);
  EXPECT_NE(Published[0].Handle, nullptr);
  EXPECT_NE(Published[0].Handle, ImageHandle);
  auto *Protocol = static_cast<EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *>(Published[0].Interface);
  EXPECT_EQ(Protocol->ExtractSection, &ExtractCrc32Section);
  // The record stays allocated for the rest of boot services.
  EXPECT_EQ(Fake.LivePool().count(Protocol), 1U);
}

TEST_F(DriverEntryTest, PublishedProtocolOpensASection) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto *Protocol = static_cast<EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *>(
      Fake.Installed(CRC32_SECTION_GUID).at(0).Interface);
  const Bytes Payload = PatternPayload(100);
  const TestSection Section = MakeSection(Payload);
  VOID *Output = nullptr;
  UINTN Size = 0;
  UINT32 Status = 0;
  ASSERT_EQ(Protocol->ExtractSection(Protocol, Section.data(), &Output, &Size, &Status),
            EFI_SUCCESS);
  // Bit 1 in both halves: the CRC matched, with neither the override bits 0x00010001 nor the
  // test-failed bits 0x00080008 added.
  EXPECT_EQ(Status, 0x00020002U);
  EXPECT_EQ(Bytes(static_cast<UINT8 *>(Output), static_cast<UINT8 *>(Output) + Size), Payload);
  Fake.Release(Output);
}

TEST_F(DriverEntryTest, WarningsFromAllocateAndInstallCountAsSuccess) {
  Fake.AllocatePool = ServiceOutcome::Warn(EFI_WARN_BUFFER_TOO_SMALL);
  Fake.InstallProtocolInterface = ServiceOutcome::Warn(EFI_WARN_UNKNOWN_GLYPH);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Fake.Installed(CRC32_SECTION_GUID).size(), 1U);
  // Freeing on a warning would take the record away from under a protocol that is already
  // installed.
  EXPECT_TRUE(Fake.CallsOf(Service::FreePool).empty());
}

struct StartFailureCase {
  const char *Name;
  ServiceOutcome Allocate;
  ServiceOutcome Install;
  EFI_STATUS Expected;
  // Counts calls to FreePool, whatever they return: the row whose free reports an error still
  // expects 1.
  size_t ExpectedFrees;
  ServiceOutcome Free = ServiceOutcome::Succeed();
};

class StartFailureTest : public DriverEntryTest,
                         public ::testing::WithParamInterface<StartFailureCase> {};

// Each failure maps to the driver's own status, never the service's, and frees the record
// exactly when one exists.
TEST_P(StartFailureTest, ReturnsItsOwnStatusAndFreesExactlyWhatItHolds) {
  const StartFailureCase &Case = GetParam();
  Fake.AllocatePool = Case.Allocate;
  Fake.InstallProtocolInterface = Case.Install;
  Fake.FreePool = Case.Free;
  EXPECT_EQ(Start(), Case.Expected);

  const std::vector<ServiceCall> Frees = Fake.CallsOf(Service::FreePool);
  ASSERT_EQ(Frees.size(), Case.ExpectedFrees);
  if (!Frees.empty()) {
    EXPECT_EQ(Frees[0].Buffer, Fake.CallsOf(Service::AllocatePool).at(0).Buffer);
  }
  // A failed allocation must stop the start before installation. With
  // AllocationFailsWithPointerSet that means 0 installs but still 1 free, because a block was
  // handed out along with the error.
  EXPECT_EQ(Fake.CallsOf(Service::InstallProtocolInterface).size(),
            EFI_ERROR(Case.Allocate.Status) ? 0U : 1U);
  ExpectNothingLeftBehind();
}

// Pairs of rows with different service errors expect the same result, which shows the mapping: any
// allocation error here gives EFI_OUT_OF_RESOURCES and any install error gives EFI_LOAD_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Paths, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"AllocationFails", ServiceOutcome::Fail(EFI_OUT_OF_RESOURCES),
                         ServiceOutcome::Succeed(), EFI_OUT_OF_RESOURCES, 0},
        StartFailureCase{"AllocationFailsOtherwise", ServiceOutcome::Fail(EFI_INVALID_PARAMETER),
                         ServiceOutcome::Succeed(), EFI_OUT_OF_RESOURCES, 0},
        StartFailureCase{"AllocationFailsWithPointerSet",
                         ServiceOutcome::FailAfterWork(EFI_DEVICE_ERROR), ServiceOutcome::Succeed(),
                         EFI_OUT_OF_RESOURCES, 1},
        StartFailureCase{"InstallFails", ServiceOutcome::Succeed(),
                         ServiceOutcome::Fail(EFI_OUT_OF_RESOURCES), EFI_LOAD_ERROR, 1},
        StartFailureCase{"InstallFailsOtherwise", ServiceOutcome::Succeed(),
                         ServiceOutcome::Fail(EFI_INVALID_PARAMETER), EFI_LOAD_ERROR, 1},
        // FreePool's status is never examined.
        StartFailureCase{"InstallFailsAndFreeReportsAnError", ServiceOutcome::Succeed(),
                         ServiceOutcome::Fail(EFI_INVALID_PARAMETER), EFI_LOAD_ERROR, 1,
                         ServiceOutcome::FailAfterWork(EFI_DEVICE_ERROR)},
        StartFailureCase{"WarnedAllocationThenInstallFails",
                         ServiceOutcome::Warn(EFI_WARN_DELETE_FAILURE),
                         ServiceOutcome::Fail(EFI_ACCESS_DENIED), EFI_LOAD_ERROR, 1}),
    CaseName);

} // namespace Crc32Tests
