// Opening a name relative to an open folder, and what an open handle is (windows/native.h).
#include "platform/windows/native.h"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/windows/files.h"
#include "platform/windows/win32.h"

namespace {

// The native calls that open a name relative to an open folder, from ntdll (always
// loaded), looked up at run time: the program links no import library of ntdll's, and
// its imports stay those of the system DLLs it always had.
using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                          PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                          ULONG, PVOID, ULONG);
using StatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);
using NtQueryVolumeCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using NtSetInformationCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using NtQueryObjectCall = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

struct Native {
  NtCreateFileCall create = nullptr;
  StatusToErrorCall to_error = nullptr;
  NtQueryVolumeCall query_volume = nullptr;
  NtSetInformationCall set_information = nullptr;
  NtQueryObjectCall query_object = nullptr;
  Native() {
    if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      create = reinterpret_cast<NtCreateFileCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      to_error = reinterpret_cast<StatusToErrorCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
      query_volume = reinterpret_cast<NtQueryVolumeCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
      set_information = reinterpret_cast<NtSetInformationCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
      query_object = reinterpret_cast<NtQueryObjectCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
    }
  }
};

// Looked up once, before the run starts.
const Native native_calls;

// OBJ_DONT_REPARSE (Windows 10 1803 and later): the system then follows no reparse
// point while it parses the name, not even one put there after the walk looked. An
// older system refuses the flag with STATUS_INVALID_PARAMETER; from then on the opens
// do without it, and FILE_OPEN_REPARSE_POINT on each one name alone still holds.
constexpr ULONG kDontReparse = 0x00001000;
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
std::atomic<bool> dont_reparse_taken{true};

// Room for an object's name as NtQueryObject gives it: a UNICODE_STRING and its
// letters. Only the run's one thread asks for names (FilePrimitives).
alignas(UNICODE_STRING) unsigned char object_name[sizeof(UNICODE_STRING) + 32768 * sizeof(wchar_t)];

// FileFsDeviceInformation and what it says of a share, from the driver kit's headers.
constexpr ULONG kFsDeviceInformation = 4;
constexpr ULONG kRemoteDevice = 0x00000010;  // FILE_REMOTE_DEVICE
struct FsDeviceInformation {
  ULONG device_type;
  ULONG characteristics;
};

}  // namespace

// Opens |name| (|length| units, no separator) in the folder open as |folder|; the Win32
// error in |code| on failure. Never through a reparse point, unless |follow|.
HANDLE open_in(HANDLE folder, const wchar_t* name, std::size_t length, ACCESS_MASK access,
               DWORD share, ULONG disposition, ULONG options, DWORD& code, bool follow) {
  if (native_calls.create == nullptr) {
    code = ERROR_CALL_NOT_IMPLEMENTED;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name);
  text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  const bool dont_reparse = !follow && dont_reparse_taken.load(std::memory_order_relaxed);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text,
                             OBJ_CASE_INSENSITIVE | (dont_reparse ? kDontReparse : 0), folder,
                             nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = native_calls.create(
      &h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | (follow ? 0 : FILE_OPEN_REPARSE_POINT),
      nullptr, 0);
  if (status == kInvalidParameter && dont_reparse) {
    dont_reparse_taken.store(false, std::memory_order_relaxed);
    return open_in(folder, name, length, access, share, disposition, options, code, follow);
  }
  if (status >= 0) return h;
  code = native_calls.to_error != nullptr ? native_calls.to_error(status) : ERROR_GEN_FAILURE;
  return INVALID_HANDLE_VALUE;
}

// The volume and the 128-bit file index; the 64-bit index where the file system has no
// 128-bit one (before Windows 8, FAT).
bool id_of(HANDLE h, FileId& id) {
  FILE_ID_INFO info;
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    static_assert(sizeof info.FileId.Identifier == sizeof id.index);
    id.volume = info.VolumeSerialNumber;
    std::memcpy(id.index, info.FileId.Identifier, sizeof id.index);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (!GetFileInformationByHandle(h, &by_handle)) return false;
  id.volume = by_handle.dwVolumeSerialNumber;
  id.index[0] =
      (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  id.index[1] = 0;
  return true;
}

// What the open file is.
bool info_of(HANDLE h, FileInfo& info, int& error) {
  info = FileInfo{};
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    error = EBADF;
    return false;
  }
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
      error = error_from(GetLastError());
      return false;
    }
    // A device, a pipe or the console: no file index, and nothing a log could be.
    return true;
  }
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !id_of(h, info.id)) {
    error = error_from(GetLastError());
    return false;
  }
  info.regular = !standard.Directory;
  info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return true;
}

bool write_all(HANDLE h, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD wrote = 0;
    if (!WriteFile(h, data, want, &wrote, nullptr)) {
      error = error_from(GetLastError());
      return false;
    }
    if (wrote == 0) {
      error = EIO;
      return false;
    }
    data += wrote;
    size -= wrote;
  }
  return true;
}

DWORD set_information(HANDLE h, void* info, ULONG size, ULONG kind) {
  if (native_calls.set_information == nullptr || native_calls.to_error == nullptr)
    return ERROR_CALL_NOT_IMPLEMENTED;
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = native_calls.set_information(h, &io, info, size, kind);
  return status >= 0 ? 0 : native_calls.to_error(status);
}

bool held_by_another(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED || code == ERROR_USER_MAPPED_FILE;
}

// A call that this system (or wine) does not have, rather than one that failed.
bool not_offered(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

bool on_remote_volume(HANDLE h) {
  if (native_calls.query_volume == nullptr) return false;
  IO_STATUS_BLOCK io{};
  FsDeviceInformation device{};
  return native_calls.query_volume(h, &io, &device, sizeof device, kFsDeviceInformation) >= 0 &&
         (device.characteristics & kRemoteDevice) != 0;
}

bool Security::remote(HANDLE folder) {
  return on_remote_volume(folder);
}

std::size_t nt_name_of(HANDLE h, wchar_t* out, std::size_t capacity) {
  if (native_calls.query_object == nullptr || capacity < 2) return 0;
  constexpr ULONG kObjectNameInformation = 1;
  ULONG got = 0;
  if (native_calls.query_object(h, kObjectNameInformation, object_name, sizeof object_name, &got) <
      0)
    return 0;
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(object_name);
  const std::size_t length = name->Length / sizeof(wchar_t);
  if (length + 1 > capacity) return 0;
  std::memcpy(out, name->Buffer, length * sizeof(wchar_t));
  out[length] = L'\0';
  return length;
}
