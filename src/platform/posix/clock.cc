#include "platform/clock.h"

#include <time.h>

Date today() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
  return Date{.year = static_cast<std::int16_t>(local.tm_year + 1900),
              .month = static_cast<std::int8_t>(local.tm_mon + 1),
              .day = static_cast<std::int8_t>(local.tm_mday)};
}
