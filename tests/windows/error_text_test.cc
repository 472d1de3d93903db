// Windows' errors in Windows' own words, whatever the language of the Windows the test
// runs on (and under wine, whose own words differ), and the C library's for errno values.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/windows/win32.h"

namespace {

std::string text_of(int error, std::size_t capacity = 256) {
  char text[256];
  return error_text(error, text, capacity);
}

TEST(ErrorText, WindowsErrorsInWindowsWords) {
  const struct {
    DWORD code;
    const char* words;
  } cases[] = {
      {ERROR_SHARING_VIOLATION,
       "The process cannot access the file because it is being used by another process"},
      {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long"},
      {ERROR_ACCESS_DENIED, "Access is denied"},
      {ERROR_DISK_FULL, "There is not enough space on the disk"},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(error_from(c.code)), c.words) << c.code;
}

// A code without words of the program's own gets the system's, without the closing
// period and line end that FormatMessageW gives; one the system does not know either,
// its number.
TEST(ErrorText, OtherCodesFromTheSystem) {
  const std::string words = text_of(error_from(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(words.empty());
  EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << words;
  EXPECT_NE(words.back(), '.') << words;
  EXPECT_EQ(text_of(error_from(0x0FFFFFF0)), "Windows error 268435440");
}

TEST(ErrorText, ErrnoValuesAndLimits) {
  EXPECT_EQ(text_of(EISDIR), "Is a directory");
  EXPECT_EQ(error_from(NO_ERROR), EIO);  // a failure all the same
  EXPECT_EQ(win32_code_of(EISDIR), 0u);
  EXPECT_EQ(win32_code_of(error_from(ERROR_SHARING_VIOLATION)),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(text_of(error_from(ERROR_ACCESS_DENIED), 7), "Access");
}

}  // namespace
