// SPDX-License-Identifier: MIT
// What the commands of crc32-section share: errors that end a command, the command-line parser
// and the values of arguments (CommandParser.cpp), reading inputs (InputFile.cpp), writing
// outputs (OutputFile.cpp), the words numbers are printed in (PrintedText.cpp), an edit's result
// (EditReport.cpp) and the CRC of a section's payload (SectionFile.cpp).
#pragma once

#include "SectionTool.h"

#include "Guid.h"
#include "Locate.h"
#include "Scan.h"
#include "Writer.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace SectionTool {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char *Program = "crc32-section";
// What a command says when memory runs out, wherever that happens: never an abort.
inline constexpr const char *OutOfMemory =
    "out of memory: the input needs more than this process may allocate";

// A failure that ends the command with a one-line message.
struct ToolError {
  int Status;
  std::string Message;
};

ToolError UsageError(const std::string &Message);

struct Streams {
  std::istream &In;
  std::ostream &Out;
  std::ostream &Err;
};

// The command line of one command, parsed with CLI11 into the tool's own messages: "unknown
// option '--force' for unpack", "unpack takes SECTION PAYLOAD", "--attributes needs a value".
// CLI11 is compiled in its one file (CommandParser.cpp): the commands see none of it.
class CommandParser {
public:
  // Synopsis names the positional arguments; one ending in "..." takes one or more.
  CommandParser(std::string Command, std::string Synopsis);
  ~CommandParser();

  // NamesAFile: the value is a file's name (replace --with), never a value left out.
  void AddValue(const std::string &Option, std::string &Value, bool NamesAFile = false);
  void AddValues(const std::string &Option, std::vector<std::string> &Values);
  void AddFlag(const std::string &Option, bool &Value);

  // Parses the arguments after the command word and returns the positional ones.
  std::vector<std::string> Parse(const std::vector<std::string> &Arguments);
  // Whether the parsed arguments hold Option (with any value, empty too).
  bool Given(const std::string &Option) const;

private:
  std::string Command;
  std::string Synopsis;
  std::unique_ptr<CLI::App> App;
  std::vector<std::string> ValueOptions;
  // What each option that takes a value was given, for a message on a missing argument.
  std::vector<std::pair<std::string, const std::vector<std::string> *>> GivenValues;
  std::vector<std::pair<std::string, const std::string *>> GivenValue;
  std::vector<std::string> Positional;

  std::string ArgumentTakenAsValue() const;
};

// --compression-variant efi11|large-window (CommandParser.cpp): the variant in which an edit
// writes anew a standard-compression stream that decodes alike in both.
void AddCompressionVariant(CommandParser &Parser, std::string &Text);

// How an edit inside a capsule's signed payload writes it (CommandParser.cpp): --sign-key KEY
// and --sign-cert CERT sign it anew, --monotonic-count N with the count N, --unsigned-output
// keeps its old signature, which no longer verifies.
struct CapsuleOptions {
  std::string Key;
  std::string Certificate;
  std::string Count;
  bool UnsignedOutput = false;
};
// --sign-key, --sign-cert and --monotonic-count, which capsule takes as well; then, for the edits,
// --unsigned-output.
void AddSigningOptions(CommandParser &Parser, CapsuleOptions &Options);
void AddCapsuleOptions(CommandParser &Parser, CapsuleOptions &Options);
// The files that --sign-key and --sign-cert name, which the command reads and its output may
// not overwrite, with what the synopsis calls each; a usage error where one comes without the
// other, since a payload is signed by the key of the certificate.
struct SigningFiles {
  std::vector<std::string> Paths;
  std::vector<std::string> Names;
};
SigningFiles SigningFilesOf(const CapsuleOptions &Options);

// The values of arguments (CommandParser.cpp). A GUID argument in the registry form.
FwImage::Guid ParseGuid(const std::string &Option, const std::string &Text);
// A file by its GUID or its UI name, exactly as its user interface section holds it.
FwImage::FileChoice ParseFileChoice(const std::string &Option, const std::string &Text);
std::vector<FwImage::FileChoice> ParseFileChoices(const std::string &Option,
                                                  const std::vector<std::string> &Texts);
// The volume that --volume GUID or --volume-at OFFSET names (exactly one of them).
FwImage::VolumeChoice ParseVolumeChoice(const std::string &Command, const std::string &IdText,
                                        const std::string &AtText);
// A section type: pe32, te, raw, ui, version, dxe-depex, pei-depex, freeform-subtype-guid,
// firmware-volume-image, or a number.
std::uint8_t ParseSectionType(const std::string &Option, const std::string &Text);
// An FFS file type: driver, peim, freeform, application, ... or a number.
std::uint8_t ParseFileType(const std::string &Option, const std::string &Text);
// The files named by --file GUID|NAME (any number of times) and --type TYPE.
FwImage::FileFilter ParseFileFilter(const std::vector<std::string> &Names, const std::string &Type);

// A number from Minimum to Maximum, decimal or with 0x; anything else is a usage error that
// gives the range.
std::uint32_t ParseNumber(const std::string &Option, const std::string &Text, std::uint32_t Maximum,
                          std::uint32_t Minimum = 0);
// A 64-bit number, decimal or with 0x.
std::uint64_t ParseNumber64(const std::string &Option, const std::string &Text);

// Reading inputs (InputFile.cpp).
// The most any input may hold: ample, where Debian's largest firmware image is 64 MiB, and it
// bounds what any input makes the tool allocate.
inline constexpr std::uint64_t MaximumInputSize = 1ULL << 30;

