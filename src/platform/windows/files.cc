// The files of a run on Windows: wide names of any length, handles opened so that the
// board may go on writing its log, and the bulletin replaced with ReplaceFileW.
#define _CRT_RAND_S  // rand_s, which draws from the system's random source
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "platform/signals.h"
#include "platform/windows/win32.h"

namespace {

// The board keeps its log open and writing, and a caller's viewer may hold the bulletin:
// nothing here keeps another program from its own file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a replace is tried again while another program holds the bulletin without
// letting it be deleted, and how often.
constexpr ULONGLONG kReplaceWaitMs = 5000;
constexpr DWORD kReplaceRetryMs = 100;

HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

WriteResult result(WriteOutcome outcome, int error = 0) {
  return WriteResult{outcome, error};
}

bool is_directory(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The errno of a failed open of |path|: a folder is named as one.
int open_error(const wchar_t* path) {
  const DWORD code = GetLastError();
  return code == ERROR_ACCESS_DENIED && is_directory(path) ? EISDIR : errno_from(code);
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

// What the open file is, with its count of names.
bool info_of(HANDLE h, FileInfo& info, DWORD& links, int& error) {
  info = FileInfo{};
  links = 1;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    error = EBADF;
    return false;
  }
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
      error = errno_from(GetLastError());
      return false;
    }
    // A device, a pipe or the console: no file index, and nothing a log could be.
    return true;
  }
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !id_of(h, info.id)) {
    error = errno_from(GetLastError());
    return false;
  }
  info.regular = !standard.Directory;
  info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  links = standard.NumberOfLinks;
  return true;
}

bool write_all(HANDLE h, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD wrote = 0;
    if (!WriteFile(h, data, want, &wrote, nullptr)) {
      error = errno_from(GetLastError());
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

// Opens the bulletin itself and writes over what it held.
WriteResult write_in_place(const wchar_t* path, const char* data, std::size_t size,
                           const FileId& log) {
  // Opened without truncation first: a bulletin that is the log must find it as it was.
  const HANDLE h = CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return result(WriteOutcome::kCannotOpen, open_error(path));
  FileInfo info;
  DWORD links = 0;
  int error = 0;
  WriteResult r = result(WriteOutcome::kWritten);
  LARGE_INTEGER start{};
  if (!info_of(h, info, links, error)) {
    r = result(WriteOutcome::kCannotCheck, error);
  } else if (info.regular && info.id == log) {
    r = result(WriteOutcome::kIsTheLog);
  } else if (info.regular &&
             (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h))) {
    r = result(WriteOutcome::kCannotOpen, errno_from(GetLastError()));
  } else if (!write_all(h, data, size, error)) {
    r = result(WriteOutcome::kFailed, error);
  }
  if (!CloseHandle(h) && r.outcome == WriteOutcome::kWritten) {
    r = result(WriteOutcome::kFailed, errno_from(GetLastError()));
  }
  return r;
}

// Whether this run may write the open file, by its ACL; true when that cannot be told,
// and the replace then finds out for itself.
bool may_write(HANDLE file) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetSecurityInfo(
          file, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          nullptr, nullptr, nullptr, nullptr, &security) != ERROR_SUCCESS) {
    return true;
  }
  bool allowed = true;
  HANDLE process = nullptr, token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process) &&
      DuplicateToken(process, SecurityImpersonation, &token)) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                            FILE_ALL_ACCESS};
    DWORD wanted = FILE_GENERIC_WRITE;
    MapGenericMask(&wanted, &mapping);
    PRIVILEGE_SET privileges;
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL status = TRUE;
    if (AccessCheck(security, token, wanted, &mapping, &privileges, &privileges_size, &granted,
                    &status)) {
      allowed = status != FALSE;
    }
  }
  if (token != nullptr) CloseHandle(token);
  if (process != nullptr) CloseHandle(process);
  LocalFree(security);
  return allowed;
}

