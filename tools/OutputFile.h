// SPDX-License-Identifier: MIT
// The one way the tool writes a file. What a path names decides how:
//   - a symbolic link is followed to its final target; the link itself stays as it is;
//   - an existing regular file that the user may not write is refused, and left as it was;
//   - a regular file, or a path where nothing is yet, is written in full to a temporary file
//     beside the final target, which is then renamed over it: never left half-written. An
//     existing file keeps its permission bits, and its owner and group where the process may
//     set them; a new file gets 0666 less the umask;
//   - anything else that exists (a device, a FIFO, a socket) is opened and written in place:
//     it is never replaced;
//   - a directory is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Why Content could not be written to Path (as strerror words it), or nothing on success.
std::optional<std::string> WriteOutputFile(const std::string &Path,
                                           std::span<const std::uint8_t> Content);
// Why the existing regular file that Path names may not be replaced (the user may not write
// it), or nothing: what WriteOutputFile would refuse, asked before a command does its work.
std::optional<std::string> ProtectedOutput(const std::string &Path);
