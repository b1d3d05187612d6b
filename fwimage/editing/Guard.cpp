// SPDX-License-Identifier: MIT
#include "Guard.h"

#include "APriori.h"
#include "APrioriChecks.h"
#include "ExtractionProviders.h"
#include "Layout.h"
#include "Scan.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>

namespace FwImage {

namespace {

// GuardSections cuts this many bytes from a dependency section to get the bare expression.
constexpr std::uint64_t CommonHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);

// File types whose sections the DXE phase reads, where the driver runs.
bool Guardable(std::uint8_t Type) {
  return Type == EFI_FV_FILETYPE_FREEFORM || Type == EFI_FV_FILETYPE_DRIVER ||
         Type == EFI_FV_FILETYPE_APPLICATION;
}

// Whether the volume that holds File takes large files: a guard may take a file past 16 MiB.
bool InFfs3Volume(const Element &Root, const Element &File) {
  // The chain ends with File, so the element before the last is what directly holds it. For root,
  // volume, file that is index 1; a chain shorter than two has no holder, and the answer is no.
  const std::vector<const Element *> Chain = ChainTo(Root, File);
  return Chain.size() >= 2 && Chain[Chain.size() - 2]->FileSystem == Ffs3FileSystem;
}

// The size must be more than the header's: a section of 4 bytes has no expression to keep and
// counts as an ordinary section. The size test also has to come before the Type byte is read.
bool IsDepex(ByteSpan Section) {
  return Section.size() > sizeof(EFI_COMMON_SECTION_HEADER) &&
         Section[__builtin_offsetof(EFI_COMMON_SECTION_HEADER, Type)] == EFI_SECTION_DXE_DEPEX;
}

} // namespace

// Gives the dependency section first, if there is one, then a single CRC32 section with all the
// others in their old order. The dependency section must stay outside: the dispatcher reads it to
// decide when the file may start, which is before the CRC32 section can be opened.
OrError<std::vector<Bytes>> GuardSections(const std::vector<Bytes> &Sections, bool Dispatched) {
  std::optional<Bytes> Depex;
  std::vector<Bytes> Guarded;
  for (const Bytes &Section : Sections) {
    if (IsDepex(Section)) {
      // Two expressions cannot be kept as one here, so the second is an error and not dropped.
      if (Depex) {
        return EditError{"it has more than one dependency section"};
      }
      Depex = Bytes(Section.begin() + CommonHeaderSize, Section.end());
    } else {
      Guarded.push_back(Section);
    }
  }
  std::vector<Bytes> Out;
  // A file that is not dispatched and had no dependency section gets none. In the other cases the
  // expression is built anew, kept as it is when it already requires the protocol, or combined
  // with that requirement.
  if (Dispatched || Depex) {
    Bytes Expression;
    if (!Depex) {
      // A driver without a dependency section waits for all the architectural protocols. Once it
      // has a section that rule no longer applies, so they are written out beside the extraction
      // protocol; with that protocol alone the driver could start too early.
      std::vector<Guid> Required = ArchitecturalProtocols();
      Required.push_back(Crc32Section);
      Expression = DepexAllOf(Required);
    } else if (DepexRequires(*Depex, Crc32Section)) {
      Expression = *Depex;
    } else {
      OrError<Bytes> Combined = DepexAlsoRequiring(*Depex, Crc32Section);
      if (Failed(Combined)) {
        return ErrorOf(Combined);
      }
      Expression = std::get<Bytes>(Combined);
    }
    Out.push_back(MakeSection(EFI_SECTION_DXE_DEPEX, {}, Expression));
  }
  OrError<Bytes> Crc32 = MakeCrc32Section(MakeSectionStream(Guarded), GuardedSectionAttributes);
  if (Failed(Crc32)) {
    return ErrorOf(Crc32);
  }
  Out.push_back(std::move(std::get<Bytes>(Crc32)));
  return Out;
}

