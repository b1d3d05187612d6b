/*
 * Turns a command's words into options and arguments, option texts into numbers, GUIDs, types and
 * volume choices, and moves whole files in and out of memory. A command registers its options on a
 * CommandParser first and then calls Parse, which fills the registered variables and returns the
 * positional words. Those words go on to the reading and writing functions, where "-" stands for a
 * standard stream. A failure found on the way is thrown as a ToolError holding the message and the
 * exit status, which RunSectionTool prints and returns.
 */
#include "ToolSupport.h"

#include "OutputFile.h"

#include "Pi/PiFirmwareVolume.h"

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

// Reads a whole stream in large blocks: byte-wise iteration is far too slow for 16 MiB. The
// Expected bytes of a regular file are read at once into a buffer of that size: grown block by
// block, a 64 MiB image would pass through every smaller buffer and end in one twice its size.
Bytes ReadAll(std::istream &Stream, std::size_t Expected = 0) {
  // 1,048,576 bytes, the step when no size is known and for whatever a file holds beyond Expected.
  constexpr std::size_t Block = 1 << 20;
  Bytes Content;
  while (Stream) {
    const std::size_t Had = Content.size();
    const std::size_t Want = Had < Expected ? Expected - Had : Block;
    Content.resize(Had + Want);
    Stream.read(reinterpret_cast<char *>(Content.data() + Had), static_cast<std::streamsize>(Want));
    // Cuts the buffer back to the bytes that arrived. A short read also puts the stream in a
    // failed state, which ends the loop.
    Content.resize(Had + static_cast<std::size_t>(Stream.gcount()));
    // Reading exactly the expected bytes does not yet reveal the end, so peek looks for it;
    // another round would enlarge the buffer by a block for nothing. If the file has grown
    // meanwhile, peek finds a byte and the loop reads on.
    if (Content.size() == Expected && Stream.peek() == std::char_traits<char>::eof()) {
      break;
    }
  }
  return Content;
}

std::string SystemErrorText() {
  return std::strerror(errno);
}

} // namespace

ToolError UsageError(const std::string &Message) {
  return {ToolUsageOrIoError, Message + " (see --help)"};
}

// App is given this->Command because the parameter of the same name has been moved from. This
// relies on the member Command being declared before App.
CommandParser::CommandParser(std::string Command, std::string Synopsis)
    : Command(std::move(Command)), Synopsis(std::move(Synopsis)), App(this->Command) {
  // Removes CLI11's own help option: RunSectionTool answers help before a command parses anything.
  App.set_help_flag();
  // Words that CLI11 does not recognise are collected instead of refused, so that Parse can report
  // them in its own terms.
  App.allow_extras();
  App.add_option("arguments", Positional);
}

// Value is bound by reference and filled during Parse, so it has to live at least that long.
void CommandParser::AddValue(const std::string &Option, std::string &Value) {
  App.add_option(Option, Value);
  ValueOptions.push_back(Option);
}

void CommandParser::AddValues(const std::string &Option, std::vector<std::string> &Values) {
  // Each occurrence takes one value, or the option would swallow the arguments after it, and
  // TakeAll gathers the values of all occurrences. --file A --file B IMAGE OUTPUT gives A and B
  // and leaves two arguments.
  App.add_option(Option, Values)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  ValueOptions.push_back(Option);
}

void CommandParser::AddFlag(const std::string &Option, bool &Value) {
  App.add_flag(Option, Value);
}

std::vector<std::string> CommandParser::Parse(const std::vector<std::string> &Arguments) {
  // A last word that is an option in need of a value has nothing after it to take, so it is
  // reported by name before CLI11 runs.
  if (!Arguments.empty() &&
      std::find(ValueOptions.begin(), ValueOptions.end(), Arguments.back()) != ValueOptions.end()) {
    throw UsageError(Arguments.back() + " needs a value");
  }
  // CLI11 takes its arguments last first.
  std::vector<std::string> Reversed(Arguments.rbegin(), Arguments.rend());
  try {
    App.parse(Reversed);
  } catch (const CLI::ParseError &Error) {
    throw UsageError(Command + ": " + Error.what());
  }
  for (const std::string &Extra : App.remaining()) {
    // A lone "-" names a standard stream and counts as an argument, while "-x" is an unknown
    // option.
    if (Extra.size() > 1 && Extra[0] == '-') {
      throw UsageError("unknown option '" + Extra + "' for " + Command);
    }
    Positional.push_back(Extra);
  }
  const bool OneOrMore = Synopsis.ends_with("...");
  // The synopsis doubles as the rule for the count, one word more than it has spaces: "SECTION"
  // asks for exactly one argument, "IMAGE OUTPUT FILE..." for three or more. Callers index the
  // result relying on this, as Inspect does with [0].
  const std::size_t Count = std::count(Synopsis.begin(), Synopsis.end(), ' ') + 1;
  if (OneOrMore ? Positional.size() < Count : Positional.size() != Count) {
    throw UsageError(Command + " takes " + Synopsis);
  }
  return Positional;
}

