// SPDX-License-Identifier: MIT
#include "FakeBootServices.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Implements a boot services table whose functions log their arguments, act on in-memory state and
// return scripted statuses. The services are plain function pointers without a context argument,
// so they reach their object through this static pointer; the constructor sets it and the
// destructor clears it, which allows one live instance at a time. A service logs its call first,
// then consults its outcome: DoesWork decides whether the effect happens, and Status is returned
// independently of it. CopyMem is the exception, as it has no status to script.
FakeBootServices *FakeBootServices::Active = nullptr;

// Comparing raw memory is exact here because the GUID's fields fill its 16 bytes without padding.
bool operator==(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

// The table is zeroed first, so a service not assigned below stays null and calling it crashes
// instead of passing unnoticed.
FakeBootServices::FakeBootServices() : Table{} {
  Table.AllocatePool = AllocatePoolService;
  Table.FreePool = FreePoolService;
  Table.InstallProtocolInterface = InstallProtocolInterfaceService;
  Table.LocateProtocol = LocateProtocolService;
  Table.CalculateCrc32 = CalculateCrc32Service;
  Table.CopyMem = CopyMemService;
  Table.InstallConfigurationTable = InstallConfigurationTableService;
  Active = this;
}

FakeBootServices::~FakeBootServices() {
  // Frees what a test left behind without reporting it; a test that cares about leaks has to check
  // LivePool itself.
  for (auto &[Block, Size] : Live) {
    std::free(Block);
  }
  Active = nullptr;
}

std::vector<ServiceCall> FakeBootServices::CallsOf(Service Which) const {
  std::vector<ServiceCall> Matching;
  for (const ServiceCall &Call : Calls) {
    if (Call.Which == Which) {
      Matching.push_back(Call);
    }
  }
  return Matching;
}

// Gives each call a new handle and logs nothing, so a test can seed the database without
// disturbing Calls.
EFI_HANDLE FakeBootServices::Install(const EFI_GUID &Protocol, VOID *Interface) {
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(NextHandle++);
  Database.push_back({Handle, Protocol, Interface});
  return Handle;
}

std::vector<InstalledProtocol> FakeBootServices::Installed(const EFI_GUID &Protocol) const {
  std::vector<InstalledProtocol> Matching;
  for (const InstalledProtocol &Entry : Database) {
    if (Entry.Protocol == Protocol) {
      Matching.push_back(Entry);
    }
  }
  return Matching;
}

VOID FakeBootServices::Release(VOID *Buffer) {
  auto Block = Live.find(Buffer);
  // The assertion returns from the function on failure, so the end iterator is never dereferenced
  // below.
  ASSERT_NE(Block, Live.end()) << "released a block the pool never handed out";
  std::free(Block->first);
  Live.erase(Block);
}

EFI_STATUS EFIAPI FakeBootServices::AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                        VOID **Buffer) {
  FakeBootServices &Self = *Active;
  Self.Calls.push_back({.Which = Service::AllocatePool,
                        .PoolType = PoolType,
                        .Size = Size,
                        .BufferAddress = Buffer});
  // The key is the counter's value before this call. An entry there scripts this one allocation;
  // without one, the general AllocatePool outcome applies.
  const auto Single = Self.AllocatePoolCall.find(Self.AllocatePoolCalls++);
  const ServiceOutcome Outcome =
      Single != Self.AllocatePoolCall.end() ? Single->second : Self.AllocatePool;
  if (Outcome.DoesWork) {
    // An exact-size block, never of size 0, so that reading one byte past it is caught.
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    // Stores the requested size, so an empty request is recorded as 0 although one byte was
    // allocated.
    Self.Live[*Buffer] = Size;
    // The call was logged before the address existed, so the entry is completed here. After a
    // failure without work it keeps its default.
    Self.Calls.back().Buffer = *Buffer;
  }
  return Outcome.Status;
}

EFI_STATUS EFIAPI FakeBootServices::FreePoolService(VOID *Buffer) {
  FakeBootServices &Self = *Active;
  Self.Calls.push_back({.Which = Service::FreePool, .Buffer = Buffer});
  auto Block = Self.Live.find(Buffer);
  if (Block == Self.Live.end()) {
    // A non-fatal failure, because the fatal assertions cannot be used in a function that returns
    // a value.
    ADD_FAILURE() << "FreePool of a block the pool never handed out (or freed twice)";
    return EFI_INVALID_PARAMETER;
  }
  // When the scripted outcome does no work the block stays live, and a leak check will see it.
  if (Self.FreePool.DoesWork) {
    std::free(Block->first);
    Self.Live.erase(Block);
  }
  return Self.FreePool.Status;
}

