// Helpers for the tests: a scratch folder, files, today's date, and the built programs
// run as child processes, on pipes or on a pseudo-terminal.
//
// Names are UTF-8 on every system (on Windows they reach the system as UTF-16); on POSIX
// systems any bytes pass through as they are. What needs the system itself (processes,
// in-memory files, pipes) has one implementation per system, in posix/ and windows/.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/date.h"
#include "log/usage_grid.h"
#include "platform/files.h"

// A fresh folder that is removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The path that a name (UTF-8) gives, and the name of a path, for std::filesystem.
std::filesystem::path to_path(const std::string& name);
std::string name_of(const std::filesystem::path& path);

std::string read_file(const std::string& path);
// The names in folder |path|, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// An open file holding |bytes| that no name reaches, positioned after them as their
// writer left it: an anonymous file in memory, or a temporary file that goes when it is
// closed. The caller closes it with close_file.
FileHandle memfd_with(const std::string& bytes);
// Sets the size of a file from memfd_with, as a log rotated in place is cut short.
void set_file_size(FileHandle file, std::uint64_t size);
// Whether a file can be cut short while it is mapped: Windows refuses it.
bool mapped_files_can_shrink();
// The reading end of a pipe that holds |bytes| and whose writer has gone; the caller
// closes it with close_file.
FileHandle pipe_with(const std::string& bytes);

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended the child
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> env;    // NAME=value settings added to (or replacing) the environment
  std::vector<std::string> unset;  // names removed from the environment
  std::string stdin_data;
  bool stdin_from_data = false;
  std::string cwd;
  long file_size_limit = -1;      // RLIMIT_FSIZE in bytes for the child, when not negative (POSIX)
  long address_space_limit = -1;  // RLIMIT_AS in bytes for the child, likewise (POSIX)
  std::string stdout_file = "";   // when set, standard output goes to this file, created or emptied
  bool stdout_append = false;     // ... or, with this, appended to
  // Windows: the child keeps an elevated token of the caller's; else it runs with the
  // limited one, as an ordinary user's run.
  bool elevated = false;
};

// Runs |program| with |args| and collects what it writes to standard output and
// standard error (both pipes). Standard input is the null device unless stdin_from_data.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Runs |program| with standard output and standard error on one pseudo-terminal;
// returns everything the terminal was sent. POSIX only: under wine a console does not
// pass on the program's bytes.
RunResult run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// Runs the built brevonta.
RunResult run_brevonta(const std::vector<std::string>& args, const RunOptions& options = {});

// What the program says first, before the line ends that follow it.
inline const std::string kBanner = "\n [#] brevonta v3.11 - Minutes on line, last 4 days ";

// Where a bulletin is to go, and what a run from a folder that holds the log board.log
// must then end with.
struct BulletinCase {
  const char* name;
  std::string bulletin;  // relative to the folder, which is the working folder
  int status;
  std::string err;  // what standard error says; "" for nothing
};
// Runs brevonta in |dir| on board.log, which holds |log|, with the bulletin of |c|, and
// checks the status and the error, that the log is left as it was, and that a run that
// succeeds writes a whole bulletin and one that fails says no more than the banner.
void expect_bulletin_case(const BulletinCase& c, const ScratchDir& dir, const std::string& log,
                          RunOptions options);

// Today's local date, as the program reads it.
Date local_today();
// The day |offset| days from |day| (negative: earlier), by the real calendar.
Date add_days(const Date& day, int offset);
// The date key of the window's first day as the program reads today's date, such as
// "16th December, 2026".
std::string window_key();

// The marked cells of |grid| as ranges of minutes, one string a range: "d0 10:58-11:02".
std::vector<std::string> marked_ranges(const UsageGrid& grid);

// The bulletin of an empty log: every minute shows no use.
std::string clear_bulletin();

// The 60 shade bytes of hour |hour| in a bulletin.
std::string shades_of_hour(const std::string& bulletin, int hour);

// The emulator the tests run under in a cross build, such as "qemu-aarch64" or "wine",
// or "" natively: CTest sets it (cmake/emulated-tests.cmake), so that a test whose check
// cannot hold under an emulator skips there and only there.
inline std::string emulator() {
  const char* name = std::getenv("BREVONTA_EMULATOR");
  return name != nullptr ? name : "";
}