GuardOutcome GuardFiles(const FirmwareImage &Image, const std::vector<FileChoice> &Names,
                        const GuardOptions &Options) {
  GuardOutcome Outcome{Bytes(), {}, 0, 0, {}};
  const auto Refuse = [&](std::string Message) {
    Outcome.Image = EditError{std::move(Message)};
    Outcome.Notes.clear();
    Outcome.Guarded = 0;
    Outcome.Found = 0;
    Outcome.Encoded.clear();
    return Outcome;
  };
  if (std::optional<EditError> Fault = ImageFault(Image)) {
    return Refuse(Fault->Message);
  }
  for (std::size_t Index = 0; Index < Names.size(); Index++) {
    if (std::find(Names.begin(), Names.begin() + static_cast<std::ptrdiff_t>(Index),
                  Names[Index]) != Names.begin() + static_cast<std::ptrdiff_t>(Index)) {
      return Refuse("file " + Names[Index].Text() + " is given twice");
    }
  }
  if (std::optional<std::string> Fault =
          ExtractionFault(Image.Root, {Options.Extractors, Options.ExtractionProvided})) {
    return Refuse(*Fault);
  }
  const std::vector<APrioriList> Lists = ReadAPrioriFiles(Image.Root);
  Replacements Changes;
  for (const FileChoice &Name : Names) {
    const std::vector<const Element *> Files = FindFiles(Image.Root, Name);
    if (Files.empty()) {
      return Refuse(NoFileNamed(Image.Root, Name));
    }
    if (std::optional<EditError> Several =
            SeveralOfName(Image.Root, Name, Files, Options.AllOfName)) {
      return Refuse(Several->Message);
    }
    Outcome.Found += Files.size();
    for (const Element *File : Files) {
      const std::string Label = FileLabel(*File);
      if (std::optional<std::string> Provides = ProvidesExtraction(*File, Options.Extractors)) {
        return Refuse(Label + " " + *Provides + ": guarded, nothing could open it");
      }
      if (std::optional<std::string> Fault = APrioriFault(*File, Lists)) {
        return Refuse(Label + " " + *Fault +
                      "; leave it out of --file and guard the others without it: it stays "
                      "unguarded");
      }
      if (!Guardable(File->Type)) {
        return Refuse(Label + " is " + WithArticle(FileTypeName(File->Type)) +
                      " file: only freeform files, DXE drivers and applications, which the DXE "
                      "phase reads, can be guarded");
      }
      if (IsGuarded(*File)) {
        Outcome.Notes.push_back(Label + " is already guarded: left alone");
        continue;
      }
      std::vector<Bytes> Sections;
      for (const Element &Child : File->Children) {
        if (Child.Kind == ElementKind::Section) {
          Sections.push_back(Original(Child));
        }
      }
      OrError<std::vector<Bytes>> Sectioned =
          GuardSections(Sections, File->Type == EFI_FV_FILETYPE_DRIVER);
      if (Failed(Sectioned)) {
        return Refuse(Label + " cannot be guarded: " + ErrorOf(Sectioned).Message);
      }
      const std::uint8_t *Header = File->Bytes.data();
      OrError<Bytes> Made = MakeFile({*File->Id, File->Type,
                                      Header[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)],
                                      Header[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)]},
                                     MakeSectionStream(std::get<std::vector<Bytes>>(Sectioned)),
                                     InFfs3Volume(Image.Root, *File));
      if (Failed(Made)) {
        return Refuse(ErrorOf(Made).Message);
      }
      Changes[File] = std::move(std::get<Bytes>(Made));
      Outcome.Guarded++;
    }
  }
  Outcome.Image = Changes.empty() ? OrError<Bytes>(Original(Image.Root))
                                  : RebuildWith(Image, Changes, {}, {}, &Outcome.Encoded);
  if (Failed(Outcome.Image)) {
    return Refuse(ErrorOf(Outcome.Image).Message);
  }
  return Outcome;
}

} // namespace FwImage
