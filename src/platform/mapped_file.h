// Reading a regular file in place: ranges of it mapped into memory, read where they
// stand and given back, so that a long log is scanned without copying it and memory
// stays the same however long the log is. Also what such a scan needs around it:
// bytes read at an offset, the CPUs it may use, whether the file must come from the
// disk, and a way to survive a page that cannot be read.
//
// Every function may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/files.h"

// Ranges start at multiples of this: the page size, or the allocation granularity
// (64 KiB on Windows). A power of two.
std::size_t map_alignment();

// A range of a file, mapped for reading. |data| is the range's first byte, valid until
// it is given back.
struct MappedRange {
  const char* data = nullptr;
  std::size_t size = 0;
};

// Maps |size| bytes of |file| from |offset| (a multiple of map_alignment()), with
// offset + size at most the file's size now. With |load_now| every page is read in
// before this returns, in one go; otherwise a page is read when it is first touched.
// False when the file cannot be mapped, or should not be (a system may refuse files on
// which a read error could not be survived, such as those on a network drive): the
// caller then reads the file with read_some or read_at instead.
bool map_range(FileHandle file, std::uint64_t offset, std::size_t size, bool load_now,
               MappedRange& range);

// Gives the range back: its memory is no longer valid. Does nothing to an empty range,
// and leaves it empty.
void unmap_range(MappedRange& range);

// What a scan is about to do with [from, from + size) of a mapped range. Only a hint:
// a system may do nothing, and the bytes read are the same either way.
enum class RangeAdvice {
  kSequential,  // read once, front to back: read ahead in large ranges, and map pages
                // around a touched one
  kWillNeed,    // start reading these pages from the disk now, without waiting for them
  kLoadNow,     // read every page in now, in one go (returns when they are in)
  kDone,        // read for the last time: give their memory back, the range stays mapped
};
void advise_range(const MappedRange& range, std::size_t from, std::size_t size, RangeAdvice advice);

// Asks the system to start reading [offset, offset + size) of |file| from the disk now,
// without waiting, as a sequential reader's read-ahead would. Only a hint.
void read_ahead(FileHandle file, std::uint64_t offset, std::uint64_t size);

// Whether [offset, offset + size) of |file| must mostly come from the disk: most of a
// sample of its pages is not in memory. False when that cannot be told.
bool file_is_cold(FileHandle file, std::uint64_t offset, std::uint64_t size);

// Reads up to |size| bytes of |file| at |offset|: how many came, 0 at the end, or -1
// with |error| set, as read_some. Where the file's position stands afterwards is not
// told (Windows moves it): seek_to before the next read_some.
long long read_at(FileHandle file, void* buffer, std::size_t size, std::uint64_t offset,
                  int& error);

// How many CPUs this process may run on (its affinity mask, which taskset and cpusets
// limit), at least 1.
unsigned usable_cpus();

// Runs |scan(context)| on this thread and returns true. When a page of a mapped range
// cannot be read while it runs (the file has shrunk under the mapping, or the disk
// failed), the scan is cut off at that touch and this returns false. So the scan must be
// plain code that only reads and writes memory: no destructors, locks, allocations or
// system calls that a cut would skip. Guards may not nest on one thread.
bool run_guarded(void (*scan)(void* context), void* context);

// The same for a callable that takes nothing, with what it reads and fills captured or
// held in its own members: scan() runs guarded, as above.
template <class Scan>
bool run_guarded(Scan&& scan) {
  using Callable = std::remove_reference_t<Scan>;
  return run_guarded([](void* context) { (*static_cast<Callable*>(context))(); },
                     const_cast<void*>(static_cast<const void*>(&scan)));
}
