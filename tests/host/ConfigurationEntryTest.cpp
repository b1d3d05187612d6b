// SPDX-License-Identifier: MIT
// The image that also publishes the configuration-table entry: what it adds to the default
// DriverEntry, and that every failure after an allocation undoes all of it.

#include "Crc32GuidedSection.h"
#include "FakeBootServices.h"
#include "NamedCase.h"
#include "Uefi/SystemTable.h"

#include <gtest/gtest.h>

#include <functional>

// Declared by hand so the tests can call the driver's entry point; linkage and calling convention
// have to match its definition.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace Crc32Tests {

// An arbitrary non-null value that the tests only pass on.
EFI_HANDLE const EntryImageHandle = reinterpret_cast<EFI_HANDLE>(0xC0FFEE);

// Runs the real entry point against fake boot services. A test arranges outcomes in Fake, calls
// Start, then looks at the recorded calls, the system table and the pool still allocated.
class ConfigurationEntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // SavedBootServices is a global that the driver sets. Clearing it before and after each test
    // keeps a pointer to a destroyed Fake from reaching the next one.
    SavedBootServices = nullptr;
    SystemTable.BootServices = &Fake.Table;
    Fake.BindSystemTable(&SystemTable);
  }
  void TearDown() override { SavedBootServices = nullptr; }

  EFI_STATUS Start() { return DriverEntry(EntryImageHandle, &SystemTable); }

  // Reduces the recorded calls to their order, without arguments, so that a whole run can be
  // compared at once.
  std::vector<Service> CallSequence() const {
    std::vector<Service> Sequence;
    for (const ServiceCall &Call : Fake.Calls) {
      Sequence.push_back(Call.Which);
    }
    return Sequence;
  }

  FakeBootServices Fake;
  EFI_SYSTEM_TABLE SystemTable = {};
};

TEST_F(ConfigurationEntryTest, PublishesTheEntryBeforeTheProtocol) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Both allocations come before anything is published, and the entry's data is copied before the
  // table points at it. The protocol comes last.
  EXPECT_EQ(CallSequence(),
            (std::vector<Service>{Service::AllocatePool, Service::AllocatePool, Service::CopyMem,
                                  Service::InstallConfigurationTable,
                                  Service::InstallProtocolInterface}));
  // The second allocation holds the entry's data; the first is the record.
  const ServiceCall &Entry = Fake.Calls[1];
  EXPECT_EQ(Entry.PoolType, EfiBootServicesData);
  EXPECT_EQ(Entry.Size, sizeof(EFI_GUID));
  // Stops the test here if there is no entry, because the next lines index the table.
  ASSERT_EQ(SystemTable.NumberOfTableEntries, 1U);
  EXPECT_EQ(SystemTable.ConfigurationTable[0].VendorGuid, CRC32_SECTION_GUID);
  EXPECT_EQ(SystemTable.ConfigurationTable[0].VendorTable, Entry.Buffer);
  EXPECT_EQ(*static_cast<EFI_GUID *>(Entry.Buffer), CRC32_SECTION_GUID);
  EXPECT_EQ(Fake.Installed(CRC32_SECTION_GUID).size(), 1U);
  // Both blocks stay: the record and the entry's data belong to the firmware now.
  EXPECT_EQ(Fake.LivePool().size(), 2U);
}

TEST_F(ConfigurationEntryTest, AnEntryAlreadyThereIsLeftAlone) {
  // A local copy whose address tells this entry apart from one the driver would have made.
  EFI_GUID Foreign = CRC32_SECTION_GUID;
  Fake.Configuration.push_back({CRC32_SECTION_GUID, &Foreign});
  // Bound again so that the system table shows the entry just added to the fake.
  Fake.BindSystemTable(&SystemTable);
  // Forces the undo path, which must not take away an entry that the driver did not add.
  Fake.InstallProtocolInterface = ServiceOutcome::Fail(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_LOAD_ERROR);
  // Removing an entry goes through this same service, so no call means neither an install nor a
  // removal.
  EXPECT_TRUE(Fake.CallsOf(Service::InstallConfigurationTable).empty());
  ASSERT_EQ(SystemTable.NumberOfTableEntries, 1U);
  EXPECT_EQ(SystemTable.ConfigurationTable[0].VendorTable, &Foreign);
  EXPECT_TRUE(Fake.LivePool().empty());
}

