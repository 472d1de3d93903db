// Which failed runs leave their message in the Application log: every one whose
// standard error nobody sees. Wine shows no console window (it draws a console on the
// Linux terminal itself), so the sight of one shown to a sysop is put in here; the
// built program is started as a task starts it by cmake/check-event-log.cmake.
#include <gtest/gtest.h>

#include "platform/windows/console_sight.h"

namespace {

TEST(WindowsEventLog, AnEntryWhereNobodySeesTheConsole) {
  struct Case {
    const char* name;
    ConsoleSight sight;
    bool entry;
  };
  const Case cases[] = {
      {"a console shown on the interactive station", {true, true, true}, false},
      {"a task run whether the user is logged on or not: a station nobody sees",
       {true, false, true},
       true},
      {"a console without a window (CREATE_NO_WINDOW)", {true, true, false}, true},
      {"standard error redirected from a shown console", {false, true, true}, true},
      {"no console at all, in a service's station", {false, false, false}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_failure_in_sight("ERROR: file \"board.log\" could not be read.\n", c.sight),
              c.entry)
        << c.name;
  }
}

}  // namespace
