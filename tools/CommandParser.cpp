// SPDX-License-Identifier: MIT
#include "ToolSupport.h"

#include "OutputFile.h"

#include "Pi/PiFirmwareVolume.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace SectionTool {

namespace {

ToolError TooLarge(const std::string &Path, std::optional<std::uint64_t> Size) {
  return {ToolUsageOrIoError,
          "cannot read '" + Path + "': " +
              (Size ? "it is " + Grouped(*Size) + " bytes, more than" : "it holds more than") +
              " the 1 GiB (" + Grouped(MaximumInputSize) + " bytes) that an input may have"};
}

// Reads what Next gives until it gives nothing, into a buffer that grows by doubling up to the
// limit: an input of unknown length (a pipe, a character device) is refused as soon as it holds
// one byte more, never read on.
template <typename ReadFunction>
Bytes ReadUpToTheLimit(const std::string &Path, ReadFunction Next) {
  constexpr std::size_t FirstBlock = 1 << 20;
  Bytes Content(FirstBlock);
  std::size_t Filled = 0;
  for (;;) {
    if (Filled == Content.size()) {
      if (std::uint8_t Past = 0; Content.size() == MaximumInputSize) {
        if (Next(&Past, 1) != 0) {
          throw TooLarge(Path, std::nullopt);
        }
        break;
      }
      Content.resize(std::min<std::size_t>(MaximumInputSize, 2 * Content.size()));
    }
    const std::size_t Got = Next(Content.data() + Filled, Content.size() - Filled);
    if (Got == 0) {
      break;
    }
    Filled += Got;
  }
  Content.resize(Filled);
  Content.shrink_to_fit();
  return Content;
}

std::string SystemErrorText() {
  return std::strerror(errno);
}

} // namespace

ToolError UsageError(const std::string &Message) {
  return {ToolUsageOrIoError, Message + " (see --help)"};
}

CommandParser::CommandParser(std::string Command, std::string Synopsis)
    : Command(std::move(Command)), Synopsis(std::move(Synopsis)),
      App(std::make_unique<CLI::App>(this->Command)) {
  App->set_help_flag();
  App->allow_extras();
  App->add_option("arguments", Positional);
}

CommandParser::~CommandParser() = default;

void CommandParser::AddValue(const std::string &Option, std::string &Value) {
  App->add_option(Option, Value);
  ValueOptions.push_back(Option);
}

void CommandParser::AddValues(const std::string &Option, std::vector<std::string> &Values) {
  App->add_option(Option, Values)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  ValueOptions.push_back(Option);
}

void CommandParser::AddFlag(const std::string &Option, bool &Value) {
  App->add_flag(Option, Value);
}

bool CommandParser::Given(const std::string &Option) const {
  return App->count(Option) > 0;
}

std::vector<std::string> CommandParser::Parse(const std::vector<std::string> &Arguments) {
  // After "--" every word is an argument, whatever it starts with.
  const auto End = std::find(Arguments.begin(), Arguments.end(), std::string("--"));
  const std::vector<std::string> Options(Arguments.begin(), End);
  if (!Options.empty() &&
      std::find(ValueOptions.begin(), ValueOptions.end(), Options.back()) != ValueOptions.end()) {
    throw UsageError(Options.back() + " needs a value");
  }
  // CLI11 takes its arguments last first.
  std::vector<std::string> Reversed(Options.rbegin(), Options.rend());
  try {
    App->parse(Reversed);
  } catch (const CLI::ParseError &Error) {
    throw UsageError(Command + ": " + Error.what());
  }
  for (const std::string &Extra : App->remaining()) {
    if (Extra.size() > 1 && Extra[0] == '-') {
      throw UsageError("unknown option '" + Extra + "' for " + Command);
    }
    Positional.push_back(Extra);
  }
  if (End != Arguments.end()) {
    Positional.insert(Positional.end(), End + 1, Arguments.end());
  }
  const bool OneOrMore = Synopsis.ends_with("...");
  const std::size_t Count = std::count(Synopsis.begin(), Synopsis.end(), ' ') + 1;
  if (OneOrMore ? Positional.size() < Count : Positional.size() != Count) {
    throw UsageError(Command + " takes " + Synopsis);
  }
  return Positional;
}

