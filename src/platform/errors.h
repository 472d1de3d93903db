// The words for an error that a platform function reported.
//
// Errors cross the platform interface as ints (files.h, mapped_file.h, the console):
// errno values on POSIX systems; on Windows either an errno value, where the program
// itself names the error, or a Win32 error code carried whole (windows/win32.h). Only
// this function looks inside one. Any thread may call it.
#pragma once

#include <cstddef>

// Writes the text for |error| to |text| (UTF-8, cut to fit |capacity|, which must be at
// least 1) without a closing period, and returns |text|: strerror's words on POSIX
// systems; on Windows, Windows' own English words for a Win32 error ("The process
// cannot access the file because it is being used by another process"), the same on
// every Windows whatever its language, and the C library's for an errno value.
const char* error_text(int error, char* text, std::size_t capacity);
