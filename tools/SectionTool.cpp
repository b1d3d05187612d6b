// SPDX-License-Identifier: MIT
#include "SectionTool.h"

#include "Crc32GuidedSection.h"
#include "ToolSupport.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <new>
#include <sstream>

namespace SectionTool {

namespace {

// Each synopsis of the commands is one line here: the help wraps it (WrappedSynopsis).
constexpr const char *HelpText = R"(usage: crc32-section COMMAND [OPTIONS] ARGUMENTS

Makes, finds and reads CRC32 GUIDed sections of the PI firmware-file format: a GUID-defined
section (type 0x02) of GUID {FC1BCDB0-7D31-49AA-936A-A4600D9DD083} whose 28-byte header ends
with the CRC-32 of the payload. A section holds at most 16,777,214 bytes, header included:
every PI walker reads a Size of 0xFFFFFF as the extended header form.

commands:
  pack [--data-offset N] [--attributes N] PAYLOAD SECTION
      Wraps the file PAYLOAD in a section written to SECTION. The payload starts at
      --data-offset (default 28, at least 28; the bytes between are zero); --attributes sets
      the 16-bit GUIDed-section attributes (default 0x03: 0x01 processing required, so that a
      firmware without the driver cannot read the payload unchecked, and 0x02 auth status
      valid). Numbers may be decimal or 0x-prefixed hexadecimal.
  inspect SECTION
      Prints the section's fields, the stored and the computed CRC, and whether the section is
      well-formed; of a PE image, an FFS file, a firmware image or an update capsule, what the
      input is instead.
  unpack [--override] SECTION PAYLOAD
      Extracts the payload with the driver's own ExtractCrc32Section and prints the
      authentication status it reports. --override behaves as if a platform had installed the
      override-policy protocol, so that the CRC is not tested.
  scan [--json] [--jobs N] [--file GUID|NAME]... [--type TYPE] [--allow-unopened] [--trust CERT] IMAGE...
      Finds every CRC32 GUIDed section in whole firmware images (flash images, volumes, FFS
      files), at any depth: inside files, encapsulation sections, volume images, LZMA,
      standard-compression (both variants) and Brotli sections. For each it gives its place,
      its offset, its size and data offset, the stored and the computed CRC, the
      authentication status the driver returns and a verdict: match, mismatch, malformed or
      refused by the driver; a match without processing-required is "match, not enforced".
      Then the problems met on the way (checksums, lengths, streams that do not decode) and
      what was kept whole without being opened; last, notes (several of the driver's files that
      can start, a file whose dependency requires CRC32_SECTION_GUID but that is not guarded,
      a guarded file that no file of the image can open, a standard-compression stream that
      both variants decode to sections), which leave the status as it is.
      What a firmware must process first and the tool cannot open (a compression type it does
      not decode, a processing-required GUID-defined section of another GUID) could not be
      checked, and bytes outside every volume that are not erased could not be read: a
      problem, which --allow-unopened accepts, in scan, tree and every edit. A GUID-defined
      section of another GUID without processing-required is read as its data.
      Several images are scanned in parallel, --jobs at a time (default: one a processor),
      and reported in the order given. --file (any number of times) and --type choose the
      files to report on: what lies in them and what is wrong with what holds them; an image
      in which no file is chosen does not pass. TYPE is an FFS file type: raw, freeform,
      sec-core, pei-core, dxe-core, peim, driver, peim-driver, application, mm,
      firmware-volume-image, mm-dxe, mm-core, mm-standalone, mm-core-standalone, pad, or a
      number.
  tree [--json] [--file GUID|NAME]... [--type TYPE] [--allow-unopened] IMAGE
      Prints the image's whole element tree, one element a line, indented by depth, with
      well-known GUIDs named and dependency expressions decoded. An image that starts with a
      flash descriptor (0x0FF0A55A at 0x10) is its regions, each with its number, name, base,
      limit and size; only the BIOS region holds volumes, and the other regions' bytes are
      kept whole and never a problem. Overlapping regions, a region past the end of the image
      and a BIOS region without a volume are problems; every edit keeps the other regions.
      --file and --type (as for scan) show the files chosen, with what they hold and what
      holds them.
  ffs --type TYPE --name GUID [--ui NAME] [--version TEXT] [--depex true|GUID,...] [--guard] INPUT OUTPUT
      Makes one FFS file. TYPE is driver (a DXE driver: a PE32 section of the image INPUT),
      application (a PE32 section) or freeform (a raw section holding INPUT); the image's
      subsystem must be the type's (a driver: 11 or 12; an application: 10). --ui and --version
      add those sections (UTF-8 text, held as UCS-2: characters past U+FFFF are refused);
      --depex (drivers only) adds a dependency section that is TRUE or the AND of the protocols
      named. --guard wraps every section but the dependency section in one CRC32 GUIDed section
      and makes the dependency require the driver.
  insert (--volume GUID | --volume-at OFFSET) [--replace] [--allow-crc-mismatch] [--allow-several-extractors] [--extractor GUID|NAME ...] [--extraction-provided] [--compression-variant V] [--sign-key KEY --sign-cert CERT [--monotonic-count N]] [--unsigned-output] [--json] [--allow-unopened] IMAGE OUTPUT FILE...
      Adds FFS files to the volume whose name (extended header) is GUID or, failing that, the
      volume without a name whose file system is GUID, wherever it is, also inside an LZMA,
      standard-compression or Brotli section. A file whose name is there already is an error
      unless --replace is given. Refused: a file whose checksums fail or whose sections do
      not read, one whose CRC32 section does not match (unless --allow-crc-mismatch, for test
      images), one whose data alignment is larger than the volume's, and one whose PE32 or TE
      images are for another processor than the other images of the volume. A driver's file
      that would leave the image with several that the DXE dispatcher can start (which one a
      DXE core uses is not defined) is refused unless --allow-several-extractors, which warns.
      A guarded file that nothing in the image could open, and the driver's own file guarded,
      are refused, unless --extractor or --extraction-provided says where the protocol comes
      from, as for guard.
  guard --file GUID|NAME [--file GUID|NAME ...] [--extractor GUID|NAME ...] [--extraction-provided] [--all-of-name] [--compression-variant V] [--sign-key KEY --sign-cert CERT [--monotonic-count N]] [--unsigned-output] [--json] [--allow-unopened] IMAGE OUTPUT
      Wraps the sections of each file named as ffs --guard does, in place. A DXE driver still
      runs, after the driver: its dependency expression gains CRC32_SECTION_GUID, and one
      without a dependency section gets the one PI assumes (every architectural protocol) and
      CRC32_SECTION_GUID. A file that is guarded already is left alone and said so. Refused:
      a file named twice, a file that an a-priori file lists (it starts before any driver) or
      an a-priori file itself, and any file when nothing provides the extraction protocol:
      one of the driver's files must be in the image, or --extractor names a file of the
      image that provides it, or --extraction-provided says it comes from elsewhere (the
      firmware's own, as AAVMF's, or a driver loaded from disk). Such a file counts only where
      the DXE dispatcher can start it before a guarded file needs it: a DXE driver in no CRC32
      section, not guarded itself, not depending on CRC32_SECTION_GUID.
  extract --file GUID|NAME [--section TYPE [--all]] [--force] [--allow-unopened] IMAGE OUTPUT
  extract (--volume GUID | --volume-at OFFSET) [--force] [--allow-unopened] IMAGE OUTPUT
  extract --region NAME|NUMBER [--force] [--allow-unopened] IMAGE OUTPUT
  extract (--capsule-payload N | --embedded-driver N) [--force] [--allow-unopened] CAPSULE OUTPUT
      Writes the FFS file's bytes as the image holds them, header included; with --section,
      the body of the file's first section of TYPE, found through every encapsulation opened
      (CRC32 GUIDed, LZMA, standard-compression and Brotli sections, volume images): pe32,
      te, raw, ui, version, dxe-depex, pei-depex, freeform-subtype-guid,
      firmware-volume-image, or a number. A body inside a CRC32 GUIDed section is taken from
      what the driver's own ExtractCrc32Section returns, and its verdict and authentication
      status go to standard error; a mismatch is still written, with exit status 1. --all
      writes every section of TYPE, to OUTPUT.0, OUTPUT.1, ... With --volume or --volume-at,
      the volume's bytes (decoded, inside an LZMA, standard-compression or Brotli section).
      With --region, one region of an image with a flash descriptor, as the image holds it:
      descriptor, bios, me, gbe, pdr (0 to 4, in any case) or any number up to 15. With
      --capsule-payload or --embedded-driver, an FMP capsule's payload image (after its
      authentication) or embedded driver N, from 0.
      What could not be read whole (cut short, past its parent, a checksum that fails, or
      inside a volume or file whose header, length or checksum fails) is refused, exit 2,
      nothing written; --force writes it all the same, with the problem on standard error and
      exit status 1.
  remove --file GUID|NAME [--file GUID|NAME ...] [--from-a-priori] [--extractor GUID|NAME ...] [--extraction-provided] [--all-of-name] [--compression-variant V] [--sign-key KEY --sign-cert CERT [--monotonic-count N]] [--unsigned-output] [--json] [--allow-unopened] IMAGE OUTPUT
      Takes the files out of their volumes, each laid out again from the first change. Refused:
      a file named twice, the volume top file, the SEC, PEI and DXE cores and a file that holds
      one (or whose content cannot be read to tell), and the driver's own file while CRC32
      GUIDed sections remain and no other of its files that can start stays, unless
      --extractor or --extraction-provided says where the protocol comes from, as for guard; a
      file that an a-priori file names is refused unless --from-a-priori takes it out of that
      list as well.
  unguard --file GUID|NAME [--file GUID|NAME ...] [--all-of-name] [--compression-variant V] [--sign-key KEY --sign-cert CERT [--monotonic-count N]] [--unsigned-output] [--json] [--allow-unopened] IMAGE OUTPUT
      The inverse of guard: the sections leave the CRC32 section, CRC32_SECTION_GUID leaves the
      dependency expression, and a driver that guard gave the assumed expression has no
      dependency section again; a file that guard wrote comes back byte for byte. A file that
      is not guarded is left alone and said so; one whose CRC does not match is refused.
  replace --file GUID|NAME --section TYPE --with FILE [--all-of-name] [--extractor GUID|NAME ...] [--extraction-provided] [--compression-variant V] [--sign-key KEY --sign-cert CERT [--monotonic-count N]] [--unsigned-output] [--json] [--allow-unopened] IMAGE OUTPUT
  replace --region NAME|NUMBER --with FILE [--json] [--allow-unopened] IMAGE OUTPUT
      The body of the file's first section of TYPE (as extract finds it) becomes FILE's bytes;
      the file keeps its name, type, attributes, other sections and guard, which gets the new
      CRC. Refused: encapsulations, a section inside a CRC32 section that does not match, a PE32
      or TE image for another processor or of another kind (application or driver, by its
      subsystem) than the one it replaces, a dependency expression that does not decode or, in
      a guarded file, does not require CRC32_SECTION_GUID, and a UI or version body that is
      neither UCS-2 text ending in NUL nor UTF-8 text (which is written in UCS-2 as ffs --ui
      writes it; a version keeps its build number). So is a change to a guarded file that
      nothing in the image could open, unless --extractor or --extraction-provided says where
      the protocol comes from, as for guard.
      With --region, one region of an image with a flash descriptor becomes FILE, which must be
      its exact size, every other byte kept; refused: the descriptor region, and a BIOS region
      whose new content does not walk clean (what cannot be opened, unless --allow-unopened).
  apply [--sign-key KEY --sign-cert CERT [--monotonic-count N]] [--unsigned-output] [--json] PLAN IMAGE OUTPUT
      The edits that PLAN lists (a JSON array of {"command": "guard", "arguments": ["--file",
      "RamDiskDxe"]}: insert, guard, unguard, remove or replace, and its arguments but IMAGE
      and OUTPUT), done in order in one pass and written to OUTPUT. Each step is refused as its
      command would refuse it on the image as the steps before it left it; a refused step
      refuses the plan, naming the step, and nothing is written. Each encoded section that
      holds a change is decoded once and encoded once; the output is what the commands one
      after another would write.
  diff [--json] IMAGE1 IMAGE2
      What changed from IMAGE1 to IMAGE2: each region, volume, file and section added,
      removed, moved (the same bytes elsewhere) or changed, with its place (as --volume-at
      takes it), its size and, for a CRC32 section, its verdict, before and after; then the
      elements unchanged, counted. Elements are matched by what they are: regions by number,
      volumes by name, files by GUID in their volume, sections by type and GUID in their file
      at any depth of its encapsulations. Exit status 0 for the same bytes, 1 when they differ.
  capsule --image-type GUID [--index N] [--header-version N] [--hardware-instance N] [--flags N] [--embedded-driver FILE] [--sign-key KEY --sign-cert CERT --monotonic-count N] [--allow-unopened] IMAGE OUTPUT
      An FMP capsule of the flash image IMAGE, which must scan clean, as its one payload (image
      header version 3 unless --header-version, index 1, hardware instance 0, flags 0x50000:
      persist across reset and initiate reset), with FILE as its embedded driver (a PE image);
      --sign-key and --sign-cert sign the payload (PKCS7, over the image and the monotonic
      count). The capsule is read back, to the same image, before it is written. scan, tree
      and extract read capsules (--capsule-payload N, --embedded-driver N), scan --trust CERT
      checks a payload's signature, and every edit works on the image in a capsule, signing it
      anew with --sign-key and --sign-cert or keeping the old signature with --unsigned-output.

A volume is named by --volume GUID as insert says, or by --volume-at OFFSET where tree shows
it: its offset in the image, or, inside the decoded bytes of a section, that section's offset,
a colon and the offset in its bytes ("at 0x80 inside the LZMA section at 0x90" is 0x90:0x80).
A file (--file, --extractor) is named by its GUID or by its UI name, exactly as its user
interface section holds it and tree shows it in quotes (--file RamDiskDxe).

options:
  -h, --help     show this text; COMMAND --help (or help COMMAND) shows that command's part
  --version      show the version
  --             ends the options: every word after it is an argument, "-h" or "-x.fd" too

Edits keep every volume's length, checksums, alignments, erase polarity and its volume top
file at the end; whatever encloses a change (an LZMA, standard-compression or Brotli section
among them) is written anew in its own algorithm and variant, everything else keeps its bytes;
--compression-variant efi11|large-window says how a standard-compression stream that decodes
alike in both variants is written (else as its kind of section is made: EFI 1.1 in a
compression section, the large window in the GUIDed one). An edit that does not fit is
refused, saying how many bytes are missing, and writes nothing. A name that several live files
hold is refused, listing where each lies, unless --all-of-name (guard, remove, unguard,
replace) acts on each; extract refuses it too. No command writes over its inputs: an OUTPUT
that is one of them (the image, a FILE, --with FILE), by its name or through a link, is
refused.

Every IMAGE, PAYLOAD, SECTION and other input may be - for standard input, and every OUTPUT
(and PAYLOAD or SECTION written) - for standard output, but that of extract --all. An output
file is written in full to a temporary file beside it and then renamed over it, so it is never
left half-written, and it keeps its permissions; one that the user may not write is refused
and left as it was. A symbolic link is followed and stays a link; a device or a FIFO is
written in place, never replaced.

--json writes one JSON document, described by the JSON Schemas installed in
share/crc32-section/schema/ (scan.schema.json, tree.schema.json, edit.schema.json,
diff.schema.json, and common.schema.json for what they share; a validator needs the command's
and common.schema.json, the manual says how):
  scan: {"images": [{"path", "walked": {"volumes", "files", "sections"}, "selected_files",
          "sections": [{"place": [...], "offset", "inside", "offset_inside", "size",
                        "data_offset", "attributes", "extended_header", "stored_crc",
                        "computed_crc", "driver_status", "authentication_status",
                        "verdict", "enforced", "why"}],
          "problems": [{"place": [...], "offset", "inside", "offset_inside", "what"}],
          "accepted": [...], "not_opened": [...], "notes": [...], "error"}]}
    problems, accepted (with --allow-unopened), not_opened and notes have the same members.
    place lists the volumes, files and sections that hold the element, outermost first:
    {"kind", "type", "guid", "guid_name", "name", "offset", "inside"}. An offset is in the
    image when inside is null, else in the decoded bytes of the section inside describes:
    {"offset", "guid", "encapsulation", "inside"}. At the top of an entry, offset is null
    inside decoded bytes and offset_inside gives it. CRCs and statuses are numbers. verdict
    is match, mismatch, malformed or refused by the driver; enforced says whether the section
    has processing-required (false: the text's "match, not enforced").
  tree: {"path", "tree": {"kind", "type", "type_code", "guid", "guid_name", "file_system",
          "name", "offset", "inside", "size", "header_size", "checksums", "attributes",
          "erase_polarity", "alignment", "large_file", "state", "encapsulation",
          "decoded_size", "compression_variant", "compression_variant_ambiguous", "crc32",
          "dependency", "region", "not_opened", "problems", "accepted", "children": [...]},
          "error"}
    kind is image, volume, file, section, free-space, padding or region (of an image with a
    flash descriptor); header_size is the size of the element's own header (0 for free
    space, padding, regions and the image); crc32 holds a CRC32 section's facts as scan gives
    them; tree is null and error says why for an input that cannot be read.
  insert, guard, remove, unguard, replace: {"command", "image", "output",
          "files": [{"guid", "name", "action", "count", "crc32_sections_before",
                     "crc32_sections_after"}],
          "volumes": [{"guid", "at", "offset", "inside", "free_before", "free_after"}],
          "lzma_sections": [{"at", "offset", "inside", "encoding", "compression_variant",
                             "encoded_anew", "size_before", "size_after",
                             "decoded_size_before", "decoded_size_after"}],
          "notes": [...], "error"}
    action is added, replaced, guarded, unguarded, removed or left alone; count is the files of
    that name it applies to (more than 1 only with --all-of-name); crc32_sections_before and
    _after count the CRC32 GUIDed sections that guard them (any depth of their own sections)
    in IMAGE and in OUTPUT; at is where the element lies, as --volume-at takes it, offset and
    inside the same as scan gives them; free space is the volume's free-space bytes;
    lzma_sections lists every LZMA, standard-compression or Brotli section encoded anew,
    outermost first, wherever it lies. OUTPUT cannot be - with --json. An edit refused, or
    whose input cannot be read, still writes its document: error says why (else it is null)
    and the lists are empty.
  apply: {"command", "plan", "image", "output", "steps": [{"step", "command", "files",
          "volumes", "notes", "error"}], "lzma_sections": [...], "error"}
    each step as its command's document says it, without image, output and lzma_sections,
    which the plan's document gives once (at and sizes as the plan first found the section).
  diff: {"command", "before", "after", "identical",
          "differences": [{"change", "kind", "type", "guid", "guid_name", "name", "depth",
                           "elements_inside", "before", "after"}],
          "unchanged": {"regions", "volumes", "files", "sections"},
          "problems": {"before", "after"}, "error"}
    change is added, removed, moved or changed; before and after are {"at", "offset",
    "inside", "size", "crc32"}, null where the element is not in that image.

exit status:
  0  success: the section is well-formed and its CRC matches (or is overridden); scan and
     tree: every CRC32 section matches and no problem was found
  1  the section is malformed, or its CRC test failed (unpack and extract still write the
     payload), or extract --force wrote what it could not read whole; scan and tree: a CRC32
     section does not match, or a problem was found (an input in which nothing is found is one);
     diff: the images differ
  2  bad usage, a file that cannot be read or written, an input of more than 1 GiB, memory
     that runs out, an edit that is refused, or an extraction of what could not be read whole
)";

