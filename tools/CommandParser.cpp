// SPDX-License-Identifier: MIT
// The command line of one command: CLI11's parse into the tool's own messages, and the values
// its arguments take (GUIDs, volumes, section and file types, numbers). The one file that
// includes CLI11, which is slow to compile: the commands see none of it.
#include "ToolSupport.h"

#include "Pi/PiFirmwareVolume.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace SectionTool {

// Turns the words of a command line into checked values, and refuses bad ones by throwing the
// ToolError that UsageError builds. A command registers its options first, which binds them to the
// caller's own variables, so those must still exist when Parse fills them. Parse returns the
// positional arguments once their number fits the synopsis. The free functions then convert the
// option texts to GUIDs, volumes, types and numbers, taking the option's name only to word their
// messages.
void AddCompressionVariant(CommandParser &Parser, std::string &Text) {
  Parser.AddValue("--compression-variant", Text);
}

void AddSigningOptions(CommandParser &Parser, CapsuleOptions &Options) {
  Parser.AddValue("--sign-key", Options.Key);
  Parser.AddValue("--sign-cert", Options.Certificate);
  Parser.AddValue("--monotonic-count", Options.Count);
}

void AddCapsuleOptions(CommandParser &Parser, CapsuleOptions &Options) {
  AddSigningOptions(Parser, Options);
  Parser.AddFlag("--unsigned-output", Options.UnsignedOutput);
}

SigningFiles SigningFilesOf(const CapsuleOptions &Options) {
  if (Options.Key.empty() != Options.Certificate.empty()) {
    throw UsageError("--sign-key KEY and --sign-cert CERT go together: a payload is signed by the "
                     "key of the certificate");
  }
  if (Options.Key.empty()) {
    return {};
  }
  return {{Options.Key, Options.Certificate}, {"--sign-key KEY", "--sign-cert CERT"}};
}

// Returns the error instead of throwing it, so that the throw stands at the call and the compiler
// sees that the path ends there.
ToolError UsageError(const std::string &Message) {
  return {ToolUsageOrIoError, Message + " (see --help)"};
}

// The parameters hide the members of the same name. By the time App is built the parameter has
// been moved from, hence this->Command, and that member must be declared before App to be
// initialised by then.
CommandParser::CommandParser(std::string Command, std::string Synopsis)
    : Command(std::move(Command)), Synopsis(std::move(Synopsis)),
      App(std::make_unique<CLI::App>(this->Command)) {
  // Without a name this removes CLI11's built-in help option, which would otherwise end the parse
  // with an exception that Parse turns into a usage error.
  App->set_help_flag();
  // Unrecognised words are kept in remaining() instead of raising an error, which lets Parse sort
  // them itself.
  App->allow_extras();
  App->add_option("arguments", Positional);
}

// Defined here because destroying the unique_ptr needs the complete CLI::App type.
CommandParser::~CommandParser() = default;

void CommandParser::AddValue(const std::string &Option, std::string &Value, bool NamesAFile) {
  App->add_option(Option, Value);
  ValueOptions.push_back(Option);
  if (!NamesAFile) {
    GivenValue.emplace_back(Option, &Value);
  }
}

void CommandParser::AddValues(const std::string &Option, std::vector<std::string> &Values) {
  App->add_option(Option, Values)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  ValueOptions.push_back(Option);
  GivenValues.emplace_back(Option, &Values);
}

void CommandParser::AddFlag(const std::string &Option, bool &Value) {
  App->add_flag(Option, Value);
}

// Meaningful only after Parse. It tells an option given with an empty value from one not given,
// which the bound string can't.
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
  // Every option the command does not take is named at once, so that one try shows them all.
  std::vector<std::string> Unknown;
  for (const std::string &Extra : App->remaining()) {
    if (Extra.size() > 1 && Extra[0] == '-') {
      Unknown.push_back("'" + Extra + "'");
    } else {
      Positional.push_back(Extra);
    }
  }
  if (!Unknown.empty()) {
    std::string Named = Unknown.front();
    for (std::size_t Index = 1; Index < Unknown.size(); ++Index) {
      Named += ", " + Unknown[Index];
    }
    throw UsageError((Unknown.size() == 1 ? "unknown option " : "unknown options ") + Named +
                     " for " + Command);
  }
  if (End != Arguments.end()) {
    Positional.insert(Positional.end(), End + 1, Arguments.end());
  }
  const bool OneOrMore = Synopsis.ends_with("...");
  const std::size_t Count =
      Synopsis.empty() ? 0 : std::count(Synopsis.begin(), Synopsis.end(), ' ') + 1;
  if (OneOrMore ? Positional.size() < Count : Positional.size() != Count) {
    throw UsageError(
        Command +
        (Synopsis.empty()
             ? " takes no argument but its options: '" + Positional[0] + "'"
             : " takes " + Synopsis + (Positional.size() < Count ? ArgumentTakenAsValue() : "")));
  }
  return Positional;
}

