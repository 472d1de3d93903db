// Whether the locale's character set is UTF-8, read from the environment as the C library
// reads it for LC_CTYPE, without loading any locale: the first of LC_ALL, LC_CTYPE and
// LANG that is set and not empty names the locale (none: "C"), and its character set is
// the part after the '.' up to any '@' ("de_DE.UTF-8@euro"). "C" and "POSIX" have none.
//
// A pure function: any thread may call it.
#pragma once

// |lc_all|, |lc_ctype| and |lang| are the variables' values, nullptr where unset.
bool utf8_codeset(const char* lc_all, const char* lc_ctype, const char* lang);