// A synopsis line of the commands' list: two spaces, then the command's name.
bool IsSynopsis(const std::string &Line) {
  return Line.size() > 2 && Line.starts_with("  ") && Line[2] != ' ';
}

// The pieces a synopsis is wrapped between: an option group in brackets or parentheses, an
// option with the word it takes, a word, and the arguments at its end together, so that no
// line ends inside a group or leaves one word of them alone.
std::vector<std::string> SynopsisPieces(const std::string &Synopsis) {
  std::vector<std::string> Pieces;
  int Depth = 0;
  bool OptionAlone = false;
  std::istringstream Words(Synopsis);
  for (std::string Word; Words >> Word;) {
    const bool Argument = Word[0] != '-' && Word[0] != '[' && Word[0] != '(';
    if (Depth > 0 || (OptionAlone && Argument)) {
      Pieces.back() += " " + Word;
    } else {
      Pieces.push_back(Word);
    }
    OptionAlone = Depth == 0 && Word.starts_with("--") && !OptionAlone;
    for (const char Character : Word) {
      Depth += (Character == '[' || Character == '(') - (Character == ']' || Character == ')');
    }
  }
  const auto IsArguments = [](const std::string &Piece) {
    return std::all_of(Piece.begin(), Piece.end(), [](char Character) {
      return std::isupper(static_cast<unsigned char>(Character)) || Character == '.' ||
             Character == ' ';
    });
  };
  while (Pieces.size() > 2 && IsArguments(Pieces.back()) && IsArguments(Pieces.end()[-2])) {
    Pieces.end()[-2] += " " + Pieces.back();
    Pieces.pop_back();
  }
  return Pieces;
}