Bytes ReadInput(const std::string &Path, std::istream &In) {
  if (Path == "-") {
    return ReadUpToTheLimit(Path, [&In](std::uint8_t *Into, std::size_t Room) {
      In.read(reinterpret_cast<char *>(Into), static_cast<std::streamsize>(Room));
      return static_cast<std::size_t>(In.gcount());
    });
  }
  const auto CannotRead = [&Path](const std::string &Why) {
    return ToolError{ToolUsageOrIoError, "cannot read '" + Path + "': " + Why};
  };
  const int File = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (File < 0) {
    throw CannotRead(SystemErrorText());
  }
  const struct Closer {
    int File;
    ~Closer() { ::close(File); }
  } Closing{File};
  struct stat Status {};
  if (::fstat(File, &Status) != 0) {
    throw CannotRead(SystemErrorText());
  }
  if (S_ISDIR(Status.st_mode)) {
    throw CannotRead("it is a directory");
  }
  const auto ReadSome = [&](std::uint8_t *Into, std::size_t Room) -> std::size_t {
    for (;;) {
      const ssize_t Got = ::read(File, Into, Room);
      if (Got >= 0) {
        return static_cast<std::size_t>(Got);
      }
      if (errno != EINTR) {
        throw CannotRead(SystemErrorText());
      }
    }
  };
  // The size of a regular file or a block device is known before anything is read: one buffer
  // of that size, filled by reads of all that remains.
  std::optional<std::uint64_t> Size;
  if (S_ISREG(Status.st_mode)) {
    Size = static_cast<std::uint64_t>(Status.st_size);
  } else if (S_ISBLK(Status.st_mode)) {
    const off_t End = ::lseek(File, 0, SEEK_END);
    if (End < 0 || ::lseek(File, 0, SEEK_SET) != 0) {
      throw CannotRead(SystemErrorText());
    }
    Size = static_cast<std::uint64_t>(End);
  }
  if (!Size) {
    return ReadUpToTheLimit(Path, ReadSome);
  }
  if (*Size > MaximumInputSize) {
    throw TooLarge(Path, Size);
  }
  Bytes Content(static_cast<std::size_t>(*Size));
  std::size_t Filled = 0;
  while (Filled < Content.size()) {
    const std::size_t Got = ReadSome(Content.data() + Filled, Content.size() - Filled);
    if (Got == 0) {
      break; // the file was cut short while it was read
    }
    Filled += Got;
  }
  Content.resize(Filled);
  return Content;
}

void WriteOutput(const std::string &Path, const Bytes &Content,
                 const std::vector<std::string> &Inputs, std::ostream &Out) {
  RefuseOutputOverInputs(Path, Inputs);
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

void RefuseOutputOverInputs(const std::string &Output, const std::vector<std::string> &Inputs) {
  for (const std::string &Input : Inputs) {
    std::error_code Error;
    if (Input != "-" && Output != "-" && std::filesystem::equivalent(Input, Output, Error)) {
      throw ToolError{ToolUsageOrIoError,
                      "'" + Output + "' is " +
                          (Input == Output ? "an input" : "the input '" + Input + "'") +
                          " of this command: inputs are never modified, so write the output to "
                          "another file"};
    }
  }
}

FwImage::Guid ParseGuid(const std::string &Option, const std::string &Text) {
  const std::optional<FwImage::Guid> Id = FwImage::Guid::Parse(Text);
  if (!Id) {
    throw UsageError(Option + " takes a GUID such as 8C8CE578-8A3D-4F1C-9935-896185C32DD3, not '" +
                     Text + "'");
  }
  return *Id;
}

FwImage::VolumeChoice ParseVolumeChoice(const std::string &Command, const std::string &IdText,
                                        const std::string &AtText) {
  if (IdText.empty() == AtText.empty()) {
    throw UsageError(Command + " needs --volume GUID (the volume's name or file system) or " +
                     "--volume-at OFFSET (where tree shows it), one of them");
  }
  if (!IdText.empty()) {
    return FwImage::VolumeChoice(ParseGuid("--volume", IdText));
  }
  const std::optional<FwImage::Location> At = FwImage::ParseLocation(AtText);
  if (!At) {
    throw UsageError("--volume-at takes an offset as tree prints it, such as 0x348000, or "
                     "0x90:0x80 for 0x80 inside the decoded section at 0x90, not '" +
                     AtText + "'");
  }
  return FwImage::VolumeChoice(*At);
}

Bytes EditedOrRefused(FwImage::OrError<Bytes> Result) {
  if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Result)) {
    throw ToolError{ToolUsageOrIoError, Refusal->Message};
  }
  return std::move(std::get<Bytes>(Result));
}

std::uint8_t ParseSectionType(const std::string &Option, const std::string &Text) {
  static constexpr std::pair<const char *, std::uint8_t> Names[] = {
      {"pe32", 0x10},
      {"te", 0x12},
      {"raw", 0x19},
      {"ui", 0x15},
      {"version", 0x14},
      {"dxe-depex", 0x13},
      {"pei-depex", 0x1B},
      {"freeform-subtype-guid", 0x18},
      {"firmware-volume-image", 0x17}};
  for (const auto &[Name, Type] : Names) {
    if (Text == Name) {
      return Type;
    }
  }
  if (!Text.empty() && std::isdigit(static_cast<unsigned char>(Text[0]))) {
    return static_cast<std::uint8_t>(ParseNumber(Option, Text, 0xFF));
  }
  throw UsageError(Option +
                   " takes pe32, te, raw, ui, version, dxe-depex, pei-depex, "
                   "freeform-subtype-guid, firmware-volume-image or a number, not '" +
                   Text + "'");
}

