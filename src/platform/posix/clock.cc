/*
 * Gives the local date, and a monotonic millisecond count fit only for differences.
 */
#include "platform/clock.h"

#include <time.h>

#include "platform/posix/monotonic_clock.h"

Date today() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 give January 2024.
  return Date{.year = static_cast<std::int16_t>(local.tm_year + 1900),
              .month = static_cast<std::int8_t>(local.tm_mon + 1),
              .day = static_cast<std::int8_t>(local.tm_mday)};
}

long long now_ms() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
