// The system's calendar.
#pragma once

#include "core/date.h"

// Today's local calendar date.
Date today();
