// The test helpers' files on POSIX systems: an anonymous file in memory, and a pipe.
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "test_util.h"

FileHandle memfd_with(const std::string& bytes) {
  const int fd = memfd_create("log", 0);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("memfd_create failed");
  }
  return fd;
}

void set_file_size(FileHandle file, std::uint64_t size) {
  if (ftruncate(static_cast<int>(file), static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("ftruncate failed");
  }
}

FileHandle pipe_with(const std::string& bytes) {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe failed");
  // The bytes are few in every test: they fit in the pipe.
  const bool written =
      write(p[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(p[1]);
  if (!written) {
    close(p[0]);
    throw std::runtime_error("write to a pipe failed");
  }
  return p[0];
}

bool mapped_files_can_shrink() {
  return true;
}
