// SPDX-License-Identifier: MIT
#include "OutputFile.h"

#include "ToolSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Fault = std::optional<std::string>;

// The kernel's own limit on the links one path may pass through.
constexpr int MaximumLinkHops = 40;

// New files get what creat() would give them.
constexpr mode_t NewFileMode = 0666;
constexpr mode_t PermissionBits = 07777;

std::string ErrnoText() {
  return std::strerror(errno);
}

// Where the bytes go once every symbolic link is followed, and what is there now.
struct Target {
  std::string Path;
  bool Exists = false;
  struct stat Status = {};
};

// Follows links one at a time, so that a dangling link still names the file to create.
Fault ResolveTarget(std::string Path, Target &Resolved) {
  for (int Hop = 0; Hop <= MaximumLinkHops; Hop++) {
    struct stat Status = {};
    if (lstat(Path.c_str(), &Status) != 0) {
      if (errno != ENOENT) {
        return ErrnoText();
      }
      Resolved = {Path, false, {}};
      return std::nullopt;
    }
    if (!S_ISLNK(Status.st_mode)) {
      Resolved = {Path, true, Status};
      return std::nullopt;
    }
    std::error_code Error;
    const std::filesystem::path Link = std::filesystem::read_symlink(Path, Error);
    if (Error) {
      return Error.message();
    }
    // A relative link is relative to the directory that holds it.
    Path = Link.is_absolute() ? Link.string()
                              : (std::filesystem::path(Path).parent_path() / Link).string();
  }
  return std::strerror(ELOOP);
}

Fault WriteAll(int Descriptor, std::span<const std::uint8_t> Content) {
  while (!Content.empty()) {
    const ssize_t Written = write(Descriptor, Content.data(), Content.size());
    if (Written < 0 && errno == EINTR) {
      continue;
    }
    if (Written < 0) {
      return ErrnoText();
    }
    if (Written == 0) {
      return std::strerror(EIO);
    }
    Content = Content.subspan(static_cast<std::size_t>(Written));
  }
  return std::nullopt;
}

