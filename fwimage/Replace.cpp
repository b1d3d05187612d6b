// replace: a section's body given new bytes, the file and its guard kept around it.

#include "ByteView.h"
#include "Edit.h"
#include "Extract.h"
#include "ImageMachine.h"
#include "Layout.h"
#include "ParseContext.h"

#include "Pi/PiFirmwareFile.h"

namespace FwImage {

namespace {

// Swaps the body of the first section of a given type in each file that carries a given GUID.
// ReplaceSection finds the files and passes each one's section to Replaced, which either refuses
// with a message or builds the whole new section. The results gather in one map keyed by the old
// element, and RebuildWith gets that map only once every file has passed, so a single refusal
// means no image. The parsed tree stays untouched throughout, which keeps the element pointers
// used as keys valid.
bool IsEncapsulation(std::uint8_t Type) {
  return Type == EFI_SECTION_COMPRESSION || Type == EFI_SECTION_GUID_DEFINED ||
         Type == EFI_SECTION_DISPOSABLE || Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE;
}

// The new section for Section, or why there is none.
OrError<Bytes> Replaced(const Element &Root, const Element &Section, const Bytes &Body) {
  const std::string Name = "the " + SectionTypeName(Section.Type) + " section";
  if (IsEncapsulation(Section.Type)) {
    return EditError{Name + " is an encapsulation: replace a section inside it"};
  }
  // The whole chain from the root counts, so a bad or unchecked CRC far above the section refuses
  // the edit too.
  for (const Element *Holder : ChainTo(Root, Section)) {
    if (Holder->Crc32 && Holder->Crc32->Verdict != Crc32Verdict::Match) {
      return EditError{Name + " lies in a CRC32 section whose verdict is " +
                       Crc32VerdictName(Holder->Crc32->Verdict) +
                       ": guarding it again would give content that changed a good CRC"};
    }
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
    // Both machines were read by now, so a mismatch here is a real difference and not a failed
    // read.
    if (Old.Machine != New.Machine) {
      return EditError{"the new image is for " + MachineText(New.Machine) +
                       ", and the one it replaces for " + MachineText(Old.Machine)};
    }
  }
  const ByteView View(Section.Bytes);
  // A 24-bit size of all ones marks the longer header with a 32-bit size after it, so the type's
  // own fields start at 8 instead of 4. For a freeform section with a short header and a 16-byte
  // GUID the body is at 20, and bytes 4 to 19 are carried over.
  const std::uint64_t Common = View.U24(0) == EFI_SECTION_MAX_SIZE
                                   ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                   : sizeof(EFI_COMMON_SECTION_HEADER);
  const ByteSpan TypeFields = Section.Bytes.subspan(Common, BodyAt - Common);
  return MakeSection(Section.Type, TypeFields, Body);
}

} // namespace

FileEdit ReplaceSection(const FirmwareImage &Image, const Guid &Name, std::uint8_t Type,
                        const Bytes &Body) {
  FileEdit Outcome{Bytes(), {}, {}};
  const auto Files = FilesNamed(Image.Root, {Name});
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
    OrError<Bytes> Made = Replaced(Image.Root, *Sections[0], Body);
    if (const EditError *Error = std::get_if<EditError>(&Made)) {
      Outcome.Image = EditError{FileLabel(*File) + ": " + Error->Message};
      return Outcome;
    }
    Changes[Sections[0]] = std::move(std::get<Bytes>(Made));
    Outcome.Changed.push_back(File);
  }
  Outcome.Image = RebuildWith(Image, Changes);
  return Outcome;
}

} // namespace FwImage
