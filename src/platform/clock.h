// The system's calendar.
#pragma once

#include "log/date.h"

// Today's local calendar date.
Date today();
