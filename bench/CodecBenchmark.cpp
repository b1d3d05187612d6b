// SPDX-License-Identifier: MIT
// Standard compression (both variants, our own codec) and Brotli (libbrotli) against liblzma at
// preset 6 on the same content: the first 4 MiB of the firmware's own DXE volume, decoded from
// the largest LZMA section of IMAGE. Times are the median of interleaved rounds; each peak
// memory is the most the process gains while one codec runs once, in a child of its own.
// Prints "codec,MEASURE,OURS,LIBLZMA,UNIT,RATIO,GOAL" rows.
//
// usage: crc32_codec_benchmark IMAGE

#include "Timing.h"

#include "Brotli.h"
#include "BrotliEncoder.h"
#include "FirmwareImage.h"
#include "StandardCompression.h"
#include "StandardCompressionEncoder.h"

#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;
using FwImage::StandardCompressionVariant;

// Upper bound only: main takes a smaller decoded section whole, so the rows can describe less than
// 4 MiB.
constexpr std::size_t ContentSize = 4 << 20;
constexpr int LzmaPreset = 6;
constexpr unsigned Rounds = 5;
constexpr std::uint64_t Limit = 512ULL << 20;

// Walks the whole subtree and returns a pointer into it, so the parsed image must outlive the
// result. Returns null when neither Node nor anything below it holds decoded bytes.
const FwImage::Element *LargestDecoded(const FwImage::Element &Node) {
  const FwImage::Element *Best = Node.Decoded ? &Node : nullptr;
  for (const FwImage::Element &Child : Node.Children) {
    const FwImage::Element *Found = LargestDecoded(Child);
    // The strict comparison keeps the earlier element when two decoded sizes are equal, with a
    // parent coming before its children.
    if (Found && (!Best || Found->Decoded->size() > Best->Decoded->size())) {
      Best = Found;
    }
  }
  return Best;
}

// Encoder and decoder both take their options from here. A raw LZMA stream has no header to carry
// its properties, so the two sides must agree on them beforehand.
lzma_options_lzma LzmaOptions() {
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, LzmaPreset);
  return Options;
}

Bytes LzmaEncode(const Bytes &Content) {
  lzma_options_lzma Options = LzmaOptions();
  // The filter entry keeps a pointer to Options, which must therefore live until the call returns.
  // The LZMA_VLI_UNKNOWN entry ends the chain.
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // liblzma does not grow this buffer; output that does not fit makes the call fail and the
  // function throw. For 4 MiB of content the room is 4194304 + 2097152 + 4096 = 6295552 bytes.
  Bytes Out(Content.size() + Content.size() / 2 + 4096);
  std::size_t Written = 0;
  if (lzma_raw_buffer_encode(Filters, nullptr, Content.data(), Content.size(), Out.data(), &Written,
                             Out.size()) != LZMA_OK) {
    throw std::runtime_error("liblzma could not encode");
  }
  Out.resize(Written);
  return Out;
}

// Size must be the exact decoded length, which the raw stream does not record.
Bytes LzmaDecode(const Bytes &Stream, std::size_t Size) {
  lzma_options_lzma Options = LzmaOptions();
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes Out(Size);
  std::size_t In = 0, Written = 0;
  const lzma_ret Code = lzma_raw_buffer_decode(Filters, nullptr, Stream.data(), &In, Stream.size(),
                                               Out.data(), &Written, Out.size());
  // Several return codes are accepted, so the byte count decides: a decode that stops short of
  // Size throws whatever the code. Whether the bytes are right is checked by main's comparison.
  if ((Code != LZMA_OK && Code != LZMA_STREAM_END && Code != LZMA_BUF_ERROR) || Written != Size) {
    throw std::runtime_error("liblzma could not decode");
  }
  return Out;
}

Bytes Ours(const Bytes &Content, StandardCompressionVariant Variant) {
  // If the result holds an error instead of bytes, std::get throws and the benchmark ends, as
  // nothing here catches it.
  return std::get<Bytes>(FwImage::EncodeStandardCompression(Content, Variant));
}

Bytes OursDecoded(const Bytes &Stream, StandardCompressionVariant Variant) {
  return std::get<Bytes>(
      FwImage::DecodeStandardCompression(FwImage::ByteView(Stream), Variant, Limit));
}

