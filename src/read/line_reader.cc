#include "read/line_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "log/candidate_filter.h"
#include "platform/mapped_file.h"
#include "read/fast_search.h"

namespace {

// Reading a piece from the mapping, cut off if a page cannot be read.
struct Take {
  const char* data;
  std::size_t size;
  char* line;
  std::size_t n;
  std::size_t used = 0;
  pieces::End end = pieces::End::kOpen;
};

void take_mapped(void* context) {
  Take& t = *static_cast<Take*>(context);
  t.used = pieces::take(t.data, t.size, t.line, t.n, t.end);
}

// A search in the reader's chunk that also takes the piece it finds, in the same guarded
// call: the piece is read once, and the next read_line only hands it over.
struct FindAndTake {
  ChunkSearch search;
  Take take;
  bool took = false;
};

void find_and_take(void* context) {
  FindAndTake& f = *static_cast<FindAndTake*>(context);
  search_chunk(&f.search);
  const MappedChunk& m = *f.search.chunk;
  if (f.search.hit >= f.search.to || f.search.piece == kPieceUnknown) return;
  f.take.data = m.at(f.search.piece);
  f.take.size = static_cast<std::size_t>(m.to - f.search.piece);
  take_mapped(&f.take);
  f.took = true;
}

}  // namespace

LineReader::~LineReader() {
  unmap_chunk(chunk_);
}

void LineReader::rewind() {
  unmap_chunk(chunk_);
  // A pipe cannot be rewound; nothing has been read from it yet, so a log that cannot
  // be positioned is read from where it stands.
  const bool positioned = seek_to(file_, 0);
  pos_ = len_ = 0;
  drained_ = end_ = delivered_ = passed_ = false;
  line_start_ = at_line_start_ = true;
  error_ = 0;
  at_ = 0;
  FileInfo info;
  int error = 0;
  mapped_ = positioned && file_info(file_, info, error) && info.regular && info.size > 0 &&
            info.size >= search_.threshold;
  size_ = mapped_ ? info.size : 0;
  chunk_size_ = chunk_size(search_);
  // The helpers share the CPUs the workers may use with the reader; on one CPU they
  // would only take the reader's time.
  lookahead_.reset(file_, size_, chunk_size_, search_workers(search_) - 1);
  lists_usable_ = true;
  size_checked_in_ = ~std::uint64_t{0};
  search_chunk_ = ~std::uint64_t{0};
  searches_ = 0;
  searched_for_ = 0;
  taken_ = 0;
  taken_end_ = pieces::End::kOpen;
}

bool LineReader::fill() {
  if (drained_) return false;
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == kBufferSize) return false;  // full: the caller reads what is there first
  const long long n = read_some(file_, buf_ + len_, kBufferSize - len_, error_);
  if (n > 0) {
    len_ += static_cast<std::size_t>(n);
    return true;
  }
  drained_ = true;
  return false;
}

void LineReader::read_buffered(std::size_t& n) {
  for (;;) {
    if (pos_ == len_ && !fill()) {
      end_ = true;
      return;
    }
    pieces::End end;
    pos_ += pieces::take(buf_ + pos_, len_ - pos_, line_, n, end);
    if (end == pieces::End::kCtrlZ) {
      end_ = true;
      return;
    }
    if (end == pieces::End::kWhole) {
      line_start_ = buf_[pos_ - 1] == '\n';
      return;
    }
  }
}

bool LineReader::map_at(std::uint64_t offset) {
  if (chunk_.piece.data != nullptr && offset >= chunk_.from && offset < chunk_.to) return true;
  unmap_chunk(chunk_);
  if (!map_chunk(file_, size_, chunk_size_, offset / chunk_size_, false, chunk_)) return false;
  advise_piece(chunk_.piece, 0, chunk_.piece.size, PieceAdvice::kSequential);
  return true;
}

void LineReader::fall_back(std::uint64_t offset, bool line_start) {
  unmap_chunk(chunk_);
  mapped_ = false;
  pos_ = len_ = 0;
  drained_ = !seek_to(file_, offset);
  line_start_ = line_start;
}

void LineReader::read_mapped(std::size_t& n) {
  // A piece may have been begun by the search that found it.
  if (taken_ == 0 && taken_end_ == pieces::End::kOpen) {
    piece_start_ = at_;
    piece_line_start_ = at_line_start_;
  }
  n = taken_;
  pieces::End end = taken_end_;
  taken_ = 0;
  taken_end_ = pieces::End::kOpen;
  while (end == pieces::End::kOpen) {
    if (at_ >= size_) {
      end_ = true;
      return;
    }
    Take t{.data = nullptr, .size = 0, .line = line_, .n = n};
    if (map_at(at_)) {
      t.data = chunk_.at(at_);
      t.size = static_cast<std::size_t>(chunk_.to - at_);
    }
    if (t.data == nullptr || !run_guarded(take_mapped, &t)) {
      // The log cannot be mapped there, or has shrunk under the mapping: what it holds
      // now is read as a pipe would be, from this piece's start.
      fall_back(piece_start_, piece_line_start_);
      n = 0;
      read_buffered(n);
      return;
    }
    n = t.n;
    at_ += t.used;
    end = t.end;
  }
  if (end == pieces::End::kCtrlZ) {
    end_ = true;
    return;
  }
  at_line_start_ = line_[n - 1] == '\n';
}

