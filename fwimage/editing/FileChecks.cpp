// SPDX-License-Identifier: MIT
#include "FileChecks.h"

#include "ImageMachine.h"
#include "ParseContext.h"

#include "Pi/PiFirmwareVolume.h"

#include <algorithm>

namespace FwImage {

namespace {

// The first problem under Node, with where it was found.
std::optional<std::string> FirstProblem(const Element &Node) {
  // Depth first, a node before its children: a problem recorded on Node itself is named ahead of
  // one deeper down, and its place is the problem's own Offset, not the node's.
  if (!Node.Problems.empty()) {
    return Node.Problems[0].What + " (at " + HexText(Node.Problems[0].Offset) + " in the file)";
  }
  for (const Element &Child : Node.Children) {
    if (std::optional<std::string> Found = FirstProblem(Child)) {
      return Found;
    }
  }
  return std::nullopt;
}

// Finds the first CRC32 section that blocks an edit, Node itself included. AllowMismatch lets
// through a Mismatch verdict and no other: Malformed and RefusedByDriver are reported whatever its
// value.
std::optional<std::string> Crc32Fault(const Element &Node, bool AllowMismatch) {
  if (Node.Crc32) {
    const Crc32Facts &Facts = *Node.Crc32;
    const std::string Where = "its CRC32 section at " + HexText(Node.Offset);
    if (Facts.Verdict == Crc32Verdict::Mismatch && !AllowMismatch) {
      return Where + " does not match its CRC (stored " + HexText(Facts.StoredCrc) + ", computed " +
             HexText(Facts.ComputedCrc.value_or(0)) +
             "): --allow-crc-mismatch puts it in all the same, for a test image";
    }
    if (Facts.Verdict == Crc32Verdict::Malformed ||
        Facts.Verdict == Crc32Verdict::RefusedByDriver) {
      return Where + " cannot be opened by the driver: " + Facts.Why;
    }
  }
  // The walk also goes below a section whose mismatch was let through, so a malformed CRC32
  // section nested in it is still found.
  for (const Element &Child : Node.Children) {
    if (std::optional<std::string> Found = Crc32Fault(Child, AllowMismatch)) {
      return Found;
    }
  }
  return std::nullopt;
}

// The images of Node's own files: an inner volume holds images of its own, which may be for
// another processor (OVMF's IA32 PEI volume inside the volume of its x64 DXE one).
void CollectProcessors(const Element &Node, const std::vector<Guid> &Except, bool InVolume,
                       std::set<std::uint16_t> &Found) {
  // InVolume says that a volume was entered above Node, so the volume the walk starts from is read
  // and one nested in it ends the walk there. A file named in Except is left out with all that
  // lies under it.
  if ((Node.Kind == ElementKind::Volume && InVolume) ||
      (Node.Kind == ElementKind::File && Node.Id &&
       std::find(Except.begin(), Except.end(), *Node.Id) != Except.end())) {
    return;
  }
  // An unreadable image or one without a known processor adds nothing here; MachineFault is what
  // reports an unreadable one, and only for the file being checked.
  if (const std::optional<ImageMachine> Image = SectionImageMachine(Node);
      Image && Image->Unreadable.empty()) {
    if (const std::optional<std::uint16_t> Processor = ProcessorOf(Image->Machine)) {
      Found.insert(*Processor);
    }
  }
  for (const Element &Child : Node.Children) {
    CollectProcessors(Child, Except, InVolume || Node.Kind == ElementKind::Volume, Found);
  }
}

std::string ProcessorsText(const std::set<std::uint16_t> &Processors) {
  std::string Text;
  // The set is sorted, so the same processors give the same text whatever order they were found
  // in.
  for (const std::uint16_t Processor : Processors) {
    Text += (Text.empty() ? "" : ", ") + MachineText(Processor);
  }
  return Text;
}

// The first image under Node that is unreadable or for none of Processors.
std::optional<std::string> MachineFault(const Element &Node,
                                        const std::set<std::uint16_t> &Processors) {
  if (const std::optional<ImageMachine> Image = SectionImageMachine(Node)) {
    const std::string Where =
        "its " + SectionTypeName(Node.Type) + " section at " + HexText(Node.Offset);
    if (!Image->Unreadable.empty()) {
      return Where + " holds no image: " + Image->Unreadable;
    }
    const std::optional<std::uint16_t> Processor = ProcessorOf(Image->Machine);
    // All three conditions are needed: an image without a known processor passes, and an empty
    // Processors gives nothing to compare with. With only x64 in the set, an IA32 image is
    // refused.
    if (Processor && !Processors.empty() && !Processors.count(*Processor)) {
      return Where + " holds an image for " + MachineText(Image->Machine) +
             ", and the other images of the volume are for " + ProcessorsText(Processors) +
             ": that processor cannot run it";
    }
  }
  for (const Element &Child : Node.Children) {
    if (std::optional<std::string> Found = MachineFault(Child, Processors)) {
      return Found;
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<Element> ParseFfsFile(const Bytes &Data) {
  std::uint64_t Budget = MaximumDecodedImageSize;
  return ParseBareFile(ByteView(Data), ParseContext{0, &Budget, nullptr});
}

std::optional<std::string> FileFault(const Element &File, bool AllowCrc32Mismatch) {
  // The parser's problems come first and AllowCrc32Mismatch does not reach them, so it cannot let
  // through a file whose structure is broken.
  if (std::optional<std::string> Problem = FirstProblem(File)) {
    return Problem;
  }
  return Crc32Fault(File, AllowCrc32Mismatch);
}

std::set<std::uint16_t> ImageProcessors(const Element &Node, const std::vector<Guid> &Except) {
  std::set<std::uint16_t> Found;
  CollectProcessors(Node, Except, false, Found);
  return Found;
}

std::optional<std::string> VolumeFault(const Element &File, const Element &Volume,
                                       const std::set<std::uint16_t> &Processors) {
  // The attribute field holds a power of two, not a byte count: a field of 3 gives 1 << 3 = 8
  // bytes, so a file with an alignment of 16 is refused and one of 8 passes.
  const std::uint64_t VolumeAlignment =
      1ULL << ((Volume.Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
  // A volume with the weak alignment bit set skips this comparison, whatever the file asks for.
  if ((Volume.Attributes & EFI_FVB2_WEAK_ALIGNMENT) == 0 && File.Alignment > VolumeAlignment) {
    return "its data alignment of " + std::to_string(File.Alignment) +
           " bytes is larger than the volume's alignment of " + std::to_string(VolumeAlignment) +
           " bytes";
  }
  if (File.LargeFile && Volume.FileSystem != Ffs3FileSystem) {
    return "it is a large file, which only an FFS3 volume holds";
  }
  return MachineFault(File, Processors);
}

} // namespace FwImage
