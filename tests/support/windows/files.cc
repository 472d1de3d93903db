// The test helpers' files on Windows: a temporary file that goes when it is closed, and
// an anonymous pipe.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace {

HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

void write_all(HANDLE file, const std::string& bytes, const char* what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 24));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, part, &written, nullptr) || written == 0) {
      throw std::runtime_error(std::string("cannot write ") + what);
    }
    done += written;
  }
}

}  // namespace

FileHandle memfd_with(const std::string& bytes) {
  static std::atomic<unsigned> made{0};
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  const std::wstring name = std::wstring(folder) + L"brevonta-memfd-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(made++) + L".tmp";
  // Every share mode, so that the program's own ways of opening and mapping a log are
  // never refused; the file goes with the last handle, whatever ends the test.
  const HANDLE file =
      CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot make a temporary file");
  write_all(file, bytes, "a temporary file");
  return reinterpret_cast<FileHandle>(file);
}

void set_file_size(FileHandle file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end)) {
    throw std::runtime_error("cannot set the size of a temporary file");
  }
}

FileHandle pipe_with(const std::string& bytes) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, static_cast<DWORD>(bytes.size() + 4096))) {
    throw std::runtime_error("CreatePipe failed");
  }
  try {
    write_all(write_end, bytes, "a pipe");
  } catch (...) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    throw;
  }
  CloseHandle(write_end);
  return reinterpret_cast<FileHandle>(read_end);
}

bool mapped_files_can_shrink() {
  return false;
}