// "-" is standard input or output. An input past MaximumInputSize is refused: from its size
// where that is known (regular files, block devices), else as soon as reading passes it.
Bytes ReadInput(const std::string &Path, std::istream &In);
// The image in the input at Path, parsed. With AllowUnopened (--allow-unopened) what the tool
// cannot open is accepted: it is reported, but no verdict fails and no edit refuses for it.
FwImage::FirmwareImage ReadImage(const std::string &Path, std::istream &In, bool AllowUnopened);
// IMAGE, the first of a command's IMAGE OUTPUT, where it cannot be found: the refusal says
// which word was taken as IMAGE and which as OUTPUT, and where OUTPUT is a firmware image, that
// the two seem to be the other way round. An OUTPUT that exists stays one to replace.
void RefuseMissingImage(const std::string &Image, const std::string &Output);
// Standard input read for more than one of Inputs (Names says what each is, as the synopsis
// does): it can be read once.
void RefuseStandardInputTwice(const std::vector<std::string> &Inputs,
                              const std::vector<std::string> &Names);
// The image to edit, as ReadImage reads it, with the variant that --compression-variant gave
// (VariantText; empty: none) for the streams that decode alike in both (InputFile.cpp). In a
// capsule, the image of its payload, with the envelope that InItsCapsule puts it back in.
// The variant that --compression-variant names (empty: none).
std::optional<FwImage::StandardCompressionVariant>
ParseCompressionVariant(const std::string &VariantText);
FwImage::FirmwareImage ImageToEdit(const std::string &Path, std::istream &In, bool AllowUnopened,
                                   const std::string &VariantText,
                                   const CapsuleOptions &Capsule = {});
// Read as it is, or where it is a capsule the image in its payload, as ImageToEdit takes it
// (InputFile.cpp): apply reads its image through this too.
FwImage::FirmwareImage InCapsule(const std::string &Path, FwImage::FirmwareImage Read,
                                 const CapsuleOptions &Capsule, bool AllowUnopened,
                                 std::istream &In);
// What an edit writes: Edited, or where its image came from a capsule the capsule with Edited
// put back, its notes said on Err (EditReport.cpp).
Bytes InItsCapsule(const FwImage::FirmwareImage &Before, const Bytes &Edited, std::ostream &Err);

// Writing outputs (OutputFile.cpp). No command modifies its inputs: an output that is one of
// them (the same file, by its own name or through a link) is refused before anything is written,
// and so is an existing output that the user may not write. WriteOutput refuses both; a command
// asks early as well, before its work.
void RefuseOutputOverInputs(const std::string &Output, const std::vector<std::string> &Inputs);
void WriteOutput(const std::string &Path, const Bytes &Content,
                 const std::vector<std::string> &Inputs, std::ostream &Out);

// The result of an edit, or its one-line refusal (EditReport.cpp).
Bytes EditedOrRefused(FwImage::OrError<Bytes> Result);

// The words numbers are printed in (PrintedText.cpp).
using FwImage::Grouped;
// "1 file", "2 files": Noun in the singular, with an s for any other count.
std::string Counted(std::uint64_t Count, const std::string &Noun);
// Line broken after BreakAfter into lines of at most LineWidth characters where its pieces
// allow, each line after the first indented by Indent spaces; every line ends with a newline.
inline constexpr std::size_t LineWidth = 100;
std::string Wrapped(const std::string &Line, std::size_t Indent,
                    const std::string &BreakAfter = " ");
std::string Hex(std::uint64_t Value, int Digits);
// An element as tree and diff name it: its kind, type, GUID (with its well-known name) and
// name, "file DXE driver 28A03FF4-12B3-4305-A417-BB1A4F94081E \"RamDiskDxe\"".
std::string ElementText(const FwImage::Element &Node);
std::string TypeText(const FwImage::Element &Node); // "DXE driver", "FFS2", "LZMA"...
// The fields of a line, as many on each line as fit LineWidth, the lines after the first
// indented ContinuationIndent further; a field too long for any line is broken between words.
inline constexpr std::size_t ContinuationIndent = 4;
std::string FieldLines(const std::vector<std::string> &Fields, std::size_t Indent);
// The CRC-32 that a section's payload is guarded with, as zlib computes it (SectionFile.cpp).
std::uint32_t ZlibCrc32(const std::uint8_t *Data, std::size_t Length);

// The commands, one a file.
int Pack(const std::vector<std::string> &Arguments, const Streams &Io);
int Inspect(const std::vector<std::string> &Arguments, const Streams &Io);
int Unpack(const std::vector<std::string> &Arguments, const Streams &Io);
int Scan(const std::vector<std::string> &Arguments, const Streams &Io);
int Tree(const std::vector<std::string> &Arguments, const Streams &Io);
int Ffs(const std::vector<std::string> &Arguments, const Streams &Io);
int Insert(const std::vector<std::string> &Arguments, const Streams &Io);
int Guard(const std::vector<std::string> &Arguments, const Streams &Io);
int Extract(const std::vector<std::string> &Arguments, const Streams &Io);
int Remove(const std::vector<std::string> &Arguments, const Streams &Io);
int Unguard(const std::vector<std::string> &Arguments, const Streams &Io);
int Replace(const std::vector<std::string> &Arguments, const Streams &Io);
int Apply(const std::vector<std::string> &Arguments, const Streams &Io);
int Diff(const std::vector<std::string> &Arguments, const Streams &Io);
int Capsule(const std::vector<std::string> &Arguments, const Streams &Io);

} // namespace SectionTool
