// Finds the bytes that keep whole stretches of the log from being searched as they
// stand: a Ctrl-Z (it ends the log), and a CR that is not the CR of a CR LF (dropping
// it joins the text around it). Anywhere else, a line's text is its bytes less the CR
// of its CR LF.
#pragma once

#include <cstddef>

// The first unusual byte in [from, to) of |buf|, or |to|. buf[to] must be readable:
// whether a CR is followed by a line feed is seen there.
std::size_t find_unusual(const char* buf, std::size_t from, std::size_t to);

// The ways of finding them, each giving the same answer; find_unusual takes the fastest
// that the processor has. Exposed for the tests.
namespace unusual_impl {
std::size_t plain(const char* buf, std::size_t from, std::size_t to);
std::size_t sse2(const char* buf, std::size_t from, std::size_t to);  // plain where absent
std::size_t avx2(const char* buf, std::size_t from, std::size_t to);  // sse2 where absent
bool have_avx2();
}  // namespace unusual_impl