std::uint8_t ParseFileType(const std::string &Option, const std::string &Text) {
  static constexpr std::pair<const char *, std::uint8_t> Names[] = {
      {"raw", EFI_FV_FILETYPE_RAW},
      {"freeform", EFI_FV_FILETYPE_FREEFORM},
      {"sec-core", EFI_FV_FILETYPE_SECURITY_CORE},
      {"pei-core", EFI_FV_FILETYPE_PEI_CORE},
      {"dxe-core", EFI_FV_FILETYPE_DXE_CORE},
      {"peim", EFI_FV_FILETYPE_PEIM},
      {"driver", EFI_FV_FILETYPE_DRIVER},
      {"peim-driver", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
      {"application", EFI_FV_FILETYPE_APPLICATION},
      {"mm", EFI_FV_FILETYPE_MM},
      {"firmware-volume-image", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
      {"mm-dxe", EFI_FV_FILETYPE_COMBINED_MM_DXE},
      {"mm-core", EFI_FV_FILETYPE_MM_CORE},
      {"mm-standalone", EFI_FV_FILETYPE_MM_STANDALONE},
      {"mm-core-standalone", EFI_FV_FILETYPE_MM_CORE_STANDALONE},
      {"pad", EFI_FV_FILETYPE_FFS_PAD}};
  for (const auto &[Name, Type] : Names) {
    if (Text == Name) {
      return Type;
    }
  }
  if (!Text.empty() && std::isdigit(static_cast<unsigned char>(Text[0]))) {
    return static_cast<std::uint8_t>(ParseNumber(Option, Text, 0xFF));
  }
  std::string Words;
  for (const auto &[Name, Type] : Names) {
    Words += std::string(Name) + ", ";
  }
  throw UsageError(Option + " takes a file type (" + Words + "or a number), not '" + Text + "'");
}

FwImage::FileFilter ParseFileFilter(const std::vector<std::string> &Names,
                                    const std::string &Type) {
  FwImage::FileFilter Filter;
  for (const std::string &Name : Names) {
    Filter.Names.push_back(ParseGuid("--file", Name));
  }
  if (!Type.empty()) {
    Filter.Type = ParseFileType("--type", Type);
  }
  return Filter;
}

std::uint32_t ParseNumber(const std::string &Option, const std::string &Text, std::uint32_t Maximum,
                          std::uint32_t Minimum) {
  std::size_t End = 0;
  unsigned long Value = 0;
  try {
    Value = std::stoul(Text, &End, 0);
  } catch (const std::exception &) {
    End = 0;
  }
  if (End == 0 || End != Text.size() || Text[0] == '-' || Value > Maximum || Value < Minimum) {
    throw UsageError(Option + " takes a number from " + std::to_string(Minimum) + " to " +
                     std::to_string(Maximum) + ", not '" + Text + "'");
  }
  return static_cast<std::uint32_t>(Value);
}

std::string Counted(std::uint64_t Count, const std::string &Noun) {
  return std::to_string(Count) + " " + Noun + (Count == 1 ? "" : "s");
}

std::string Wrapped(const std::string &Line, std::size_t Indent, const std::string &BreakAfter) {
  const auto Trimmed = [](std::string Text) {
    Text.erase(Text.find_last_not_of(' ') + 1);
    return Text;
  };
  std::string Out;
  std::string Current;
  for (std::size_t At = 0; At < Line.size();) {
    const std::size_t Found = Line.find(BreakAfter, At);
    const std::size_t End = Found == std::string::npos ? Line.size() : Found + BreakAfter.size();
    const std::string Piece = Line.substr(At, End - At);
    if (Current.find_first_not_of(' ') != std::string::npos &&
        Trimmed(Current + Piece).size() > LineWidth) {
      Out += Trimmed(Current) + "\n";
      Current = std::string(Indent, ' ');
    }
    Current += Piece;
    At = End;
  }
  return Out + Trimmed(Current) + "\n";
}

std::string Hex(std::uint64_t Value, int Digits) {
  std::ostringstream Text;
  Text << "0x" << std::uppercase << std::hex << std::setw(Digits) << std::setfill('0') << Value;
  return Text.str();
}

std::uint32_t ZlibCrc32(const std::uint8_t *Data, std::size_t Length) {
  return static_cast<std::uint32_t>(crc32_z(0, Data, Length));
}

} // namespace SectionTool
