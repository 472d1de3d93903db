// A run's files on Windows (windows/files.h): the run's own facts, the log opened where
// its walk ended, the leftovers cleared, and the reading of open files.
#include "platform/windows/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/file_primitives.h"
#include "platform/files.h"
#include "platform/windows/file_state.h"
#include "platform/windows/leftovers.h"
#include "platform/windows/native.h"
#include "platform/windows/win32.h"

namespace {

HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

}  // namespace

bool WindowsFiles::privileged() {
  return security_.elevated();
}

std::int64_t WindowsFiles::run_started() {
  FILETIME started, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &started, &exited, &kernel, &user)) return 0;
  return since_1970((static_cast<LONGLONG>(started.dwHighDateTime) << 32) | started.dwLowDateTime);
}

Seen WindowsFiles::become(UserId, const char*, WalkEnd*) {
  // Windows gives another user's rights only for their password.
  return seen(Saw::kNotOffered, 0);
}

FileHandle WindowsFiles::open_found_log(const WalkEnd& found, bool, FileInfo& info, Seen& seen_as) {
  // A device or a pipe opens at once or not at all: nothing to wait for here.
  DWORD code = 0;
  Handle file(open_found(found, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN, code));
  if (!file.valid()) {
    seen_as = seen(Saw::kFailed, error_from(code));
    return kNoFile;
  }
  int error = 0;
  if (!info_of(file.get(), info, error)) {
    seen_as = seen(Saw::kUntold, error);
    return kNoFile;
  }
  seen_as = seen_done();
  return reinterpret_cast<FileHandle>(file.release());
}

void WindowsFiles::clear_leftovers(const WalkEnd& found, LeftoverJudge& judge) {
  if (found.folder_file.valid()) ::clear_leftovers(found.folder_file.get(), judge);
}

std::unique_ptr<FilePrimitives> system_file_primitives() {
  Security& security = system_security();
  // Junctions that a non-administrator made are then not followed by the system at all,
  // should anything of the process reach one by its name. (A setting of the process:
  // turned on again, it stays as it is.)
  if (security.elevated()) enable_redirection_guard();
  return std::make_unique<WindowsFiles>(security);
}

std::int64_t since_1970(LONGLONG file_time) {
  constexpr LONGLONG k1601To1970 = 116444736000000000LL;  // in 100 ns
  return (file_time - k1601To1970) * 100;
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
  error = directory ? EISDIR : error_from(code);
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
  return info_of(handle_of(file), info, error);
}

bool standard_output_info(FileInfo& info, int& error) {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    info = FileInfo{};  // no standard output at all: nothing a log could be
    return true;
  }
  return info_of(h, info, error);
}

void use_binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}
