// The bounded write that a bulletin of a run as root is given when it is a FIFO, pipe
// or device: a reader of a user's may hold the run up, but not for ever. Any thread may
// call it, on a descriptor of its own.
#pragma once

#include <cstddef>

// Writes |size| bytes at |data| to |fd|, which is open without waiting (O_NONBLOCK):
// waits for the file to take more, but gives up with ETIMEDOUT once it has taken
// nothing for |stall_ms| milliseconds. 0, or the errno.
int write_within(int fd, const char* data, std::size_t size, int stall_ms);
