// What strace -f -o FILE wrote: each call a line "PID call(...) = result". A run as root
// is two processes (the watching parent and the run), and strace's when= counts each
// process's calls on its own, so a call's place is told within its process.
#pragma once

#include <fstream>
#include <string>
#include <vector>

struct TracedCall {
  std::string pid;
  std::string call;  // the line after the pid
  int place = 0;     // its place among the calls of its own process, from 1
};

inline std::vector<TracedCall> read_trace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t digits = line.find_first_not_of("0123456789");
    TracedCall c;
    if (digits != 0 && digits != std::string::npos && line[digits] == ' ') {
      c.pid = line.substr(0, digits);
      c.call = line.substr(line.find_first_not_of(' ', digits));
    } else {
      c.call = line;
    }
    for (const TracedCall& before : calls) c.place += before.pid == c.pid ? 1 : 0;
    ++c.place;
    calls.push_back(c);
  }
  return calls;
}