// Each failure returns the default image's status and leaves nothing: no entry, no protocol,
// no pool.
struct EntryFailureCase {
  const char *Name;
  // Runs before Start and sets the outcome of the one service that is to fail.
  std::function<void(FakeBootServices &)> Arrange;
  EFI_STATUS Expected;
};

// The fixture is already a gtest Test, so the parameter comes from WithParamInterface and not from
// TestWithParam.
class EntryFailureTest : public ConfigurationEntryTest,
                         public ::testing::WithParamInterface<EntryFailureCase> {};

TEST_P(EntryFailureTest, UndoesEverythingAndReturnsTheDefaultStatus) {
  GetParam().Arrange(Fake);
  EXPECT_EQ(Start(), GetParam().Expected);
  EXPECT_EQ(SystemTable.NumberOfTableEntries, 0U);
  EXPECT_TRUE(Fake.Installed(CRC32_SECTION_GUID).empty());
  EXPECT_TRUE(Fake.LivePool().empty());
  // The saved pointer is the one thing that stays set after a failure.
  EXPECT_EQ(SavedBootServices, &Fake.Table);
}

// A failed allocation gives EFI_OUT_OF_RESOURCES and a failed install EFI_LOAD_ERROR, whatever
// error the service itself returned.
INSTANTIATE_TEST_SUITE_P(
    Failures, EntryFailureTest,
    ::testing::Values(EntryFailureCase{"RecordAllocationFails",
                                       [](FakeBootServices &Fake) {
                                         Fake.AllocatePoolCall[0] =
                                             ServiceOutcome::Fail(EFI_OUT_OF_RESOURCES);
                                       },
                                       EFI_OUT_OF_RESOURCES},
                      EntryFailureCase{"EntryAllocationFails",
                                       [](FakeBootServices &Fake) {
                                         // Index 1 is the second allocation, so the record already
                                         // exists and has to be freed.
                                         Fake.AllocatePoolCall[1] =
                                             ServiceOutcome::Fail(EFI_OUT_OF_RESOURCES);
                                       },
                                       EFI_OUT_OF_RESOURCES},
                      EntryFailureCase{"EntryAllocationFailsWithThePointerSet",
                                       [](FakeBootServices &Fake) {
                                         // The service reports an error although it did its work,
                                         // so the status has to decide and not the pointer.
                                         Fake.AllocatePoolCall[1] =
                                             ServiceOutcome::FailAfterWork(EFI_DEVICE_ERROR);
                                       },
                                       EFI_OUT_OF_RESOURCES},
                      EntryFailureCase{"EntryInstallFails",
                                       [](FakeBootServices &Fake) {
                                         Fake.InstallConfigurationTable =
                                             ServiceOutcome::Fail(EFI_OUT_OF_RESOURCES);
                                       },
                                       EFI_LOAD_ERROR},
                      EntryFailureCase{"ProtocolInstallFails",
                                       [](FakeBootServices &Fake) {
                                         // The latest failure: the entry is already in the table
                                         // and must come out again, and both blocks must be freed.
                                         Fake.InstallProtocolInterface =
                                             ServiceOutcome::Fail(EFI_DEVICE_ERROR);
                                       },
                                       EFI_LOAD_ERROR}),
    CaseName);

TEST_F(ConfigurationEntryTest, AWarningFromTheEntryInstallCountsAsSuccess) {
  // UEFI warnings are non-zero but lack the error bit, so comparing with EFI_SUCCESS would wrongly
  // undo a finished install.
  Fake.InstallConfigurationTable = ServiceOutcome::Warn(EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(SystemTable.NumberOfTableEntries, 1U);
  EXPECT_EQ(Fake.Installed(CRC32_SECTION_GUID).size(), 1U);
}

} // namespace Crc32Tests