// The median time of each task, the tasks taking turns round by round.
std::vector<std::uint64_t> Interleaved(const std::vector<std::function<void()>> &Tasks,
                                       unsigned Count = Rounds) {
  std::vector<std::vector<std::uint64_t>> Times(Tasks.size());
  for (unsigned Round = 0; Round < Count; Round++) {
    // Running each task once per round spreads a slow spell of the machine over all of them
    // instead of charging it to one. Times keeps the order of Tasks, and callers pick out medians
    // by that index.
    for (std::size_t Index = 0; Index < Tasks.size(); Index++) {
      const auto Start = Timing::Clock::now();
      Tasks[Index]();
      Times[Index].push_back(Timing::Nanoseconds(Timing::Clock::now() - Start));
    }
  }
  std::vector<std::uint64_t> Medians;
  for (const auto &Each : Times) {
    Medians.push_back(Timing::Median(Each));
  }
  return Medians;
}

// Field must include the colon and stand at the start of its line. Returns 0 if no line matches.
std::uint64_t StatusKib(const char *Field) {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind(Field, 0) == 0) {
      // stoull skips the blanks before the number and stops at the unit after it, so "VmRSS:
      // 1234 kB" gives 1234.
      return std::stoull(Line.substr(std::string(Field).size()));
    }
  }
  return 0;
}

// The most resident memory Task adds, in KiB, run once in a child: the peak is reset first.
std::uint64_t PeakKib(const std::function<void()> &Task) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    throw std::runtime_error("no pipe");
  }
  const pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    // Writing 5 makes Linux lower the peak, VmHWM, to the current resident size. The temporary
    // stream is destroyed at the end of this statement, which flushes the write before Before is
    // read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t Before = StatusKib("VmRSS:");
    Task();
    // Pages inherited from the parent are in both figures and cancel out: 20000 KiB before and a
    // peak of 28192 KiB give 8192.
    const std::uint64_t Gained = StatusKib("VmHWM:") - Before;
    if (write(Pipe[1], &Gained, sizeof Gained) != sizeof Gained) {
      _exit(1);
    }
    // _exit skips the flushing of stdio, so rows still buffered in the parent when it forked are
    // not printed a second time by the child.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies before writing gives end of
  // file below; otherwise the read would block forever.
  close(Pipe[1]);
  std::uint64_t Gained = 0;
  const bool Read = read(Pipe[0], &Gained, sizeof Gained) == sizeof Gained;
  close(Pipe[0]);
  int Status = 0;
  // Reaps the child. Its exit status is not examined, since a failed task already shows as a short
  // read.
  waitpid(Child, &Status, 0);
  if (!Read) {
    throw std::runtime_error("the measuring child failed");
  }
  return Gained;
}

// The ratio is Ours over Lzma, so below 1 means smaller or faster than liblzma: 30 ms against 60
// ms prints 0.5000. Goal is only printed beside it, never enforced.
void Row(const std::string &Measure, double Ours, double Lzma, const char *Unit, const char *Goal) {
  std::printf("codec,%s,%.1f,%.1f,%s,%.4f,%s\n", Measure.c_str(), Ours, Lzma, Unit,
              Lzma > 0 ? Ours / Lzma : 0.0, Goal);
}

} // namespace

