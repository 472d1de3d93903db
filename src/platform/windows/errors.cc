// Windows' own words for Windows' errors. The errors that file work meets have their
// texts here, as the English Windows words them: FormatMessageW would give the same on
// an English Windows, but a board's Windows may speak another language and have no
// English texts installed, and wine words them differently. Any other code is asked of
// FormatMessageW, in US English, then in the system's own language.
#include "platform/errors.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/windows/win32.h"

namespace {

// One row of the table that error_text scans from the top. The first row with the code wins, so a
// second row for the same code would never be reached.
struct Words {
  DWORD code;
  const char* text;
};

// Without the closing period, which the message adds.
constexpr Words kWords[] = {
    {ERROR_INVALID_FUNCTION, "Incorrect function"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file"},
    {ERROR_ACCESS_DENIED, "Access is denied"},
    {ERROR_INVALID_HANDLE, "The handle is invalid"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command"},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation"},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified"},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive"},
    {ERROR_WRITE_PROTECT, "The media is write protected"},
    {ERROR_NOT_READY, "The device is not ready"},
    {ERROR_CRC, "Data error (cyclic redundancy check)"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process"},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file"},
    {ERROR_HANDLE_DISK_FULL, "The disk is full"},
    {ERROR_BAD_NETPATH, "The network path was not found"},
    {ERROR_UNEXP_NET_ERR, "An unexpected network error occurred"},
    {ERROR_NETNAME_DELETED, "The specified network name is no longer available"},
    {ERROR_NETWORK_ACCESS_DENIED, "Network access is denied"},
    {ERROR_BAD_NET_NAME, "The network name cannot be found"},
    {ERROR_FILE_EXISTS, "The file exists"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended"},
    {ERROR_DISK_FULL, "There is not enough space on the disk"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty"},
    {ERROR_BAD_PATHNAME, "The specified path is invalid"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long"},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved"},
    {ERROR_NO_DATA, "The pipe is being closed"},
    {ERROR_DIRECTORY, "The directory name is invalid"},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error"},
    {ERROR_UNABLE_TO_REMOVE_REPLACED, "Unable to remove the file to be replaced"},
    {ERROR_USER_MAPPED_FILE,
     "The requested operation cannot be performed on a file with a user-mapped section open"},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable"},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command"},
    {ERROR_CANT_ACCESS_FILE, "The file cannot be accessed by the system"},
};

// Copies as much of |from| as fits and ends it with a zero byte. |capacity| must be at least 1,
// since 0 would wrap round in the subtraction and leave the copy unbounded. The cut counts bytes:
// with a capacity of 8, "The disk is full" becomes "The dis".
void copy_cut(const char* from, char* text, std::size_t capacity) {
  const std::size_t n = strnlen(from, capacity - 1);
  std::memcpy(text, from, n);
  text[n] = '\0';
}

// FormatMessageW's text for |code| in |language|, in UTF-8 without its closing period
// and line end; false when it has none.
bool system_words(DWORD code, WORD language, char* text, std::size_t capacity) {
  // A text that does not fit here is not cut: FormatMessageW then returns 0, which counts as
  // having no words.
  wchar_t wide[512];
  // Inserts are ignored because there are no arguments to fill them: a placeholder such as %1
  // stays in the text as it is.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, language, wide, sizeof wide / sizeof wide[0], nullptr);
  while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' ')) --n;
  // Only after the line end is gone can the period be seen: "Access is denied." with its CR and LF
  // is 19 units, 17 after the loop and 16 after this.
  if (n > 0 && wide[n - 1] == L'.') --n;
  if (n == 0) return false;
  // Given an explicit length, the call writes no terminator, so one byte is held back for it. A
  // text too long for the buffer makes the call fail, where copy_cut would shorten it.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text,
                                        static_cast<int>(capacity - 1), nullptr, nullptr);
  if (bytes <= 0) return false;
  text[bytes] = '\0';
  return true;
}

}  // namespace

// The result is the caller's own buffer |text|, whichever branch fills it, so it lasts as long as
// that buffer does.
const char* error_text(int error, char* text, std::size_t capacity) {
  const DWORD code = win32_code_of(error);
  // Zero means that |error| stands for no Win32 code, so it is worded by the C library. That text
  // is copied at once, as a later strerror call may overwrite it.
  if (code == 0) {
    copy_cut(std::strerror(error), text, capacity);
    return text;
  }
  for (const Words& words : kWords) {
    if (words.code == code) {
      copy_cut(words.text, text, capacity);
      return text;
    }
  }
  // The second language is asked only when the first gave nothing. Whatever a failed try left in
  // |text| is written over by the next step that succeeds.
  if (system_words(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, capacity) ||
      system_words(code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, capacity)) {
    return text;
  }
  // Large enough for any code: 14 characters of words, at most 10 digits (4294967295) and the
  // terminator make 25.
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "Windows error %lu", static_cast<unsigned long>(code));
  copy_cut(fallback, text, capacity);
  return text;
}
