/*
 * Runs a program under test in a child process, collects what it prints and how it ended, and
 * prepares and reads back the files, dates and bulletin text that tests compare. run_program gives
 * the child pipes and run_on_terminal a pseudo-terminal. From there both take the same path:
 * exec_child sets up and starts the program, drain collects its output, and only then does
 * wait_status reap it, since a child blocked on a full pipe would never exit. Setup failures in
 * the parent are mostly thrown as std::runtime_error, those in the child become exit statuses.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/datekey.h"

extern char** environ;

ScratchDir::ScratchDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brevonta-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Give back write permission that a test may have taken away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This runs before the iterator steps into the folder, so a locked one can still be entered.
    // Links are passed over because chmod would follow them and change a folder elsewhere.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  // The directory iterator promises no order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int memfd_with(const std::string& bytes) {
  // Without MFD_CLOEXEC the descriptor stays open across exec, so a child can use it. The caller
  // owns it, and its offset is left at the end of the bytes.
  const int fd = memfd_create("log", 0);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("memfd_create failed");
  }
  return fd;
}

namespace {

std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset) drop |= name == u;
    // An entry given in options.env replaces the inherited one: "TZ=UTC" drops any inherited TZ,
    // so the name does not appear twice.
    for (const auto& s : options.env) drop |= name == s.substr(0, s.find('='));
    if (!drop) env.push_back(entry);
  }
  for (const auto& s : options.env) env.push_back(s);
  return env;
}

// The pointers lead into the strings of v, which must outlive the result and stay unchanged. The
// closing null is what execve stops at.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = child_environment(options);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(env);
  // Done before execve, so a relative program path is looked up from the new folder. _exit keeps
  // the forked copy from running the parent's exit handlers or flushing its buffers.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  // Zero is a real limit; only a negative value means none.
  if (options.file_size_limit >= 0) {
    const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  // An ignored signal stays ignored across exec, and run_program ignores SIGPIPE in the parent.
  signal(SIGPIPE, SIG_DFL);
  execve(program.c_str(), cargv.data(), cenv.data());
  _exit(127);
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  // Death by a signal is told as shells do: SIGKILL, 9, gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Reads the given descriptors until each has been closed.
void drain(std::vector<std::pair<int, std::string*>> fds) {
  while (!fds.empty()) {
    std::vector<pollfd> p;
    for (auto& f : fds) p.push_back({f.first, POLLIN, 0});
    // Thirty seconds without any event, or a failed poll, ends the reading; what came so far is
    // kept.
    if (poll(p.data(), p.size(), 30000) <= 0) break;
    // Backwards, so that erasing entry i leaves the lower indexes of p and fds in step.
    for (std::size_t i = p.size(); i-- > 0;) {
      if (p[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].first, buf, sizeof buf);
      if (n > 0) {
        fds[i].second->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].first);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (auto& f : fds) close(f.first);
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  int out[2], err[2], in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.stdin_from_data) {
      dup2(in[0], 0);
    } else {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    // Were the child to keep its copy of in[1], its own standard input would never reach end of
    // file.
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) close(fd);
    exec_child(program, args, options);
  }
  // The parent's copies of the write ends must go, or drain would never see end of file.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  // The input is small in every test: it fits in the pipe.
  if (options.stdin_from_data) {
    // A child that exits without reading its input then makes this write fail instead of killing
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(in[1], options.stdin_data.data(), options.stdin_data.size());
    (void)ignored;
  }
  close(in[1]);
  RunResult r;
  drain({{out[0], &r.out}, {err[0], &r.err}});
  r.status = wait_status(pid);
  return r;
}

// Standard output and error share the terminal, so both arrive in r.out and r.err stays empty.
RunResult run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
  int master = -1;
  struct winsize ws {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) exec_child(program, args, options);
  RunResult r;
  drain({{master, &r.out}});  // the terminal reports EIO once the child has gone
  r.status = wait_status(pid);
  return r;
}

RunResult run_brevonta(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(BREVONTA_BIN, args, options);
}

Date local_today() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return Date{.year = static_cast<std::int16_t>(t.tm_year + 1900),
              .month = static_cast<std::int8_t>(t.tm_mon + 1),
              .day = static_cast<std::int8_t>(t.tm_mday)};
}

Date add_days(const Date& day, int offset) {
  struct tm t {};
  t.tm_year = day.year - 1900;
  t.tm_mon = day.month - 1;
  // May fall outside the month; timegm carries it over. 1 March 2023 with offset -4 gives day -3,
  // which becomes 25 February.
  t.tm_mday = day.day + offset;
  t.tm_hour = 12;
  time_t when = timegm(&t);
  gmtime_r(&when, &t);
  return Date{.year = static_cast<std::int16_t>(t.tm_year + 1900),
              .month = static_cast<std::int8_t>(t.tm_mon + 1),
              .day = static_cast<std::int8_t>(t.tm_mday)};
}

// Counted from the local date at each call, so the key moves with the day the test runs on.
std::string window_key() {
  char key[kDateKeySize];
  format_date(add_days(local_today(), -4), key);
  return key;
}

std::vector<std::string> marked_ranges(const UsageGrid& grid) {
  std::vector<std::string> out;
  for (int d = 0; d < kDays; ++d) {
    int start = -1;
    // One step past the last minute, where on is false, closes a range that lasts until midnight.
    // Ends are inclusive: minutes 600 to 629 of day 0 give "d0 10:00-10:29".
    for (int t = 0; t <= kHours * kMinutes; ++t) {
      const bool on = t < kHours * kMinutes && grid.used[d][t / 60][t % 60] != 0;
      if (on && start < 0) start = t;
      if (!on && start >= 0) {
        char text[32];
        std::snprintf(text, sizeof text, "d%d %02d:%02d-%02d:%02d", d, start / 60, start % 60,
                      (t - 1) / 60, (t - 1) % 60);
        out.push_back(text);
        start = -1;
      }
    }
  }
  return out;
}

std::string shades_of_hour(const std::string& bulletin, int hour) {
  std::size_t at = 0;
  // Skips five lines and one more for each earlier hour, so hour 2 starts after seven line ends.
  for (int line = 0; line < 5 + hour; ++line) at = bulletin.find("\r\n", at) + 2;
  // The colour sequence is five bytes long; the shades begin right after it.
  const std::size_t start = bulletin.find("\x1B[33m", at) + 5;
  return bulletin.substr(start, 60);
}