// Where an argument is missing and an option's value names a file that exists, the option's
// own value was most likely forgotten ("guard --file IMAGE OUTPUT"): say so.
std::string CommandParser::ArgumentTakenAsValue() const {
  const auto IsFile = [](const std::string &Text) {
    std::error_code Error;
    return Text != "-" && std::filesystem::is_regular_file(Text, Error);
  };
  std::vector<std::pair<std::string, std::string>> Given;
  for (const auto &[Option, Value] : GivenValue) {
    Given.emplace_back(Option, *Value);
  }
  for (const auto &[Option, Values] : GivenValues) {
    for (const std::string &Value : *Values) {
      Given.emplace_back(Option, Value);
    }
  }
  for (const auto &[Option, Value] : Given) {
    if (IsFile(Value)) {
      return ", and '" + Value + "', a file, was taken as the value of " + Option + ": give " +
             Option + " its own value before it";
    }
  }
  return "";
}

FwImage::Guid ParseGuid(const std::string &Option, const std::string &Text) {
  const std::optional<FwImage::Guid> Id = FwImage::Guid::Parse(Text);
  if (!Id) {
    throw UsageError(Option + " takes a GUID such as 8C8CE578-8A3D-4F1C-9935-896185C32DD3, not '" +
                     Text + "'");
  }
  return *Id;
}

FwImage::FileChoice ParseFileChoice(const std::string &Option, const std::string &Text) {
  if (Text.empty()) {
    throw UsageError(Option + " takes a file's GUID or its UI name (as tree shows it in quotes), "
                              "not an empty word");
  }
  return FwImage::FileChoice::FromText(Text);
}

std::vector<FwImage::FileChoice> ParseFileChoices(const std::string &Option,
                                                  const std::vector<std::string> &Texts) {
  std::vector<FwImage::FileChoice> Choices;
  for (const std::string &Text : Texts) {
    Choices.push_back(ParseFileChoice(Option, Text));
  }
  return Choices;
}

FwImage::VolumeChoice ParseVolumeChoice(const std::string &Command, const std::string &IdText,
                                        const std::string &AtText) {
  // Equal means both are empty or both are filled, so this one test refuses neither and both. An
  // option given an empty value counts as absent.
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
  // Only a text starting with a digit is tried as a number, so a misspelt name gets the list of
  // names and not a complaint about a range. The cast is needed because isdigit is undefined for
  // negative char values.
  if (!Text.empty() && std::isdigit(static_cast<unsigned char>(Text[0]))) {
    // The maximum of 0xFF is what makes the narrowing cast lossless: "0x19" gives 25, while "256"
    // is refused.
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
  // The list comes from the table, so a new entry shows up in the message by itself; the message
  // in ParseSectionType is written by hand and must be changed with its table.
  std::string Words;
  for (const auto &[Name, Type] : Names) {
    Words += std::string(Name) + ", ";
  }
  throw UsageError(Option + " takes a file type (" + Words + "or a number), not '" + Text + "'");
}

FwImage::FileFilter ParseFileFilter(const std::vector<std::string> &Names,
                                    const std::string &Type) {
  FwImage::FileFilter Filter;
  Filter.Names = ParseFileChoices("--file", Names);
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
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, but "010" is octal and
    // gives 8. End receives the count of characters read.
    Value = std::stoul(Text, &End, 0);
  } catch (const std::exception &) {
    End = 0;
  }
  // End short of the full length means trailing text, as in "12k", where it is 2 of 3. The minus
  // needs its own test because stoul accepts it and wraps: with a 64-bit unsigned long,
  // "-18446744073709551615" becomes 1.
  if (End == 0 || End != Text.size() || Text[0] == '-' || Value > Maximum || Value < Minimum) {
    throw UsageError(Option + " takes a number from " + std::to_string(Minimum) + " to " +
                     std::to_string(Maximum) + ", not '" + Text + "'");
  }
  return static_cast<std::uint32_t>(Value);
}

std::uint64_t ParseNumber64(const std::string &Option, const std::string &Text) {
  std::size_t End = 0;
  unsigned long long Value = 0;
  try {
    Value = std::stoull(Text, &End, 0);
  } catch (const std::exception &) {
    End = 0;
  }
  if (End == 0 || End != Text.size() || Text[0] == '-' || Text[0] == '+' ||
      std::isspace(static_cast<unsigned char>(Text[0]))) {
    throw UsageError(Option + " takes a number from 0 to 18446744073709551615 (2^64 - 1), not '" +
                     Text + "'");
  }
  return Value;
}

} // namespace SectionTool
