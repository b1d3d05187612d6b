// SPDX-License-Identifier: MIT
#include "Insert.h"

#include "APrioriChecks.h"
#include "ExtractionProviders.h"
#include "FileChecks.h"
#include "Layout.h"
#include "ParseContext.h"
#include "Scan.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>
#include <array>
#include <set>

namespace FwImage {

namespace {

// The large header adds a 64-bit size after the ordinary one: 24 bytes against 32.
constexpr std::uint64_t FileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr std::uint64_t LargeFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER2);

// Space taken up by pad files is not counted, only what the parser marked as free.
std::uint64_t FreeBytes(const Element &Volume) {
  std::uint64_t Free = 0;
  for (const Element &Child : Volume.Children) {
    Free += Child.Kind == ElementKind::FreeSpace ? Child.Bytes.size() : 0;
  }
  return Free;
}

void AddVolumes(const Element &Node, std::vector<const Element *> &Volumes) {
  // A volume that was not opened is no candidate, but the walk still goes through its children.
  if (Node.Kind == ElementKind::Volume && Node.NotOpened.empty()) {
    Volumes.push_back(&Node);
  }
  for (const Element &Child : Node.Children) {
    AddVolumes(Child, Volumes);
  }
}

// Where files of Needed bytes fit instead of Chosen: the other volumes with that much free
// space, each with where --volume-at finds it; or that none has, so that files must leave first.
std::string RoomElsewhere(const Element &Root, const Element &Chosen, std::uint64_t Needed) {
  std::vector<const Element *> Volumes;
  AddVolumes(Root, Volumes);
  std::string Listed;
  for (const Element *Volume : Volumes) {
    const std::uint64_t Free = FreeBytes(*Volume);
    // Chosen is told apart by its address, so it must be an element of the tree under Root and not
    // a copy. A volume with exactly Needed bytes free is listed.
    if (Volume != &Chosen && Free >= Needed) {
      Listed += (Listed.empty() ? "" : ", ") + VolumeLabel(*Volume) + " (--volume-at " +
                LocationText(LocationOf(ChainTo(Root, *Volume))) + ") has " + Grouped(Free);
    }
  }
  if (Listed.empty()) {
    return "; no other volume has " + Grouped(Needed) +
           " bytes free: remove files first (remove --file GUID)";
  }
  return "; room for the " + Grouped(Needed) + " bytes of the new files: " + Listed + " bytes free";
}

} // namespace

// Each check relies on those before it: the length makes the header readable, the Size field and
// header checksum show that it is an FFS file, and only then are its state and data judged.
OrError<FfsFile> ReadFfsFile(Bytes Data) {
  if (Data.size() < FileHeaderSize) {
    return EditError{std::to_string(Data.size()) + " bytes cannot hold an FFS file header"};
  }
  // The Attributes and Size fields lie in the first 24 bytes, which are known to be there, so they
  // are read unchecked. ExtendedSize lies after them: for a large file of only 24 bytes it reads
  // as nothing, and the file is refused.
  const ByteView View(Data);
  const bool Large =
      (*View.U8(__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)) & FFS_ATTRIB_LARGE_FILE) != 0;
  const std::optional<std::uint64_t> Size =
      Large
          ? View.U64(__builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize))
          : std::optional<std::uint64_t>(*View.U24(__builtin_offsetof(EFI_FFS_FILE_HEADER, Size)));
  // The sizes must be equal, so a file cut short and one with bytes after its end are both
  // refused. For a large file, a Size that was read also proves that all 32 header bytes summed
  // below exist.
  if (!Size || *Size != Data.size()) {
    return EditError{"its Size field does not give its length of " + std::to_string(Data.size()) +
                     " bytes: not an FFS file"};
  }
  const std::uint64_t Header = Large ? LargeFileHeaderSize : FileHeaderSize;
  std::uint8_t Sum = 0;
  for (std::uint64_t At = 0; At < Header; At++) {
    Sum = static_cast<std::uint8_t>(Sum + Data[At]);
  }
  // The header checksum is made with State and FileChecksum taken as zero, so both are subtracted
  // again. If the other bytes sum to 0xF0 and the stored header checksum is 0x10, the sum wraps to
  // 0 and the header holds.
  Sum = static_cast<std::uint8_t>(Sum - Data[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] -
                                  Data[__builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum)]);
  if (Sum != 0) {
    return EditError{"its header checksum fails: not an FFS file"};
  }
  // A file on its own has no erase polarity: its state must say complete in one of the two.
  const std::uint8_t State = Data[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)];
  // The state 0xF8 and its complement 0x07 say the same under opposite erase polarities, so either
  // form is accepted.
  if (!FileIsLive(State) && !FileIsLive(static_cast<std::uint8_t>(~State))) {
    return EditError{"its state " + HexText(State) +
                     " says that it was deleted or never became valid: not a file to insert"};
  }
  const std::optional<Element> File = ParseFfsFile(Data);
  // Only a file that does not parse or has a bad data checksum is refused here; other problems are
  // left to FileFault in InsertFiles.
  if (!File || File->DataChecksum == Checksum::Bad) {
    return EditError{"its data checksum fails: the file is damaged"};
  }
  // The name is the first field of the header. Braces evaluate from left to right, so it is read
  // before Data is moved away.
  return FfsFile{Guid::FromBytes(Data.data()), std::move(Data)};
}