Bytes ReadInput(const std::string &Path, std::istream &In) {
  if (Path == "-") {
    return ReadAll(In);
  }
  std::error_code Error;
  // A directory can be opened on some systems and fail only when read, so it is named here. A path
  // that does not exist gives false and is reported by the open below.
  if (std::filesystem::is_directory(Path, Error)) {
    throw ToolError{ToolUsageOrIoError, "cannot read '" + Path + "': it is a directory"};
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw ToolError{ToolUsageOrIoError, "cannot read '" + Path + "': " + SystemErrorText()};
  }
  // A pipe or device gives 0, which makes ReadAll go block by block; a failed size query is
  // treated alike through Error.
  const std::uintmax_t Size =
      std::filesystem::is_regular_file(Path, Error) ? std::filesystem::file_size(Path, Error) : 0;
  Bytes Content = ReadAll(File, Error ? 0 : static_cast<std::size_t>(Size));
  // Reaching the end sets the eof and perhaps the fail bit but not bad, so this picks out real
  // read errors.
  if (File.bad()) {
    throw ToolError{ToolUsageOrIoError, "cannot read '" + Path + "': " + SystemErrorText()};
  }
  return Content;
}

void WriteOutput(const std::string &Path, const Bytes &Content, std::ostream &Out) {
  if (Path == "-") {
    Out.write(reinterpret_cast<const char *>(Content.data()),
              static_cast<std::streamsize>(Content.size()));
    // Flushing before the test brings out a write that fails only when the buffered bytes leave.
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

void RefuseOutputOverInput(const std::string &Input, const std::string &Output) {
  std::error_code Error;
  // equivalent compares the files and not the spelling of their paths, so a link to the input is
  // caught. An Output that does not exist yet merely sets Error and is accepted.
  if (Input != "-" && Output != "-" && std::filesystem::equivalent(Input, Output, Error)) {
    throw ToolError{ToolUsageOrIoError, "'" + Output +
                                            "' is the input image: the input is "
                                            "never modified, so write the edit to another file"};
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
  // True when both are given and when neither is.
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

// Result is taken by value so that the edited bytes can be moved out and not copied. A refusal
// becomes exit status 2.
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
  // Only a text that starts with a digit is tried as a number; other words get the message listing
  // the names. The cast is needed because isdigit is undefined for negative char values.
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
  // Built from Names, so the message follows the table when a type is added.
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

std::uint32_t ParseNumber(const std::string &Option, const std::string &Text,
                          std::uint32_t Maximum) {
  std::size_t End = 0;
  unsigned long Value = 0;
  try {
    // Base 0 takes the base from the prefix, so 16 and 0x10 give the same value. Text without
    // digits or too large for unsigned long throws and leaves End at 0.
    Value = std::stoul(Text, &End, 0);
  } catch (const std::exception &) {
    End = 0;
  }
  // stoul stops at the first character it cannot use and accepts a minus sign by wrapping, so both
  // are tested: "12x" ends at 2 of 3 characters and is refused.
  if (End == 0 || End != Text.size() || Text[0] == '-' || Value > Maximum) {
    throw UsageError(Option + " takes a number from 0 to " + std::to_string(Maximum) + ", not '" +
                     Text + "'");
  }
  return static_cast<std::uint32_t>(Value);
}

std::string Grouped(std::uint64_t Value) {
  std::string Digits = std::to_string(Value);
  // Working from the right keeps the positions still to come valid. 1234567 becomes 1234,567 at 7
  // and 1,234,567 at 4; stopping at 3 keeps a comma from leading 123,456.
  for (std::size_t At = Digits.size(); At > 3; At -= 3) {
    Digits.insert(At - 3, ",");
  }
  return Digits;
}

std::string Hex(std::uint64_t Value, int Digits) {
  std::ostringstream Text;
  // The width is a minimum and applies to the value alone, after the prefix: 0x12 with 4 digits
  // gives 0x0012, and 0 digits means no padding.
  Text << "0x" << std::uppercase << std::hex << std::setw(Digits) << std::setfill('0') << Value;
  return Text.str();
}

std::uint32_t ZlibCrc32(const std::uint8_t *Data, std::size_t Length) {
  return static_cast<std::uint32_t>(crc32_z(0, Data, Length));
}

} // namespace SectionTool
