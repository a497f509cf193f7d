// Starting programs on Windows: straight through CreateProcessW with one
// command line built from quoted arguments, never through a command shell.
#ifdef _WIN32

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <utility>

#include "desktop/internal.hpp"
#include "win32.hpp"

namespace corvane::desktop_detail {

namespace {

// A move-only owner of one Win32 handle, closed on reset or destruction. Null and
// INVALID_HANDLE_VALUE are never closed. The declared move members leave copying deleted.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) noexcept : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const noexcept { return h_; }
  void reset() noexcept {
    if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// The program's full path, looked up in PATH only: a bare name must not
// pick up a same-named program from the current folder.
std::wstring resolve_program(const std::string& program) {
  std::wstring wide = win32::widen(program);
  // A name containing a slash, backslash or colon is treated as a path and used unchanged.
  if (program.find_first_of("\\/:") != std::string::npos) return wide;
  std::wstring path;
  // The first call returns the needed size including the terminator. The second returns the length
  // without it, so the resize drops the terminator.
  if (DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0)) {
    path.resize(n);
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    // ".exe" is added when the name has none. When the buffer is too small, the call returns the
    // size it needs, so the loop resizes and searches again.
    DWORD n = ::SearchPathW(path.empty() ? nullptr : path.c_str(), wide.c_str(), L".exe",
                            static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) win32::throw_error("could not start " + program, ERROR_FILE_NOT_FOUND);
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// Both handles are held so that they close together when the Started value goes out of scope.
struct Started {
  Handle process;
  Handle thread;
};

// Giving CreateProcessW the resolved path as the application name keeps it from searching on its
// own. The command line is passed through a wstring because the call needs a writable buffer. A
// zeroed STARTUPINFOW stands in when none is given.
Started create(const std::vector<std::string>& argv, DWORD flags, BOOL inherit, STARTUPINFOW* startup) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::wstring application = resolve_program(argv[0]);
  std::wstring command_line = win32::widen(windows_command_line(argv));
  STARTUPINFOW plain{};
  plain.cb = sizeof plain;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, inherit,
                        flags | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, startup ? startup : &plain, &info))
    win32::throw_error("could not start " + argv[0], ::GetLastError());
  Started s;
  s.process = Handle(info.hProcess);
  s.thread = Handle(info.hThread);
  return s;
}

int exit_code(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) win32::throw_error("could not read the exit status", ::GetLastError());
  return static_cast<int>(code);
}

// Moves whatever the pipe holds into `output` without blocking.
void drain(HANDLE pipe, std::string& output) {
  char buffer[4096];
  DWORD available = 0;
  while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD got = 0;
    DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
    if (!::ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) return;
    output.append(buffer, got);
  }
}

}  // namespace

// The returned handles close at once through Started's destructor while the child keeps running.
// DETACHED_PROCESS keeps the child off this console.
void start_detached(const std::vector<std::string>& argv) { create(argv, DETACHED_PROCESS, FALSE, nullptr); }

int run_and_wait(const std::vector<std::string>& argv) {
  // Flags 0 let the child share this console, so its prompts and output appear here.
  auto started = create(argv, 0, FALSE, nullptr);
  if (::WaitForSingleObject(started.process.get(), INFINITE) != WAIT_OBJECT_0)
    win32::throw_error("could not wait for " + argv[0], ::GetLastError());
  return exit_code(started.process.get());
}

std::optional<int> run_with_limit(const std::vector<std::string>& argv, double seconds, std::string& output) {
  // Both the pipe and NUL are created inheritable so they can be handed to the child. The read
  // end's inherit flag is then cleared so that only this process reads it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inheritable, 0))
    win32::throw_error("could not create a pipe", ::GetLastError());
  Handle read_end(read_raw), write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  // Standard input is NUL, so a child that reads input gets end of file at once instead of
  // waiting.
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr));
  if (null_in.get() == INVALID_HANDLE_VALUE) win32::throw_error("could not open NUL", ::GetLastError());

  // Only these two handles go to the child, whatever else is inheritable here.
  HANDLE inherited[] = {write_end.get(), null_in.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto list_storage = std::make_unique<char[]>(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size))
    win32::throw_error("could not prepare the process attributes", ::GetLastError());
  // The guard deletes the attribute list on every way out of the function, including a throw.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&::DeleteProcThreadAttributeList)>
      list_guard(list, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
    win32::throw_error("could not prepare the process attributes", ::GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = write_end.get();
  startup.lpAttributeList = list;

  // bInheritHandles must be TRUE for the handle list to take effect.
  auto started = create(argv, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, TRUE, &startup.StartupInfo);
  // Closing this process's copies leaves the child as the only writer. When the child exits, the
  // pipe reports broken and drain stops.
  write_end.reset();
  null_in.reset();

  using Clock = std::chrono::steady_clock;
  // The limit is taken as a double number of seconds, so 30.0 sets the deadline 30 seconds from
  // now.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The loop polls every 20 ms and drains between waits. This keeps a child that fills the pipe
  // buffer from blocking forever on a write.
  for (;;) {
    drain(read_end.get(), output);
    DWORD waited = ::WaitForSingleObject(started.process.get(), 20);
    if (waited == WAIT_OBJECT_0) break;
    if (waited == WAIT_FAILED) win32::throw_error("could not wait for " + argv[0], ::GetLastError());
    // On timeout the child is ended with code 1 and given up to 5 seconds to exit. The output
    // gathered so far stays in `output`.
    if (Clock::now() >= deadline) {
      ::TerminateProcess(started.process.get(), 1);
      ::WaitForSingleObject(started.process.get(), 5000);
      return std::nullopt;
    }
  }
  // A last drain picks up output written just before the child exited.
  drain(read_end.get(), output);
  return exit_code(started.process.get());
}

std::vector<std::string> process_arguments() {
  int count = 0;
  // Index 0, the program name, is skipped. A failed split gives an empty vector.
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (!words) return out;
  for (int i = 1; i < count; ++i) out.push_back(win32::narrow(words[i]));
  ::LocalFree(words);
  return out;
}

bool open_in_browser(const std::string& url) {
  // ShellExecute may hand the request to COM-based handlers.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto result = ::ShellExecuteW(nullptr, L"open", win32::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) ::CoUninitialize();
  // ShellExecuteW returns a value above 32 on success.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace corvane::desktop_detail

#endif
