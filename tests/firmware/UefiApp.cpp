// SPDX-License-Identifier: MIT
#include "UefiApp.h"

#include "Crc32SectionLayout.h"
#include "Uefi/DevicePath.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimpleFileSystem.h"

// Gives UEFI test applications what they need to run without a C runtime: memory and string
// helpers, console lines, boot-volume access and test sections. Firmware access goes through App,
// which InitializeApp fills, so that call has to come first. ReadBootFile and LoadBootImage both
// start from this image's own loaded-image protocol to find the device it came from. ReadBootFile
// and BuildSection hand pool memory to the caller, who releases it with FreePoolIfSet.
UEFI_APP App;

// The compiler may lower aggregate copies and zeroing to these; a freestanding image has to
// bring its own. Plain loops: -ffreestanding keeps them from turning back into calls.
extern "C" VOID *memset(VOID *Buffer, int Value, UINTN Size) {
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<UINT8>(Value);
  }
  return Buffer;
}

extern "C" VOID *memcpy(VOID *Destination, const VOID *Source, UINTN Size) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Size; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

VOID InitializeApp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  App.ImageHandle = ImageHandle;
  App.SystemTable = SystemTable;
  App.BootServices = SystemTable->BootServices;
  // A long run under emulation must not be cut short by the boot manager's watchdog.
  App.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
}

bool IsUBoot() {
  const CHAR16 *Vendor = App.SystemTable->FirmwareVendor;
  const CHAR16 *UBoot = u"Das U-Boot";
  if (Vendor == nullptr) {
    return false;
  }
  // Stops at the first difference or at the end of the expected name, so the test after it holds
  // only when both strings end together. A vendor of "Das U-Boot 2" stops at the space against the
  // terminator and is refused.
  for (; *UBoot != u'\0' && *Vendor == *UBoot; Vendor++, UBoot++) {
  }
  return *Vendor == *UBoot;
}

VOID ShutDown() {
  // U-Boot's ResetSystem(EfiResetShutdown) on x86-64 neither returns nor powers the machine
  // off; a cold reset ends the boot there (QEMU runs with -no-reboot).
#if defined(__x86_64__)
  const EFI_RESET_TYPE Type = IsUBoot() ? EfiResetCold : EfiResetShutdown;
#else
  const EFI_RESET_TYPE Type = EfiResetShutdown;
#endif
  App.SystemTable->RuntimeServices->ResetSystem(Type, EFI_SUCCESS, 0, nullptr);
  // The declaration is [[noreturn]], so control must stay here even if ResetSystem comes back.
  for (;;) {
  }
}

VOID ReportLine::Put(CHAR16 Character) {
  // Characters past Capacity are dropped, so a long line is cut rather than overrunning. The three
  // elements beyond Capacity stay free for the ending that Print adds.
  if (Length < Capacity) {
    Buffer[Length++] = Character;
  }
}

ReportLine &ReportLine::operator<<(const char *Text) {
  for (; *Text != '\0'; Text++) {
    Put(static_cast<CHAR16>(*Text));
  }
  return *this;
}

ReportLine &ReportLine::operator<<(const CHAR16 *Text) {
  for (; *Text != u'\0'; Text++) {
    Put(*Text);
  }
  return *this;
}

namespace {

// Number / 10 and its remainder by long division, one bit at a time: on IA32 and Arm a 64-bit
// division is a call into the compiler's runtime, which the images do not have.
UINT64 DivideByTen(UINT64 Number, UINT32 *Remainder) {
  constexpr UINT32 Ten = 10;
  UINT64 Quotient = 0;
  UINT32 Rest = 0;
  for (UINTN Bit = 64; Bit > 0; Bit--) {
    // Rest is below 10 before each step, so shifting in a bit gives at most 19 and one subtraction
    // is enough. For 23 (binary 10111) Rest runs 1, 2, 5, 11 less 10 = 1, then 3, which leaves
    // quotient 2 and remainder 3.
    Rest = (Rest << 1) | static_cast<UINT32>((Number >> (Bit - 1)) & 1);
    Quotient <<= 1;
    if (Rest >= Ten) {
      Rest -= Ten;
      Quotient |= 1;
    }
  }
  *Remainder = Rest;
  return Quotient;
}

} // namespace

ReportLine &ReportLine::operator<<(UINT64 Number) {
  // The largest UINT64, 18446744073709551615, has exactly 20 digits.
  CHAR16 Digits[20];
  UINTN Count = 0;
  // The body runs once even for zero, which therefore prints as "0". Digits come out lowest first:
  // 305 is stored as 5, 0, 3 and then emitted from the back.
  do {
    UINT32 Digit = 0;
    Number = DivideByTen(Number, &Digit);
    Digits[Count++] = static_cast<CHAR16>(u'0' + Digit);
  } while (Number != 0);
  while (Count > 0) {
    Put(Digits[--Count]);
  }
  return *this;
}

