// SPDX-License-Identifier: MIT
// What `scan` reports of one image: every CRC32 GUIDed section at any depth, every problem met
// on the way, and what was kept whole without being opened.
#pragma once

#include "FirmwareImage.h"

namespace FwImage {

// One element of a place's chain: what it is and where it starts.
struct PlaceLink {
  ElementKind Kind = ElementKind::Volume;
  std::uint8_t Type = 0;
  std::optional<Guid> Id;
  std::optional<Guid> FileSystem;
  std::string Name;
  std::uint64_t Offset = 0;
  std::shared_ptr<const DecodedSpace> Space;
  std::string Label; // "volume 8C8CE578-...", "file 1B45CC0A-... (PcdPeim)", "LZMA section"
};

// Where something was found: the chain of elements that hold it, and its offset.
struct Place {
  std::vector<PlaceLink> Chain;
  std::uint64_t Offset = 0; // in the image, or in the decoded bytes that Space names
  std::shared_ptr<const DecodedSpace> Space;
  std::vector<std::string> Labels() const;
  std::optional<std::uint64_t> ImageOffset() const {
    return Space ? std::nullopt : std::optional<std::uint64_t>(Offset);
  }
  std::string Where() const; // "at 0x1234" or "at 0x40 inside the LZMA section at 0x1234"
};

// Where Chain's last element lies, Chain running from the root to it (as ChainTo gives it): the
// place that scan reports a finding at that element with.
Place PlaceOfChain(const std::vector<const Element *> &Chain);

struct Crc32Finding {
  Place At;
  Crc32Facts Facts;
};

struct Finding {
  Place At;
  std::string What;
};

// An authenticated FMP payload and what was made of its signature.
struct SignatureFinding {
  Place At;
  std::uint64_t MonotonicCount = 0;
  std::uint64_t CertificateSize = 0;
  SignatureVerdict Verdict = SignatureVerdict::NotChecked;
  std::string Why;
};

// The files a scan or a tree is about: those named one of Names (any name when there are none)
// and of type Type (any type when unset). An inactive filter selects the whole image.
struct FileFilter {
  std::vector<FileChoice> Names; // by GUID or UI name
  std::optional<std::uint8_t> Type;

  bool Active() const { return !Names.empty() || Type.has_value(); }
  bool Selects(const Element &Node) const; // Node is a file the filter asks for
};

// Node is, or holds at any depth, a file that the filter selects.
bool HoldsSelectedFile(const Element &Node, const FileFilter &Filter);

// What a guarded file is, for scan and for every edit alike: its own sections hold a CRC32
// GUIDed section at any depth of encapsulation (inside a compression or LZMA section as well),
// not counting the files of a volume image among them, which are files of their own.
bool IsGuarded(const Element &File);
// The CRC32 GUIDed sections that make File guarded, outermost first; one inside another is
// listed after the one that holds it.
std::vector<const Element *> GuardsOf(const Element &File);

// Moves every unopened problem in the tree to its element's Accepted: the user has said that
// what the tool cannot open may stand (--allow-unopened), so nothing refuses for it any more.
void AcceptUnopened(Element &Root);

struct ScanReport {
  std::uint64_t Volumes = 0; // what was walked: the whole image, whatever the filter
  std::uint64_t Files = 0;
  std::uint64_t Sections = 0;
  std::optional<std::uint64_t> SelectedFiles; // with an active filter: the files it selected
  std::vector<Crc32Finding> Crc32Sections;
  std::vector<SignatureFinding> Signatures; // of the authenticated payloads that could be read
  std::vector<Finding> Problems;
  std::vector<Finding> Accepted; // unopened problems that AcceptUnopened took out of Problems
  std::vector<Finding> NotOpened;
  // What a platform engineer should know that is not a fault: it leaves the result clean.
  std::vector<Finding> Notes;

  // Every CRC32 section matches, no signature checked is invalid, nothing is wrong with the
  // containers, and a filter found its files: finding none is not a clean result.
  bool Clean() const;
};

// With an active filter, the report holds what lies in the selected files and what is found
// on the elements that hold them (a CRC32 or LZMA section around a file, a volume header).
ScanReport ScanTree(const Element &Root, const FileFilter &Filter = {});

// How an element is named in a place chain.
std::string PlaceLabel(const Element &Node);

} // namespace FwImage
