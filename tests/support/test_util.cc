/*
 * Gives the tests scratch folders, file access by UTF-8 name, a checked run of the built program,
 * and readers for its dates, usage grid and bulletins. Names pass through to_path and name_of, so
 * the file helpers agree on the encoding. expect_bulletin_case joins the parts: it runs the
 * program inside a scratch folder and compares the status, the output and the files left there.
 * The date helpers build on each other, from local_today through add_days to window_key.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "log/datekey.h"

namespace fs = std::filesystem;

// The char8_t string makes the library read the bytes as UTF-8; a plain string would be taken in
// the system's narrow encoding.
fs::path to_path(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

std::string name_of(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

ScratchDir::ScratchDir() {
  const fs::path base = fs::temp_directory_path();
  std::random_device seed;
  // The clock is mixed in so that names still differ between runs where random_device repeats its
  // values.
  std::mt19937_64 rng(
      (std::uint64_t{seed()} << 32) ^ seed() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "brevonta-test-%08llx",
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFFu));
    std::error_code ec;
    // create_directory is false when the name is taken: only a folder made here is used.
    if (fs::create_directory(base / name, ec)) {
      fs::permissions(base / name, fs::perms::owner_all, ec);
      path_ = name_of(base / name);
      return;
    }
    // Another attempt helps only when a folder of that name exists, which leaves ec clear; a real
    // error would just come back.
    if (ec) break;
  }
  throw std::runtime_error("cannot make a scratch folder in " + name_of(base));
}

ScratchDir::~ScratchDir() {
  // The error_code overloads keep a failed clean-up from throwing out of the destructor.
  std::error_code ec;
  // Give back the write permission that a test may have taken away, from folders (or,
  // on Windows, from read-only files, which cannot be removed otherwise).
  const fs::path root = to_path(path_);
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Setting permissions follows links, so a link is skipped: its target may lie outside the
    // scratch folder.
    if (!it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The walk above visits what is inside the root, not the root itself.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

// A file that cannot be opened reads as "", the same as an empty one. Binary mode keeps the line
// ends as they are.
std::string read_file(const std::string& path) {
  std::ifstream in(to_path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(to_path(path)))
    names.push_back(name_of(entry.path().filename()));
  // The directory iterator promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(to_path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(to_path(path), ec));
}

RunResult run_brevonta(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(BREVONTA_BIN, args, options);
}

void expect_bulletin_case(const BulletinCase& c, const ScratchDir& dir, const std::string& log,
                          RunOptions options) {
  // options is the caller's copy, so its cwd can be replaced; the bare names below depend on it.
  options.cwd = dir.path();
  const RunResult r = run_brevonta({"board.log", c.bulletin}, options);
  EXPECT_EQ(r.status, c.status) << c.name;
  EXPECT_EQ(r.err, c.err) << c.name;
  EXPECT_EQ(read_file(dir.file("board.log")), log) << c.name;
  if (c.status == 0) {
    // A bulletin that was never written reads as "" and fails here with size 0.
    EXPECT_EQ(read_file(dir.file(c.bulletin)).size(), 2963u) << c.name;
  } else {
    EXPECT_EQ(r.out, kBanner + "\n\n") << c.name;
  }
}

Date local_today() {
  // std::localtime shares one result among callers: it is read under a lock.
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  const std::time_t now = std::time(nullptr);
  const std::tm* t = std::localtime(&now);
  if (t == nullptr) throw std::runtime_error("localtime failed");
  // tm counts years from 1900 and months from 0: December 2026 arrives as 126 and 11.
  return Date{.year = static_cast<std::int16_t>(t->tm_year + 1900),
              .month = static_cast<std::int8_t>(t->tm_mon + 1),
              .day = static_cast<std::int8_t>(t->tm_mday)};
}

Date add_days(const Date& day, int offset) {
  using namespace std::chrono;
  // Going through a day count carries over months and leap days: 2 March 2024 with offset -4 gives
  // 27 February.
  const year_month_day when{sys_days{year{day.year} / day.month / day.day} + days{offset}};
  return Date{.year = static_cast<std::int16_t>(static_cast<int>(when.year())),
              .month = static_cast<std::int8_t>(static_cast<unsigned>(when.month())),
              .day = static_cast<std::int8_t>(static_cast<unsigned>(when.day()))};
}

std::string window_key() {
  char key[kDateKeySize];
  // On 20 December 2026 this gives "16th December, 2026".
  format_date(add_days(local_today(), -4), key);
  return key;
}

std::vector<std::string> marked_ranges(const UsageGrid& grid) {
  std::vector<std::string> out;
  for (int d = 0; d < kDays; ++d) {
    int start = -1;
    // t runs one step past the last minute, where on is false, so a range that lasts to the day's
    // end is still closed. Minutes 658 to 662 close at t = 663 as "10:58-11:02". As start is reset
    // for each day, use across midnight gives two ranges.
    for (int t = 0; t <= kHours * kMinutes; ++t) {
      const bool on = t < kHours * kMinutes && grid.used[d][t / 60][t % 60] != 0;
      if (on && start < 0) start = t;
      if (!on && start >= 0) {
        char text[32];
        std::snprintf(text, sizeof text, "d%d %02d:%02d-%02d:%02d", d, start / 60, start % 60,
                      (t - 1) / 60, (t - 1) % 60);
        out.push_back(text);
        start = -1;
      }
    }
  }
  return out;
}

std::string shades_of_hour(const std::string& bulletin, int hour) {
  std::size_t at = 0;
  // Skips 5 + hour lines, so hour 3 starts after the eighth line end. The bulletin must have that
  // many, with the colour sequence after them.
  for (int line = 0; line < 5 + hour; ++line) at = bulletin.find("\r\n", at) + 2;
  // The 5 added steps over the sequence itself, to the first shade byte.
  const std::size_t start = bulletin.find("\x1B[33m", at) + 5;
  return bulletin.substr(start, 60);
}

std::string clear_bulletin() {
  // Taken from a stored fixture, so the expected bytes do not depend on the program being tested.
  return read_file(std::string(BREVONTA_FIXTURES) + "/bulletin_clear.ans");
}
