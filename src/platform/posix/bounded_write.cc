/*
 * Tries write first and polls only when the file takes no more, against a deadline on the
 * monotonic clock.
 */
#include "platform/posix/bounded_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/monotonic_clock.h"

int write_within(int fd, const char* data, std::size_t size, int stall_ms) {
  long long deadline = now_ms() + stall_ms;
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      // Any progress restarts the whole wait, so a slow reader is not cut off.
      deadline = now_ms() + stall_ms;
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const long long left = deadline - now_ms();
    if (left <= 0) return ETIMEDOUT;
    struct pollfd wanted {
      .fd = fd, .events = POLLOUT, .revents = 0
    };
    // After a timeout or a signal, write is tried again before the deadline is judged.
    if (poll(&wanted, 1, static_cast<int>(left)) < 0 && errno != EINTR) return errno;
  }
  return 0;
}