// Lead and the synopsis, wrapped within LineWidth between its pieces; each line after the first
// indented by Indent.
std::string WrappedSynopsis(const std::string &Lead, const std::string &Synopsis,
                            std::size_t Indent) {
  std::string Text, Line = Lead;
  for (const std::string &Piece : SynopsisPieces(Synopsis)) {
    const bool Fresh = Line.size() <= std::max(Lead.size(), Indent);
    if (!Fresh && Line.size() + 1 + Piece.size() > LineWidth) {
      Text += Line + "\n";
      Line = std::string(Indent, ' ');
    }
    Line += (Line.ends_with(' ') || Line.empty() ? "" : " ") + Piece;
  }
  return Text + Line + "\n";
}

// The whole help: each synopsis, one line in HelpText, wrapped.
constexpr std::size_t SynopsisIndent = 8;
std::string FullHelp() {
  std::istringstream Text(HelpText);
  std::string Help;
  bool Commands = false;
  for (std::string Line; std::getline(Text, Line);) {
    Commands = Line == "commands:" || (Commands && Line.starts_with("  "));
    Help += Commands && IsSynopsis(Line) ? WrappedSynopsis("  ", Line.substr(2), SynopsisIndent)
                                         : Line + "\n";
  }
  return Help;
}

// One command's part of the help: its synopsis lines and the description under them.
std::string CommandHelp(const std::string &Name) {
  std::istringstream Text(
      std::string(HelpText).substr(std::string(HelpText).find("\ncommands:\n")));
  std::string Part;
  bool Inside = false;
  for (std::string Line; std::getline(Text, Line);) {
    const bool Synopsis = IsSynopsis(Line);
    if (Synopsis) {
      Inside = Line.starts_with("  " + Name + " ") || Line == "  " + Name;
    } else if (!Line.starts_with("      ")) {
      Inside = false;
    }
    if (Inside) {
      const std::string Lead = std::string(Part.empty() ? "usage: " : "       ") + Program + " ";
      Part += Synopsis ? WrappedSynopsis(Lead, Line.substr(2), Lead.size() + Name.size() + 1)
                       : Line.substr(2) + "\n";
    }
  }
  return Part + "\nSee crc32-section --help for outputs, JSON documents and exit statuses.\n";
}

