// SPDX-License-Identifier: MIT
#include "Locate.h"

#include "ParseContext.h"

#include "Pi/PiFirmwareVolume.h"

#include <algorithm>
#include <charconv>

namespace FwImage {

namespace {

// Finds volumes, files, sections and regions in the element tree and translates between a place in
// it and its text. The searches walk depth first, so matches come in tree order, and they return
// pointers into the tree, which has to outlive them. A Location holds the offset of each decoded
// section on the way down, then the offset in the innermost bytes: LocationOf derives it from the
// chain of holders that ChainTo finds, and VolumeAt follows it down again. FilesNamed and
// ChooseVolume put rules on top, and answer an ambiguous name with an error that lists the places.
bool Chain(const Element &Node, const Element &Wanted, std::vector<const Element *> &Out) {
  Out.push_back(&Node);
  if (&Node == &Wanted) {
    return true;
  }
  for (const Element &Child : Node.Children) {
    if (Chain(Child, Wanted, Out)) {
      return true;
    }
  }
  Out.pop_back();
  return false;
}

void CollectVolumes(const Element &Node, const Guid &Id, bool ByName,
                    std::vector<const Element *> &Found) {
  // A volume with a name of its own answers to that name alone.
  const bool Named = Node.Id != Node.FileSystem;
  // One walk looks either for names or for file systems, never both. A volume without a name
  // carries its file system's GUID as its Id, which is how the two are told apart.
  if (Node.Kind == ElementKind::Volume &&
      (ByName ? Named && Node.Id == Id : !Named && Node.FileSystem == Id)) {
    Found.push_back(&Node);
  }
  for (const Element &Child : Node.Children) {
    CollectVolumes(Child, Id, ByName, Found);
  }
}

void CollectFiles(const Element &Node, const FileChoice &Name,
                  std::vector<const Element *> &Found) {
  if (Node.Kind == ElementKind::File && !IsLive(Node)) {
    return;
  }
  if (Name.Matches(Node)) {
    Found.push_back(&Node);
  }
  for (const Element &Child : Node.Children) {
    CollectFiles(Child, Name, Found);
  }
}

// The volume at At, where Prefix holds the offsets of the decoded sections entered so far.
const Element *VolumeAt(const Element &Node, const Location &At, Location &Prefix) {
  // For 0x100:0x40 this matches a volume at 0x40 once Prefix is {0x100}. It is tested before the
  // node's own offset is pushed, since a node's place is given in the bytes that hold it.
  if (Node.Kind == ElementKind::Volume && Prefix.size() + 1 == At.size() &&
      Node.Offset == At.back() && std::equal(Prefix.begin(), Prefix.end(), At.begin())) {
    return &Node;
  }
  if (Node.Decoded) {
    Prefix.push_back(Node.Offset);
  }
  const Element *Found = nullptr;
  // Only a branch whose decoded sections are those of At can hold it.
  if (Prefix.size() < At.size() && std::equal(Prefix.begin(), Prefix.end(), At.begin())) {
    for (const Element &Child : Node.Children) {
      if ((Found = VolumeAt(Child, At, Prefix)) != nullptr) {
        break;
      }
    }
  }
  // Undoes the push above. The loop leaves by break and not by return so that this runs on success
  // too, and siblings see the Prefix they started with.
  if (Node.Decoded) {
    Prefix.pop_back();
  }
  return Found;
}

void CollectAllVolumes(const Element &Node, std::vector<const Element *> &Found) {
  if (Node.Kind == ElementKind::Volume) {
    Found.push_back(&Node);
  }
  for (const Element &Child : Node.Children) {
    CollectAllVolumes(Child, Found);
  }
}

// The image's volumes as tree names them, each with where it lies, for a message that named
// none of them: "; the image's volumes: 48DB5E17-... at 0x0, 7CB8BDC9-... at 0x90:0xE0090".
std::string VolumesOfTheImage(const Element &Root) {
  std::vector<const Element *> Volumes;
  CollectAllVolumes(Root, Volumes);
  if (Volumes.empty()) {
    return "; the image holds no volume";
  }
  std::string Text;
  for (const Element *Volume : Volumes) {
    Text += (Text.empty() ? "; the image's volumes: " : ", ") +
            (Volume->Id ? Volume->Id->Text() : std::string("?")) + " at " +
            LocationText(LocationOf(ChainTo(Root, *Volume)));
  }
  return Text;
}

void CollectSections(const Element &Node, std::uint8_t Type, std::vector<const Element *> &Found) {
  for (const Element &Child : Node.Children) {
    // Only elements below Node are tested, so a section passed as the start is not among its own
    // results.
    if (Child.Kind == ElementKind::Section && Child.Type == Type) {
      Found.push_back(&Child);
    }
    CollectSections(Child, Type, Found);
  }
}

std::string Places(const Element &Root, const std::vector<const Element *> &Volumes) {
  std::string Text;
  for (const Element *Volume : Volumes) {
    Text += (Text.empty() ? "" : ", ") + LocationText(LocationOf(ChainTo(Root, *Volume)));
  }
  return Text;
}

} // namespace

std::optional<Location> ParseLocation(std::string_view Text) {
  Location At;
  while (true) {
    const std::size_t Colon = Text.find(':');
    std::string_view Part = Text.substr(0, Colon);
    int Base = 10;
    // The base is chosen for each part, so 0x100:40 gives 256 and 40. A bare "0x" stays decimal,
    // stops at the x and is refused below.
    if (Part.size() > 2 && Part[0] == '0' && (Part[1] == 'x' || Part[1] == 'X')) {
      Part.remove_prefix(2);
      Base = 16;
    }
    std::uint64_t Value = 0;
    const auto [End, Error] = std::from_chars(Part.data(), Part.data() + Part.size(), Value, Base);
    // from_chars stops at the first character it cannot use, so End tells "12z" from "12". Error
    // catches a value past 64 bits, and an empty part, as in "1:", is refused as well.
    if (Part.empty() || Error != std::errc() || End != Part.data() + Part.size()) {
      return std::nullopt;
    }
    At.push_back(Value);
    if (Colon == std::string_view::npos) {
      return At;
    }
    Text.remove_prefix(Colon + 1);
  }
}

std::string LocationText(const Location &At) {
  std::string Text;
  for (const std::uint64_t Offset : At) {
    Text += (Text.empty() ? "" : ":") + HexText(Offset);
  }
  return Text;
}

std::vector<const Element *> ChainTo(const Element &Root, const Element &Node) {
  std::vector<const Element *> Out;
  // Chain removes every node it backs out of, so the result is empty when Node is not in the tree
  // under Root.
  Chain(Root, Node, Out);
  return Out;
}

Location LocationOf(const std::vector<const Element *> &Chain) {
  Location At;
  // Stops short of the last element: a decoded section is itself located in the bytes around it,
  // and its offset counts as a step only for what lies inside it.
  for (std::size_t Index = 0; Index + 1 < Chain.size(); Index++) {
    if (Chain[Index]->Decoded) {
      At.push_back(Chain[Index]->Offset);
    }
  }
  At.push_back(Chain.empty() ? 0 : Chain.back()->Offset);
  return At;
}

std::vector<const Element *> FindVolumes(const Element &Root, const Guid &Id) {
  std::vector<const Element *> Found;
  CollectVolumes(Root, Id, true, Found);
  if (Found.empty()) {
    // Tried only when no volume has the name, so the result never mixes named and unnamed volumes.
    // ChooseVolume relies on this when it words its error from the first one alone.
    CollectVolumes(Root, Id, false, Found);
  }
  return Found;
}

bool IsLive(const Element &File) {
  return FileIsLive(File.State);
}

std::vector<const Element *> FindFiles(const Element &Root, const FileChoice &Name) {
  std::vector<const Element *> Found;
  CollectFiles(Root, Name, Found);
  return Found;
}

std::string FilesAndPlaces(const Element &Root, const std::vector<const Element *> &Found) {
  std::string Listed;
  for (const Element *File : Found) {
    Listed += (Listed.empty() ? "" : ", ") + (File->Id ? File->Id->Text() : "?") + " at " +
              Places(Root, {File});
  }
  return Listed;
}

std::optional<EditError> SeveralOfName(const Element &Root, const FileChoice &Name,
                                       const std::vector<const Element *> &Found, bool AllOfName) {
  if (Found.size() < 2 || AllOfName) {
    return std::nullopt;
  }
  if (Name.Id) {
    return EditError{std::to_string(Found.size()) + " files are named " + Name.Text() +
                     " (they lie at " + Places(Root, Found) +
                     "): --all-of-name acts on each of them"};
  }
  return EditError{std::to_string(Found.size()) + " files have the UI name " + Name.Text() + " (" +
                   FilesAndPlaces(Root, Found) +
                   "): name the one meant by its GUID, or --all-of-name acts on each of them"};
}

std::variant<std::vector<const Element *>, EditError>
FilesNamed(const Element &Root, const std::vector<FileChoice> &Names, bool AllOfName) {
  std::vector<const Element *> Files;
  for (auto Name = Names.begin(); Name != Names.end(); ++Name) {
    if (std::find(Names.begin(), Name, *Name) != Name) {
      return EditError{"file " + Name->Text() + " is given twice"};
    }
  }
  for (const FileChoice &Name : Names) {
    const std::vector<const Element *> Found = FindFiles(Root, Name);
    if (Found.empty()) {
      return EditError{NoFileNamed(Root, Name)};
    }
    if (std::optional<EditError> Several = SeveralOfName(Root, Name, Found, AllOfName)) {
      return *Several;
    }
    for (const Element *File : Found) {
      if (std::find(Files.begin(), Files.end(), File) == Files.end()) {
        Files.push_back(File);
      }
    }
  }
  return Files;
}

std::variant<const Element *, EditError> ChooseVolume(const Element &Root,
                                                      const VolumeChoice &Choice) {
  if (Choice.At) {
    Location Prefix;
    if (const Element *Volume = VolumeAt(Root, *Choice.At, Prefix)) {
      return Volume;
    }
    return EditError{"no volume at " + LocationText(*Choice.At) +
                     " (an offset as tree prints it; inside decoded bytes, the decoded "
                     "section's offset, a colon and the offset in its bytes)" +
                     VolumesOfTheImage(Root)};
  }
  const std::vector<const Element *> Volumes = FindVolumes(Root, *Choice.Id);
  if (Volumes.empty()) {
    return EditError{"no volume " + Choice.Id->Text() + " in the image (by name or file system)" +
                     VolumesOfTheImage(Root)};
  }
  if (Volumes.size() > 1) {
    const bool Named = Volumes[0]->Id != Volumes[0]->FileSystem;
    return EditError{
        std::to_string(Volumes.size()) +
        (Named ? " volumes are named " : " volumes without a name have the file system ") +
        Choice.Id->Text() + ": choose one with --volume-at (they lie at " + Places(Root, Volumes) +
        ")"};
  }
  return Volumes[0];
}

std::vector<const Element *> FindSections(const Element &Node, std::uint8_t Type) {
  std::vector<const Element *> Found;
  CollectSections(Node, Type, Found);
  return Found;
}

std::string NoFileNamed(const Element &Root, const FileChoice &Name) {
  const std::string Said = "no file " + Name.Text() + " in the image";
  const std::vector<const Element *> Volumes =
      Name.Id ? FindVolumes(Root, *Name.Id) : std::vector<const Element *>();
  if (Volumes.empty()) {
    return Said;
  }
  return Said + ": that is the GUID of " +
         (Volumes.size() == 1 ? "the volume at " : "the volumes at ") + Places(Root, Volumes) +
         "; a file is chosen by its own GUID or UI name, as tree lists them after the word file";
}

std::string FileLabel(const Element &File) {
  return "file " + (File.Id ? File.Id->Text() : std::string("?")) +
         (File.Name.empty() ? "" : " (" + File.Name + ")");
}

std::variant<const Element *, EditError> FindRegion(const Element &Root, unsigned Number) {
  const auto IsRegion = [](const Element &Child) { return Child.Kind == ElementKind::Region; };
  if (std::none_of(Root.Children.begin(), Root.Children.end(), IsRegion)) {
    return EditError{"the image has no flash descriptor, so no regions"};
  }
  for (const Element &Child : Root.Children) {
    if (IsRegion(Child) && Child.Region->Number == Number) {
      return &Child;
    }
  }
  // "region 2 (ME)"; a region without a name of its own is "region 5".
  const std::string Name = RegionName(Number), Numbered = "region " + std::to_string(Number);
  const std::string Label = Name == Numbered ? Name : Numbered + " (" + Name + ")";
  const DescriptorEntry Entry = DescriptorRegion(ByteView(Root.Bytes), Number);
  if (!Entry.Register) {
    return EditError{Label + " is unused: the flash descriptor's region section holds " +
                     std::to_string(Entry.Registers) + " region registers, none for it"};
  }
  if (!Entry.Used) {
    return EditError{Label + " is unused: the flash descriptor's FLREG" + std::to_string(Number) +
                     " reads " + HexText(*Entry.Register) + " (" + Entry.Unused + ")"};
  }
  return EditError{Label + " is not in the image: the flash descriptor places it where it cannot "
                           "be (scan says why)"};
}

std::variant<const Element *, EditError> FindCapsuleItem(const Element &Root, ElementKind Kind,
                                                         unsigned Number) {
  const auto IsCapsule = [](const Element &Child) { return Child.Kind == ElementKind::Capsule; };
  const auto Capsule = std::find_if(Root.Children.begin(), Root.Children.end(), IsCapsule);
  if (Capsule == Root.Children.end() || !Capsule->Capsule->Fmp) {
    return EditError{"the image is not an FMP capsule, so it has no payloads or embedded drivers"};
  }
  const bool Driver = Kind == ElementKind::EmbeddedDriver;
  const unsigned Count =
      Driver ? Capsule->Capsule->EmbeddedDriverCount : Capsule->Capsule->PayloadItemCount;
  const std::string What = Driver ? "embedded driver" : "payload";
  for (const Element &Child : Capsule->Children) {
    if (Child.Kind == Kind && Child.Item->Number == Number) {
      return &Child;
    }
  }
  if (Capsule->Capsule->FmpHeaderRead && Number >= Count) {
    return EditError{"the FMP capsule has " + std::to_string(Count) + " " + What +
                     (Count == 1 ? "" : "s") + ", numbered from 0: there is no " + What + " " +
                     std::to_string(Number)};
  }
  return EditError{"the FMP capsule's items cannot be read (scan says why), so its " + What + " " +
                   std::to_string(Number) + " cannot be found"};
}

} // namespace FwImage
