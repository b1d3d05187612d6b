// SPDX-License-Identifier: MIT
// Images that run where they lie. The PEIMs of a PEI volume are relocated, when the firmware is
// built, to the address where each one lies (in flash, or where the firmware copies the volume
// before it runs it) and run there as they are, without a loader to relocate them. An edit that
// moves one of them, or puts one where it is not linked to run, gives a firmware that crashes.
#pragma once

#include "FirmwareImage.h"

#include <optional>
#include <span>
#include <string>

namespace FwImage {

// The address where the volume runs its images in place: every PE32 and TE image of its SEC
// core, PEI core and PEIMs that lies in its bytes (not in decoded ones) is linked for that
// address plus its offset in the volume. Nothing when they do not all agree, or when fewer than
// two images are there to agree: one image alone cannot tell a placed volume from a chance.
// The images of DXE drivers and applications are loaded and relocated wherever they lie, and
// count for nothing here.
std::optional<std::uint64_t> PlacedVolumeBase(const Element &Volume);

// Why the volume's files laid out as NewVolume (the volume's bytes after an edit) would not run:
// the volume runs its images in place, and an image of NewVolume lies where it is not linked to
// run, moved from its place or put there new. Nothing when every image stays where it runs.
std::optional<std::string> PlacementFault(const Element &Volume,
                                          std::span<const std::uint8_t> NewVolume);

} // namespace FwImage
