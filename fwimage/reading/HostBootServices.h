// SPDX-License-Identifier: MIT
// Boot services for running the driver's ExtractCrc32Section on a host: pool from the C heap,
// CRC-32 from zlib, and an override-policy protocol that is present or not as asked.
#pragma once

#include "Uefi/BootServices.h"

class HostBootServices {
public:
  explicit HostBootServices(bool OverridePolicyInstalled);
  ~HostBootServices();
  HostBootServices(const HostBootServices &) = delete;
  HostBootServices &operator=(const HostBootServices &) = delete;

  EFI_BOOT_SERVICES Table;
};
