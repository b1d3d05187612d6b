#include "SectionTool.h"

#include "Crc32GuidedSection.h"
#include "Crc32SectionLayout.h"
#include "HostBootServices.h"
#include "OutputFile.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char *Program = "crc32-section";

constexpr const char *HelpText = R"(usage: crc32-section COMMAND [OPTIONS] ARGUMENTS

Makes and reads CRC32 GUIDed sections of the PI firmware-file format: a GUID-defined section
(type 0x02) of GUID {FC1BCDB0-7D31-49AA-936A-A4600D9DD083} whose 28-byte header ends with the
CRC-32 of the payload. A section holds at most 16,777,215 bytes, header included.

commands:
  pack [--data-offset N] [--attributes N] PAYLOAD SECTION
      Wraps the file PAYLOAD in a section written to SECTION. The payload starts at
      --data-offset (default 28, at least 28; the bytes between are zero); --attributes sets
      the 16-bit GUIDed-section attributes (default 0; 0x01 processing required, 0x02 auth
      status valid). Numbers may be decimal or 0x-prefixed hexadecimal.
  inspect SECTION
      Prints the section's fields, the stored and the computed CRC, and whether the section is
      well-formed.
  unpack [--override] SECTION PAYLOAD
      Extracts the payload with the driver's own ExtractCrc32Section and prints the
      authentication status it reports. --override behaves as if a platform had installed the
      override-policy protocol, so that the CRC is not tested.

options:
  -h, --help     show this text
  --version      show the version

PAYLOAD and SECTION may be - for standard input or output. An output file is written in full
to a temporary file beside it and then renamed over it, so it is never left half-written, and
it keeps its permissions. A symbolic link is followed and stays a link; a device or a FIFO is
written in place, never replaced.

exit status:
  0  success: the section is well-formed and its CRC matches (or is overridden)
  1  the section is malformed, or its CRC test failed (unpack still writes the payload)
  2  bad usage, or a file that cannot be read or written
)";

// A failure that ends the command with a one-line message.
struct ToolError {
  int Status;
  std::string Message;
};

ToolError UsageError(const std::string &Message) {
  return {ToolUsageOrIoError, Message + " (see --help)"};
}

std::string SystemErrorText() {
  return std::strerror(errno);
}

// Reads a whole stream in large blocks: byte-wise iteration is far too slow for 16 MiB.
Bytes ReadAll(std::istream &Stream) {
  constexpr std::size_t Block = 1 << 20;
  Bytes Content;
  while (Stream) {
    const std::size_t Had = Content.size();
    Content.resize(Had + Block);
    Stream.read(reinterpret_cast<char *>(Content.data() + Had), Block);
    Content.resize(Had + static_cast<std::size_t>(Stream.gcount()));
  }
  return Content;
}

Bytes ReadInput(const std::string &Path, std::istream &In) {
  if (Path == "-") {
    return ReadAll(In);
  }
  std::error_code Error;
  if (std::filesystem::is_directory(Path, Error)) {
    throw ToolError{ToolUsageOrIoError, "cannot read '" + Path + "': it is a directory"};
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw ToolError{ToolUsageOrIoError, "cannot read '" + Path + "': " + SystemErrorText()};
  }
  Bytes Content = ReadAll(File);
  if (File.bad()) {
    throw ToolError{ToolUsageOrIoError, "cannot read '" + Path + "': " + SystemErrorText()};
  }
  return Content;
}

// Writes an output file, or standard output for "-".
void WriteOutput(const std::string &Path, const Bytes &Content, std::ostream &Out) {
  if (Path == "-") {
    Out.write(reinterpret_cast<const char *>(Content.data()),
              static_cast<std::streamsize>(Content.size()));
    Out.flush();
    if (!Out) {
      throw ToolError{ToolUsageOrIoError, "cannot write to standard output"};
    }
    return;
  }
  if (const std::optional<std::string> Fault = WriteOutputFile(Path, Content)) {
    throw ToolError{ToolUsageOrIoError, "cannot write '" + Path + "': " + *Fault};
  }
}

std::uint32_t ParseNumber(const std::string &Option, const std::string &Text,
                          std::uint32_t Maximum) {
  std::size_t End = 0;
  unsigned long Value = 0;
  try {
    Value = std::stoul(Text, &End, 0);
  } catch (const std::exception &) {
    End = 0;
  }
  if (End == 0 || End != Text.size() || Text[0] == '-' || Value > Maximum) {
    throw UsageError(Option + " takes a number from 0 to " + std::to_string(Maximum) + ", not '" +
                     Text + "'");
  }
  return static_cast<std::uint32_t>(Value);
}

