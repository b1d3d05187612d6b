// SPDX-License-Identifier: MIT
#include "Replace.h"

#include "APriori.h"
#include "APrioriChecks.h"
#include "ByteView.h"
#include "Dependency.h"
#include "ImageMachine.h"
#include "Layout.h"
#include "ParseContext.h"
#include "Scan.h"
#include "SectionBody.h"
#include "Writer.h"

#include "Pi/PiFirmwareFile.h"

#include <algorithm>

namespace FwImage {

namespace {

// Types whose body is made up of further sections or a volume. Replaced refuses them, because one
// new body would throw away everything they enclose.
bool IsEncapsulation(std::uint8_t Type) {
  return Type == EFI_SECTION_COMPRESSION || Type == EFI_SECTION_GUID_DEFINED ||
         Type == EFI_SECTION_DISPOSABLE || Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE;
}

bool IsDependency(std::uint8_t Type) {
  return Type == EFI_SECTION_DXE_DEPEX || Type == EFI_SECTION_PEI_DEPEX ||
         Type == EFI_SECTION_MM_DEPEX;
}

constexpr std::size_t Ucs2Unit = 2;

// Why Text is not what the firmware reads as a name: UCS-2 characters, the last of them NUL and
// only that one.
std::optional<std::string> Ucs2Fault(ByteSpan Text) {
  // An odd length would let the loop below read a byte past the end, and an empty text has no NUL
  // at all. Two zero bytes pass as an empty name.
  if (Text.size() < Ucs2Unit || Text.size() % Ucs2Unit != 0) {
    return "its text takes " + std::to_string(Text.size()) +
           " bytes, where UCS-2 characters ending in NUL take an even number, 2 at least";
  }
  for (std::size_t At = 0; At < Text.size(); At += Ucs2Unit) {
    const bool Nul = Text[At] == 0 && Text[At + 1] == 0;
    // Nul has to be true at the last character and false at each one before it, so a single
    // comparison finds both faults. The bytes 41 00 00 00 pass: false at 0, true at 2, which is
    // the last unit. The bytes 00 00 41 00 fail at 0 as an early NUL.
    if (Nul != (At + Ucs2Unit == Text.size())) {
      return Nul ? "its text holds a NUL character before its end, where a reader stops"
                 : std::string("its text does not end in a NUL character (UCS-2 0x0000)");
    }
  }
  return std::nullopt;
}

// The text of a UI or version body given as UTF-8, as ffs --ui and --version take it, in the
// UCS-2 ending in NUL that the section holds. One newline at its end, as a text file ends, is
// not part of it.
OrError<Bytes> Ucs2OfText(ByteSpan Body, const std::string &What) {
  std::string Text(Body.begin(), Body.end());
  if (Text.ends_with('\n')) {
    Text.pop_back();
  }
  if (Text.empty()) {
    return EditError{"the new body is not " + What + ": it holds no text"};
  }
  OrError<Bytes> Encoded = EncodeUcs2(Text);
  if (Failed(Encoded)) {
    return EditError{"the new body is not " + What +
                     ", in UCS-2 ending in NUL or as UTF-8 text: it " + ErrorOf(Encoded).Message};
  }
  return Encoded;
}

// The body that a section is given for Body: a UI or version body without a NUL byte, which
// UCS-2 text ends in and UTF-8 text never holds, is taken as UTF-8 text; any other body as it
// is. (A version section's body is its text: its build number is kept.)
OrError<Bytes> StoredBody(const Element &Section, const Bytes &Body) {
  if (std::find(Body.begin(), Body.end(), 0) != Body.end()) {
    return Body;
  }
  if (Section.Type == EFI_SECTION_USER_INTERFACE) {
    return Ucs2OfText(Body, "a name");
  }
  if (Section.Type == EFI_SECTION_VERSION) {
    return Ucs2OfText(Body, "a version");
  }
  return Body;
}

// Why Body cannot be the body of a section of Type in File: a dependency expression that does
// not decode, or that no longer waits for the extraction driver that File's CRC32 section
// needs; a name or version that is not NUL-terminated UCS-2.
std::optional<std::string> BodyFault(const Element &File, std::uint8_t Type, ByteSpan Body) {
  if (IsDependency(Type)) {
    const auto Decoded = DecodeDependency(Body);
    if (const std::string *Why = std::get_if<std::string>(&Decoded)) {
      return "the new body is not a dependency expression: " + *Why;
    }
    if (IsGuarded(File) &&
        !DependencyNeeds(std::get<std::vector<DependencyOpcode>>(Decoded), Crc32Section)) {
      return std::string("the new dependency expression does not require CRC32_SECTION_GUID, so "
                         "the dispatcher could start the file before anything can open its CRC32 "
                         "GUIDed section: end it with PUSH CRC32_SECTION_GUID AND, as guard does");
    }
  }
  if (Type == EFI_SECTION_RAW && (File.Id == DxeAPrioriFile || File.Id == PeiAPrioriFile)) {
    if (std::optional<std::string> Fault = ListSizeFault(Body.size())) {
      return "the new body is not an a-priori list, the names of the files the dispatcher "
             "starts first one GUID after another: " +
             *Fault;
    }
  }
  if (Type == EFI_SECTION_USER_INTERFACE) {
    if (std::optional<std::string> Fault = Ucs2Fault(Body)) {
      return "the new body is not a name: " + *Fault;
    }
  }
  // The body of a version section is its text, as extract writes it: the build number before
  // it is a field of the section's header, kept.
  if (Type == EFI_SECTION_VERSION) {
    if (std::optional<std::string> Fault = Ucs2Fault(Body)) {
      return "the new body is not a version: " + *Fault;
    }
  }
  return std::nullopt;
}

// Why the new image cannot take the place of Section's: a firmware loads each as what its
// subsystem says, and the file (its type, its dependencies, how it is started) is made for the
// kind the old one declares: an application in a driver's place is not started as one.
std::optional<std::string> SubsystemFault(const std::string &Name, const Element &Section,
                                          std::uint64_t BodyAt, ByteSpan Body) {
  const ImageSubsystem Old = ReadImageSubsystem(Section.Bytes.subspan(BodyAt), Section.Type);
  const ImageSubsystem New = ReadImageSubsystem(Body, Section.Type);
  if (!Old.Unreadable.empty()) {
    return Name + " holds an image whose subsystem cannot be read: " + Old.Unreadable;
  }
  if (!New.Unreadable.empty()) {
    return "the new image's subsystem cannot be read (" + New.Unreadable +
           "): a firmware does not load it";
  }
  if (!SameSubsystemKind(Old.Subsystem, New.Subsystem)) {
    return "the new image is " + SubsystemText(New.Subsystem) + ", and the one it replaces " +
           SubsystemText(Old.Subsystem) + ": give an image of the kind it replaces";
  }
  return std::nullopt;
}

// The new section for Section, or why there is none.
OrError<Bytes> Replaced(const Element &Root, const Element &File, const Element &Section,
                        const Bytes &Given) {
  const std::string Name = "the " + SectionTypeName(Section.Type) + " section";
  if (IsEncapsulation(Section.Type)) {
    return EditError{Name + " is an encapsulation: replace a section inside it"};
  }
  for (const Element *Holder : ChainTo(Root, Section)) {
    if (Holder->Crc32 && Holder->Crc32->Verdict != Crc32Verdict::Match) {
      return EditError{Name + " lies in a CRC32 section whose verdict is " +
                       Crc32VerdictName(Holder->Crc32->Verdict) +
                       ": its content is not what was guarded, and a new CRC would hide that"};
    }
  }
  const OrError<Bytes> Stored = StoredBody(Section, Given);
  if (Failed(Stored)) {
    return ErrorOf(Stored);
  }
  const Bytes &Body = std::get<Bytes>(Stored);
  if (std::optional<std::string> Fault = BodyFault(File, Section.Type, Body)) {
    return EditError{*Fault};
  }
  const std::uint64_t BodyAt = SectionBodyOffset(Section);
  if (Section.Type == EFI_SECTION_PE32 || Section.Type == EFI_SECTION_TE) {
    const ImageMachine Old = ReadImageMachine(Section.Bytes.subspan(BodyAt), Section.Type);
    const ImageMachine New = ReadImageMachine(Body, Section.Type);
    if (!Old.Unreadable.empty()) {
      return EditError{Name + " holds no image whose processor can be read"};
    }
    if (!New.Unreadable.empty()) {
      return EditError{std::string("the new body is not a ") +
                       (Section.Type == EFI_SECTION_TE ? "TE" : "PE") + " image"};
    }
    if (Old.Machine != New.Machine) {
      return EditError{"the new image is for " + MachineText(New.Machine) +
                       ", and the one it replaces for " + MachineText(Old.Machine)};
    }
    if (std::optional<std::string> Fault = SubsystemFault(Name, Section, BodyAt, Body)) {
      return EditError{*Fault};
    }
  }
  const ByteView View(Section.Bytes);
  const std::uint64_t Common = View.U24(0) == EFI_SECTION_MAX_SIZE
                                   ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                   : sizeof(EFI_COMMON_SECTION_HEADER);
  const ByteSpan TypeFields = Section.Bytes.subspan(Common, BodyAt - Common);
  return MakeSection(Section.Type, TypeFields, Body);
}

} // namespace

FileEdit ReplaceSection(const FirmwareImage &Image, const FileChoice &Name, std::uint8_t Type,
                        const Bytes &Body, bool AllOfName, const ExtractionSource &Source) {
  FileEdit Outcome{Bytes(), {}, {}, {}};
  const auto Files = FilesToEdit(Image, {Name}, AllOfName);
  if (const EditError *Error = std::get_if<EditError>(&Files)) {
    Outcome.Image = *Error;
    return Outcome;
  }
  Replacements Changes;
  for (const Element *File : std::get<std::vector<const Element *>>(Files)) {
    const std::vector<const Element *> Sections = FindSections(*File, Type);
    if (Sections.empty()) {
      Outcome.Image = EditError{FileLabel(*File) + " has no " + SectionTypeName(Type) + " section"};
      return Outcome;
    }
    OrError<Bytes> Made = Replaced(Image.Root, *File, *Sections[0], Body);
    if (const EditError *Error = std::get_if<EditError>(&Made)) {
      Outcome.Image = EditError{FileLabel(*File) + ": " + Error->Message};
      return Outcome;
    }
    Changes[Sections[0]] = std::move(std::get<Bytes>(Made));
    Outcome.Changed.push_back(File);
  }
  if (std::optional<EditError> Fault =
          GuardedFileUnopenedAhead(Image.Root, Outcome.Changed, {}, Source)) {
    Outcome.Image = *Fault;
    Outcome.Changed.clear();
    return Outcome;
  }
  // The volume that holds a changed file is checked as soon as it is laid out, so that a list
  // refused for a guarded file costs no encoding of what encloses it; the output is checked whole.
  const auto HoldsAChange = [&](const Element &Volume, ByteSpan NewVolume) {
    const bool Holds =
        std::any_of(Outcome.Changed.begin(), Outcome.Changed.end(), [&](const Element *File) {
          return std::any_of(Volume.Children.begin(), Volume.Children.end(),
                             [&](const Element &Child) { return &Child == File; });
        });
    return Holds ? GuardedFileStartedFirstIn(NewVolume) : std::nullopt;
  };
  Outcome.Image = RebuildWith(Image, Changes, HoldsAChange, {}, &Outcome.Encoded);
  if (const Bytes *Edited = std::get_if<Bytes>(&Outcome.Image)) {
    const FirmwareImage Output = ParseImage(*Edited);
    std::vector<Guid> Changed;
    for (const Element *File : Outcome.Changed) {
      Changed.push_back(*File->Id);
    }
    if (std::optional<EditError> Fault = GuardedFileStartedFirst(Output.Root)) {
      Outcome.Image = *Fault;
    } else if (std::optional<EditError> Unopened =
                   GuardedFileUnopened(Image.Root, Output.Root, Source, Changed)) {
      Outcome.Image = *Unopened;
    }
  }
  if (Failed(Outcome.Image)) {
    Outcome.Changed.clear();
    Outcome.Encoded.clear();
  }
  return Outcome;
}

} // namespace FwImage
