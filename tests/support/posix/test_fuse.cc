/*
 * Runs a small file system for tests from a forked child that answers the kernel's FUSE requests
 * itself. The constructor opens /dev/fuse, mounts with that descriptor, forks the daemon and waits
 * on a pipe until FUSE_INIT has been answered. Parent and daemon share only that pipe and a
 * signal: 'i' says the mount is up, 's' that the daemon has gone silent. A step that fails leaves
 * its reason in why_, and the destructor undoes whatever steps were reached.
 */
#include "posix/test_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr char kContent[] = "10:00  Login: Jane Doe\r\n";
constexpr std::uint64_t kRoot = FUSE_ROOT_ID, kLink = 2, kFile = 3;

// Written by the signal handler and read by the serving loop, which is why it has this type.
volatile sig_atomic_t g_silent = 0;
int g_told = -1;  // the daemon's end of the pipe that says it is silent

// Header and body leave in one write, because the kernel takes each write as one whole reply and
// matches it to its request by unique. An error goes out negated and without a body: ENOENT gives
// a len of 16 and an error of -2.
void reply(int fd, const fuse_in_header& in, int error, const void* body, std::size_t size) {
  fuse_out_header out{};
  out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? size : 0));
  out.error = -error;
  out.unique = in.unique;
  std::vector<char> bytes(sizeof out);
  std::memcpy(bytes.data(), &out, sizeof out);
  if (error == 0 && size > 0)
    bytes.insert(bytes.end(), static_cast<const char*>(body),
                 static_cast<const char*>(body) + size);
  if (write(fd, bytes.data(), bytes.size()) < 0) return;
}

fuse_attr attr_of(std::uint64_t node, uid_t owner, std::size_t link_size) {
  fuse_attr a{};
  a.ino = node;
  a.uid = owner;
  a.gid = owner;
  a.nlink = 1;
  a.blksize = 4096;
  if (node == kRoot) {
    a.mode = S_IFDIR | 0755;
    a.nlink = 2;
  } else if (node == kLink) {
    a.mode = S_IFLNK | 0777;
    a.size = link_size;
  } else {
    a.mode = S_IFREG | 0644;
    // The terminating NUL is not part of the file: 24 bytes, not 25.
    a.size = sizeof kContent - 1;
  }
  return a;
}

[[noreturn]] void serve(int fd, uid_t owner, const std::string& link_text) {
  // The flag is set before the byte is sent, so once the parent has read 's' the flag is already
  // in force.
  signal(SIGUSR1, [](int) {
    g_silent = 1;
    const char c = 's';
    if (write(g_told, &c, 1) < 0) return;
  });
  // The kernel refuses a read into a buffer smaller than FUSE_MIN_READ_BUFFER.
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1024 * 1024);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // ENOENT means that the request was withdrawn before it could be read; the next one may still
    // come.
    if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
    // _exit keeps the child from running the test program's exit handlers or flushing its copied
    // output buffers.
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) _exit(0);
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof in);
    const char* body = buffer.data() + sizeof in;
    if (g_silent && in.opcode != FUSE_INIT) continue;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in got{};
        // A kernel with a shorter init request fills only the front of got; the rest stays zero.
        std::memcpy(&got, body, std::min(sizeof got, static_cast<std::size_t>(n) - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(got.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = got.max_readahead;
        out.max_write = 4096;
        reply(fd, in, 0, &out, sizeof out);
        const char c = 'i';  // answered: the file system is up
        if (write(g_told, &c, 1) < 0) _exit(1);
        break;
      }
      case FUSE_LOOKUP: {
        if (in.nodeid != kRoot) {
          reply(fd, in, ENOENT, nullptr, 0);
          break;
        }
        // The validity times stay zero, so the kernel does not rely on cached names and attributes
        // but asks again, which matters once the daemon is silent.
        fuse_entry_out out{};
        out.nodeid = std::strcmp(body, "usage.ans") == 0 ? kLink : kFile;
        out.attr = attr_of(out.nodeid, owner, link_text.size());
        reply(fd, in, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = attr_of(in.nodeid, owner, link_text.size());
        reply(fd, in, 0, &out, sizeof out);
        break;
      }
      case FUSE_READLINK:
        reply(fd, in, 0, link_text.data(), link_text.size());
        break;
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        reply(fd, in, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        fuse_read_in got{};
        std::memcpy(&got, body, sizeof got);
        const std::size_t size = sizeof kContent - 1;
        // An offset past the end is clamped: offset 20 yields the last 4 bytes, offset 24 or more
        // an empty reply, which is end of file.
        const std::size_t from = std::min<std::size_t>(got.offset, size);
        reply(fd, in, 0, kContent + from, std::min<std::size_t>(got.size, size - from));
        break;
      }
      // Forget requests have no reply in the protocol, and an interrupt may be ignored.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
        reply(fd, in, 0, nullptr, 0);
        break;
      default:
        reply(fd, in, ENOSYS, nullptr, 0);
        break;
    }
  }
}

}  // namespace

std::string why_no_fuse() {
  if (geteuid() != 0) return "a FUSE file system is mounted here as root";
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  close(fd);
  return "";
}

TestFuse::TestFuse(const std::string& folder, uid_t user, gid_t group, bool allow_other,
                   uid_t owner, const std::string& link_text)
    : folder_(folder) {
  why_ = why_no_fuse();
  if (!why_.empty()) return;
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  std::string options = "fd=" + std::to_string(fd) +
                        ",rootmode=40000,user_id=" + std::to_string(user) +
                        ",group_id=" + std::to_string(group);
  if (allow_other) options += ",allow_other";
  if (mount("brevonta-test", folder.c_str(), "fuse.brevonta-test", MS_NOSUID | MS_NODEV,
            options.c_str()) != 0) {
    why_ = std::string("a FUSE file system cannot be mounted here: ") + std::strerror(errno);
    close(fd);
    return;
  }
  // Set before the steps that can still fail, so that the destructor unmounts after those failures
  // too.
  mounted_ = true;
  int told[2];
  if (pipe(told) != 0) {
    why_ = "no pipe";
    close(fd);
    return;
  }
  daemon_ = fork();
  if (daemon_ == 0) {
    close(told[0]);
    g_told = told[1];
    serve(fd, owner, link_text);
  }
  // With the parent's writing end closed, a daemon that dies early, or a fork that failed, gives
  // end of file below instead of an endless wait; c then stays 0.
  close(told[1]);
  told_ = told[0];
  close(fd);
  // Until the kernel's first request is answered.
  char c = 0;
  while (read(told_, &c, 1) < 0 && errno == EINTR) {
  }
  if (c != 'i') why_ = "the test's FUSE daemon did not start";
}

void TestFuse::silent() {
  // Without a daemon the pid is -1, and kill would then signal every process it may reach.
  if (daemon_ <= 0) return;
  kill(daemon_, SIGUSR1);
  // Until the daemon has taken it: no request it reads after this is answered.
  char c;
  while (read(told_, &c, 1) < 0 && errno == EINTR) {
  }
}

TestFuse::~TestFuse() {
  // The daemon's end ends the connection: whoever waits on it is let go.
  if (daemon_ > 0) {
    kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
  }
  // MNT_DETACH takes the mount out of the tree even while something still has it open.
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  if (told_ >= 0) close(told_);
}