// 16777215 as "16,777,215".
std::string Grouped(std::size_t Value) {
  std::string Digits = std::to_string(Value);
  for (std::size_t At = Digits.size(); At > 3; At -= 3) {
    Digits.insert(At - 3, ",");
  }
  return Digits;
}

std::string Hex(std::uint32_t Value, int Digits) {
  std::ostringstream Text;
  Text << "0x" << std::uppercase << std::hex << std::setw(Digits) << std::setfill('0') << Value;
  return Text.str();
}

std::string GuidText(const std::uint8_t *Guid) {
  std::ostringstream Text;
  Text << std::uppercase << std::hex << std::setfill('0') << std::setw(8)
       << ReadLittleEndian(Guid, 4) << '-' << std::setw(4) << ReadLittleEndian(Guid + 4, 2) << '-'
       << std::setw(4) << ReadLittleEndian(Guid + 6, 2) << '-';
  for (int Index = 8; Index < 16; Index++) {
    Text << std::setw(2) << static_cast<unsigned>(Guid[Index]) << (Index == 9 ? "-" : "");
  }
  return Text.str();
}

std::uint32_t ZlibCrc32(const std::uint8_t *Data, std::size_t Length) {
  return static_cast<std::uint32_t>(crc32_z(0, Data, Length));
}

// Why a section file cannot be handed to the driver, or nothing when it can.
std::optional<std::string> SectionFault(const Bytes &File) {
  if (File.size() < SECTION_SIZE_FIELD_BYTES) {
    return "truncated section: " + std::to_string(File.size()) +
           " bytes cannot hold even the Size field";
  }
  const std::uint32_t Size = SectionSize(File.data());
  if (File.size() < Size) {
    return "truncated section: its Size field says " + std::to_string(Size) +
           " bytes but the file has " + std::to_string(File.size());
  }
  if (File.size() > Size) {
    return "malformed section: its Size field says " + std::to_string(Size) +
           " bytes but the file has " + std::to_string(File.size());
  }
  if (Size < CRC32_SECTION_HEADER_SIZE) {
    return "malformed section: " + std::to_string(Size) +
           " bytes is shorter than the 28-byte CRC32 GUIDed section header";
  }
  if (!SectionHasCrc32Guid(File.data())) {
    return "not a CRC32 GUIDed section: its GUID is " +
           GuidText(File.data() + SECTION_GUID_OFFSET) + ", not " +
           GuidText(reinterpret_cast<const std::uint8_t *>(&CRC32_SECTION_GUID));
  }
  if (SectionDataOffset(File.data()) > Size) {
    return "malformed section: data offset " + std::to_string(SectionDataOffset(File.data())) +
           " lies past its end at " + std::to_string(Size);
  }
  return std::nullopt;
}

// Splits "--name value" options off the positional arguments.
struct CommandLine {
  std::vector<std::string> Positional;
  std::vector<std::pair<std::string, std::string>> Options;
  std::vector<std::string> Flags;
};

CommandLine ParseCommandLine(const std::vector<std::string> &Arguments, std::size_t First,
                             const std::vector<std::string> &ValueOptions,
                             const std::vector<std::string> &FlagOptions) {
  CommandLine Line;
  for (std::size_t Index = First; Index < Arguments.size(); Index++) {
    const std::string &Word = Arguments[Index];
    if (Word.size() > 1 && Word[0] == '-') {
      if (std::find(ValueOptions.begin(), ValueOptions.end(), Word) != ValueOptions.end()) {
        if (Index + 1 == Arguments.size()) {
          throw UsageError(Word + " needs a value");
        }
        Line.Options.emplace_back(Word, Arguments[++Index]);
      } else if (std::find(FlagOptions.begin(), FlagOptions.end(), Word) != FlagOptions.end()) {
        Line.Flags.push_back(Word);
      } else {
        throw UsageError("unknown option '" + Word + "' for " + Arguments[0]);
      }
    } else {
      Line.Positional.push_back(Word);
    }
  }
  return Line;
}

void RequirePositional(const CommandLine &Line, const std::string &Command,
                       const std::string &Expected) {
  const std::size_t Count = std::count(Expected.begin(), Expected.end(), ' ') + 1;
  if (Line.Positional.size() != Count) {
    throw UsageError(Command + " takes " + Expected);
  }
}