int main(int ArgumentCount, char **Arguments) {
  if (ArgumentCount != 2) {
    std::cerr << "usage: crc32_codec_benchmark IMAGE\n";
    return 2;
  }
  std::ifstream File(Arguments[1], std::ios::binary);
  const FwImage::FirmwareImage Image =
      FwImage::ParseImage(Bytes(std::istreambuf_iterator<char>(File), {}));
  const FwImage::Element *Section = LargestDecoded(Image.Root);
  if (!Section) {
    std::cerr << "no decoded section in " << Arguments[1] << "\n";
    return 1;
  }
  const Bytes Content(Section->Decoded->begin(),
                      Section->Decoded->begin() + static_cast<std::ptrdiff_t>(std::min(
                                                      ContentSize, Section->Decoded->size())));
  const double Mib = static_cast<double>(Content.size()) / (1 << 20);
  const Bytes Lzma = LzmaEncode(Content);
  const Bytes Efi11 = Ours(Content, StandardCompressionVariant::Efi11);
  const Bytes Large = Ours(Content, StandardCompressionVariant::LargeWindow);
  const Bytes Brotli = std::get<Bytes>(FwImage::EncodeBrotliPayload(Content, 22, 0, 0));
  // Every stream must decode to the content before any row is printed, so no figure comes from a
  // codec that loses data.
  if (LzmaDecode(Lzma, Content.size()) != Content ||
      OursDecoded(Efi11, StandardCompressionVariant::Efi11) != Content ||
      OursDecoded(Large, StandardCompressionVariant::LargeWindow) != Content ||
      std::get<Bytes>(FwImage::DecodeBrotliSection(FwImage::ByteView(Brotli), Limit)) != Content) {
    std::cerr << "a codec did not give the content back\n";
    return 1;
  }
  std::printf("codec,content of the DXE volume,%.2f,,MiB,,\n", Mib);
  const double LzmaBytes = static_cast<double>(Lzma.size());
  Row("stream size EFI 1.1 vs LZMA preset 6", static_cast<double>(Efi11.size()), LzmaBytes, "bytes",
      "");
  Row("stream size large-window vs LZMA preset 6", static_cast<double>(Large.size()), LzmaBytes,
      "bytes", "");
  Row("stream size Brotli vs LZMA preset 6", static_cast<double>(Brotli.size()), LzmaBytes, "bytes",
      "");

  // Index 0 is liblzma, the divisor in the rows below; reordering these tasks means changing those
  // indices too.
  const std::vector<std::uint64_t> Decode = Interleaved({
      [&] { LzmaDecode(Lzma, Content.size()); },
      [&] { OursDecoded(Efi11, StandardCompressionVariant::Efi11); },
      [&] { OursDecoded(Large, StandardCompressionVariant::LargeWindow); },
      [&] { FwImage::DecodeBrotliSection(FwImage::ByteView(Brotli), Limit); },
  });
  Row("decode EFI 1.1 vs liblzma", Decode[1] / 1e6, Decode[0] / 1e6, "ms", "<= 0.6");
  Row("decode large-window vs liblzma", Decode[2] / 1e6, Decode[0] / 1e6, "ms", "<= 0.6");
  Row("decode Brotli vs liblzma", Decode[3] / 1e6, Decode[0] / 1e6, "ms", "");

  const std::vector<std::uint64_t> Encode = Interleaved({
      [&] { LzmaEncode(Content); },
      [&] { Ours(Content, StandardCompressionVariant::Efi11); },
      [&] { Ours(Content, StandardCompressionVariant::LargeWindow); },
  });
  Row("encode EFI 1.1 vs liblzma preset 6", Encode[1] / 1e6, Encode[0] / 1e6, "ms", "<= 1.5");
  Row("encode large-window vs liblzma preset 6", Encode[2] / 1e6, Encode[0] / 1e6, "ms", "<= 1.5");
  // A single round, run apart from the others: its median is that one time, and the liblzma figure
  // beside it comes from the rounds above.
  const std::vector<std::uint64_t> BrotliEncode =
      Interleaved({[&] { FwImage::EncodeBrotliPayload(Content, 22, 0, 0); }}, 1);
  Row("encode Brotli (quality 11) vs liblzma preset 6", BrotliEncode[0] / 1e6, Encode[0] / 1e6,
      "ms", "");

  const double ContentKib = static_cast<double>(Content.size()) / 1024;
  const struct {
    const char *Name;
    std::function<void()> Task;
    const char *Goal;
  } Peaks[] = {
      {"decode EFI 1.1", [&] { OursDecoded(Efi11, StandardCompressionVariant::Efi11); }, "<= 2"},
      {"decode large-window", [&] { OursDecoded(Large, StandardCompressionVariant::LargeWindow); },
       "<= 2"},
      {"encode EFI 1.1", [&] { Ours(Content, StandardCompressionVariant::Efi11); }, "<= 2"},
      {"encode large-window", [&] { Ours(Content, StandardCompressionVariant::LargeWindow); },
       "<= 2"},
      {"decode Brotli", [&] { FwImage::DecodeBrotliSection(FwImage::ByteView(Brotli), Limit); },
       ""},
      {"encode Brotli", [&] { FwImage::EncodeBrotliPayload(Content, 22, 0, 0); }, ""},
      {"decode liblzma", [&] { LzmaDecode(Lzma, Content.size()); }, ""},
      {"encode liblzma preset 6", [&] { LzmaEncode(Content); }, ""},
  };
  for (const auto &Each : Peaks) {
    const std::uint64_t Kib = PeakKib(Each.Task);
    // Unlike the rows above, the second figure is the content's size, not liblzma's result. A gain
    // of 6144 KiB on 4096 KiB of content prints 6.0, 4.0 and 1.5000, within a goal of "<= 2".
    std::printf("codec,peak memory %s vs the content,%.1f,%.1f,MiB,%.4f,%s\n", Each.Name,
                static_cast<double>(Kib) / 1024, ContentKib / 1024,
                static_cast<double>(Kib) / ContentKib, Each.Goal);
  }
  return 0;
}
