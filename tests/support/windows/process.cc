// The test helpers' child processes on Windows: CreateProcessW, with pipes for standard
// input, output and error, and nothing else handed down.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

// UTF-8, or where a test needs a name with a lone surrogate (which NTFS allows), WTF-8:
// UTF-8 that also spells a surrogate on its own as three bytes.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n > 0) {
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
    return out;
  }
  std::wstring out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[i + k]); };
    const std::size_t length = byte(0) < 0x80 ? 1 : byte(0) >= 0xF0 ? 4 : byte(0) >= 0xE0 ? 3 : 2;
    if (i + length > utf8.size()) throw std::invalid_argument("not WTF-8: " + utf8);
    char32_t c = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(k) & 0xC0) != 0x80) throw std::invalid_argument("not WTF-8: " + utf8);
      c = (c << 6) | (byte(k) & 0x3F);
    }
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      c = 0xDC00 + ((c - 0x10000) & 0x3FF);
    }
    out += static_cast<wchar_t>(c);
    i += length;
  }
  return out;
}

// One argument, written so that the C runtime's parser (and CommandLineToArgvW) gives it
// back as it was: quotes around it when it is empty or holds a blank, tab or quote; inside
// them a quote is escaped with a backslash, and so is every backslash that comes before
// a quote or before the closing one. Other backslashes stand for themselves.
void append_argument(std::wstring& line, const std::wstring& arg) {
  line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      line.append(2 * backslashes, L'\\');
      break;
    }
    line.append(arg[i] == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    line += arg[i];
  }
  line += L'"';
}

// The program's own name is read without escapes: in quotes, which it cannot hold.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + wide(program) + L"\"";
  for (const auto& arg : args) append_argument(line, wide(arg));
  return line;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name of an entry NAME=value; entries such as "=C:=C:\board" name a drive's
// current folder, and their name starts with the '='.
std::wstring name_in(const std::wstring& entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// This process's environment with the changes of |options|, as CreateProcessW takes it:
// sorted by name without regard to case, each entry ended by a zero, and a zero after all.
std::wstring environment_block(const RunOptions& options) {
  std::vector<std::wstring> changes, entries;
  for (const auto& s : options.env) changes.push_back(wide(s));
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) throw std::runtime_error("GetEnvironmentStringsW failed");
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring entry = e, name = name_in(entry);
    bool drop = false;
    for (const auto& u : options.unset) drop |= same_name(name, wide(u));
    for (const auto& c : changes) drop |= same_name(name, name_in(c));
    if (!drop) entries.push_back(entry);
  }
  FreeEnvironmentStringsW(block);
  entries.insert(entries.end(), changes.begin(), changes.end());
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring na = name_in(a), nb = name_in(b);
        return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                    static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Closes a handle when it goes out of scope, unless it has been given away.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  void close() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
};

// A pipe with one end for the child, which may be inherited, and one for this process.
void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
  read_end.h = r;
  write_end.h = w;
  if (!SetHandleInformation(child_reads ? r : w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    throw std::runtime_error("SetHandleInformation failed");
  }
}

HANDLE open_inheritable(const std::string& name, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE file = CreateFileW(wide(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + name);
  return file;
}

// The token a child runs with: unless |elevated|, the limited one that an elevated
// token is linked to, so that the program runs as an ordinary user would run it (the
// board's account), whether the tests run elevated or not. Under wine every process
// is elevated unless started so. Null: this process's own.
HANDLE child_token(bool elevated) {
  if (elevated) return nullptr;
  Handle own;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own.h)) return nullptr;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!GetTokenInformation(own.h, TokenElevationType, &type, sizeof type, &size) ||
      type != TokenElevationTypeFull)
    return nullptr;
  TOKEN_LINKED_TOKEN linked{};
  if (!GetTokenInformation(own.h, TokenLinkedToken, &linked, sizeof linked, &size))
    throw std::runtime_error("an elevated token without its limited one");
  Handle limited(linked.LinkedToken);
  HANDLE primary = nullptr;
  if (!DuplicateTokenEx(limited.h, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                        &primary))
    throw std::runtime_error("cannot make the limited token a process's");
  return primary;
}

void read_all(HANDLE pipe, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  if (options.file_size_limit >= 0) {
    throw std::invalid_argument("a file size limit is set only on POSIX systems");
  }
  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.stdin_from_data) {
    make_pipe(in_read, in_write, true);
  } else {
    in_read.h = open_inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  }
  if (options.stdout_file.empty()) {
    make_pipe(out_read, out_write, false);
  } else {
    out_write.h = options.stdout_append
                      ? open_inheritable(options.stdout_file, FILE_APPEND_DATA, OPEN_ALWAYS)
                      : open_inheritable(options.stdout_file, GENERIC_WRITE, CREATE_ALWAYS);
  }
  make_pipe(err_read, err_write, false);

  // Only the three standard handles go to the child: a pipe of another test's child,
  // or a file this process has open, must not be held open by this one.
  HANDLE inherited[] = {in_read.h, out_write.h, err_write.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> storage(new char[size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    throw std::runtime_error("cannot list the handles to hand down");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_read.h;
  startup.StartupInfo.hStdOutput = out_write.h;
  startup.StartupInfo.hStdError = err_write.h;
  startup.lpAttributeList = attributes;

  std::wstring line = command_line(program, args), env = environment_block(options);
  const std::wstring cwd = wide(options.cwd);
  // No console, as for the nightly task: standard output and error are the pipes
  // anyway, and under wine a hidden console of its own costs a second a start.
  PROCESS_INFORMATION child{};
  const Handle token(child_token(options.elevated));
  constexpr DWORD kHow =
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS;
  const BOOL started =
      token.h == nullptr
          ? CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, kHow,
                           env.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo,
                           &child)
          : CreateProcessAsUserW(token.h, wide(program).c_str(), line.data(), nullptr, nullptr,
                                 TRUE, kHow, env.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                 &startup.StartupInfo, &child);
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  in_read.close();
  out_write.close();
  err_write.close();
  RunResult r;
  if (!started) {
    r.status = 127;
    r.err = "CreateProcessW failed with error " + std::to_string(start_error);
    return r;
  }
  Handle process(child.hProcess), thread(child.hThread);

  // The input is small in every test, but a pipe holds only so much: it is written
  // beside the reading, so that a child that writes before it reads cannot stall it.
  std::thread feeder([&] {
    if (in_write.h != nullptr) {
      DWORD written = 0;
      WriteFile(in_write.h, options.stdin_data.data(),
                static_cast<DWORD>(options.stdin_data.size()), &written, nullptr);
    }
    in_write.close();
  });
  std::thread errors([&] { read_all(err_read.h, r.err); });
  if (out_read.h != nullptr) read_all(out_read.h, r.out);
  errors.join();
  feeder.join();
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  r.status = static_cast<int>(code);
  return r;
}
