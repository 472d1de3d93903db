// Code page 437, the board's character set, as Unicode: a table of the 128 bytes from
// 0x80 up, built into the program so that no converter need be installed or loaded.
// Bytes below 0x80 are ASCII and stand for themselves, control bytes included (the
// bulletin's escape sequences pass through unchanged), as the C library's converters and
// Windows' own code page 437 take them.
//
// Data alone, with no state: any thread may call these.
#pragma once

#include <cstddef>

namespace cp437 {

// The UTF-16 unit (one for every byte of this code page) that byte |c| stands for.
char16_t to_unicode(unsigned char c);

// The UTF-8 form of byte |c| in |out|: 1 to 3 bytes, their number returned.
std::size_t to_utf8(unsigned char c, char (&out)[3]);

}  // namespace cp437
