// The program's entry on Windows: the command line as Windows holds it, in UTF-16,
// handed to the run as UTF-8, which the file functions turn back into wide names.
#include <windows.h>

#include <string>
#include <vector>

#include "app/run.h"
#include "platform/files.h"

int wmain(int argc, wchar_t** argv) {
  // A drive that is not ready fails the call instead of asking in a dialog box, which
  // nobody answers at a nightly run.
  SetErrorMode(SEM_FAILCRITICALERRORS);
  use_binary_standard_streams();
  std::vector<std::string> texts(static_cast<std::size_t>(argc));
  std::vector<char*> args(static_cast<std::size_t>(argc) + 1, nullptr);
  int not_text = 0;
  for (int i = 0; i < argc; ++i) {
    // A lone surrogate has no UTF-8: such an argument is shown with U+FFFD in its place,
    // and the run refuses it rather than reach the file that the U+FFFD would name.
    DWORD strict = WC_ERR_INVALID_CHARS;
    int n = WideCharToMultiByte(CP_UTF8, strict, argv[i], -1, nullptr, 0, nullptr, nullptr);
    if (n == 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION) {
      if (not_text == 0) not_text = i;
      strict = 0;
      n = WideCharToMultiByte(CP_UTF8, strict, argv[i], -1, nullptr, 0, nullptr, nullptr);
    }
    std::string& text = texts[static_cast<std::size_t>(i)];
    if (n > 1) {
      text.resize(static_cast<std::size_t>(n - 1));
      WideCharToMultiByte(CP_UTF8, strict, argv[i], -1, text.data(), n, nullptr, nullptr);
    }
    args[static_cast<std::size_t>(i)] = text.data();
  }
  return run(argc, args.data(), not_text);
}