bool may_not_create_here(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

// Makes the temporary file beside |target| (a full path) and registers it for removal.
// INVALID_HANDLE_VALUE, with the Win32 error in |code|, when none can be made.
HANDLE create_temporary(const wchar_t* target, WidePath& temporary, DWORD& code) {
  const wchar_t* slash = std::wcsrchr(target, L'\\');
  const std::size_t dir_length =
      slash == nullptr ? 0 : static_cast<std::size_t>(slash - target) + 1;
  constexpr wchar_t kStem[] = L".brevonta-";
  constexpr std::size_t kStemLength = sizeof kStem / sizeof kStem[0] - 1;
  constexpr std::size_t kRandomLength = 6;
  if (dir_length + kStemLength + kRandomLength + 1 > WidePath::kCapacity) {
    code = ERROR_FILENAME_EXCED_RANGE;
    return INVALID_HANDLE_VALUE;
  }
  std::wmemcpy(temporary.text, target, dir_length);
  std::wmemcpy(temporary.text + dir_length, kStem, kStemLength);
  wchar_t* random = temporary.text + dir_length + kStemLength;
  random[kRandomLength] = L'\0';
  // As many tries as mkstemp makes; each name is new with near certainty.
  for (int attempt = 0; attempt < TMP_MAX; ++attempt) {
    static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < kRandomLength; ++i) {
      unsigned value = 0;
      if (rand_s(&value) != 0) value = GetTickCount() + static_cast<unsigned>(attempt * 7 + i);
      random[i] = kLetters[value % (sizeof kLetters / sizeof kLetters[0] - 1)];
    }
    // Deletable while open, so that the console-control handler can remove it.
    CleanupLock lock;
    const HANDLE h = CreateFileW(temporary.text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      set_temporary_file_wide(temporary.text);
      return h;
    }
    code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// Whether another program holds |path| open without letting it be deleted. ReplaceFileW
// would fail then, and wine's leaves a file of its own beside it each time.
bool held(const wchar_t* path) {
  const HANDLE h = CreateFileW(path, DELETE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}

bool held_by_another(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_UNABLE_TO_REMOVE_REPLACED || code == ERROR_ACCESS_DENIED ||
         code == ERROR_USER_MAPPED_FILE;
}

// Puts |temporary| in the place of |target|: ReplaceFileW for a file that exists, so that
// the new bulletin keeps the old one's attributes and ACL; a move for a new name. Tried
// again for a while when another program holds the old bulletin.
bool replace(const wchar_t* temporary, const wchar_t* target, bool exists, DWORD& code) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (exists && held(target)) {
      code = ERROR_SHARING_VIOLATION;
    } else if (exists ? ReplaceFileW(target, temporary, nullptr, 0, nullptr, nullptr)
                      : MoveFileExW(temporary, target,
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    } else {
      code = GetLastError();
    }
    if (code == ERROR_FILE_NOT_FOUND && exists) {
      exists = false;  // the old bulletin went away meanwhile: the name is a new one
      continue;
    }
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
      // The old file is gone, and the new one still has its temporary name.
      exists = false;
    } else if (!held_by_another(code)) {
      return false;
    }
    if (GetTickCount64() - start >= kReplaceWaitMs) return false;
    Sleep(kReplaceRetryMs);
  }
}

// Everything after the temporary file exists; on failure it is removed again.
WriteResult fill_and_replace(HANDLE h, const wchar_t* temporary, const wchar_t* target, bool exists,
                             const char* data, std::size_t size) {
  int error = 0;
  bool ok = write_all(h, data, size, error);
  if (ok && !FlushFileBuffers(h)) {
    ok = false;
    error = errno_from(GetLastError());
  }
  if (!CloseHandle(h) && ok) {
    ok = false;
    error = errno_from(GetLastError());
  }
  DWORD code = 0;
  if (ok && replace(temporary, target, exists, code)) {
    clear_temporary_file();
    return result(WriteOutcome::kWritten);
  }
  if (ok) error = errno_from(code);
  DeleteFileW(temporary);
  clear_temporary_file();
  return result(WriteOutcome::kFailed, error);
}

}  // namespace

