/* The floor of a run on a small log: what brevonta cannot do without. It maps the log,
 * makes one memchr pass over it for line feeds, then writes a bulletin of 2,963 bytes
 * through a temporary file beside it, with fsync and rename, as brevonta does. Built by
 * bench/run with cc -O2 -static, so that no loader runs either.
 *
 *   floor LOG BULLETIN
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define BULLETIN_SIZE 2963

static int fail(const char *what, const char *name) {
  perror(name);
  fprintf(stderr, "floor: %s failed\n", what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor LOG BULLETIN\n");
    return 2;
  }
  const int log = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (log < 0 || fstat(log, &st) != 0) return fail("open", argv[1]);
  size_t lines = 0;
  if (st.st_size > 0) {
    const char *map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, log, 0);
    if (map == MAP_FAILED) return fail("mmap", argv[1]);
    const char *p = map, *end = map + st.st_size;
    while ((p = memchr(p, '\n', (size_t)(end - p))) != NULL) {
      ++lines;
      ++p;
    }
  }
  close(log);

  /* The count goes into the bulletin, so that the pass cannot be left out. */
  char text[BULLETIN_SIZE];
  memset(text, '.', sizeof text);
  snprintf(text, sizeof text, "%zu lines\r\n", lines);
  char temporary[4096];
  if (snprintf(temporary, sizeof temporary, "%s.floor-%d", argv[2], (int)getpid()) >=
      (int)sizeof temporary)
    return fail("name", argv[2]);
  const int out = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return fail("open", temporary);
  if (write(out, text, sizeof text) != (ssize_t)sizeof text || fsync(out) != 0 || close(out) != 0 ||
      rename(temporary, argv[2]) != 0) {
    unlink(temporary);
    return fail("write", temporary);
  }
  return 0;
}
