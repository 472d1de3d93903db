// The bulletin replaced (windows/files.h): a temporary file beside it in the folder the
// walk holds, given the old file's ACL and attributes, filled, and renamed over it; or
// the bulletin written in place.
#define _CRT_RAND_S  // rand_s, which draws from the system's random source
#include <stdlib.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <thread>

#include "platform/files.h"
#include "platform/signals.h"
#include "platform/windows/file_state.h"
#include "platform/windows/files.h"
#include "platform/windows/native.h"
#include "platform/windows/win32.h"

namespace {

// How long a replace is tried again while another program holds the bulletin without
// letting it be deleted, and how often.
constexpr ULONGLONG kReplaceWaitMs = 5000;
constexpr DWORD kReplaceRetryMs = 100;

Seen failed(DWORD code) {
  return seen(Saw::kFailed, error_from(code));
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

// Writes all |size| bytes at |data| to |h| a piece at a time. Where a piece is not taken
// within |stall_ms|, a watcher cancels the write (CancelSynchronousIo: the handle was
// opened for plain writes) and it is given up as kStalled.
Seen write_within(HANDLE h, const char* data, std::size_t size, unsigned stall_ms) {
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    return failed(GetLastError());
  const Handle writer(self);
  const Handle progress(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!progress.valid()) return failed(GetLastError());
  std::atomic<bool> done{false}, stalled{false};
  std::thread watcher([&] {
    while (WaitForSingleObject(progress.get(), stall_ms) == WAIT_OBJECT_0) {
      if (done) return;
    }
    stalled = true;
    // The write may be between two pieces, or not yet begun: cancelled until it ends.
    do {
      CancelSynchronousIo(writer.get());
    } while (WaitForSingleObject(progress.get(), 50) != WAIT_OBJECT_0 || !done);
  });
  constexpr std::size_t kPiece = 4096;  // what counts as progress
  Seen result = seen_done();
  while (size > 0) {
    DWORD n = 0;
    if (stalled) {
      result = seen(Saw::kStalled, ETIMEDOUT);
      break;
    }
    if (!WriteFile(h, data, static_cast<DWORD>(size < kPiece ? size : kPiece), &n, nullptr)) {
      const DWORD code = GetLastError();
      result = stalled && code == ERROR_OPERATION_ABORTED ? seen(Saw::kStalled, ETIMEDOUT)
                                                          : failed(code);
      break;
    }
    if (n == 0) {
      result = seen(Saw::kFailed, EIO);
      break;
    }
    data += n;
    size -= n;
    SetEvent(progress.get());
  }
  done = true;
  SetEvent(progress.get());
  watcher.join();
  return result;
}

}  // namespace

WindowsFiles::WindowsFiles(Security& security, unsigned stall_ms) : WindowsFiles(security) {
  replace_->stall_ms = stall_ms;
}

Seen WindowsFiles::check_writable(const WalkEnd& found) {
  DWORD code = 0;
  const Handle existing(open_found(found, FILE_READ_ATTRIBUTES | READ_CONTROL, 0, code));
  if (!existing.valid()) return failed(code);
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(existing.get(), FileBasicInfo, &basic, sizeof basic))
    return failed(GetLastError());
  // As opening it for writing would be refused: a replace needs no right to write it.
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 || !may_write(existing.get()))
    return seen(Saw::kFailed, EACCES);
  return seen_done();
}

// Creates the temporary file ".brevonta-XXXXXX" beside the bulletin, in the folder the
// walk holds, and registers it for removal by the console-control handler.
Seen WindowsFiles::make_temporary(const WalkEnd& found) {
  static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr wchar_t kStem[] = L".brevonta-";
  constexpr std::size_t kStemLength = sizeof kStem / sizeof kStem[0] - 1;
  constexpr std::size_t kRandomLength = 6;
  WindowsReplace& r = *replace_;
  std::wmemcpy(r.name, kStem, kStemLength);
  wchar_t* random = r.name + kStemLength;
  random[kRandomLength] = L'\0';
  r.name_length = kStemLength + kRandomLength;
  DWORD code = ERROR_FILE_EXISTS;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = 0; i < kRandomLength; ++i) {
      unsigned value = 0;
      if (rand_s(&value) != 0) value = GetTickCount() + attempt * 7 + static_cast<unsigned>(i);
      random[i] = kLetters[value % (sizeof kLetters / sizeof kLetters[0] - 1)];
    }
    // Deletable while open, so that the console-control handler can remove it.
    CleanupLock lock;
    r.temporary.reset(open_in(found.folder_file.get(), r.name, r.name_length,
                              GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                              FILE_NON_DIRECTORY_FILE, code));
    if (r.temporary.valid()) {
      const std::size_t at =
          folder_path(found.folder_file.get(), r.path.text, WidePath::kCapacity - 32);
      if (at > 0) {
        std::wmemcpy(r.path.text + at, r.name, r.name_length + 1);
        set_temporary_file_wide(r.path.text);
      }
      return seen_done();
    }
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  // Where none may be made, the rules write the bulletin in place.
  if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT)
    return seen(Saw::kMayNotCreateHere, error_from(code));
  return failed(code);
}