// Prints exactly Digits digits, highest first: 0x1F with the default of 8 gives 0x0000001F, and
// higher digits that do not fit are left out. Digits may be at most 16, since a larger count would
// shift by 64 bits or more.
ReportLine &ReportLine::Hex(UINT64 Number, UINTN Digits) {
  Put(u'0');
  Put(u'x');
  for (UINTN Index = Digits; Index > 0; Index--) {
    Put(u"0123456789ABCDEF"[(Number >> (4 * (Index - 1))) & 0xF]);
  }
  return *this;
}

VOID ReportLine::Print() {
  Buffer[Length] = u'\r';
  Buffer[Length + 1] = u'\n';
  Buffer[Length + 2] = u'\0';
  App.SystemTable->ConOut->OutputString(App.SystemTable->ConOut, Buffer);
  // Emptying the line lets the same object build the next one.
  Length = 0;
}

VOID *AllocatePoolOrNull(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(App.BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID FreePoolIfSet(VOID *Buffer) {
  if (Buffer != nullptr) {
    App.BootServices->FreePool(Buffer);
  }
}

VOID Fill(VOID *Buffer, UINTN Size, UINT8 Value) {
  App.BootServices->SetMem(Buffer, Size, Value);
}

VOID Copy(VOID *Destination, const VOID *Source, UINTN Length) {
  App.BootServices->CopyMem(Destination, Source, Length);
}

bool BytesEqual(const VOID *Left, const VOID *Right, UINTN Length) {
  const UINT8 *A = static_cast<const UINT8 *>(Left);
  const UINT8 *B = static_cast<const UINT8 *>(Right);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

bool GuidEqual(const EFI_GUID &Left, const EFI_GUID &Right) {
  return BytesEqual(&Left, &Right, sizeof(EFI_GUID));
}

// Each step runs only if the one before succeeded. If the file cannot be opened, Data and Size are
// left untouched, so callers should initialise them. After a failed or short read the buffer is
// still in Data and still the caller's to free.
EFI_STATUS ReadBootFile(const CHAR16 *Path, UINT8 **Data, UINTN *Size) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = App.BootServices->HandleProtocol(
      App.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  if (!EFI_ERROR(Status)) {
    Status =
        App.BootServices->HandleProtocol(Self->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                         reinterpret_cast<VOID **>(&Volume));
  }
  if (!EFI_ERROR(Status)) {
    Status = Volume->OpenVolume(Volume, &Root);
  }
  if (!EFI_ERROR(Status)) {
    Status = Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
    // The root is closed whether or not Open succeeded; the file handle does not depend on it.
    Root->Close(Root);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Seeking to the end and asking for the position yields the file's size. An empty file still
  // gets a one-byte buffer, so a null Data means that allocation failed.
  UINT64 End = 0;
  File->SetPosition(File, EFI_FILE_POSITION_END);
  File->GetPosition(File, &End);
  File->SetPosition(File, 0);
  *Size = End;
  *Data = static_cast<UINT8 *>(AllocatePoolOrNull(End == 0 ? 1 : End));
  // Read takes the buffer's capacity in Size and replaces it with the bytes delivered, which is
  // why Size is compared with End afterwards to catch a short read.
  Status = *Data == nullptr ? EFI_OUT_OF_RESOURCES : File->Read(File, Size, *Data);
  File->Close(File);
  if (!EFI_ERROR(Status) && *Size != End) {
    Status = EFI_DEVICE_ERROR;
  }
  return Status;
}

namespace {

UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The length is stored as two bytes, low byte first: 0x2C, 0x01 is 300.
  return Node->Length[0] | (static_cast<UINTN>(Node->Length[1]) << 8);
}

// The bytes of a device path up to (not including) its end node.
UINTN DevicePathPrefixLength(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  const UINT8 *Node = Start;
  // Each node's length covers its own header and is the distance to the next node, so the walk
  // depends on a well-formed path that has an end node.
  while (reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)->Type != END_DEVICE_PATH_TYPE) {
    Node += DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node));
  }
  return static_cast<UINTN>(Node - Start);
}

UINTN StringLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != u'\0') {
    Length++;
  }
  return Length;
}

// Writes only the four-byte node header; the caller places any data that follows.
VOID PutNode(UINT8 *Node, UINT8 Type, UINT8 SubType, UINTN Length) {
  Node[0] = Type;
  Node[1] = SubType;
  Node[2] = static_cast<UINT8>(Length);
  Node[3] = static_cast<UINT8>(Length >> 8);
}

} // namespace

