// The test helpers' child processes on POSIX systems: fork and exec, with pipes or a
// pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "test_util.h"

extern char** environ;

namespace {

std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset) drop |= name == u;
    for (const auto& s : options.env) drop |= name == s.substr(0, s.find('='));
    if (!drop) env.push_back(entry);
  }
  for (const auto& s : options.env) env.push_back(s);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child runs, made before the fork: a child forked from a test with threads may
// not allocate, since another thread may have held the allocator's lock at that moment.
struct ChildImage {
  ChildImage(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& options)
      : argv{program}, env(child_environment(options)) {
    argv.insert(argv.end(), args.begin(), args.end());
    cargv = c_strings(argv);
    cenv = c_strings(env);
  }
  std::vector<std::string> argv, env;
  std::vector<char*> cargv, cenv;
};

[[noreturn]] void exec_child(const ChildImage& image, const RunOptions& options) {
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  if (options.file_size_limit >= 0) {
    const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (options.address_space_limit >= 0) {
    const rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                       static_cast<rlim_t>(options.address_space_limit)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  signal(SIGPIPE, SIG_DFL);
  execve(image.cargv[0], image.cargv.data(), image.cenv.data());
  _exit(127);
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Reads the given descriptors until each has been closed.
void drain(std::vector<std::pair<int, std::string*>> fds) {
  while (!fds.empty()) {
    std::vector<pollfd> p;
    for (auto& f : fds) p.push_back({f.first, POLLIN, 0});
    if (poll(p.data(), p.size(), 30000) <= 0) break;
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
  const ChildImage image(program, args, options);
  pid_t pid = fork();
  if (pid == 0) {
    if (options.stdout_file.empty()) {
      dup2(out[1], 1);
    } else {
      const int file =
          open(options.stdout_file.c_str(),
               O_WRONLY | O_CREAT | (options.stdout_append ? O_APPEND : O_TRUNC), 0666);
      if (file < 0) _exit(126);
      dup2(file, 1);
      close(file);
    }
    dup2(err[1], 2);
    if (options.stdin_from_data) {
      dup2(in[0], 0);
    } else {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) close(fd);
    exec_child(image, options);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  // The input is small in every test: it fits in the pipe.
  // A child that has gone before reading it must not kill the test: SIGPIPE is ignored
  // for this write alone, so that no later child inherits it ignored.
  if (options.stdin_from_data) {
    void (*before)(int) = signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(in[1], options.stdin_data.data(), options.stdin_data.size());
    (void)ignored;
    signal(SIGPIPE, before);
  }
  close(in[1]);
  RunResult r;
  drain({{out[0], &r.out}, {err[0], &r.err}});
  r.status = wait_status(pid);
  return r;
}

RunResult run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
  int master = -1;
  struct winsize ws {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  const ChildImage image(program, args, options);
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) exec_child(image, options);
  RunResult r;
  drain({{master, &r.out}});  // the terminal reports EIO once the child has gone
  r.status = wait_status(pid);
  return r;
}