EFI_STATUS EFIAPI FakeBootServices::InstallProtocolInterfaceService(
    EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
    VOID *Interface) {
  FakeBootServices &Self = *Active;
  // Logged before the work below, which may overwrite *Handle; HandleOnEntry would otherwise show
  // the new handle.
  Self.Calls.push_back({.Which = Service::InstallProtocolInterface,
                        .Buffer = Interface,
                        .Guid = *Protocol,
                        .HandleAddress = Handle,
                        .HandleOnEntry = *Handle,
                        .InterfaceType = InterfaceType});
  if (Self.InstallProtocolInterface.DoesWork) {
    if (*Handle == nullptr) {
      *Handle = Self.Install(*Protocol, Interface);
    } else {
      // A handle supplied by the caller is kept, and the protocol is added to it as another
      // database row.
      Self.Database.push_back({*Handle, *Protocol, Interface});
    }
  }
  return Self.InstallProtocolInterface.Status;
}

EFI_STATUS EFIAPI FakeBootServices::LocateProtocolService(const EFI_GUID *Protocol,
                                                          VOID *Registration, VOID **Interface) {
  FakeBootServices &Self = *Active;
  Self.Calls.push_back(
      {.Which = Service::LocateProtocol, .Guid = *Protocol, .Registration = Registration});
  // A scripted outcome bypasses the database completely. When it does work, the fake's own address
  // serves as a non-null interface.
  if (Self.LocateProtocol) {
    *Interface = Self.LocateProtocol->DoesWork ? &Self : nullptr;
    return Self.LocateProtocol->Status;
  }
  // Rows are kept in installation order, so the earliest match wins when a protocol is installed
  // more than once.
  for (const InstalledProtocol &Entry : Self.Database) {
    if (Entry.Protocol == *Protocol) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeBootServices::CalculateCrc32Service(const VOID *Data, UINTN DataSize,
                                                          UINT32 *Crc32) {
  FakeBootServices &Self = *Active;
  Self.Calls.push_back({.Which = Service::CalculateCrc32, .Size = DataSize, .Source = Data});
  // Checked before the scripted outcome, so the refusal wins. *Crc32 is left unwritten, as it is
  // for an outcome that does no work.
  if (DataSize == 0 && Self.CalculateCrc32RefusesEmpty) {
    return EFI_INVALID_PARAMETER;
  }
  if (Self.CalculateCrc32.DoesWork) {
    *Crc32 = static_cast<UINT32>(crc32_z(0, static_cast<const Bytef *>(Data), DataSize));
  }
  return Self.CalculateCrc32.Status;
}

VOID EFIAPI FakeBootServices::CopyMemService(VOID *Destination, const VOID *Source, UINTN Length) {
  FakeBootServices &Self = *Active;
  Self.Calls.push_back(
      {.Which = Service::CopyMem, .Size = Length, .Buffer = Destination, .Source = Source});
  std::memmove(Destination, Source, Length);
}

VOID FakeBootServices::BindSystemTable(EFI_SYSTEM_TABLE *SystemTable) {
  BoundSystemTable = SystemTable;
  UpdateSystemTable();
}

VOID FakeBootServices::UpdateSystemTable() {
  if (BoundSystemTable != nullptr) {
    BoundSystemTable->NumberOfTableEntries = Configuration.size();
    // An empty vector may still return a non-null data pointer, so null is set explicitly.
    BoundSystemTable->ConfigurationTable = Configuration.empty() ? nullptr : Configuration.data();
  }
}

// Adds or replaces the entry of Guid; a null Table removes it.
EFI_STATUS EFIAPI FakeBootServices::InstallConfigurationTableService(const EFI_GUID *Guid,
                                                                     VOID *Table) {
  FakeBootServices &Self = *Active;
  Self.Calls.push_back(
      {.Which = Service::InstallConfigurationTable, .Buffer = Table, .Guid = *Guid});
  if (!Self.InstallConfigurationTable.DoesWork) {
    return Self.InstallConfigurationTable.Status;
  }
  auto Entry =
      std::find_if(Self.Configuration.begin(), Self.Configuration.end(),
                   [&](const EFI_CONFIGURATION_TABLE &Row) { return Row.VendorGuid == *Guid; });
  // Must precede the removal below: erasing the end iterator is undefined.
  if (Table == nullptr && Entry == Self.Configuration.end()) {
    return EFI_NOT_FOUND;
  }
  if (Table == nullptr) {
    Self.Configuration.erase(Entry);
  } else if (Entry != Self.Configuration.end()) {
    Entry->VendorTable = Table;
  } else {
    Self.Configuration.push_back({*Guid, Table});
  }
  // Adding a row can move the vector's storage, so the bound table's pointer and count are
  // refreshed after the change.
  Self.UpdateSystemTable();
  return Self.InstallConfigurationTable.Status;
}
