#include "platform/posix/limits.h"

#ifdef BREVONTA_SHORT_LIMITS
#include <stdlib.h>

namespace {

// A test build's limit: BREVONTA_TEST_<NAME>_MS when it holds a number from 1 up to the
// real limit, else the real one.
int shortened(const char* name, int real) {
  const char* text = getenv(name);
  if (text == nullptr) return real;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0 && value <= real ? static_cast<int>(value) : real;
}

}  // namespace

int run_deadline_ms() {
  return shortened("BREVONTA_TEST_DEADLINE_MS", kRunDeadlineMs);
}

int bulletin_stall_ms() {
  return shortened("BREVONTA_TEST_STALL_MS", kBulletinStallMs);
}
#else
int run_deadline_ms() {
  return kRunDeadlineMs;
}

int bulletin_stall_ms() {
  return kBulletinStallMs;
}
#endif