using CommandFunction = int (*)(const std::vector<std::string> &, const Streams &);

constexpr std::pair<const char *, CommandFunction> Commands[] = {
    {"pack", Pack},       {"inspect", Inspect}, {"unpack", Unpack},   {"scan", Scan},
    {"tree", Tree},       {"ffs", Ffs},         {"insert", Insert},   {"guard", Guard},
    {"extract", Extract}, {"remove", Remove},   {"unguard", Unguard}, {"replace", Replace},
    {"apply", Apply},     {"diff", Diff},       {"capsule", Capsule}};

} // namespace

} // namespace SectionTool

// The words come in the fixed order of the tests below, not in the order of the bits' values. With
// the signed and the override bit set the result is "image signed, platform override"; bits other
// than the three tested add nothing.
std::string DescribeAuthenticationStatus(std::uint32_t Word) {
  std::string Words;
  // Puts the comma before each word but the first, so that no trailing one has to be cut off.
  // Words is captured by reference because the calls below build it up.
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
  // The result is never empty: when none of the three bits is set it reads "none", which a caller
  // can print as it is.
  return Words.empty() ? "none" : Words;
}

int RunSectionTool(const std::vector<std::string> &Arguments, std::istream &In, std::ostream &Out,
                   std::ostream &Err) {
  using namespace SectionTool;
  try {
    if (Arguments.empty()) {
      throw UsageError("no command given");
    }
    const std::string &Command = Arguments[0];
    // Help is asked for before any "--": after it, "--help" is a file's name.
    const auto Options = std::find(Arguments.begin(), Arguments.end(), std::string("--"));
    const bool AsksForHelp = std::find_if(Arguments.begin(), Options, [](const std::string &Word) {
                               return Word == "-h" || Word == "--help";
                             }) != Options;
    const auto IsCommand = [](const std::string &Word) {
      return std::find_if(std::begin(Commands), std::end(Commands),
                          [&](const auto &One) { return Word == One.first; }) != std::end(Commands);
    };
    const bool Known = IsCommand(Command);
    if (Command == "help" && Arguments.size() > 1) {
      // help of a word that is no command is a mistake to name, not the whole help.
      if (!IsCommand(Arguments[1])) {
        throw UsageError("unknown command '" + Arguments[1] + "'");
      }
      return RunSectionTool({Arguments[1], "--help"}, In, Out, Err);
    }
    if (AsksForHelp || Command == "help") {
      Out << (AsksForHelp && Known ? CommandHelp(Command) : FullHelp());
      return ToolSuccess;
    }
    if (Command == "--version") {
      Out << Program << " " << CRC32_VERSION << "\n";
      return ToolSuccess;
    }
    for (const auto &[Name, Run] : Commands) {
      if (Command == Name) {
        return Run(std::vector<std::string>(Arguments.begin() + 1, Arguments.end()),
                   Streams{In, Out, Err});
      }
    }
    throw UsageError("unknown command '" + Command + "'");
  } catch (const ToolError &Error) {
    Err << Program << ": " << Error.Message << "\n";
    return Error.Status;
  } catch (const std::bad_alloc &) {
    Err << Program << ": " << OutOfMemory << "\n";
    return ToolUsageOrIoError;
  }
}