int Pack(const std::vector<std::string> &Arguments, std::istream &In, std::ostream &Out,
         std::ostream &Err) {
  const CommandLine Line = ParseCommandLine(Arguments, 1, {"--data-offset", "--attributes"}, {});
  RequirePositional(Line, "pack", "PAYLOAD SECTION");
  std::uint32_t DataOffset = CRC32_SECTION_HEADER_SIZE;
  std::uint32_t Attributes = 0;
  for (const auto &[Option, Value] : Line.Options) {
    if (Option == "--data-offset") {
      DataOffset = ParseNumber(Option, Value, 0xFFFF);
      if (DataOffset < CRC32_SECTION_HEADER_SIZE) {
        throw UsageError("--data-offset must be at least 28, the length of the section header");
      }
    } else {
      Attributes = ParseNumber(Option, Value, 0xFFFF);
    }
  }

  const Bytes Payload = ReadInput(Line.Positional[0], In);
  if (Payload.size() > EFI_SECTION_MAX_SIZE - DataOffset) {
    throw ToolError{ToolUsageOrIoError,
                    "payload of " + Grouped(Payload.size()) +
                        " bytes is too large: a section holds at most " +
                        Grouped(EFI_SECTION_MAX_SIZE) + " bytes in all, so at most " +
                        Grouped(EFI_SECTION_MAX_SIZE - DataOffset) +
                        " bytes of payload at data offset " + std::to_string(DataOffset)};
  }
  Bytes Section(DataOffset + Payload.size(), 0);
  WriteCrc32SectionHeader(Section.data(),
                          {.SectionSize = static_cast<UINT32>(Section.size()),
                           .Type = EFI_SECTION_GUID_DEFINED,
                           .DataOffset = static_cast<UINT16>(DataOffset),
                           .Attributes = static_cast<UINT16>(Attributes),
                           .PayloadCrc32 = ZlibCrc32(Payload.data(), Payload.size())});
  std::copy(Payload.begin(), Payload.end(), Section.begin() + DataOffset);
  WriteOutput(Line.Positional[1], Section, Out);
  Err << Program << ": packed " << Payload.size() << " bytes into a section of " << Section.size()
      << " bytes, CRC-32 " << Hex(SectionPayloadCrc32(Section.data()), 8) << "\n";
  return ToolSuccess;
}

std::string DescribeAttributes(std::uint16_t Attributes) {
  std::string Words;
  if (Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) {
    Words += "processing required";
  }
  if (Attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) {
    Words += Words.empty() ? "auth status valid" : ", auth status valid";
  }
  return Words.empty() ? "" : " (" + Words + ")";
}

int Inspect(const std::vector<std::string> &Arguments, std::istream &In, std::ostream &Out) {
  const CommandLine Line = ParseCommandLine(Arguments, 1, {}, {});
  RequirePositional(Line, "inspect", "SECTION");
  const Bytes File = ReadInput(Line.Positional[0], In);
  if (File.size() < SECTION_SIZE_FIELD_BYTES) {
    throw ToolError{ToolSectionRejected, *SectionFault(File)};
  }
  const std::uint32_t Size = SectionSize(File.data());
  Out << "file:          " << File.size() << " bytes\n";
  Out << "size:          " << Size << " bytes\n";
  const std::uint32_t Readable = File.size() < Size ? File.size() : Size;
  if (Readable > SECTION_TYPE_OFFSET) {
    const std::uint8_t Type = File[SECTION_TYPE_OFFSET];
    Out << "type:          " << Hex(Type, 2)
        << (Type == EFI_SECTION_GUID_DEFINED ? " (GUID-defined)" : "") << "\n";
  }
  if (Readable >= CRC32_SECTION_HEADER_SIZE) {
    const std::uint16_t DataOffset = SectionDataOffset(File.data());
    Out << "guid:          " << GuidText(File.data() + SECTION_GUID_OFFSET)
        << (SectionHasCrc32Guid(File.data()) ? " (CRC32 GUIDed section)" : "") << "\n";
    Out << "data offset:   " << DataOffset << "\n";
    Out << "attributes:    " << Hex(SectionAttributes(File.data()), 4)
        << DescribeAttributes(SectionAttributes(File.data())) << "\n";
    Out << "stored crc:    " << Hex(SectionPayloadCrc32(File.data()), 8) << "\n";
    if (DataOffset <= Readable) {
      Out << "payload:       " << Readable - DataOffset << " bytes\n";
      Out << "computed crc:  " << Hex(ZlibCrc32(File.data() + DataOffset, Readable - DataOffset), 8)
          << "\n";
    }
  }
  if (const std::optional<std::string> Fault = SectionFault(File)) {
    Out << "verdict:       " << *Fault << "\n";
    return ToolSectionRejected;
  }
  const std::uint16_t DataOffset = SectionDataOffset(File.data());
  const bool Matches =
      ZlibCrc32(File.data() + DataOffset, Size - DataOffset) == SectionPayloadCrc32(File.data());
  Out << "verdict:       well-formed, " << (Matches ? "CRC matches" : "CRC does not match") << "\n";
  return Matches ? ToolSuccess : ToolSectionRejected;
}