InsertOutcome InsertFiles(const FirmwareImage &Image, const VolumeChoice &Choice,
                          const std::vector<FfsFile> &Files, const InsertOptions &Options) {
  InsertOutcome Outcome{Bytes(), {}, {}, {}, {}, {}};
  const auto Refuse = [&](std::string Message) {
    Outcome.Image = EditError{std::move(Message)};
    Outcome.Inserted.clear();
    Outcome.Replaced.clear();
    Outcome.Identical.clear();
    Outcome.Notes.clear();
    Outcome.Encoded.clear();
    return Outcome;
  };
  if (std::optional<EditError> Fault = ImageFault(Image)) {
    return Refuse(Fault->Message);
  }
  const std::variant<const Element *, EditError> Chosen = ChooseVolume(Image.Root, Choice);
  if (const EditError *Refusal = std::get_if<EditError>(&Chosen)) {
    return Refuse(Refusal->Message);
  }
  const Element &Volume = *std::get<const Element *>(Chosen);
  if (!Volume.NotOpened.empty() || !Volume.Problems.empty()) {
    return Refuse(VolumeLabel(Volume) + " cannot take files: " +
                  (Volume.NotOpened.empty() ? Volume.Problems[0].What : Volume.NotOpened));
  }
  std::vector<VolumeItem> Items;
  for (const Element &Child : Volume.Children) {
    if (Child.Kind == ElementKind::File) {
      Items.push_back({&Child, std::nullopt});
    }
  }
  // The processors of the images that stay: the volume's, or where it holds none, the image's.
  std::vector<Guid> Incoming;
  for (const FfsFile &File : Files) {
    Incoming.push_back(File.Name);
  }
  std::set<std::uint16_t> Processors = ImageProcessors(Volume, Incoming);
  if (Processors.empty()) {
    Processors = ImageProcessors(Image.Root, Incoming);
  }
  // New files go before the volume top file, which stays at the end.
  std::size_t InsertAt = Items.size();
  if (!Items.empty() && IsTopFile(*Items.back().Existing, Volume)) {
    InsertAt--;
  }
  std::set<std::array<std::uint8_t, 16>> Names;
  std::vector<Element> Changing;        // the files that go in, parsed
  std::vector<const Element *> Leaving; // the files they take the place of
  for (const FfsFile &File : Files) {
    const std::string Label = "file " + File.Name.Text();
    if (!Names.insert(File.Name.Bytes).second) {
      return Refuse(Label + " is given twice");
    }
    const std::optional<Element> Parsed = ParseFfsFile(File.Data);
    if (!Parsed) {
      return Refuse(Label + " is not an FFS file");
    }
    if (std::optional<std::string> Fault = FileFault(*Parsed, Options.AllowCrc32Mismatch)) {
      return Refuse(Label + " is damaged: " + *Fault);
    }
    if (std::optional<std::string> Fault = VolumeFault(*Parsed, Volume, Processors)) {
      return Refuse(Label + " cannot go into " + VolumeLabel(Volume) + ": " + *Fault);
    }
    if (std::optional<std::string> Provides =
            ProvidesExtraction(*Parsed, Options.Extraction.Extractors);
        Provides && IsGuarded(*Parsed)) {
      return Refuse(Label + " " + *Provides + ": guarded, nothing could open it");
    }
    Bytes Data = File.Data;
    Data[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = FileStateFor(Volume.ErasePolarity);
    const auto Same = std::find_if(Items.begin(), Items.end(), [&](const VolumeItem &Item) {
      return Item.Existing != nullptr && IsLive(*Item.Existing) && Item.Existing->Id == File.Name;
    });
    if (Same != Items.end() && !Options.Replace) {
      return Refuse(Label + " is already in " + VolumeLabel(Volume) + " (--replace replaces it)");
    }
    if (Same != Items.end() && std::equal(Data.begin(), Data.end(), Same->Existing->Bytes.begin(),
                                          Same->Existing->Bytes.end())) {
      Outcome.Identical.push_back(File.Name);
    } else if (Same != Items.end()) {
      Same->NewBytes = std::move(Data);
      Outcome.Replaced.push_back(File.Name);
      Changing.push_back(*Parsed);
      Leaving.push_back(Same->Existing);
    } else {
      Items.insert(Items.begin() + static_cast<std::ptrdiff_t>(InsertAt++),
                   {nullptr, std::move(Data)});
      Outcome.Inserted.push_back(File.Name);
      Changing.push_back(*Parsed);
    }
  }
  OrError<Bytes> Laid = LayOutVolume(Volume, std::move(Items));
  // Only a volume without room has other volumes to suggest.
  if (Failed(Laid) && !ErrorOf(Laid).NoRoom) {
    return Refuse(ErrorOf(Laid).Message);
  }
  if (Failed(Laid)) {
    std::uint64_t Needed = 0;
    for (const FfsFile &File : Files) {
      Needed += AlignUp(File.Data.size(), FFS_FILE_ALIGNMENT);
    }
    return Refuse(ErrorOf(Laid).Message + RoomElsewhere(Image.Root, Volume, Needed));
  }
  // The volume first, before what encloses it is encoded again; then the output whole.
  if (std::optional<EditError> Fault = GuardedFileStartedFirstIn(std::get<Bytes>(Laid))) {
    return Refuse(Fault->Message);
  }
  std::vector<const Element *> Coming;
  for (const Element &File : Changing) {
    Coming.push_back(&File);
  }
  if (std::optional<EditError> Fault =
          GuardedFileUnopenedAhead(Image.Root, Coming, Leaving, Options.Extraction)) {
    return Refuse(Fault->Message);
  }
  Outcome.Image =
      RebuildWith(Image, {{&Volume, std::move(std::get<Bytes>(Laid))}}, {}, {}, &Outcome.Encoded);
  if (Failed(Outcome.Image)) {
    return Refuse(ErrorOf(Outcome.Image).Message);
  }
  const FirmwareImage Edited = ParseImage(std::get<Bytes>(Outcome.Image));
  if (std::optional<EditError> Fault = GuardedFileStartedFirst(Edited.Root)) {
    return Refuse(Fault->Message);
  }
  std::vector<Guid> Changed = Outcome.Inserted;
  Changed.insert(Changed.end(), Outcome.Replaced.begin(), Outcome.Replaced.end());
  if (std::optional<EditError> Fault =
          GuardedFileUnopened(Image.Root, Edited.Root, Options.Extraction, Changed)) {
    return Refuse(Fault->Message);
  }
  const bool DriverComes = std::any_of(Files.begin(), Files.end(), [](const FfsFile &File) {
    return IsExtractionDriver(File.Name);
  });
  if (DriverComes) {
    if (std::optional<std::string> Several = SeveralExtractionDrivers(Edited.Root)) {
      if (!Options.AllowSeveralExtractors) {
        return Refuse(*Several + " (--allow-several-extractors accepts it)");
      }
      Outcome.Notes.push_back("warning: " + *Several);
    }
  }
  return Outcome;
}

} // namespace FwImage
