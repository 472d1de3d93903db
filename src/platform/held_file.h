// An open file or folder that closes itself, under one name for every system: a
// descriptor on POSIX systems (posix/descriptor.h), a handle on Windows
// (windows/handle.h). What a walk found is held as these, and acted on through them.
#pragma once

#if defined(_WIN32)
#include "platform/windows/handle.h"
using HeldFile = Handle;
#else
#include "platform/posix/descriptor.h"
using HeldFile = Descriptor;
#endif