FileHandle open_for_reading(const char* name, int& error) {
  WidePath path;
  if (!to_full_path(name, path, error)) return kNoFile;
  HANDLE h = CreateFileW(path.text, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
      is_directory(path.text)) {
    // A folder opens only with backup semantics; then its read says what it is, as it
    // does on other systems.
    h = CreateFileW(path.text, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    error = open_error(path.text);
    return kNoFile;
  }
  return reinterpret_cast<FileHandle>(h);
}

void close_file(FileHandle file) {
  CloseHandle(handle_of(file));
}

long long read_some(FileHandle file, void* buffer, std::size_t size, int& error) {
  const HANDLE h = handle_of(file);
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(h, buffer, want, &got, nullptr)) return got;
  const DWORD code = GetLastError();
  // The writer of a pipe has closed it: that is its end.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  FILE_STANDARD_INFO standard;
  const bool directory =
      GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
      standard.Directory;
  error = directory ? EISDIR : errno_from(code);
  return -1;
}

bool seek_to(FileHandle file, std::uint64_t offset) {
  const HANDLE h = handle_of(file);
  // A pipe or a device would take the call and stay where it is.
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

bool file_info(FileHandle file, FileInfo& info, int& error) {
  DWORD links = 0;
  return info_of(handle_of(file), info, links, error);
}

bool standard_output_info(FileInfo& info, int& error) {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    info = FileInfo{};  // no standard output at all: nothing a log could be
    return true;
  }
  DWORD links = 0;
  return info_of(h, info, links, error);
}

void use_binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

WriteResult write_bulletin_file(const char* name, const char* data, std::size_t size,
                                const FileId& log) {
  // A run writes one bulletin, from one thread: three paths of 64 KiB need no stack.
  static WidePath path, final_path, temporary;
  int error = 0;
  if (!to_full_path(name, path, error)) return result(WriteOutcome::kCannotOpen, error);

  // What the name is now. Reading attributes and the ACL is never refused for sharing.
  const HANDLE existing = CreateFileW(path.text, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  bool exists = existing != INVALID_HANDLE_VALUE;
  const wchar_t* target = path.text;
  if (!exists) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      return result(WriteOutcome::kCannotOpen, open_error(path.text));
    }
  } else {
    FileInfo info;
    DWORD links = 0;
    FILE_BASIC_INFO basic;
    const bool known = info_of(existing, info, links, error);
    const DWORD type = GetFileType(existing);
    if (known && type == FILE_TYPE_DISK &&
        !GetFileInformationByHandleEx(existing, FileBasicInfo, &basic, sizeof basic)) {
      error = errno_from(GetLastError());
      CloseHandle(existing);
      return result(WriteOutcome::kCannotCheck, error);
    }
    WriteResult early = result(WriteOutcome::kWritten);
    bool in_place = false;
    if (!known) {
      early = result(WriteOutcome::kCannotCheck, error);
    } else if (type != FILE_TYPE_DISK) {
      in_place = true;  // a device or a pipe
    } else if (info.id == log) {
      early = result(WriteOutcome::kIsTheLog);
    } else if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 || !may_write(existing)) {
      // As opening it for writing would be refused: a replace needs no right to write it.
      early = result(WriteOutcome::kCannotOpen, EACCES);
    } else if (links > 1) {
      in_place = true;  // every name keeps showing the same file
    } else {
      // The file that was opened and checked is the one replaced, beside itself: through
      // a symbolic link, the file it reaches, so that the link stays a link (wine shows
      // no link as a reparse point, so the name alone cannot tell).
      const DWORD n = GetFinalPathNameByHandleW(existing, final_path.text, WidePath::kCapacity,
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n > 0 && n < WidePath::kCapacity) target = final_path.text;
    }
    CloseHandle(existing);
    if (early.outcome != WriteOutcome::kWritten) return early;
    if (in_place) return write_in_place(path.text, data, size, log);
  }

  DWORD code = 0;
  const HANDLE h = create_temporary(target, temporary, code);
  if (h == INVALID_HANDLE_VALUE) {
    if (may_not_create_here(code) || code == ERROR_FILENAME_EXCED_RANGE) {
      return write_in_place(path.text, data, size, log);
    }
    return result(WriteOutcome::kCannotOpen, errno_from(code));
  }
  return fill_and_replace(h, temporary.text, target, exists, data, size);
}
