// Opening a name relative to an open folder, and what an open handle is (windows/native.h).
#include "platform/windows/native.h"

#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/windows/win32.h"

namespace {

// The native calls that open a name relative to an open folder, from ntdll (always
// loaded), looked up at run time: the program links no import library of ntdll's, and
// its imports stay those of the system DLLs it always had.
using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                          PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                          ULONG, PVOID, ULONG);
using StatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);

struct Native {
  NtCreateFileCall create = nullptr;
  StatusToErrorCall to_error = nullptr;
  Native() {
    if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      create = reinterpret_cast<NtCreateFileCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      to_error = reinterpret_cast<StatusToErrorCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
  }
};

// Looked up once, before the run starts.
const Native native_calls;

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
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = native_calls.create(
      &h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | (follow ? 0 : FILE_OPEN_REPARSE_POINT),
      nullptr, 0);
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

bool held_by_another(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED || code == ERROR_USER_MAPPED_FILE;
}

// A call that this system (or wine) does not have, rather than one that failed.
bool not_offered(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}
