// A run's files on Windows under the portable rules (platform/file_rules.h), the log
// opened where its walk ended, and the reading of open files.
#include "platform/windows/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>

#include "platform/file_rules.h"
#include "platform/files.h"
#include "platform/windows/file_state.h"
#include "platform/windows/native.h"
#include "platform/windows/win32.h"

namespace {

HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

}  // namespace

FileHandle WindowsFiles::open_found_log(bool, FileInfo& info, int& error) {
  // A device or a pipe opens at once or not at all: nothing to wait for here.
  const WindowsWalk& w = *ways_[static_cast<int>(Way::kLog)];
  DWORD code = 0;
  Handle file;
  if (w.device) {
    // A pipe's server learns who its client is, but may not act as it.
    file.reset(CreateFileW(
        w.pending.text, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    code = GetLastError();
  } else {
    file.reset(open_in(w.folder.get(), w.name, w.name_length, GENERIC_READ, kShareAll, FILE_OPEN,
                       FILE_SEQUENTIAL_ONLY, code, w.filtered));
  }
  if (!file.valid()) {
    error = error_from(code);
    return kNoFile;
  }
  if (!info_of(file.get(), info, error)) return kNoFile;
  return reinterpret_cast<FileHandle>(file.release());
}

FileRules& run_file_rules() {
  static WindowsFiles files(system_security());
  static FileRules rules(files);
  // Junctions that a non-administrator made are then not followed by the system at all,
  // should anything of the process reach one by its name.
  static const bool guarded = system_security().elevated() && enable_redirection_guard();
  (void)guarded;
  return rules;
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
