// SPDX-License-Identifier: MIT
// tree: the whole element tree of an image, one element a line, indented by depth. It exits as
// scan does.

#include "JsonFacts.h"
#include "ToolSupport.h"

#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "ImageMachine.h"
#include "Scan.h"
#include "SectionBody.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <iostream>

namespace SectionTool {

namespace {

using FwImage::Element;
using FwImage::ElementKind;

// Null stands for "nothing to say": ChecksumText then leaves the part out and ChecksumJson writes
// a JSON null. NotCarried is different, since it has a word of its own and is therefore printed.
const char *ChecksumWord(FwImage::Checksum State) {
  switch (State) {
  case FwImage::Checksum::Good:
    return "good";
  case FwImage::Checksum::Bad:
    return "bad";
  case FwImage::Checksum::NotCarried:
    return "not checksummed";
  case FwImage::Checksum::None:
    break;
  }
  return nullptr;
}

// The checksums an element has: "header good, data bad".
std::string ChecksumText(const Element &Node) {
  std::string Text;
  if (const char *Header = ChecksumWord(Node.HeaderChecksum)) {
    Text += std::string("header ") + Header;
  }
  if (const char *Data = ChecksumWord(Node.DataChecksum)) {
    // The separator depends on whether a header part came first, so a lone data checksum reads
    // "data bad" and not ", data bad". One operand has to be a std::string, as two character
    // pointers cannot be added.
    Text += (Text.empty() ? "data " : ", data ") + std::string(Data);
  }
  return Text;
}

// A file's attributes, alignment and state where they are not what most files have, as the JSON
// gives them: the attribute bits that no other field says (the checksum bit is the data checksum
// field, the alignment bits the alignment), an alignment above 1, and any state but that of a
// file written whole (header under construction, header valid, data valid).
std::vector<std::string> FileFields(const Element &File) {
  static constexpr std::pair<EFI_FFS_FILE_ATTRIBUTES, const char *> Bits[] = {
      {FFS_ATTRIB_LARGE_FILE, "large file"}, {FFS_ATTRIB_FIXED, "fixed"}, {0x80, "reserved 0x80"}};
  constexpr std::uint8_t Written =
      EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  std::vector<std::string> Fields;
  std::string Named;
  for (const auto &[Bit, Name] : Bits) {
    if (File.Attributes & Bit) {
      Named += (Named.empty() ? "" : ", ") + std::string(Name);
    }
  }
  if (!Named.empty()) {
    Fields.push_back("attributes " + Hex(File.Attributes, 2) + " (" + Named + ")");
  }
  if (File.Alignment > 1) {
    Fields.push_back("alignment " + Hex(File.Alignment, 0));
  }
  if (File.State != Written) {
    Fields.push_back(std::string("state ") + FwImage::FileStateName(File.State) + " (" +
                     Hex(File.State, 2) + ")");
  }
  return Fields;
}

// Which elements a filtered tree shows: the selected files with all they hold, and the
// elements that hold them; the image itself always.
struct Selection {
  // Held by reference and shared by every copy that Within makes, so the filter must outlive the
  // whole walk; Tree keeps it in a local for that long.
  const FwImage::FileFilter &Filter;
  // True below a selected file. Within can turn it on but never off, so everything further down
  // stays shown.
  bool InSelectedFile = false;