Seen WindowsFiles::fill_temporary(const WalkEnd& found, const char* data, std::size_t size) {
  const HANDLE h = replace_->temporary.get();
  if (found.entry.kind != EntryKind::kMissing) {
    // What a replacement keeps of the old file: its ACL, its attributes and the time it
    // was made.
    DWORD code = 0;
    const Handle old(open_found(found, FILE_READ_ATTRIBUTES | READ_CONTROL, 0, code));
    if (!old.valid()) return failed(code);
    // Its DACL as it stands, inherited entries and protection and all: copied, not made
    // again from the folder's, which is what SetSecurityInfo would do (and wine's then
    // fails on a folder that was moved meanwhile).
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetSecurityInfo(old.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &security) == ERROR_SUCCESS) {
      const bool copied = SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, security) != FALSE;
      const DWORD code = GetLastError();
      LocalFree(security);
      if (!copied) return failed(code);
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(old.get(), FileBasicInfo, &basic, sizeof basic))
      return failed(GetLastError());
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO given{};
    given.CreationTime = basic.CreationTime;  // the other times: left as they are
    given.FileAttributes = basic.FileAttributes & kKept;
    if (given.FileAttributes == 0) given.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &given, sizeof given))
      return failed(GetLastError());
  }
  int error = 0;
  if (!write_all(h, data, size, error)) return seen(Saw::kFailed, error);
  if (!FlushFileBuffers(h)) return failed(GetLastError());
  return seen_done();
}

