/* The floor of a run on a small log on Windows, as bench/floor.c is on Linux: it maps the
 * log, makes one memchr pass over it for line feeds, then writes a bulletin of 2,963 bytes
 * through a temporary file beside it, flushed to the disk and moved over the old one. Not
 * run by bench/run; for timing by hand beside brevonta.exe, under wine or on Windows:
 *
 *   x86_64-w64-mingw32-gcc -O2 -static -o floor.exe bench/floor-windows.c
 *   floor.exe LOG BULLETIN
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define BULLETIN_SIZE 2963

static int fail(const char *what, const char *name) {
  fprintf(stderr, "floor: %s of %s failed (%lu)\n", what, name, GetLastError());
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor LOG BULLETIN\n");
    return 2;
  }
  HANDLE log = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  LARGE_INTEGER size;
  if (log == INVALID_HANDLE_VALUE || !GetFileSizeEx(log, &size)) return fail("open", argv[1]);
  size_t lines = 0;
  if (size.QuadPart > 0) {
    HANDLE mapping = CreateFileMappingA(log, NULL, PAGE_READONLY, 0, 0, NULL);
    const char *map = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : NULL;
    if (map == NULL) return fail("mapping", argv[1]);
    const char *p = map, *end = map + size.QuadPart;
    while ((p = memchr(p, '\n', (size_t)(end - p))) != NULL) {
      ++lines;
      ++p;
    }
    UnmapViewOfFile(map);
    CloseHandle(mapping);
  }
  CloseHandle(log);

  /* The count goes into the bulletin, so that the pass cannot be left out. */
  char text[BULLETIN_SIZE];
  memset(text, '.', sizeof text);
  snprintf(text, sizeof text, "%lu lines\r\n", (unsigned long)lines);
  char temporary[MAX_PATH + 32];
  snprintf(temporary, sizeof temporary, "%s.floor-%lu", argv[2], GetCurrentProcessId());
  HANDLE out =
      CreateFileA(temporary, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) return fail("create", temporary);
  DWORD wrote = 0;
  const BOOL ok = WriteFile(out, text, sizeof text, &wrote, NULL) && wrote == sizeof text &&
                  FlushFileBuffers(out);
  CloseHandle(out);
  if (!ok || !MoveFileExA(temporary, argv[2], MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(temporary);
    return fail("write", temporary);
  }
  return 0;
}
