// SPDX-License-Identifier: MIT
// The driver's ExtractSection called directly: each verdict, the section tool's fixture
// (also through a volume), and the edges of the section's layout and of the pool.

#include "FirmwareSuite.h"
#include "FirmwareVolumeBuilder.h"

namespace Suite {

namespace {

constexpr const CHAR16 *FixtureSectionPath = u"\\crc32\\fixture.sec";
constexpr const CHAR16 *FixtureRawPath = u"\\crc32\\fixture.raw";

// Largest value that the three-byte Size field of a section header can hold.
constexpr UINT32 MaximumSectionSize = 0xFFFFFF;

struct EXTRACT_RESULT_CASE {
  const char *Name;
  bool CorrectCrc;
  bool Override;
  // Authentication status expected from the call. With Strict set, ExpectExtracted turns
  // TestFailedWord into an expected refusal, so the table serves both images.
  UINT32 Word;
};

} // namespace

// The order of the table matters: the last case repeats the changed payload after the override
// case, so a policy that stayed in force would show up as OverrideWord.
VOID ExtractResultCases() {
  const EXTRACT_RESULT_CASE Cases[] = {
      {"extract-matching-crc", true, false, SignedWord},
      {"extract-changed-payload", false, false, TestFailedWord},
      {"extract-override-installed", false, true, OverrideWord},
      {"extract-override-removed-again", false, false, TestFailedWord},
  };
  for (const EXTRACT_RESULT_CASE &Case : Cases) {
    BeginCase(Case.Name);
    UINT8 *Section = BuildSection({.PayloadLength = 4096, .CorrectCrc = Case.CorrectCrc});
    if (Case.Override) {
      InstallOverridePolicy();
    }
    EXTRACTION Result = Extract(Section);
    if (Case.Override) {
      RemoveOverridePolicy();
    }
    const UINTN CrcCalls = Result.Calls.CalculateCrc32;
    ExpectExtracted(Result, Section + HeaderLength, 4096, Case.Word);
    // With the override policy installed the driver must skip the CRC altogether, so the count is
    // 0; otherwise exactly one calculation is expected, even where the strict image refuses the
    // section.
    Expect(CrcCalls == (Case.Override ? 0U : 1U), "CalculateCrc32 calls", CrcCalls,
           Case.Override ? 0 : 1);
    FreePoolIfSet(Section);
    EndCase();
  }
}

// The section tool's fixture (zlib's CRC) opened by the firmware's CalculateCrc32, directly
// and through a volume.
VOID FixtureCases(bool VolumePath) {
  UINT8 *Section = nullptr;
  UINT8 *Raw = nullptr;
  UINTN SectionSize = 0;
  UINTN RawSize = 0;
  // Both files are read once, ahead of the cases that share them; the statuses are kept so that
  // each case reports a failed read as its own failure.
  const EFI_STATUS SectionRead = ReadBootFile(FixtureSectionPath, &Section, &SectionSize);
  const EFI_STATUS RawRead = ReadBootFile(FixtureRawPath, &Raw, &RawSize);

  BeginCase("extract-section-packed-by-the-tool");
  if (ExpectStatus(SectionRead, EFI_SUCCESS, "read fixture.sec") &&
      ExpectStatus(RawRead, EFI_SUCCESS, "read fixture.raw")) {
    EXTRACTION Result = Extract(Section);
    ExpectExtracted(Result, Raw, RawSize, SignedWord);
  }
  EndCase();

  if (VolumePath && BeginCaseThroughTheFirmware("volume-section-packed-by-the-tool")) {
    if (Expect(!EFI_ERROR(SectionRead) && !EFI_ERROR(RawRead), "fixtures read")) {
      PublishExtractionEntry();
      const VOLUME_READ Read = ReadThroughVolume(Section, static_cast<UINT32>(SectionSize));
      // fixture.raw is a whole raw section. The direct call returns it complete, while ReadSection
      // strips the 4-byte section header, so the comparison starts at Raw + 4 and is 4 bytes
      // shorter.
      ExpectReadBack(Read, Raw + 4, RawSize - 4, SignedWord);
    }
    EndCase();
  }
  FreePoolIfSet(Section);
  FreePoolIfSet(Raw);
}

// Needs Driver to be set, since the cases call through it.
VOID ExtractEdgeCases() {
  BeginCase("extract-null-output-buffer");
  {
    UINT8 *Section = BuildSection({.PayloadLength = 64});
    UINTN Size = UnwrittenSize;
    UINT32 Word = UnwrittenWord;
    // Hooked and called by hand because Extract passes the address of its own Output and so cannot
    // pass a null one.
    HookServices(DriverBase, DriverSize, {});
    const EFI_STATUS Status = Driver->ExtractSection(Driver, Section, nullptr, &Size, &Word);
    const DRIVER_CALLS Calls = UnhookServices();
    ExpectStatus(Status, EFI_INVALID_PARAMETER, "ExtractSection status");
    Expect(Size == UnwrittenSize && Word == UnwrittenWord, "nothing written");
    Expect(Calls.AllocatePool == 0, "nothing allocated", Calls.AllocatePool, 0);
    FreePoolIfSet(Section);
  }
  EndCase();

  // Sections the driver refuses: one byte of a good section set to a bad value.
  struct MALFORMED {
    const char *Name;
    UINT32 PayloadLength;
    UINTN Offset;
    UINT8 Value;
  };
  // One byte is enough because the fields are little-endian and their higher bytes are zero here:
  // a payload of 0 gives Size 28, and writing 27 at offset 0 makes it one less than the header; a
  // payload of 16 gives Size 28 + 16 = 44, and 45 at offset 20 puts DataOffset one past it.
  const MALFORMED Malformed[] = {
      {"extract-wrong-guid", 64, 4 + 15, 0x82},     // last GUID byte 0x83
      {"extract-shorter-than-header", 0, 0, 27},    // Size 27 < 28
      {"extract-data-offset-past-end", 16, 20, 45}, // DataOffset 45 > Size 44
  };
  for (const MALFORMED &Case : Malformed) {
    BeginCase(Case.Name);
    UINT8 *Section = BuildSection({.PayloadLength = Case.PayloadLength});
    Section[Case.Offset] = Case.Value;
    ExpectRejected(Extract(Section));
    FreePoolIfSet(Section);
    EndCase();
  }

  BeginCase("extract-zero-length-payload");
  {
    UINT8 *Section = BuildSection({.PayloadLength = 0});
    EXTRACTION Result = Extract(Section);
    // Section only fills the payload argument: with a length of 0 no bytes are compared.
    ExpectExtracted(Result, Section, 0, SignedWord);
    // Offset 24 is the first byte of the stored CRC, after the 4-byte common header, the 16-byte
    // GUID and two 16-bit fields.
    Section[24] = 1;
    Result = Extract(Section);
    ExpectExtracted(Result, Section, 0, TestFailedWord);
    FreePoolIfSet(Section);
  }
  EndCase();

  BeginCase("extract-maximum-size-section");
  {
    // 0xFFFFFF - 28 = 16777187 payload bytes, so header and payload together fill the Size field
    // exactly.
    const UINT32 Length = MaximumSectionSize - HeaderLength;
    UINT8 *Section = BuildSection({.PayloadLength = Length, .Seed = 3});
    if (Expect(Section != nullptr, "16 MiB for the section")) {
      EXTRACTION Result = Extract(Section);
      ExpectExtracted(Result, Section + HeaderLength, Length, SignedWord);
      // Flips one bit in the very last byte, which goes unnoticed unless the CRC covers the
      // payload to its end.
      Section[HeaderLength + Length - 1] ^= 0x40;
      Result = Extract(Section);
      ExpectExtracted(Result, Section + HeaderLength, Length, TestFailedWord);
    }
    FreePoolIfSet(Section);
  }
  EndCase();

  BeginCase("extract-unusual-offset-type-attributes");
  {
    const SECTION_REQUEST Requests[] = {
        {.PayloadLength = 100, .DataOffset = 64},
        {.PayloadLength = 100, .Type = 0x19, .Attributes = 0xFFFF},
        {.PayloadLength = 100, .Type = 0xFF, .Attributes = 0x0003},
        {.PayloadLength = 100, .DataOffset = 4096, .Type = 0x00},
    };
    for (const SECTION_REQUEST &Request : Requests) {
      UINT8 *Section = BuildSection(Request);
      EXTRACTION Result = Extract(Section);
      // The payload is looked for at the requested offset, and SignedWord is expected for each
      // request: neither the type byte nor the attributes may change the verdict.
      ExpectExtracted(Result, Section + Request.DataOffset, 100, SignedWord);
      FreePoolIfSet(Section);
    }
    // An offset inside the header is used as it stands: the payload starts in the header.
    UINT8 *Section = BuildSection({.PayloadLength = 100});
    // DataOffset drops from 28 to 0, so the payload becomes all 28 + 100 = 128 bytes. The stored
    // CRC was made for the last 100 only, hence the failed test.
    Section[20] = 0;
    EXTRACTION Result = Extract(Section);
    ExpectExtracted(Result, Section, 128, TestFailedWord);
    FreePoolIfSet(Section);
  }
  EndCase();

  BeginCase("extract-allocation-fails");
  {
    UINT8 *Section = BuildSection({.PayloadLength = 64});
    // The injected status differs from the expected EFI_OUT_OF_RESOURCES, which shows that the
    // driver reports its own status and does not pass the allocator's on.
    const EXTRACTION Result = Extract(Section, {.AllocatePool = {EFI_INVALID_PARAMETER, false}});
    ExpectStatus(Result.Status, EFI_OUT_OF_RESOURCES, "ExtractSection status");
    Expect(Result.Output == nullptr, "output pointer as the allocator left it",
           reinterpret_cast<UINTN>(Result.Output), 0);
    // The size is stored even though the call fails, unlike the status word: callers cannot take a
    // changed size as a sign of success.
    Expect(Result.Size == 64, "payload length stored", Result.Size, 64);
    Expect(Result.Word == UnwrittenWord, "status word untouched", Result.Word, UnwrittenWord);
    Expect(Result.Calls.CalculateCrc32 == 0 && Result.Calls.CopyMem == 0,
           "nothing tested or copied");
    FreePoolIfSet(Section);
  }
  EndCase();

  BeginCase("extract-allocation-warning-counts-as-success");
  {
    UINT8 *Section = BuildSection({.PayloadLength = 64});
    // UEFI warnings are nonzero but lack the high bit that marks errors, so a driver comparing
    // with EFI_SUCCESS would fail here and lose the block it was given.
    EXTRACTION Result = Extract(Section, {.AllocatePool = {EFI_WARN_BUFFER_TOO_SMALL, true}});
    ExpectExtracted(Result, Section + HeaderLength, 64, SignedWord);
    FreePoolIfSet(Section);
  }
  EndCase();
}

} // namespace Suite