namespace {

// The information classes, as the driver kit numbers them. FileRenameInformationEx
// and its flags came with Windows 10 1607; older systems answer STATUS_INVALID_INFO_CLASS,
// and a file system without POSIX semantics (FAT, exFAT, some shares)
// STATUS_NOT_SUPPORTED or STATUS_INVALID_PARAMETER. FileRenameInformation is every NT's.
// SetFileInformationByHandle takes no folder: its FILE_RENAME_INFO wants RootDirectory
// null, and the name full or relative to the current folder.
constexpr ULONG kFileRenameInformation = 10;
constexpr ULONG kFileRenameInformationEx = 65;
constexpr ULONG kRenameReplaceIfExists = 0x1;  // FILE_RENAME_REPLACE_IF_EXISTS
constexpr ULONG kRenamePosixSemantics = 0x2;   // FILE_RENAME_POSIX_SEMANTICS

// Renames the temporary file to the name |found| ended at, in the folder it holds, by
// the folder's handle and the bare name (NtSetInformationFile, RootDirectory): first
// with POSIX semantics, where a reader that lets the old file be deleted keeps it and
// the name changes at once (Windows 10 1607 and later, on NTFS); else as every Windows
// does. Where neither is offered, by the folder's full name (SetFileInformationByHandle).
// A rename takes a name: there is no call that puts a file in the place of another by
// their handles. 0 or the Win32 error.
DWORD rename_in(WindowsReplace& r, const WalkEnd& found, bool replace) {
  const HANDLE file = r.temporary.get();
  const HANDLE folder = found.folder_file.get();
  const wchar_t* const name = found.name;
  const std::size_t length = std::wcslen(name);
  int& way = r.way;  // the first of the three that this system takes
  // FILE_RENAME_INFO is laid out as FILE_RENAME_INFORMATION, with Flags where
  // ReplaceIfExists is.
  unsigned char* const buffer = r.rename;
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  wchar_t* const out = reinterpret_cast<wchar_t*>(buffer + offsetof(FILE_RENAME_INFO, FileName));
  for (; way < 3; ++way) {
    std::memset(buffer, 0, offsetof(FILE_RENAME_INFO, FileName));
    std::size_t at = 0;
    if (way < 2) {
      info->RootDirectory = folder;
    } else {
      at = folder_path(folder, out, WidePath::kCapacity - kMaxName - 2);
      if (at == 0) return ERROR_PATH_NOT_FOUND;
    }
    std::wmemcpy(out + at, name, length);
    at += length;
    out[at] = L'\0';
    info->FileNameLength = static_cast<DWORD>(at * sizeof(wchar_t));
    const ULONG size =
        static_cast<ULONG>(offsetof(FILE_RENAME_INFO, FileName) + (at + 1) * sizeof(wchar_t));
    DWORD code = 0;
    if (way == 0) {
      const ULONG flags = (replace ? kRenameReplaceIfExists : 0) | kRenamePosixSemantics;
      std::memcpy(buffer, &flags, sizeof flags);
      code = set_information(file, buffer, size, kFileRenameInformationEx);
    } else if (way == 1) {
      info->ReplaceIfExists = replace;
      code = set_information(file, buffer, size, kFileRenameInformation);
    } else {
      info->ReplaceIfExists = replace;
      if (SetFileInformationByHandle(file, FileRenameInfo, buffer, size)) return 0;
      code = GetLastError();
    }
    if (code == 0) return 0;
    if (!not_offered(code) || way == 2) return code;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// Whether another program holds the old bulletin |found| without letting it be
// deleted: by the walk's handle while it holds one, else by its name in the folder.
bool held_open(const WalkEnd& found, DWORD& code) {
  const Handle probe(found.entry_file.valid()
                         ? open_found(found, DELETE, 0, code)
                         : open_in(found.folder_file.get(), found.name, std::wcslen(found.name),
                                   DELETE, kShareAll, FILE_OPEN, 0, code));
  return !probe.valid() && code == ERROR_SHARING_VIOLATION;
}

}  // namespace

Seen WindowsFiles::commit(WalkEnd& found) {
  // A new name stays new: should it have come meanwhile, it is not replaced unseen.
  const bool exists = found.entry.kind != EntryKind::kMissing;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD code = 0;
    // Another program that holds the old bulletin without letting it be deleted keeps
    // it from being replaced: tried again for a while. (Asked first, as wine would
    // rename over it all the same.)
    const bool held = exists && held_open(found, code);
    // Without POSIX semantics Windows renames over no file that is open, not even by a
    // handle that shares deletion: the walk's own is closed first.
    found.entry_file.reset();
    if (!held) {
      code = rename_in(*replace_, found, exists);
      if (code == 0) {
        clear_temporary_file();
        replace_->temporary.reset();
        return seen_done();
      }
    }
    if (!held_by_another(code) || GetTickCount64() - start >= kReplaceWaitMs) return failed(code);
    Sleep(kReplaceRetryMs);
  }
}

void WindowsFiles::discard(const WalkEnd&) {
  // Removed by its handle, whatever its name has become.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(replace_->temporary.get(), FileDispositionInfo, &disposition,
                             sizeof disposition);
  replace_->temporary.reset();
  clear_temporary_file();
}

// Opened without truncation: a bulletin that is the log must find it as it was.
Seen WindowsFiles::open_in_place(WalkEnd& found, bool create, HeldFile& file, FileInfo& info) {
  DWORD code = 0;
  if (create) {
    file.reset(open_in(found.folder_file.get(), found.name, std::wcslen(found.name),
                       FILE_GENERIC_WRITE, kShareAll, FILE_CREATE, FILE_NON_DIRECTORY_FILE, code));
  } else {
    file.reset(open_found(found, FILE_GENERIC_WRITE, 0, code));
  }
  if (!file.valid()) return failed(code);
  int error = 0;
  if (!info_of(file.get(), info, error)) return seen(Saw::kUntold, error);
  return seen_done();
}

Seen WindowsFiles::ready_in_place(HeldFile& file, const FileInfo& info, bool) {
  const LARGE_INTEGER start{};
  if (info.regular &&
      (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())))
    return failed(GetLastError());
  return seen_done();
}

// A pipe or device that is |bounded| (in an elevated run) may hold the run up, but not
// for ever.
Seen WindowsFiles::write_in_place(HeldFile& file, const char* data, std::size_t size,
                                  bool bounded) {
  int error = 0;
  if (bounded && GetFileType(file.get()) != FILE_TYPE_DISK) {
    const Seen written = write_within(file.get(), data, size, replace_->stall_ms);
    if (!written.done()) return written;
  } else if (!write_all(file.get(), data, size, error)) {
    return seen(Saw::kFailed, error);
  }
  if (!CloseHandle(file.release())) return failed(GetLastError());
  return seen_done();
}
