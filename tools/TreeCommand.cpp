// tree: the whole element tree of an image, one element a line, indented by depth.

#include "ToolSupport.h"

#include "FirmwareImage.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace SectionTool {

namespace {

using Json = nlohmann::ordered_json;
using FwImage::Element;
using FwImage::ElementKind;

const char *ChecksumWord(FwImage::Checksum State) {
  switch (State) {
  case FwImage::Checksum::Good:
    return "good";
  case FwImage::Checksum::Bad:
    return "bad";
  case FwImage::Checksum::None:
    break;
  }
  return nullptr;
}

std::string TypeText(const Element &Node) {
  switch (Node.Kind) {
  case ElementKind::File:
    return FwImage::FileTypeName(Node.Type);
  case ElementKind::Section:
    return FwImage::SectionTypeName(Node.Type);
  case ElementKind::Volume:
    return FwImage::KnownGuidName(*Node.FileSystem).value_or(Node.FileSystem->Text());
  default:
    return "";
  }
}

// The checksums an element has: "header good, data bad".
std::string ChecksumText(const Element &Node) {
  std::string Text;
  if (const char *Header = ChecksumWord(Node.HeaderChecksum)) {
    Text += std::string("header ") + Header;
  }
  if (const char *Data = ChecksumWord(Node.DataChecksum)) {
    Text += (Text.empty() ? "data " : ", data ") + std::string(Data);
  }
  return Text;
}

std::string NameText(const Element &Node) {
  std::string Text = Node.Id ? Node.Id->Text() : "";
  if (Node.Id) {
    if (const std::optional<std::string> Known = FwImage::KnownGuidName(*Node.Id);
        Known && Node.Kind == ElementKind::Section) {
      Text += " (" + *Known + ")";
    }
  }
  if (!Node.Name.empty()) {
    Text += (Text.empty() ? "\"" : " \"") + Node.Name + "\"";
  }
  return Text;
}

void PrintText(const Element &Node, unsigned Depth, std::ostream &Out) {
  Out << std::string(2 * Depth, ' ') << FwImage::KindName(Node.Kind);
  for (const std::string &Part : {TypeText(Node), NameText(Node)}) {
    if (!Part.empty()) {
      Out << " " << Part;
    }
  }
  Out << " at " << Hex(Node.Offset, 0) << (Node.Space ? " inside " + *Node.Space : "") << " size "
      << Hex(Node.Bytes.size(), 0);
  if (const std::string Checksums = ChecksumText(Node); !Checksums.empty()) {
    Out << " checksum " << Checksums;
  }
  if (Node.Crc32) {
    Out << " crc " << FwImage::Crc32VerdictName(Node.Crc32->Verdict);
  }
  if (Node.Decoded) {
    Out << " decoded " << Hex(Node.Decoded->size(), 0);
  }
  if (!Node.NotOpened.empty()) {
    Out << " not opened: " << Node.NotOpened;
  }
  Out << "\n";
  for (const FwImage::Problem &Fault : Node.Problems) {
    Out << std::string(2 * Depth + 2, ' ') << "problem at " << Hex(Fault.Offset, 0) << ": "
        << Fault.What << "\n";
  }
  for (const Element &Child : Node.Children) {
    PrintText(Child, Depth + 1, Out);
  }
}

Json TreeJson(const Element &Node) {
  Json Object;
  Object["kind"] = FwImage::KindName(Node.Kind);
  const std::string Type = TypeText(Node);
  Object["type"] = Type.empty() ? Json(nullptr) : Json(Type);
  Object["guid"] = Node.Id ? Json(Node.Id->Text()) : Json(nullptr);
  Object["name"] = Node.Name.empty() ? Json(nullptr) : Json(Node.Name);
  Object["offset"] = Node.Offset;
  Object["inside"] = Node.Space ? Json(*Node.Space) : Json(nullptr);
  Object["size"] = Node.Bytes.size();
  const std::string Checksums = ChecksumText(Node);
  Object["checksum"] = Checksums.empty() ? Json(nullptr) : Json(Checksums);
  Object["not_opened"] = Node.NotOpened.empty() ? Json(nullptr) : Json(Node.NotOpened);
  Json Problems = Json::array();
  for (const FwImage::Problem &Fault : Node.Problems) {
    Problems.push_back({{"offset", Fault.Offset}, {"what", Fault.What}});
  }
  Object["problems"] = std::move(Problems);
  Json Children = Json::array();
  for (const Element &Child : Node.Children) {
    Children.push_back(TreeJson(Child));
  }
  Object["children"] = std::move(Children);
  return Object;
}

} // namespace

int Tree(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("tree", "IMAGE");
  bool AsJson = false;
  Parser.AddFlag("--json", AsJson);
  const std::string Path = Parser.Parse(Arguments)[0];
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ReadInput(Path, Io.In));
  if (AsJson) {
    Json Document;
    Document["path"] = Path;
    Document["tree"] = TreeJson(Image.Root);
    Io.Out << Document.dump(2) << "\n";
  } else {
    PrintText(Image.Root, 0, Io.Out);
  }
  return ToolSuccess;
}

} // namespace SectionTool