  bool Shows(const Element &Node) const {
    // The cheap tests come first; the subtree is searched only when a filter is active and no
    // selected file encloses Node.
    return !Filter.Active() || InSelectedFile || FwImage::HoldsSelectedFile(Node, Filter);
  }
  Selection Within(const Element &Node) const {
    // Returns a new selection for Node's children and leaves this one as it is, so a selected file
    // does not make its siblings visible.
    return {Filter, InSelectedFile || Filter.Selects(Node)};
  }
};

// The variant a stream that decodes in both was not read in.
FwImage::StandardCompressionVariant OtherVariant(const Element &Node) {
  return Node.Variant == FwImage::StandardCompressionVariant::Efi11
             ? FwImage::StandardCompressionVariant::LargeWindow
             : FwImage::StandardCompressionVariant::Efi11;
}

std::string Joined(const std::vector<std::string> &Names) {
  std::string Text;
  for (const std::string &Name : Names) {
    Text += (Text.empty() ? "" : ", ") + Name;
  }
  return Text;
}

// What a capsule's header, an FMP item's header and a payload's authentication say.
void AddCapsuleFields(const Element &Node, std::vector<std::string> &Fields) {
  if (const std::optional<FwImage::CapsuleFacts> &Capsule = Node.Capsule) {
    const std::string Names = Joined(FwImage::CapsuleFlagNames(Capsule->Flags));
    Fields.push_back("header " + Hex(Capsule->HeaderSize, 0));
    Fields.push_back("flags " + Hex(Capsule->Flags, 0) + (Names.empty() ? "" : " (" + Names + ")"));
    Fields.push_back("capsule image size " + Hex(Capsule->ImageSize, 0));
    if (Capsule->FmpHeaderRead) {
      Fields.push_back("FMP version " + std::to_string(Capsule->FmpVersion) + ", " +
                       Counted(Capsule->EmbeddedDriverCount, "embedded driver") + ", " +
                       Counted(Capsule->PayloadItemCount, "payload"));
    }
  }
  if (!Node.Item) {
    return;
  }
  const FwImage::CapsuleItemFacts &Item = *Node.Item;
  if (Node.Kind == ElementKind::EmbeddedDriver) {
    Fields[0] += " " + std::to_string(Item.Number);
    if (Item.Machine) {
      Fields.push_back("PE image for " + FwImage::MachineText(*Item.Machine));
    }
    return;
  }
  Fields[0] += " " + std::to_string(Item.Number);
  if (Item.Version == 0) {
    return;
  }
  Fields.push_back("image header version " + std::to_string(Item.Version));
  Fields.push_back("image type " + Item.ImageType.Text());
  Fields.push_back("index " + std::to_string(Item.ImageIndex));
  Fields.push_back("image size " + Hex(Item.ImageSize, 0));
  Fields.push_back("vendor code " + Hex(Item.VendorCodeSize, 0));
  if (Item.HardwareInstance) {
    Fields.push_back("hardware instance " + Hex(*Item.HardwareInstance, 0));
  }
  if (Item.CapsuleSupport) {
    Fields.push_back("capsule support " + Hex(*Item.CapsuleSupport, 0));
  }
  if (const std::optional<FwImage::AuthenticationFacts> &Auth = Item.Authentication) {
    Fields.push_back("monotonic count " + std::to_string(Auth->MonotonicCount));
    Fields.push_back("certificate " + Auth->CertType.Text() +
                     (Auth->CertType == FwImage::Pkcs7CertType ? std::string(" (PKCS7)") : "") +
                     " dwLength " + Hex(Auth->Length, 0) +
                     (Auth->Read ? ", " + Grouped(Auth->Certificate.size()) + " bytes of signature"
                                 : std::string()));
    Fields.push_back("signature " + SignatureText(*Auth));
  }
}

// One element a line, indented by depth; a line past the width goes on below, indented further.
void PrintText(const Element &Node, unsigned Depth, const Selection &Shown, std::ostream &Out) {
  std::vector<std::string> Fields = {ElementText(Node),
                                     "at " + Hex(Node.Offset, 0) +
                                         (Node.Space ? " inside " + Node.Space->Text() : ""),
                                     "size " + Hex(Node.Bytes.size(), 0)};
  if (Node.Region) {
    // "region 1 BIOS base 0x1000 limit 0x1FFFFF size 0x1FF000": as the descriptor says.
    Fields[0] = "region " + std::to_string(Node.Region->Number) + " " + TypeText(Node);
    Fields[1] = "base " + Hex(Node.Region->Base, 0);
    Fields.insert(Fields.begin() + 2, "limit " + Hex(Node.Region->Limit, 0));
  }
  if (Node.Kind == ElementKind::File) {
    const std::vector<std::string> Unusual = FileFields(Node);
    Fields.insert(Fields.end(), Unusual.begin(), Unusual.end());
  }
  AddCapsuleFields(Node, Fields);
  if (const std::string Checksums = ChecksumText(Node); !Checksums.empty()) {
    Fields.push_back("checksum " + Checksums);
  }
  if (Node.Crc32) {
    Fields.push_back("crc " + VerdictText(*Node.Crc32));
  }
  if (Node.Decoded) {
    Fields.push_back("decoded " + Hex(Node.Decoded->size(), 0));
  }
  if (Node.Encoding == FwImage::Encoding::StandardCompression) {
    Fields.push_back(std::string("variant ") + FwImage::VariantName(Node.Variant));
    if (Node.AmbiguousVariant) {
      Fields.push_back(std::string("(ambiguous: the ") + FwImage::VariantName(OtherVariant(Node)) +
                       " variant decodes it to other sections)");
    }
  }
  if (Node.Dependency) {
    Fields.push_back("expression " + FwImage::DependencyText(*Node.Dependency));
  }
  if (!Node.NotOpened.empty()) {
    Fields.push_back("not opened: " + Node.NotOpened);
  }
  const std::size_t Indent = 2 * Depth;
  Out << FieldLines(Fields, Indent);
  for (const auto &[Word, List] :
       {std::pair{"problem", &Node.Problems}, std::pair{"accepted", &Node.Accepted}}) {
    for (const FwImage::Problem &Fault : *List) {
      Out << FieldLines({Word + std::string(" at ") + Hex(Fault.Offset, 0) + ": " + Fault.What},
                        Indent + 2);
    }
  }
  const Selection Inner = Shown.Within(Node);
  for (const Element &Child : Node.Children) {
    if (Inner.Shows(Child)) {
      PrintText(Child, Depth + 1, Inner, Out);
    }
  }
}

// A compression section whose CompressionType says standard compression, opened or not.
bool IsStandardCompressionSection(const Element &Node) {
  // CompressionType is the last byte of a compression section's header: after a 4-byte common
  // header and a 4-byte length it is byte 8 of a 9-byte header. The size tests must stay ahead of
  // the index, as a HeaderSize of 0 would wrap around and one past Bytes would read beyond its
  // end.
  return Node.Kind == ElementKind::Section && Node.Type == EFI_SECTION_COMPRESSION &&
         Node.HeaderSize > 0 && Node.HeaderSize <= Node.Bytes.size() &&
         Node.Bytes[Node.HeaderSize - 1] == EFI_STANDARD_COMPRESSION;
}

Json ChecksumJson(FwImage::Checksum State) {
  const char *Word = ChecksumWord(State);
  return Word ? Json(Word) : Json(nullptr);
}

// The state bits of a file, with the polarity undone, and their names.
Json StateJson(std::uint8_t State) {
  static constexpr std::pair<EFI_FFS_FILE_STATE, const char *> Bits[] = {
      {EFI_FILE_HEADER_CONSTRUCTION, "header construction"},
      {EFI_FILE_HEADER_VALID, "header valid"},
      {EFI_FILE_DATA_VALID, "data valid"},
      {EFI_FILE_MARKED_FOR_UPDATE, "marked for update"},
      {EFI_FILE_DELETED, "deleted"},
      {EFI_FILE_HEADER_INVALID, "header invalid"}};
  Json Names = Json::array();
  for (const auto &[Bit, Name] : Bits) {
    // Several bits may be set at once, and names follow the order of the table: 0x07 gives "header
    // construction", "header valid" and "data valid". A bit the table lacks gets no name but still
    // shows in "bits".
    if (State & Bit) {
      Names.push_back(Name);
    }
  }
  return {{"bits", State}, {"names", std::move(Names)}};
}

// The expression as text and opcode by opcode, with the names of the protocols where known.
Json DependencyJson(const std::vector<FwImage::DependencyOpcode> &Opcodes) {
  Json List = Json::array();
  for (const FwImage::DependencyOpcode &Opcode : Opcodes) {
    std::optional<std::string> Name;
    // An opcode without an operand has no GUID to look up, so its name stays empty and "guid_name"
    // becomes null, as it does for an unknown protocol.
    if (Opcode.Operand) {
      Name = FwImage::KnownProtocolName(*Opcode.Operand);
    }
    List.push_back({{"opcode", FwImage::DependencyOpcodeName(Opcode.Code)},
                    {"guid", GuidJson(Opcode.Operand)},
                    {"guid_name", Name ? Json(*Name) : Json(nullptr)}});
  }
  return {{"expression", FwImage::DependencyText(Opcodes)}, {"opcodes", std::move(List)}};
}

Json TreeJson(const Element &Node, const Selection &Shown) {
  const bool IsFile = Node.Kind == ElementKind::File;
  const bool IsVolume = Node.Kind == ElementKind::Volume;
  const bool HasType =
      IsFile || Node.Kind == ElementKind::Section || Node.Kind == ElementKind::Region;
  Json Object;
  Object["kind"] = FwImage::KindName(Node.Kind);
  Object["type"] = TextJson(TypeText(Node));
  Object["type_code"] = HasType ? Json(Node.Type) : Json(nullptr);
  Object["guid"] = GuidJson(Node.Id);
  Object["guid_name"] = GuidNameJson(Node.Id);
  Object["file_system"] = GuidJson(Node.FileSystem);
  Object["name"] = TextJson(Node.Name);
  Object["offset"] = Node.Offset;
  Object["inside"] = SpaceJson(Node.Space);
  Object["size"] = Node.Bytes.size();
  Object["header_size"] = FwImage::OwnHeaderSize(Node);
  Object["checksums"] = {{"header", ChecksumJson(Node.HeaderChecksum)},
                         {"data", ChecksumJson(Node.DataChecksum)}};
  const bool HasAttributes =
      IsVolume || IsFile ||
      (Node.Kind == ElementKind::Section && Node.Type == EFI_SECTION_GUID_DEFINED);
  Object["attributes"] = HasAttributes ? Json(Node.Attributes) : Json(nullptr);
  Object["erase_polarity"] = IsVolume || IsFile ? Json(Node.ErasePolarity) : Json(nullptr);
  Object["alignment"] = IsFile ? Json(Node.Alignment) : Json(nullptr);
  Object["large_file"] = IsFile ? Json(Node.LargeFile) : Json(nullptr);
  Object["state"] = IsFile ? StateJson(Node.State) : Json(nullptr);
  Object["encapsulation"] = EncapsulationJson(Node.Id, IsStandardCompressionSection(Node));
  Object["decoded_size"] = Node.Decoded ? Json(Node.Decoded->size()) : Json(nullptr);
  Object["compression_variant"] = VariantJson(Node);
  Object["compression_variant_ambiguous"] = Node.Encoding == FwImage::Encoding::StandardCompression
                                                ? Json(Node.AmbiguousVariant)
                                                : Json(nullptr);
  Json Crc32 = nullptr;
  if (Node.Crc32) {
    Crc32 = Json::object();
    AddCrc32Facts(Crc32, *Node.Crc32);
  }
  Object["crc32"] = std::move(Crc32);
  Object["dependency"] = Node.Dependency ? DependencyJson(*Node.Dependency) : Json(nullptr);
  Object["region"] = Node.Region ? Json{{"number", Node.Region->Number},
                                        {"name", FwImage::RegionName(Node.Region->Number)},
                                        {"base", Node.Region->Base},
                                        {"limit", Node.Region->Limit}}
                                 : Json(nullptr);
  Object["capsule"] = Node.Capsule ? CapsuleJson(*Node.Capsule) : Json(nullptr);
  Object["item"] = Node.Item ? CapsuleItemJson(Node) : Json(nullptr);
  Object["not_opened"] = TextJson(Node.NotOpened);
  for (const auto &[Key, List] :
       {std::pair{"problems", &Node.Problems}, std::pair{"accepted", &Node.Accepted}}) {
    Json Problems = Json::array();
    for (const FwImage::Problem &Fault : *List) {
      Problems.push_back({{"offset", Fault.Offset}, {"what", Fault.What}});
    }
    Object[Key] = std::move(Problems);
  }
  Json Children = Json::array();
  const Selection Inner = Shown.Within(Node);
  for (const Element &Child : Node.Children) {
    if (Inner.Shows(Child)) {
      Children.push_back(TreeJson(Child, Inner));
    }
  }
  Object["children"] = std::move(Children);
  return Object;
}

} // namespace

int Tree(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("tree", "IMAGE");
  bool AsJson = false;
  std::string TypeText;
  std::vector<std::string> FileTexts;
  Parser.AddFlag("--json", AsJson);
  Parser.AddValues("--file", FileTexts);
  Parser.AddValue("--type", TypeText);
  bool AllowUnopened = false;
  Parser.AddFlag("--allow-unopened", AllowUnopened);
  // The parser fills the variables registered above during Parse, so they are read only after this
  // call.
  const std::string Path = Parser.Parse(Arguments)[0];
  const FwImage::FileFilter Filter = ParseFileFilter(FileTexts, TypeText);
  const Selection Shown{Filter};
  Json Document;
  Document["path"] = Path;
  FwImage::FirmwareImage Image;
  // With --json, an image that cannot be read still yields a complete document, with a null tree
  // and the message. The rethrow keeps the command failing with the error's own status.
  try {
    Image = ReadImage(Path, Io.In, AllowUnopened);
  } catch (const ToolError &Error) {
    if (AsJson) {
      Document["tree"] = nullptr;
      Document["error"] = Error.Message;
      Io.Out << Document.dump(2) << "\n";
    }
    throw;
  }
  const HostBootServices Services(false);
  // Covers the whole tree whatever the filter, and comes before output so that both forms and the
  // exit status follow the check.
  FwImage::CheckCrc32SectionsWithDriver(Image.Root);
  if (AsJson) {
    Document["tree"] = TreeJson(Image.Root, Shown);
    Document["error"] = nullptr;
    Io.Out << Document.dump(2) << "\n";
  } else {
    PrintText(Image.Root, 0, Shown, Io.Out);
  }
  // Tested after printing: the root is printed without asking Shows, so a filter that matches
  // nothing shows the image alone. The JSON "error" stays null then; the message on Err and the
  // status tell of it.
  if (Filter.Active() && !FwImage::HoldsSelectedFile(Image.Root, Filter)) {
    Io.Err << Program << ": no file in " << Path << " is of the type and name asked for\n";
    return ToolSectionRejected;
  }
  // As scan exits: the tree shows a problem, or a CRC32 section that does not match.
  return FwImage::ScanTree(Image.Root, Filter).Clean() ? ToolSuccess : ToolSectionRejected;
}

} // namespace SectionTool
