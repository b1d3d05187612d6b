// SPDX-License-Identifier: MIT
// Finding elements of a firmware image: volumes by name or by where they lie, files by name,
// sections by type, and the chain of elements that holds one.
//
// Where an element lies is written as `tree` prints it: its offset in the image, or, inside
// the decoded bytes of a section, that section's offset, a colon and the offset in its bytes.
// "at 0x80 inside the LZMA section at 0x90" is 0x90:0x80; one more level of decoded bytes adds
// one more colon.
#pragma once

#include "EditError.h"
#include "FirmwareImage.h"

#include <string_view>

namespace FwImage {

using Location = std::vector<std::uint64_t>;

// "0x90:0x80" (hexadecimal with 0x, or decimal); nothing when the text is not one.
std::optional<Location> ParseLocation(std::string_view Text);
std::string LocationText(const Location &At);

// The elements from the root down to Node (both included); empty when Node is not in the tree.
std::vector<const Element *> ChainTo(const Element &Root, const Element &Node);
Location LocationOf(const std::vector<const Element *> &Chain);

// The volumes whose name (extended header) is Id or, when none is, the volumes without a name
// whose file system is Id.
std::vector<const Element *> FindVolumes(const Element &Root, const Guid &Id);

// Whether the firmware reads the file: its state says its header and data are valid, and it is
// neither deleted nor its header marked invalid. A file that is not live is absent to the
// firmware and to every edit, though its bytes stay in the volume.
bool IsLive(const Element &File);

// The live files of that GUID or UI name, and the files inside them.
std::vector<const Element *> FindFiles(const Element &Root, const FileChoice &Name);
// Files that one UI name chooses, each by its GUID and where it lies: "GUID at PLACE, ...".
std::string FilesAndPlaces(const Element &Root, const std::vector<const Element *> &Found);
// Why an edit of Name may not act on Found, the live files of that GUID or UI name: there are
// several, each listed with where it lies (and, for a UI name, its GUID), and AllOfName does not
// say to act on each.
std::optional<EditError> SeveralOfName(const Element &Root, const FileChoice &Name,
                                       const std::vector<const Element *> &Found, bool AllOfName);
// Every file of each GUID or UI name, in the order named; an error for a name that no file has,
// one given twice, or one that several files hold unless AllOfName (see SeveralOfName).
std::variant<std::vector<const Element *>, EditError>
FilesNamed(const Element &Root, const std::vector<FileChoice> &Names, bool AllOfName = false);

// The volume an edit or an extraction names: by its GUID, or by where it lies.
struct VolumeChoice {
  std::optional<Guid> Id;
  std::optional<Location> At;
  VolumeChoice(const Guid &Id) : Id(Id) {}
  explicit VolumeChoice(Location At) : At(std::move(At)) {}
};
// The one volume chosen, or why there is none: none of that name, several of it (with where
// each lies), or no volume at that place.
std::variant<const Element *, EditError> ChooseVolume(const Element &Root,
                                                      const VolumeChoice &Choice);

// The sections of Type under Node, depth first through every encapsulation and volume the
// model opened, in the order they lie.
std::vector<const Element *> FindSections(const Element &Node, std::uint8_t Type);

// Why Name chooses no file: "no file ... in the image", and where Name is a volume's GUID (a
// name or a file system, as --volume takes it), that it is.
std::string NoFileNamed(const Element &Root, const FileChoice &Name);

// How the tool names a file in its messages: "file 28A03FF4-... (RamDiskDxe)".
std::string FileLabel(const Element &File);

// Region Number of an image with a flash descriptor, or why there is none: the image has no
// descriptor, its descriptor leaves that region unused (saying which register says so), or it
// places the region where it cannot be (a problem that scan lists).
std::variant<const Element *, EditError> FindRegion(const Element &Root, unsigned Number);

// The embedded driver or the payload (Kind) Number of a capsule's FMP capsule, or why there is
// none: the image is no FMP capsule, or holds fewer of them, or that one could not be read.
std::variant<const Element *, EditError> FindCapsuleItem(const Element &Root, ElementKind Kind,
                                                         unsigned Number);

} // namespace FwImage
