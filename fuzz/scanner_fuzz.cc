// Fuzzes the log scanner with arbitrary log bytes and an arbitrary today's date.
//
// The first four bytes are the date (year low, year high, day, month), the rest is the
// log. Whatever they hold, the grid holds only 0 and 1, the fast reader fills the same
// grid as the plain byte-by-byte one, both reading the log buffer by buffer and from
// its mapping (here with no threshold and chunks of one page, so that every input takes
// it, long ones are cut, and every search resumes from where the last one stopped, in the
// reader's own chunk, the next, by the workers further on, or from lists of candidates
// made ahead), and the bulletin has its fixed length and shape.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/identity.h"
#include "bulletin/writer.h"
#include "log/scanner.h"
#include "read/buffered_reader.h"
#include "read/mapped_reader.h"
#include "reference_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads |reader| to its end beside the plain reader: the same pieces, byte for byte, the
// same ends, and after the end the same last piece.
void same_pieces(LineSource& reader, const std::string& log) {
  ReferenceReader reference(log);
  reader.rewind();
  reference.rewind();
  for (int i = 0; i < 1 << 20; ++i) {
    std::string_view a, b;
    const bool got_a = reader.read_line(a), got_b = reference.read_line(b);
    check(got_a == got_b && a == b && reader.at_end() == reference.at_end());
    if (reference.at_end()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Date today{.year = static_cast<std::int16_t>(data[0] | data[1] << 8),
             .month = static_cast<std::int8_t>(data[3]),
             .day = static_cast<std::int8_t>(data[2])};
  const std::string log(reinterpret_cast<const char*>(data) + 4, size - 4);

  static int fd = memfd_create("log", 0);
  check(fd >= 0);
  check(ftruncate(fd, 0) == 0);
  check(pwrite(fd, log.data(), log.size(), 0) == static_cast<ssize_t>(log.size()));

  static UsageGrid fast, mapped, one_worker, listed, plain;
  {
    static BufferedReader reader(fd);
    scan_log(reader, today, fast);
    static MappedReader mapped_reader(fd, {.threshold = 0, .chunk = 4096});
    scan_log(mapped_reader, today, mapped);
    static MappedReader one_worker_reader(fd, {.threshold = 0, .chunk = 4096, .workers = 1});
    scan_log(one_worker_reader, today, one_worker);
    // Every search has the next chunks' candidates listed ahead.
    static MappedReader listed_reader(fd, {.threshold = 0, .chunk = 4096, .lookahead_after = 1});
    scan_log(listed_reader, today, listed);
  }
  ReferenceReader reference(log);
  scan_log(reference, today, plain);
  {
    static BufferedReader reader(fd);
    same_pieces(reader, log);
    static MappedReader mapped_reader(fd, {.threshold = 0, .chunk = 4096});
    same_pieces(mapped_reader, log);
  }

  const auto* cells = &fast.used[0][0][0];
  for (std::size_t i = 0; i < sizeof fast; ++i) check(cells[i] <= 1);
  check(std::memcmp(&fast, &plain, sizeof fast) == 0);
  check(std::memcmp(&mapped, &plain, sizeof mapped) == 0);
  check(std::memcmp(&one_worker, &plain, sizeof one_worker) == 0);
  check(std::memcmp(&listed, &plain, sizeof listed) == 0);

  static char bulletin[kBulletinCapacity];
  const std::size_t n = render_bulletin(fast, kIdentity, bulletin, sizeof bulletin);
  check(n == 2963);
  int lines = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (bulletin[i] == '\n') {
      check(i > 0 && bulletin[i - 1] == '\r');
      ++lines;
    }
  }
  check(lines == 30 && bulletin[n - 1] == '\n');
  return 0;
}
