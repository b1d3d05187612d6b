// SPDX-License-Identifier: MIT
// crc32-section: packs, inspects and unpacks CRC32 GUIDed sections on the host, with the very
// layout and extraction routine of the driver.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Exit statuses.
inline constexpr int ToolSuccess = 0;
inline constexpr int ToolSectionRejected = 1; // malformed section, or its CRC test failed
inline constexpr int ToolUsageOrIoError = 2;

// Runs one command line (without the program name); "-" names standard input or output.
int RunSectionTool(const std::vector<std::string> &Arguments, std::istream &In, std::ostream &Out,
                   std::ostream &Err);

// The words of an authentication-status word: "image signed, test failed".
std::string DescribeAuthenticationStatus(std::uint32_t Word);