bool LineReader::read_line(char (&line)[kLineBufferSize]) {
  if (end_) return false;
  std::size_t n = 0;
  if (mapped_) {
    read_mapped(n);
  } else {
    read_buffered(n);
  }
  if (n == 0) return deliver_passed(line);
  line_[n] = '\0';
  std::memcpy(line, line_, n + 1);
  delivered_ = true;
  passed_ = false;
  return true;
}

void LineReader::skip_lines_without(const char* text, std::size_t length) {
  if (end_ || length == 0) return;
  if (mapped_ && length > kMaxSearchText) return;  // read line by line
  if (mapped_) {
    skip_mapped(text, length);
  } else {
    skip_buffered(text, length);
  }
}

void LineReader::skip_buffered(const char* text, std::size_t length) {
  // Only whole lines are passed over, so this starts where a line starts.
  if (!line_start_) return;
  // Only what the buffer holds is looked at: a pipe is never asked for more while a
  // whole line is still waiting to be read.
  const std::size_t limit = find_candidate(buf_, pos_, len_, len_, std::string_view(text, length));
  const long long last_lf = pieces::last_line_feed(buf_ + pos_, limit - pos_);
  if (last_lf < 0) return;
  // The last whole line before |limit| is left to read_line: it may be the log's last
  // line, which must stand in the line buffer when the log ends.
  const long long lf = pieces::last_line_feed(buf_ + pos_, static_cast<std::size_t>(last_lf));
  if (lf < 0) return;
  pos_ += static_cast<std::size_t>(lf) + 1;
}

void LineReader::pass_over_to(std::uint64_t to) {
  if (to <= at_) return;
  passed_ = true;
  passed_floor_ = at_;
  passed_end_ = to;
  at_ = to;
  at_line_start_ = false;  // not known; only the buffered way asks
}

void LineReader::skip_mapped(const char* text, std::size_t length) {
  if (taken_ > 0 || taken_end_ != pieces::End::kOpen) return;  // a piece is being read
  std::size_t slot;
  const CandidateText& wanted = ready(std::string_view(text, length), slot);
  const std::size_t chunk = chunk_size_;
  // Nearby first, in the reader's own chunk and the next: a hit there is found without
  // starting a worker.
  std::uint64_t from = at_;
  for (;;) {
    if (from >= size_) {
      pass_over_to(size_);
      return;
    }
    if (!map_at(from)) {
      fall_back(at_, at_line_start_);
      return;
    }
    const std::uint64_t index = from / chunk;
    note_search(index, slot);
    CandidateLookahead::Hit listed;
    const bool is_listed = lists_usable(index) && lookahead_.next(index, wanted.text, from, listed);
    if (is_listed && listed.piece_known && listed.at < chunk_.to && listed.piece >= at_) {
      // The piece as the helper took it from the same bytes.
      pass_over_to(listed.piece);
      piece_start_ = at_;
      piece_line_start_ = at_line_start_;
      std::memcpy(line_, listed.chars, listed.n);
      taken_ = listed.n;
      at_ += listed.used;
      taken_end_ = listed.end;
      return;
    }
    FindAndTake nearby{.search = {.chunk = &chunk_,
                                  .from = from,
                                  .to = chunk_.to,
                                  .floor = at_,
                                  .text = wanted,
                                  .hit = listed.at,
                                  .hit_known = is_listed},
                       .take = {.data = nullptr, .size = 0, .line = line_, .n = 0}};
    if (!run_guarded(find_and_take, &nearby)) {
      fall_back(at_, at_line_start_);
      return;
    }
    if (nearby.search.hit < nearby.search.to) {
      found(nearby.search.hit, nearby.search.piece);
      if (nearby.took && mapped_) {
        piece_start_ = at_;
        piece_line_start_ = at_line_start_;
        taken_ = nearby.take.n;
        at_ += nearby.take.used;
        taken_end_ = nearby.take.end;
      }
      return;
    }
    from = chunk_.to;
    if (from - at_ >= chunk) break;
  }
  // A whole chunk without a candidate: the workers search on from here.
  unmap_chunk(chunk_);
  const SearchHit hit = search_log(file_, size_, from, at_, wanted, search_);
  if (hit.failed) {
    fall_back(at_, at_line_start_);
    return;
  }
  if (hit.at >= size_) {
    pass_over_to(size_);
    return;
  }
  found(hit.at, hit.piece_known ? hit.piece : kPieceUnknown);
}

