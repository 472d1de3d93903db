// The time that only goes forward, for deadlines and stalls: it ignores changes to the
// calendar clock. Any thread may call it, and a signal handler too.
#pragma once

// Milliseconds since some fixed moment (CLOCK_MONOTONIC).
long long now_ms();