int Unpack(const std::vector<std::string> &Arguments, std::istream &In, std::ostream &Out,
           std::ostream &Err) {
  const CommandLine Line = ParseCommandLine(Arguments, 1, {}, {"--override"});
  RequirePositional(Line, "unpack", "SECTION PAYLOAD");
  const Bytes File = ReadInput(Line.Positional[0], In);
  if (const std::optional<std::string> Fault = SectionFault(File)) {
    throw ToolError{ToolSectionRejected, *Fault};
  }

  HostBootServices Services(!Line.Flags.empty());
  VOID *Output = nullptr;
  UINTN OutputSize = 0;
  UINT32 AuthenticationStatus = 0;
  const EFI_STATUS Status =
      ExtractCrc32Section(nullptr, File.data(), &Output, &OutputSize, &AuthenticationStatus);
  if (EFI_ERROR(Status)) {
    std::free(Output);
    throw ToolError{ToolSectionRejected, "the driver refused the section (EFI status " +
                                             Hex(static_cast<std::uint32_t>(Status), 8) + ")"};
  }
  const Bytes Payload(static_cast<std::uint8_t *>(Output),
                      static_cast<std::uint8_t *>(Output) + OutputSize);
  Services.Table.FreePool(Output);
  WriteOutput(Line.Positional[1], Payload, Out);
  Err << Program << ": payload " << Payload.size() << " bytes, authentication status "
      << Hex(AuthenticationStatus, 8) << ": " << DescribeAuthenticationStatus(AuthenticationStatus)
      << "\n";
  return (AuthenticationStatus & EFI_AUTH_STATUS_TEST_FAILED) ? ToolSectionRejected : ToolSuccess;
}

} // namespace

std::string DescribeAuthenticationStatus(std::uint32_t Word) {
  std::string Words;
  const auto Add = [&Words](const char *Text) {
    Words += Words.empty() ? Text : std::string(", ") + Text;
  };
  if (Word & EFI_AUTH_STATUS_IMAGE_SIGNED) {
    Add("image signed");
  }
  if (Word & EFI_AUTH_STATUS_TEST_FAILED) {
    Add("test failed");
  }
  if (Word & EFI_AUTH_STATUS_PLATFORM_OVERRIDE) {
    Add("platform override");
  }
  return Words.empty() ? "none" : Words;
}

int RunSectionTool(const std::vector<std::string> &Arguments, std::istream &In, std::ostream &Out,
                   std::ostream &Err) {
  try {
    if (Arguments.empty()) {
      throw UsageError("no command given");
    }
    const std::string &Command = Arguments[0];
    const bool AsksForHelp =
        std::find_if(Arguments.begin(), Arguments.end(), [](const std::string &Word) {
          return Word == "-h" || Word == "--help";
        }) != Arguments.end();
    if (AsksForHelp || Command == "help") {
      Out << HelpText;
      return ToolSuccess;
    }
    if (Command == "--version") {
      Out << Program << " " << CRC32_VERSION << "\n";
      return ToolSuccess;
    }
    if (Command == "pack") {
      return Pack(Arguments, In, Out, Err);
    }
    if (Command == "inspect") {
      return Inspect(Arguments, In, Out);
    }
    if (Command == "unpack") {
      return Unpack(Arguments, In, Out, Err);
    }
    throw UsageError("unknown command '" + Command + "'");
  } catch (const ToolError &Error) {
    Err << Program << ": " << Error.Message << "\n";
    return Error.Status;
  }
}