bool LineReader::lists_usable(std::uint64_t index) {
  if (!lists_usable_ || index == size_checked_in_) return lists_usable_;
  size_checked_in_ = index;
  // The lists were made ahead, maybe before the log was cut short: then they may hold
  // lines it no longer has, which the reader's own reads would not give.
  FileInfo info;
  int error = 0;
  lists_usable_ = file_info(file_, info, error) && info.size >= size_;
  return lists_usable_;
}

const CandidateText& LineReader::ready(std::string_view text, std::size_t& slot) {
  for (slot = 0; slot < wanted_count_; ++slot) {
    if (wanted_[slot].ready.text == text) return wanted_[slot].ready;
  }
  if (wanted_count_ < CandidateLookahead::kMaxTexts) {
    slot = wanted_count_++;
  } else {
    slot = wanted_oldest_;
    wanted_oldest_ = (wanted_oldest_ + 1) % CandidateLookahead::kMaxTexts;
    searched_for_ &= ~(1u << slot);
  }
  Wanted& w = wanted_[slot];
  std::memcpy(w.chars, text.data(), text.size());  // at most kMaxSearchText
  w.ready = CandidateText(std::string_view(w.chars, text.size()));
  return w.ready;
}

void LineReader::note_search(std::uint64_t index, std::size_t slot) {
  if (search_.lookahead_after == 0 || !lists_usable_) return;
  if (index != search_chunk_) {
    search_chunk_ = index;
    searches_ = 0;
    searched_for_ = 0;
  }
  if (searches_ >= search_.lookahead_after) return;  // asked for already
  searched_for_ |= 1u << slot;
  if (++searches_ < search_.lookahead_after) return;
  std::string_view texts[CandidateLookahead::kMaxTexts];
  std::size_t count = 0;
  for (std::size_t t = 0; t < wanted_count_; ++t) {
    if (searched_for_ >> t & 1) texts[count++] = wanted_[t].ready.text;
  }
  // The chunks after this one, as far as the helpers have room.
  for (std::uint64_t ahead = index + 1;
       ahead < index + CandidateLookahead::kSlots && ahead * chunk_size_ < size_; ++ahead) {
    lookahead_.request(ahead, texts, count);
  }
}

void LineReader::found(std::uint64_t hit, std::uint64_t piece) {
  // A line that starts before the mapping shows is measured from the file.
  if (piece == kPieceUnknown && !piece_holding(at_, hit, piece)) {
    fall_back(at_, at_line_start_);
    return;
  }
  pass_over_to(piece);
}

bool LineReader::piece_holding(std::uint64_t from, std::uint64_t target, std::uint64_t& start) {
  char block[16 << 10];
  // The line that holds |target| starts after the last line feed before it.
  std::uint64_t line_start = from;
  for (std::uint64_t at = target; at > from;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(at - from, sizeof block));
    if (read_at(file_, block, n, at - n, error_) != static_cast<long long>(n)) return false;
    const long long lf = pieces::last_line_feed(block, n);
    if (lf >= 0) {
      line_start = at - n + static_cast<std::uint64_t>(lf) + 1;
      break;
    }
    at -= n;
  }
  // Its pieces are counted from there, as the reader would cut them.
  start = line_start;
  std::size_t chars = 0;
  for (std::uint64_t at = line_start; at < target;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(target - at, sizeof block));
    if (read_at(file_, block, n, at, error_) != static_cast<long long>(n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (block[i] == '\r') continue;
      if (++chars == kLineMax || block[i] == '\n') {
        start = at + i + 1;
        chars = 0;
      }
    }
    at += n;
  }
  return true;
}

bool LineReader::deliver_passed(char (&line)[kLineBufferSize]) {
  if (!passed_) return false;
  passed_ = false;
  // A log that has shrunk since it was passed over gives the last piece it still holds.
  FileInfo info;
  int error = 0;
  if (file_info(file_, info, error) && info.size < passed_end_) passed_end_ = info.size;
  if (passed_end_ <= passed_floor_) return false;
  char block[4 << 10];
  // The last piece passed over is the one that holds the last byte before passed_end_
  // that is not a CR: a piece of CRs alone delivers nothing.
  std::uint64_t last = passed_end_;
  for (bool found = false; !found && last > passed_floor_;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(last - passed_floor_, sizeof block));
    if (read_at(file_, block, n, last - n, error_) != static_cast<long long>(n)) return false;
    std::size_t i = n;
    while (i > 0 && block[i - 1] == '\r') --i;
    found = i > 0;
    last -= n - i;
  }
  std::uint64_t start;
  if (last == passed_floor_ || !piece_holding(passed_floor_, last - 1, start)) return false;
  std::size_t n = 0;
  pieces::End end = pieces::End::kOpen;
  for (std::uint64_t at = start; at < passed_end_ && end == pieces::End::kOpen;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(passed_end_ - at, sizeof block));
    if (read_at(file_, block, want, at, error_) != static_cast<long long>(want)) return false;
    at += pieces::take(block, want, line_, n, end);
  }
  if (n == 0) return false;
  line_[n] = '\0';
  std::memcpy(line, line_, n + 1);
  delivered_ = true;
  return true;
}
