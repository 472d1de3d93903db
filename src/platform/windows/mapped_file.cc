// Mapped reading on Windows: a file mapping and a view per range, only for files on a
// local fixed drive, and a vectored exception handler that cuts a guarded scan off at a
// page that cannot be read.
#include "platform/mapped_file.h"

#include <windows.h>

#include <bit>

#include "platform/windows/win32.h"

namespace {

HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

// A view of a file on a network drive, or on a stick that is pulled out, faults when a
// page cannot be brought in; such files are read instead. A local fixed disk can fail
// too, but seldom: the guard below covers that.
bool on_local_fixed_drive(HANDLE h) {
  WidePath path, volume;
  const DWORD n = GetFinalPathNameByHandleW(h, path.text, WidePath::kCapacity,
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return n > 0 && n < WidePath::kCapacity &&
         GetVolumePathNameW(path.text, volume.text, WidePath::kCapacity) &&
         GetDriveTypeW(volume.text) == DRIVE_FIXED;
}

// The guard of the scan running on this thread: where to jump when a page fails.
thread_local void* t_resume[5] = {};
thread_local bool t_guarded = false;

[[noreturn]] void cut_off() {
  __builtin_longjmp(t_resume, 1);
}

// A read of committed, readable, mapped memory that faults is a page that could not be
// brought in: EXCEPTION_IN_PAGE_ERROR on Windows, an access violation under wine when
// the file has shrunk. Anything else is a fault of the program and is left alone.
bool is_failed_page_in(const EXCEPTION_RECORD& record) {
  if (record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) return true;
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2 ||
      record.ExceptionInformation[0] != 0) {
    return false;
  }
  MEMORY_BASIC_INFORMATION info;
  const void* address = reinterpret_cast<const void*>(record.ExceptionInformation[1]);
  return VirtualQuery(address, &info, sizeof info) == sizeof info && info.Type == MEM_MAPPED &&
         info.State == MEM_COMMIT &&
         (info.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY)) != 0;
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* e) {
  if (!is_failed_page_in(*e->ExceptionRecord) || !t_guarded) return EXCEPTION_CONTINUE_SEARCH;
  // Carry on in cut_off, which jumps back into run_guarded: the exception is over by then,
  // as it would be after any handled fault. The faulting frames are left behind, below a
  // stack pointer aligned as at a function's entry.
  CONTEXT& c = *e->ContextRecord;
  c.Rsp = ((c.Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
  c.Rip = reinterpret_cast<DWORD64>(&cut_off);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

std::size_t map_alignment() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

bool map_range(FileHandle file, std::uint64_t offset, std::size_t size, bool load_now,
               MappedRange& range) {
  range = MappedRange{};
  const HANDLE h = handle_of(file);
  if (size == 0 || GetFileType(h) != FILE_TYPE_DISK || !on_local_fixed_drive(h)) return false;
  // The mapping is as long as the file now; the view keeps it alive once it is closed.
  const HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                             static_cast<DWORD>(offset), size);
  CloseHandle(mapping);
  if (view == nullptr) return false;
  range = MappedRange{static_cast<const char*>(view), size};
  if (load_now) advise_range(range, 0, size, RangeAdvice::kLoadNow);
  return true;
}

void unmap_range(MappedRange& range) {
  if (range.data != nullptr) UnmapViewOfFile(range.data);
  range = MappedRange{};
}

void advise_range(const MappedRange& range, std::size_t from, std::size_t size,
                  RangeAdvice advice) {
  if (range.data == nullptr || from >= range.size || size == 0) return;
  if (size > range.size - from) size = range.size - from;
  void* start = const_cast<char*>(range.data + from);
  switch (advice) {
    case RangeAdvice::kSequential:
      break;  // the memory manager reads a mapped file ahead by itself
    case RangeAdvice::kWillNeed:
    case RangeAdvice::kLoadNow: {
      // One large read of the range instead of a fault per page.
      WIN32_MEMORY_RANGE_ENTRY entry{start, size};
      PrefetchVirtualMemory(GetCurrentProcess(), 1, &entry, 0);
      break;
    }
    case RangeAdvice::kDone:
      // Unlocking pages that are not locked takes them out of the working set.
      VirtualUnlock(start, size);
      break;
  }
}

void read_ahead(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  // The cache manager reads ahead for the reader on its own: the log is opened for a
  // sequential scan.
  (void)file;
  (void)offset;
  (void)size;
}

bool file_is_cold(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  // Windows tells no process which pages of a file are in the system's cache.
  (void)file;
  (void)offset;
  (void)size;
  return false;
}

long long read_at(FileHandle file, void* buffer, std::size_t size, std::uint64_t offset,
                  int& error) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(handle_of(file), buffer, want, &got, &at)) return got;
  const DWORD code = GetLastError();
  if (code == ERROR_HANDLE_EOF) return 0;
  error = error_from(code);
  return -1;
}

unsigned usable_cpus() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

bool run_guarded(void (*scan)(void* context), void* context) {
  static const PVOID handler = AddVectoredExceptionHandler(1, on_exception);
  if (handler == nullptr) {
    scan(context);  // no handler: a failed page ends the run as it would anyway
    return true;
  }
  if (__builtin_setjmp(t_resume) != 0) {
    t_guarded = false;
    return false;
  }
  t_guarded = true;
  scan(context);
  t_guarded = false;
  return true;
}
