// Loaded with LD_PRELOAD by the console tests: a C library that has no converter for
// any character set.
#include <errno.h>
#include <iconv.h>

extern "C" iconv_t iconv_open(const char*, const char*) {
  errno = EINVAL;
  return reinterpret_cast<iconv_t>(-1);
}
