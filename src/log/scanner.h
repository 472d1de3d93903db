// The log scanner: finds the first line of the window's first day in the board's log,
// follows every call from its start to its closing line over four days, and marks in
// the usage grid each minute in which a caller was on line.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/date.h"
#include "log/line_source.h"
#include "log/usage_grid.h"

// The texts that the scan looks for, exact in letter case, anywhere in a line.
inline constexpr char kClosingText[] = " * Messages dumped: ";
inline constexpr char kLoginText[] = "Login: ";

// Reads the hour and minute at the start of |line|, which ends at its first zero byte
// if it has one: the hour up to the first colon (colons at the very start skipped), the
// minute from the first non-blank after it up to the next blank.
void read_time(std::string_view line, std::int16_t& hour, std::int16_t& minute);

// Clears |grid|, rewinds |log| and scans it for the four days before |today|.
void scan_log(LineSource& log, const Date& today, UsageGrid& grid);
