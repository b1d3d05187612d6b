// SPDX-License-Identifier: MIT
// Reading a command's inputs: a file, a device or standard input, never past the limit.
#include "ToolSupport.h"

#include "CapsuleLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <sstream>

namespace SectionTool {

namespace {

ToolError TooLarge(const std::string &Path, std::optional<std::uint64_t> Size) {
  return {ToolUsageOrIoError,
          "cannot read '" + Path + "': " +
              (Size ? "it is " + Grouped(*Size) + " bytes, more than" : "it holds more than") +
              " the 1 GiB (" + Grouped(MaximumInputSize) + " bytes) that an input may have"};
}

// Reads what Next gives until it gives nothing, into a buffer that grows by doubling up to the
// limit: an input of unknown length (a pipe, a character device) is refused as soon as it holds
// one byte more, never read on.
template <typename ReadFunction>
Bytes ReadUpToTheLimit(const std::string &Path, ReadFunction Next) {
  constexpr std::size_t FirstBlock = 1 << 20;
  Bytes Content(FirstBlock);
  std::size_t Filled = 0;
  for (;;) {
    if (Filled == Content.size()) {
      if (std::uint8_t Past = 0; Content.size() == MaximumInputSize) {
        if (Next(&Past, 1) != 0) {
          throw TooLarge(Path, std::nullopt);
        }
        break;
      }
      Content.resize(std::min<std::size_t>(MaximumInputSize, 2 * Content.size()));
    }
    const std::size_t Got = Next(Content.data() + Filled, Content.size() - Filled);
    if (Got == 0) {
      break;
    }
    Filled += Got;
  }
  Content.resize(Filled);
  Content.shrink_to_fit();
  return Content;
}

bool HoldsVolume(const FwImage::Element &Node) {
  return Node.Kind == FwImage::ElementKind::Volume ||
         std::any_of(Node.Children.begin(), Node.Children.end(), HoldsVolume);
}

std::string SystemErrorText() {
  return std::strerror(errno);
}

} // namespace

Bytes ReadInput(const std::string &Path, std::istream &In) {
  if (Path == "-") {
    return ReadUpToTheLimit(Path, [&In](std::uint8_t *Into, std::size_t Room) {
      In.read(reinterpret_cast<char *>(Into), static_cast<std::streamsize>(Room));
      return static_cast<std::size_t>(In.gcount());
    });
  }
  const auto CannotRead = [&Path](const std::string &Why) {
    return ToolError{ToolUsageOrIoError, "cannot read '" + Path + "': " + Why};
  };
  const int File = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (File < 0) {
    throw CannotRead(SystemErrorText());
  }
  const struct Closer {
    int File;
    ~Closer() { ::close(File); }
  } Closing{File};
  struct stat Status {};
  if (::fstat(File, &Status) != 0) {
    throw CannotRead(SystemErrorText());
  }
  if (S_ISDIR(Status.st_mode)) {
    throw CannotRead("it is a directory");
  }
  const auto ReadSome = [&](std::uint8_t *Into, std::size_t Room) -> std::size_t {
    for (;;) {
      const ssize_t Got = ::read(File, Into, Room);
      if (Got >= 0) {
        return static_cast<std::size_t>(Got);
      }
      if (errno != EINTR) {
        throw CannotRead(SystemErrorText());
      }
    }
  };
  // The size of a regular file or a block device is known before anything is read: one buffer
  // of that size, filled by reads of all that remains.
  std::optional<std::uint64_t> Size;
  if (S_ISREG(Status.st_mode)) {
    Size = static_cast<std::uint64_t>(Status.st_size);
  } else if (S_ISBLK(Status.st_mode)) {
    const off_t End = ::lseek(File, 0, SEEK_END);
    if (End < 0 || ::lseek(File, 0, SEEK_SET) != 0) {
      throw CannotRead(SystemErrorText());
    }
    Size = static_cast<std::uint64_t>(End);
  }
  if (!Size) {
    return ReadUpToTheLimit(Path, ReadSome);
  }
  if (*Size > MaximumInputSize) {
    throw TooLarge(Path, Size);
  }
  Bytes Content(static_cast<std::size_t>(*Size));
  std::size_t Filled = 0;
  while (Filled < Content.size()) {
    const std::size_t Got = ReadSome(Content.data() + Filled, Content.size() - Filled);
    if (Got == 0) {
      break; // the file was cut short while it was read
    }
    Filled += Got;
  }
  Content.resize(Filled);
  return Content;
}

void RefuseMissingImage(const std::string &Image, const std::string &Output) {
  struct stat Status {};
  if (Image == "-" || ::stat(Image.c_str(), &Status) == 0 ||
      (errno != ENOENT && errno != ENOTDIR)) {
    return; // there, or not there for a reason that reading it says
  }
  const std::string Missing = SystemErrorText();
  std::string Message =
      "cannot read '" + Image + "', taken as IMAGE (OUTPUT is '" + Output + "'): " + Missing;
  // Only a regular file is read to tell: a device or a FIFO named as OUTPUT is not consumed.
  if (Output != "-" && ::stat(Output.c_str(), &Status) == 0 && S_ISREG(Status.st_mode) &&
      static_cast<std::uint64_t>(Status.st_size) <= MaximumInputSize) {
    std::istringstream None;
    if (HoldsVolume(FwImage::ParseImage(ReadInput(Output, None)).Root)) {
      Message += "; '" + Output +
                 "' is a firmware image: were the two given the other way round? IMAGE, the "
                 "image read, comes first, then OUTPUT, the one written";
    }
  }
  throw ToolError{ToolUsageOrIoError, Message};
}

void RefuseStandardInputTwice(const std::vector<std::string> &Inputs,
                              const std::vector<std::string> &Names) {
  std::vector<std::string> Read;
  for (std::size_t Index = 0; Index < Inputs.size(); Index++) {
    if (Inputs[Index] == "-") {
      Read.push_back(Names[std::min(Index, Names.size() - 1)]);
    }
  }
  if (Read.size() > 1) {
    throw UsageError("standard input can be read only once, and " +
                     (Read[0] == Read[1] ? "two of " + Read[0] + " are"
                                         : Read[0] + " and " + Read[1] + " are both") +
                     " -: give all but one of them as files");
  }
}

FwImage::FirmwareImage ReadImage(const std::string &Path, std::istream &In, bool AllowUnopened) {
  FwImage::FirmwareImage Image = FwImage::ParseImage(ReadInput(Path, In));
  if (AllowUnopened) {
    FwImage::AcceptUnopened(Image.Root);
  }
  return Image;
}

namespace {

// What --sign-key, --sign-cert, --monotonic-count and --unsigned-output ask, their files read.
FwImage::CapsuleSigning ReadCapsuleSigning(const CapsuleOptions &Options, std::istream &In) {
  FwImage::CapsuleSigning Signing;
  SigningFilesOf(Options);
  if (!Options.Key.empty() && Options.UnsignedOutput) {
    throw UsageError("--unsigned-output keeps the old signature, --sign-key makes a new one: "
                     "give one of them");
  }
  if (!Options.Count.empty()) {
    Signing.MonotonicCount = ParseNumber64("--monotonic-count", Options.Count);
  }
  if (!Options.Key.empty()) {
    Signing.Key =
        FwImage::SigningKey{ReadInput(Options.Key, In), ReadInput(Options.Certificate, In)};
  }
  Signing.UnsignedOutput = Options.UnsignedOutput;
  return Signing;
}

} // namespace

std::optional<FwImage::StandardCompressionVariant>
ParseCompressionVariant(const std::string &VariantText) {
  if (VariantText == "efi11") {
    return FwImage::StandardCompressionVariant::Efi11;
  }
  if (VariantText == "large-window") {
    return FwImage::StandardCompressionVariant::LargeWindow;
  }
  if (!VariantText.empty()) {
    throw UsageError("--compression-variant is efi11 or large-window, not " + VariantText);
  }
  return std::nullopt;
}

FwImage::FirmwareImage InCapsule(const std::string &Path, FwImage::FirmwareImage Read,
                                 const CapsuleOptions &Capsule, bool AllowUnopened,
                                 std::istream &In) {
  FwImage::CapsuleSigning Signing = ReadCapsuleSigning(Capsule, In);
  if (!FwImage::IsCapsule(Read)) {
    if (Signing.Key || Signing.MonotonicCount || Signing.UnsignedOutput) {
      throw UsageError("--sign-key, --sign-cert, --monotonic-count and --unsigned-output are for "
                       "an edit inside a capsule's signed payload, and '" +
                       Path + "' is no capsule");
    }
    return Read;
  }
  FwImage::OrError<FwImage::FirmwareImage> Inner =
      FwImage::ImageInCapsule(std::move(Read), std::move(Signing));
  if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Inner)) {
    throw ToolError{ToolUsageOrIoError, "'" + Path + "': " + Refusal->Message};
  }
  FwImage::FirmwareImage Image = std::move(std::get<FwImage::FirmwareImage>(Inner));
  if (AllowUnopened) {
    FwImage::AcceptUnopened(Image.Root);
  }
  return Image;
}

FwImage::FirmwareImage ImageToEdit(const std::string &Path, std::istream &In, bool AllowUnopened,
                                   const std::string &VariantText, const CapsuleOptions &Capsule) {
  const std::optional<FwImage::StandardCompressionVariant> Variant =
      ParseCompressionVariant(VariantText);
  FwImage::FirmwareImage Image =
      InCapsule(Path, ReadImage(Path, In, AllowUnopened), Capsule, AllowUnopened, In);
  Image.EitherVariantWrittenAs = Variant;
  return Image;
}

} // namespace SectionTool