bool BootFileExists(const CHAR16 *Path) {
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  // Reads the whole file to find out, so one that exists but cannot be read or allocated counts as
  // absent. Data may be set even on failure and is freed either way.
  const bool Present = !EFI_ERROR(ReadBootFile(Path, &Data, &Size));
  FreePoolIfSet(Data);
  return Present;
}

EFI_STATUS LoadBootImage(const CHAR16 *Path, EFI_HANDLE *Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  EFI_STATUS Status = App.BootServices->HandleProtocol(
      App.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  if (!EFI_ERROR(Status)) {
    Status = App.BootServices->HandleProtocol(Self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                              reinterpret_cast<VOID **>(&Device));
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The volume's device path, then a file-path node, then the end node.
  const UINTN Prefix = DevicePathPrefixLength(Device);
  // Header plus the path in two-byte characters with its terminator: a six-character path takes 4
  // + 7 * 2 = 18 bytes.
  const UINTN FileNode = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (StringLength(Path) + 1) * 2;
  UINT8 *Full = static_cast<UINT8 *>(
      AllocatePoolOrNull(Prefix + FileNode + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Full == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Copy(Full, Device, Prefix);
  PutNode(Full + Prefix, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileNode);
  Copy(Full + Prefix + sizeof(EFI_DEVICE_PATH_PROTOCOL), Path, FileNode - 4);
  PutNode(Full + Prefix + FileNode, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
          sizeof(EFI_DEVICE_PATH_PROTOCOL));
  *Image = nullptr;
  // With no source buffer given, the firmware reads the image from the device path itself. The
  // image is loaded but not started.
  Status = App.BootServices->LoadImage(false, App.ImageHandle,
                                       reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Full), nullptr,
                                       0, Image);
  // The path was only needed for the call, so it is freed whether or not loading succeeded.
  App.BootServices->FreePool(Full);
  return Status;
}

VOID *FindConfigurationTable(const EFI_GUID &Guid) {
  for (UINTN Index = 0; Index < App.SystemTable->NumberOfTableEntries; Index++) {
    if (GuidEqual(App.SystemTable->ConfigurationTable[Index].VendorGuid, Guid)) {
      return App.SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

UINT32 Crc32Of(const UINT8 *Data, UINTN Length) {
  static UINT32 Table[256];
  static bool TableReady = false;
  // The table is computed on the first call and kept for later ones.
  if (!TableReady) {
    for (UINT32 Byte = 0; Byte < 256; Byte++) {
      UINT32 Value = Byte;
      for (int Bit = 0; Bit < 8; Bit++) {
        // One step per bit, lowest bit first. Byte 0x80 shifts down to 1 in seven steps, and the
        // eighth makes its entry 0xEDB88320.
        Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320U : Value >> 1;
      }
      Table[Byte] = Value;
    }
    TableReady = true;
  }
  // Starts from all ones and is inverted at the end, so empty data gives 0.
  UINT32 Crc = 0xFFFFFFFFU;
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc = Table[(Crc ^ Data[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return ~Crc;
}

VOID FillPattern(UINT8 *Payload, UINTN Length, UINT8 Seed) {
  for (UINTN Index = 0; Index < Length; Index++) {
    // The product's low byte repeats every 256 positions; the shifted index alters the pattern
    // every 512 bytes. Index 0 gives Seed, while index 512 gives Seed ^ 1.
    Payload[Index] = static_cast<UINT8>((Index * 131) ^ (Index >> 9) ^ Seed);
  }
}

UINT8 *BuildSection(const SECTION_REQUEST &Request) {
  const UINT32 Size = Request.DataOffset + Request.PayloadLength;
  UINT8 *Section = static_cast<UINT8 *>(AllocatePoolOrNull(Size));
  if (Section == nullptr) {
    return nullptr;
  }
  // Pool memory is not zeroed on allocation, so the area before the payload is cleared to keep any
  // bytes the header does not write defined.
  Fill(Section, Request.DataOffset, 0);
  UINT8 *Payload = Section + Request.DataOffset;
  if (Request.Payload != nullptr) {
    Copy(Payload, Request.Payload, Request.PayloadLength);
  } else {
    FillPattern(Payload, Request.PayloadLength, Request.Seed);
  }
  const UINT32 Crc = Crc32Of(Payload, Request.PayloadLength);
  // Written last because it carries the payload's checksum, which covers neither the header nor
  // any gap before the payload. The inverted value differs from the right one in every bit, so it
  // can never match by chance.
  WriteCrc32SectionHeader(Section, {.SectionSize = Size,
                                    .Type = Request.Type,
                                    .DataOffset = Request.DataOffset,
                                    .Attributes = Request.Attributes,
                                    .PayloadCrc32 = Request.CorrectCrc ? Crc : ~Crc});
  return Section;
}
