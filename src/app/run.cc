#include "app/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/identity.h"
#include "bulletin/writer.h"
#include "log/line_reader.h"
#include "log/scanner.h"
#include "log/usage_grid.h"
#include "platform/clock.h"
#include "platform/terminal.h"

namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The banner row, " [.] brevonta v3.11 - <notice> ", with the cursor left on the dot so
// that the status mark replaces it.
void show_banner(Console& console) {
  char text[64];
  console.print("\n");
  console.write(Console::kDarkGrey, " [\xFA] ");
  std::snprintf(text, sizeof text, "%s %s", kProgramName, kVersion);
  console.write(Console::kLightMagenta, text);
  console.write(Console::kLightGrey, " - ");
  std::snprintf(text, sizeof text, "%s ", kNotice);
  console.write(Console::kWhite, text);
  console.move_to_column(3);
  console.flush();  // shown while a slow log is opened and read
}

// Everything the run needs to report a failure the same way each time.
class Report {
 public:
  Report(Console& console, bool ulostus) : console_(console), ulostus_(ulostus) {}

  // The red mark in the banner, when there is a banner; then standard error gets the
  // message, after everything written before it.
  void failure_mark() {
    if (ulostus_) {
      console_.write(Console::kRed, "\xFE\n");
      console_.print("\n");
    }
    console_.flush();
  }

  int cannot_open(const char* name, const char* mode, bool upper_case) {
    failure_mark();
    std::fputs("ERROR: file \"", stderr);
    for (const char* s = name; *s != '\0'; ++s) std::fputc(upper_case ? upper(*s) : *s, stderr);
    std::fprintf(stderr, "\" doesn't feel like being opened for \"%s\" at the moment.\n", mode);
    return kExitFailed;
  }

  int failed(const char* name, const char* what, int error) {
    failure_mark();
    std::fprintf(stderr, "ERROR: file \"%s\" %s: %s.\n", name, what, std::strerror(error));
    return kExitFailed;
  }

  int same_file(const char* name) {
    failure_mark();
    std::fprintf(stderr,
                 "ERROR: file \"%s\" is the log itself; it is left as it was, and no bulletin is "
                 "written.\n",
                 name);
    return kExitFailed;
  }

 private:
  Console& console_;
  bool ulostus_;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int usage(Console& console) {
  char text[128];
  console.write(Console::kYellow, "\xFE\n");
  console.print("\n");
  console.print("usage: ");
  std::snprintf(text, sizeof text, "%s <bbbs logfile> <bulletin>\n", kProgramName);
  console.write(Console::kYellow, text);
  console.print("\n");
  std::snprintf(text, sizeof text,
                "%s creates a graphical bulletin based on your system's usage.\n", kProgramName);
  console.print(text);
  return kExitUsage;
}

}  // namespace

bool is_console_name(const char* name) {
  return upper(name[0]) == 'C' && upper(name[1]) == 'O' && upper(name[2]) == 'N' && name[3] == '\0';
}

int run(int argc, char** argv) {
  // The console gives the cursor back and leaves no colour in force at every end.
  Console console(detect_console());
  console.hide_cursor();
  const Date now = today();

  const char* bull = argc >= 3 ? argv[2] : nullptr;
  // The board's own convention: a bulletin named CON goes to the console, and then
  // neither banner nor marks are shown.
  const bool ulostus = bull == nullptr || !is_console_name(bull);
  if (ulostus) show_banner(console);
  if (argc < 3) return usage(console);

  Report report(console, ulostus);
  const char* logi = argv[1];
  const int lokki = open(logi, O_RDONLY | O_CLOEXEC);
  if (lokki < 0) return report.cannot_open(logi, "rt", false);

  UsageGrid k;
  {
    LineReader reader(lokki);
    scan_log(reader, now, k);
    // A failed read ends the scan like the end of the log; the bulletin it would give
    // is not the log's, so none is written.
    if (reader.error() != 0) {
      const int error = reader.error();
      close(lokki);
      return report.failed(logi, "could not be read", error);
    }
  }

  char text[kBulletinCapacity];
  const std::size_t size = render_bulletin(k, kIdentity, text, sizeof text);

  if (!ulostus) {
    const bool written = console.write_bulletin(text, size);
    const int error = errno;
    close(lokki);
    return written ? kExitOk : report.failed(bull, "could not be written", error);
  }

  // Opened without truncation first: a bulletin that is the log itself must find the
  // log as it was.
  const int pullet = open(bull, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (pullet < 0) {
    close(lokki);
    return report.cannot_open(bull, "wt", true);
  }
  struct stat log_st {
  }, bull_st{};
  if (fstat(lokki, &log_st) == 0 && fstat(pullet, &bull_st) == 0 &&
      log_st.st_dev == bull_st.st_dev && log_st.st_ino == bull_st.st_ino) {
    close(pullet);
    close(lokki);
    return report.same_file(bull);
  }
  if (S_ISREG(bull_st.st_mode) && ftruncate(pullet, 0) != 0) {
    close(pullet);
    close(lokki);
    return report.cannot_open(bull, "wt", true);
  }
  bool written = write_all(pullet, text, size);
  int error = errno;
  close(lokki);
  if (close(pullet) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) return report.failed(bull, "could not be written", error);

  console.write(Console::kGreen, "\xFE");
  console.print("\n");
  return kExitOk;
}