// A device, FIFO or socket is written where it is: replacing it would destroy it.
Fault WriteInPlace(const Target &Output, std::span<const std::uint8_t> Content) {
  const int Descriptor = open(Output.Path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (Descriptor < 0) {
    return ErrnoText();
  }
  Fault Problem;
  struct stat Opened = {};
  if (fstat(Descriptor, &Opened) != 0) {
    Problem = ErrnoText();
  } else if (Opened.st_dev != Output.Status.st_dev || Opened.st_ino != Output.Status.st_ino) {
    Problem = "it was replaced while being opened";
  } else {
    Problem = WriteAll(Descriptor, Content);
  }
  if (close(Descriptor) != 0 && !Problem) {
    Problem = ErrnoText();
  }
  return Problem;
}

// The new file takes the place of the old one, so it takes on its mode and, where the process
// may set them, its owner and group (the group alone where the owner cannot be given away).
Fault TakeOverModeAndOwner(int Descriptor, const Target &Output) {
  mode_t Mode = 0;
  if (Output.Exists) {
    if (fchown(Descriptor, Output.Status.st_uid, Output.Status.st_gid) != 0 &&
        fchown(Descriptor, static_cast<uid_t>(-1), Output.Status.st_gid) != 0) {
      // Neither may be set: the file stays the writer's, as a file it created would be.
    }
    Mode = Output.Status.st_mode & PermissionBits;
  } else {
    const mode_t Mask = umask(0);
    umask(Mask);
    Mode = NewFileMode & ~Mask;
  }
  return fchmod(Descriptor, Mode) == 0 ? Fault() : Fault(ErrnoText());
}

// A regular file, or none yet: written in full beside its final name, then renamed over it.
Fault WriteBesideAndRename(const Target &Output, std::span<const std::uint8_t> Content) {
  const std::filesystem::path Final(Output.Path);
  std::string Temporary =
      (Final.parent_path() / ("." + Final.filename().string() + ".XXXXXX")).string();
  const int Descriptor = mkostemp(Temporary.data(), O_CLOEXEC);
  if (Descriptor < 0) {
    return ErrnoText();
  }
  Fault Problem = WriteAll(Descriptor, Content);
  if (!Problem) {
    Problem = TakeOverModeAndOwner(Descriptor, Output);
  }
  if (!Problem && fsync(Descriptor) != 0) {
    Problem = ErrnoText();
  }
  if (close(Descriptor) != 0 && !Problem) {
    Problem = ErrnoText();
  }
  if (!Problem && std::rename(Temporary.c_str(), Output.Path.c_str()) != 0) {
    Problem = ErrnoText();
  }
  if (Problem) {
    unlink(Temporary.c_str());
  }
  return Problem;
}

// An existing file that the user may not write is not replaced behind its protection: a rename
// over it would pass where writing it is refused. Opening it for writing (without truncating)
// asks the kernel, with access control lists and security modules, as cp or a shell's > would.
Fault RefuseProtected(const Target &Output) {
  const int Descriptor = open(Output.Path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (Descriptor >= 0) {
    close(Descriptor);
    return std::nullopt;
  }
  if (errno == EACCES || errno == EPERM || errno == EROFS) {
    return "it is not writable (" + ErrnoText() + "): it is left as it was";
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> ProtectedOutput(const std::string &Path) {
  Target Output;
  if (ResolveTarget(Path, Output) || !Output.Exists || !S_ISREG(Output.Status.st_mode)) {
    return std::nullopt;
  }
  return RefuseProtected(Output);
}

std::optional<std::string> WriteOutputFile(const std::string &Path,
                                           std::span<const std::uint8_t> Content) {
  Target Output;
  if (Fault Problem = ResolveTarget(Path, Output)) {
    return Problem;
  }
  if (!Output.Exists) {
    return WriteBesideAndRename(Output, Content);
  }
  if (S_ISREG(Output.Status.st_mode)) {
    if (Fault Problem = RefuseProtected(Output)) {
      return Problem;
    }
    return WriteBesideAndRename(Output, Content);
  }
  if (S_ISDIR(Output.Status.st_mode)) {
    return std::strerror(EISDIR);
  }
  return WriteInPlace(Output, Content);
}

// ---- The commands' outputs ---------------------------------------------------------------------

namespace SectionTool {

void WriteOutput(const std::string &Path, const Bytes &Content,
                 const std::vector<std::string> &Inputs, std::ostream &Out) {
  RefuseOutputOverInputs(Path, Inputs);
  if (Path == "-") {
    Out.write(reinterpret_cast<const char *>(Content.data()),
              static_cast<std::streamsize>(Content.size()));
    Out.flush();
    if (!Out) {
      throw ToolError{ToolUsageOrIoError, "cannot write to standard output"};
    }
    return;
  }
  if (const std::optional<std::string> Fault = WriteOutputFile(Path, Content)) {
    throw ToolError{ToolUsageOrIoError, "cannot write '" + Path + "': " + *Fault};
  }
}

void RefuseOutputOverInputs(const std::string &Output, const std::vector<std::string> &Inputs) {
  if (const std::optional<std::string> Fault =
          Output == "-" ? std::nullopt : ProtectedOutput(Output)) {
    throw ToolError{ToolUsageOrIoError, "cannot write '" + Output + "': " + *Fault};
  }
  for (const std::string &Input : Inputs) {
    std::error_code Error;
    if (Input != "-" && Output != "-" && std::filesystem::equivalent(Input, Output, Error)) {
      throw ToolError{ToolUsageOrIoError,
                      "'" + Output + "' is " +
                          (Input == Output ? "an input" : "the input '" + Input + "'") +
                          " of this command: inputs are never modified, so write the output to "
                          "another file"};
    }
  }
}

} // namespace SectionTool
