// The walk of a run's names, once for every system (platform/walk.h).
#include "platform/walk.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

WalkEnd ended(WalkEnd::Kind kind, int error = 0) {
  WalkEnd end;
  end.kind = kind;
  end.error = error;
  return end;
}

WalkEnd stopped(Step step) {
  return ended(step == Step::kHandOver ? WalkEnd::Kind::kHandedOver : WalkEnd::Kind::kRefused);
}

std::size_t length_of(const PathChar* text) {
  std::size_t n = 0;
  while (text[n] != PathChar{0}) ++n;
  return n;
}

}  // namespace

Walk::Walk() : path_(std::make_unique<WalkPath>()), text_(std::make_unique<WalkPath>()) {}

WalkEnd Walk::start(WalkSteps& steps, const char* name, WalkJudge& judge) {
  started_ = false;
  links_ = 0;
  rest_ = 0;
  folder_ = WalkFolder{};
  // An empty name names nothing: it is reported as any name that cannot be found.
  if (*name == '\0') return ended(WalkEnd::Kind::kFailed, ENOENT);
  const Seen taken = steps.take_name(name, *path_);
  if (!taken.done()) return ended(WalkEnd::Kind::kFailed, taken.code);
  WalkEnd end;
  if (!open_root(steps, judge.judging(), end)) return end;
  started_ = true;
  return go(steps, judge);
}

WalkEnd Walk::resume(WalkSteps& steps, WalkJudge& judge) {
  if (!started_ || !folder_.file.valid()) return ended(WalkEnd::Kind::kFailed, EBADF);
  return go(steps, judge);
}

bool Walk::open_root(WalkSteps& steps, bool judging, WalkEnd& end) {
  WalkFolder start;
  WalkEntry whole;
  const Seen opened = steps.open_start(*path_, rest_, start, whole, judging);
  if (opened.saw == Saw::kWhole) {
    // Opened whole by its name: there is no folder it lies in.
    end = ended(WalkEnd::Kind::kFound);
    end.entry = whole.facts;
    end.entry_file = std::move(whole.file);
    started_ = false;
    return false;
  }
  if (!opened.done()) {
    end = ended(WalkEnd::Kind::kFailed, opened.code);
    return false;
  }
  folder_ = std::move(start);
  return true;
}

// Walks the rest of the path one name at a time, each looked up without following
// links in the folder the walk holds. It returns only the walk's own ends; its steps
// that need more than a few lines are functions of their own that say whether it goes
// on.
WalkEnd Walk::go(WalkSteps& steps, WalkJudge& judge) {
  const bool judging = judge.judging();
  const PathChar separator = steps.separator();
  for (;;) {
    const PathChar* const text = path_->text;
    std::size_t at = rest_;
    while (text[at] == separator) ++at;
    rest_ = at;  // a hand-over takes this step again
    // The path ends in the folder the walk holds.
    if (text[at] == PathChar{0}) {
      WalkEntry itself;
      itself.facts = folder_.itself;
      const PathChar dot[] = {PathChar('.'), PathChar{0}};
      return found(std::move(itself), dot);
    }
    std::size_t stop = at;
    while (text[stop] != PathChar{0} && text[stop] != separator) ++stop;
    const std::size_t size = stop - at;
    if (size >= kNameCapacity) return ended(WalkEnd::Kind::kFailed, ENAMETOOLONG);
    PathChar name[kNameCapacity];
    std::memcpy(name, text + at, size * sizeof(PathChar));
    name[size] = PathChar{0};
    const bool last = text[stop] == PathChar{0};

    if (const Step step = judge.enter(folder_.facts); step != Step::kGoOn) return stopped(step);
    WalkEntry entry;
    const Seen looked = steps.look_up(folder_, name, last, entry, judging);
    if (looked.saw == Saw::kGone && last)
      entry = WalkEntry{};  // a new name
    else if (!looked.done())
      return ended(WalkEnd::Kind::kFailed, looked.code);
    const Step step = judge.go_by(folder_.facts, entry.facts);
    if (step != Step::kGoOn) return stopped(step);

    const EntryKind kind = entry.facts.kind;
    if (kind == EntryKind::kMissing || kind == EntryKind::kOpenFile ||
        (last && kind != EntryKind::kFolder && kind != EntryKind::kLink)) {
      rest_ = stop;
      return found(std::move(entry), name);
    }
    WalkEnd end;
    if (kind == EntryKind::kLink) {
      if (!follow(steps, entry, at, stop, judging, end)) return end;
      continue;
    }
    if (kind != EntryKind::kFolder) return ended(WalkEnd::Kind::kFailed, ENOTDIR);
    WalkFolder into;
    const Seen entered = steps.go_into(entry, into, judging);
    if (!entered.done()) return ended(WalkEnd::Kind::kFailed, entered.code);
    into.itself = entry.facts;
    folder_ = std::move(into);
    rest_ = stop;
  }
}

// The link's text takes the link's place in what is left of the path.
bool Walk::follow(WalkSteps& steps, const WalkEntry& link, std::size_t at, std::size_t stop,
                  bool judging, WalkEnd& end) {
  if (++links_ > steps.link_limit()) {
    end = ended(WalkEnd::Kind::kFailed, ELOOP);
    return false;
  }
  bool from_root = false;
  const Seen read = steps.read_link(folder_, link, *path_, at, *text_, from_root);
  if (!read.done()) {
    end = ended(WalkEnd::Kind::kFailed, read.code);
    return false;
  }
  const std::size_t size = length_of(text_->text);
  const std::size_t tail = length_of(path_->text + stop);
  if (size == 0 || size + tail >= kPathCapacity) {
    end = ended(WalkEnd::Kind::kFailed, size == 0 ? ENOENT : ENAMETOOLONG);
    return false;
  }
  std::memmove(path_->text + size, path_->text + stop, (tail + 1) * sizeof(PathChar));
  std::memcpy(path_->text, text_->text, size * sizeof(PathChar));
  rest_ = 0;
  return !from_root || open_root(steps, judging, end);
}

WalkEnd Walk::found(WalkEntry entry, const PathChar* name) {
  WalkEnd end = ended(WalkEnd::Kind::kFound);
  end.folder = folder_.facts;
  end.entry = entry.facts;
  end.entry_file = std::move(entry.file);
  std::memcpy(end.name, name, (length_of(name) + 1) * sizeof(PathChar));
  // The walk ends here: the folder is the end's now.
  end.folder_file = std::move(folder_.file);
  started_ = false;
  return end;
}
