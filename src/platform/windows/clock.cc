/*
 * Reads the system's local time and keeps only year, month and day, narrowed.
 */
#include "platform/clock.h"

#include <windows.h>

Date today() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return Date{.year = static_cast<std::int16_t>(local.wYear),
              .month = static_cast<std::int8_t>(local.wMonth),
              .day = static_cast<std::int8_t>(local.wDay)};
}
