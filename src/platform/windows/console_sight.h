// Whether anyone sees a run's standard error as it is written, which decides whether a
// failed run also leaves its message in the Application log (platform/event_log.h).
//
// A console alone does not say so: the Task Scheduler gives a console program a console
// of its own, hidden, and for a task run whether the user is logged on or not, in a
// session nobody sees. So the message is taken as seen only on a console that is on
// the interactive window station (WSF_VISIBLE, which a service's or such a task's
// station lacks) and in a console window that is shown (one made with
// CREATE_NO_WINDOW has none; one started hidden is not visible).
//
// Called from the run's own thread; record_failure_in_sight is what record_failure
// does, with what the system says put in by a test.
#pragma once

struct ConsoleSight {
  bool error_on_console = false;  // standard error is a console
  bool visible_station = false;   // the process's window station has WSF_VISIBLE
  bool shown_window = false;      // its console has a window, and the window is visible
};

// What the system says of this process now.
ConsoleSight console_sight();

// Writes |message| (as record_failure takes it) as one Error entry unless |sight| says
// someone reads it on the console; true where an entry was written.
bool record_failure_in_sight(const char* message, const ConsoleSight& sight);
