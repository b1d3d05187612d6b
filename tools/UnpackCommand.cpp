// SPDX-License-Identifier: MIT
// unpack: extracts a section's payload with the driver's own ExtractCrc32Section.

#include "SectionFile.h"

#include "Crc32GuidedSection.h"
#include "HostBootServices.h"

#include <cstdlib>
#include <iostream>

namespace SectionTool {

int Unpack(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("unpack", "SECTION PAYLOAD");
  bool Override = false;
  Parser.AddFlag("--override", Override);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  RefuseOutputOverInputs(Positional[1], {Positional[0]});
  const Bytes File = ReadInput(Positional[0], Io.In);
  // Must precede the extraction: the driver is handed a bare pointer without a length, so it
  // cannot tell where File ends.
  if (const std::optional<std::string> Fault = SectionFault(File)) {
    throw ToolError{ToolSectionRejected, *Fault};
  }

  HostBootServices Services(Override);
  // Starts as null so that the error path may free it even if the driver set no buffer.
  VOID *Output = nullptr;
  UINTN OutputSize = 0;
  UINT32 AuthenticationStatus = 0;
  const EFI_STATUS Status =
      ExtractCrc32Section(nullptr, File.data(), &Output, &OutputSize, &AuthenticationStatus);
  if (EFI_ERROR(Status)) {
    std::free(Output);
    // Only the low 32 bits are shown; a 64-bit status of 0x8000000000000002 appears as 2, without
    // its error bit.
    throw ToolError{ToolSectionRejected, "the driver refused the section (EFI status " +
                                             Hex(static_cast<std::uint32_t>(Status), 8) + ")"};
  }
  // Copies the payload out, since the driver's buffer is released before the writing.
  const Bytes Payload(static_cast<std::uint8_t *>(Output),
                      static_cast<std::uint8_t *>(Output) + OutputSize);
  Services.Table.FreePool(Output);
  WriteOutput(Positional[1], Payload, {Positional[0]}, Io.Out);
  Io.Err << Program << ": payload " << Payload.size() << " bytes, authentication status "
         << Hex(AuthenticationStatus, 8) << ": "
         << DescribeAuthenticationStatus(AuthenticationStatus) << "\n";
  // A payload whose test failed has been written all the same; the exit status and the message
  // tell it apart.
  return (AuthenticationStatus & EFI_AUTH_STATUS_TEST_FAILED) ? ToolSectionRejected : ToolSuccess;
}

} // namespace SectionTool
