// SPDX-License-Identifier: MIT
// How the commands word what they print: counts of things, hexadecimal numbers, and lines
// wrapped at LineWidth.
#include "ToolSupport.h"

#include <iomanip>
#include <sstream>

namespace SectionTool {

std::string TypeText(const FwImage::Element &Node) {
  return FwImage::ElementTypeName(Node.Kind, Node.Type, Node.FileSystem);
}

// Joins the kind, type, GUID, known GUID name in parentheses and quoted name; a part that is empty
// or unset is left out with its leading space, so no double spaces appear.
std::string ElementText(const FwImage::Element &Node) {
  std::string Text = FwImage::KindName(Node.Kind);
  if (const std::string Type = TypeText(Node); !Type.empty()) {
    Text += " " + Type;
  }
  if (Node.Id) {
    Text += " " + Node.Id->Text();
    // A volume's known GUID is its file system, which its type says already.
    if (Node.Kind != FwImage::ElementKind::Volume) {
      if (const std::optional<std::string> Known = FwImage::KnownGuidName(*Node.Id)) {
        Text += " (" + *Known + ")";
      }
    }
  }
  if (!Node.Name.empty()) {
    Text += " \"" + Node.Name + "\"";
  }
  return Text;
}

// Fields must hold at least one entry, as Fields[0] is read unchecked. A field that would pass
// LineWidth starts a new line instead of being split; Wrapped breaks only a field too long for a
// line of its own.
std::string FieldLines(const std::vector<std::string> &Fields, std::size_t Indent) {
  std::string Out;
  std::string Current = std::string(Indent, ' ') + Fields[0];
  for (std::size_t Index = 1; Index < Fields.size(); Index++) {
    if (Current.size() + 1 + Fields[Index].size() > LineWidth) {
      Out += Wrapped(Current, Indent + ContinuationIndent);
      Current = std::string(Indent + ContinuationIndent, ' ') + Fields[Index];
    } else {
      Current += " " + Fields[Index];
    }
  }
  return Out + Wrapped(Current, Indent + ContinuationIndent);
}

// Only appends an "s": 0 gives "0 files", 1 gives "1 file", so Noun must have a regular plural.
std::string Counted(std::uint64_t Count, const std::string &Noun) {
  return std::to_string(Count) + " " + Noun + (Count == 1 ? "" : "s");
}

// Cuts Line after each BreakAfter, so a separator such as " > " ends a line and never opens one.
// BreakAfter must not be empty, or At would not advance.
std::string Wrapped(const std::string &Line, std::size_t Indent, const std::string &BreakAfter) {
  const auto Trimmed = [](std::string Text) {
    // For text that is empty or all spaces find_last_not_of gives npos, and npos + 1 is 0, so
    // everything is erased.
    Text.erase(Text.find_last_not_of(' ') + 1);
    return Text;
  };
  std::string Out;
  std::string Current;
  for (std::size_t At = 0; At < Line.size();) {
    const std::size_t Found = Line.find(BreakAfter, At);
    const std::size_t End = Found == std::string::npos ? Line.size() : Found + BreakAfter.size();
    const std::string Piece = Line.substr(At, End - At);
    // A line that holds nothing but its indent takes any piece, however long; otherwise an
    // overlong piece would leave a blank line before it.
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

// Digits is a minimum: 0x1A with 4 digits prints as 0x001A, while a longer value is printed whole.
std::string Hex(std::uint64_t Value, int Digits) {
  std::ostringstream Text;
  Text << "0x" << std::uppercase << std::hex << std::setw(Digits) << std::setfill('0') << Value;
  return Text.str();
}

} // namespace SectionTool
