// SPDX-License-Identifier: MIT
// A host stand-in for the firmware's boot services: a real EFI_BOOT_SERVICES table whose
// services record every call with its arguments, keep a small protocol database, hand out
// exact-size heap blocks (so AddressSanitizer catches any overrun) and can be told to fail, to
// fail after doing their work (a pointer left set), or to return a warning.
//
// CalculateCrc32 is zlib's crc32: an oracle independent of the code under test.
#pragma once

#include "Uefi/BootServices.h"
#include "Uefi/SystemTable.h"

#include <map>
#include <optional>
#include <vector>

enum class Service {
  AllocatePool,
  FreePool,
  InstallProtocolInterface,
  LocateProtocol,
  CalculateCrc32,
  CopyMem,
  InstallConfigurationTable
};

// One call as the service saw it. Only the members that the service takes are filled in.
struct ServiceCall {
  Service Which;
  EFI_MEMORY_TYPE PoolType = 0;
  UINTN Size = 0;
  VOID **BufferAddress = nullptr;
  VOID *Buffer = nullptr;       // the block allocated or freed, CopyMem's destination, the record
  const VOID *Source = nullptr; // CalculateCrc32's data, CopyMem's source
  EFI_GUID Guid = {};
  VOID *Registration = nullptr;
  EFI_HANDLE *HandleAddress = nullptr;
  EFI_HANDLE HandleOnEntry = nullptr;
  EFI_INTERFACE_TYPE InterfaceType = 0;
};

// What a service does on a call: the status it returns, and whether it does its work as well
// (allocates, installs, finds, computes). A failure that does its work leaves a pointer set.
struct ServiceOutcome {
  EFI_STATUS Status = EFI_SUCCESS;
  bool DoesWork = true;

  static ServiceOutcome Succeed() { return {EFI_SUCCESS, true}; }
  static ServiceOutcome Fail(EFI_STATUS Status) { return {Status, false}; }
  static ServiceOutcome FailAfterWork(EFI_STATUS Status) { return {Status, true}; }
  static ServiceOutcome Warn(EFI_STATUS Status) { return {Status, true}; }
};

struct InstalledProtocol {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
  VOID *Interface;
};

class FakeBootServices {
public:
  FakeBootServices();
  ~FakeBootServices();
  FakeBootServices(const FakeBootServices &) = delete;
  FakeBootServices &operator=(const FakeBootServices &) = delete;

  EFI_BOOT_SERVICES Table;

  // How the next calls of a service behave; LocateProtocol answers from the database unless
  // told otherwise, and CalculateCrc32 refuses an empty buffer as UEFI allows.
  ServiceOutcome AllocatePool = ServiceOutcome::Succeed();
  // Outcomes for single AllocatePool calls, by their number (0 the first); the others behave as
  // AllocatePool says.
  std::map<std::size_t, ServiceOutcome> AllocatePoolCall;
  ServiceOutcome InstallProtocolInterface = ServiceOutcome::Succeed();
  ServiceOutcome FreePool = ServiceOutcome::Succeed();
  std::optional<ServiceOutcome> LocateProtocol;
  ServiceOutcome CalculateCrc32 = ServiceOutcome::Succeed();
  bool CalculateCrc32RefusesEmpty = true;
  ServiceOutcome InstallConfigurationTable = ServiceOutcome::Succeed();

  // The configuration table that InstallConfigurationTable keeps; the system table given here
  // is kept pointing at it.
  std::vector<EFI_CONFIGURATION_TABLE> Configuration;
  VOID BindSystemTable(EFI_SYSTEM_TABLE *SystemTable);

  std::vector<ServiceCall> Calls;
  std::vector<ServiceCall> CallsOf(Service Which) const;

  // Publishes an interface on a new handle, as another driver would.
  EFI_HANDLE Install(const EFI_GUID &Protocol, VOID *Interface);
  std::vector<InstalledProtocol> Installed(const EFI_GUID &Protocol) const;

  // Pool blocks handed out and not yet freed, with their sizes; FreePool of anything else fails
  // the test that caused it.
  const std::map<VOID *, UINTN> &LivePool() const { return Live; }
  // Frees a block that a test took ownership of (a returned payload buffer).
  VOID Release(VOID *Buffer);

private:
  static FakeBootServices *Active;
  std::map<VOID *, UINTN> Live;
  std::vector<InstalledProtocol> Database;
  UINTN NextHandle = 0x1000;

  static EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePoolService(VOID *Buffer);
  static EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
  static EFI_STATUS EFIAPI LocateProtocolService(const EFI_GUID *Protocol, VOID *Registration,
                                                 VOID **Interface);
  static EFI_STATUS EFIAPI CalculateCrc32Service(const VOID *Data, UINTN DataSize, UINT32 *Crc32);
  static VOID EFIAPI CopyMemService(VOID *Destination, const VOID *Source, UINTN Length);
  static EFI_STATUS EFIAPI InstallConfigurationTableService(const EFI_GUID *Guid, VOID *Table);
  VOID UpdateSystemTable();
  EFI_SYSTEM_TABLE *BoundSystemTable = nullptr;
  std::size_t AllocatePoolCalls = 0;
};

bool operator==(const EFI_GUID &Left, const EFI_GUID &Right);
