#include "features/process_rules/scanner/win32/child_program.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "core/base/win32/console_text.h"
#include "platform/win32/command_line_argument.h"

namespace zelk::win32 {

namespace {

// A runaway child's output past this is dropped unread; what is kept then
// fails to decode as the answer it should have been.
constexpr std::size_t kOutputCap = 16 * 1024 * 1024;
// How long an ended child may take to go once it was told to.
constexpr DWORD kEndingLimitMs = 5000;

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset(HANDLE handle = nullptr) {
    if (m_handle != nullptr) CloseHandle(m_handle);
    m_handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }
  HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  HANDLE m_handle = nullptr;
};

// One output of the child. Our end is a named pipe read with overlapped I/O,
// so that waiting for it can stop once the child has ended: an anonymous
// pipe is read until every holder of its other end has closed it, and a
// program started elsewhere in this process with inheritance (QProcess starts
// the cores that way) may hold a copy for its whole life.
class OutputPipe {
 public:
  OutputPipe() = default;
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe() { cancelRead(); }

  bool create() {
    static std::atomic<unsigned> made{0};
    const std::wstring name = L"\\\\.\\pipe\\zelk-child-output-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++made) + L"-" + std::to_wstring(GetTickCount64());
    m_read.reset(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0,
        nullptr));
    if (!m_read) return false;
    // Inheritable only so that the child can be handed it by name in its
    // handle list; it is closed here right after the child starts.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    m_write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    m_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return m_write && m_event;
  }

  HANDLE childEnd() const { return m_write.get(); }
  void closeChildEnd() { m_write.reset(); }
  HANDLE event() const { return m_event.get(); }
  bool waiting() const { return m_pending; }
  std::string& bytes() { return m_bytes; }

  // Asks for the next bytes unless a read waits already or the pipe ended.
  void startRead() {
    if (m_pending || m_ended) return;
    m_overlapped = OVERLAPPED{};
    m_overlapped.hEvent = m_event.get();
    // Completed at once or later, the event is set either way.
    if (ReadFile(m_read.get(), m_buffer, sizeof m_buffer, nullptr, &m_overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
      m_pending = true;
    } else {
      m_ended = true;
    }
  }

  // After the event: takes what the read brought.
  void finishRead() {
    DWORD got = 0;
    if (GetOverlappedResult(m_read.get(), &m_overlapped, &got, FALSE)) {
      take(got);
    } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
      return;
    } else {
      m_ended = true;  // the other end closed by every holder
    }
    m_pending = false;
  }

  // After the child's end: what it wrote is in the pipe now. Takes that and
  // stops, without waiting for the pipe's end.
  void drain() {
    cancelRead();
    while (!m_ended) {
      DWORD available = 0;
      if (!PeekNamedPipe(m_read.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
      startRead();
      if (!m_pending) break;
      DWORD got = 0;
      const BOOL read = GetOverlappedResult(m_read.get(), &m_overlapped, &got, TRUE);
      m_pending = false;
      if (!read) break;
      take(got);
    }
  }

 private:
  void cancelRead() {
    if (!m_pending) return;
    // The read must be over before its buffer goes; a read that completed
    // meanwhile still brings its bytes.
    CancelIoEx(m_read.get(), &m_overlapped);
    DWORD got = 0;
    if (GetOverlappedResult(m_read.get(), &m_overlapped, &got, TRUE)) take(got);
    m_pending = false;
  }

  void take(DWORD got) {
    const std::size_t room = kOutputCap - std::min(kOutputCap, m_bytes.size());
    m_bytes.append(m_buffer, std::min<std::size_t>(room, got));
  }

  OwnedHandle m_read;
  OwnedHandle m_write;
  OwnedHandle m_event;
  OVERLAPPED m_overlapped{};
  char m_buffer[4096];
  bool m_pending = false;
  bool m_ended = false;
  std::string m_bytes;
};

// The handles a child may inherit: exactly these and none of the others this
// process holds at the moment it starts.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : m_handles(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    m_list = list;
    if (!UpdateProcThreadAttribute(m_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_handles.data(),
                                   m_handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(m_list);
      m_list = nullptr;
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (m_list != nullptr) DeleteProcThreadAttributeList(m_list);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return m_list; }

 private:
  std::vector<HANDLE> m_handles;
  std::vector<unsigned char> m_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

std::string decoded(std::string bytes, OutputText text) {
  if (text == OutputText::ConsoleCodePage) return narrow(fromConsoleCodePage(bytes));
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  // Through UTF-16 and back: a broken sequence becomes U+FFFD, never bytes
  // that a reader downstream would choke on.
  return narrow(fromCodePage(bytes, CP_UTF8));
}

// Set once the program ends; every run waits on it beside its child.
HANDLE endingEvent() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

bool ending() { return WaitForSingleObject(endingEvent(), 0) == WAIT_OBJECT_0; }

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

std::string programName(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length, nullptr,
                      nullptr);
  return out;
}

ProgramOutput succeeded(const std::optional<ProgramOutput>& run, const std::wstring& path) {
  if (!run) throw std::runtime_error(programName(path) + " could not be started");
  if (run->exitCode != 0) {
    std::string said = run->err;
    const std::size_t end = said.find_last_not_of(" \t\r\n");
    said.erase(end == std::string::npos ? 0 : end + 1);
    throw std::runtime_error(programName(path) + ": " +
                             (said.empty() ? "exit code " + std::to_string(run->exitCode) : said));
  }
  return *run;
}

void endChildPrograms() { SetEvent(endingEvent()); }

std::optional<ProgramOutput> runProgram(const std::wstring& path, const std::vector<std::wstring>& args,
                                        OutputText text, std::chrono::milliseconds limit) {
  if (ending()) throw ProgramsEnded(programName(path) + " was not started: the program is ending");
  OutputPipe out;
  OutputPipe err;
  if (!out.create() || !err.create()) return std::nullopt;
  const InheritedHandles inherited({out.childEnd(), err.childEnd()});
  if (inherited.list() == nullptr) return std::nullopt;

  std::wstring commandLine = quoteCommandLineArgument(path);
  for (const std::wstring& arg : args) commandLine += L" " + quoteCommandLineArgument(arg);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = out.childEnd();
  startup.StartupInfo.hStdError = err.childEnd();
  startup.lpAttributeList = inherited.list();
  PROCESS_INFORMATION started{};
  const BOOL ok = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &startup.StartupInfo, &started);
  out.closeChildEnd();
  err.closeChildEnd();
  if (!ok) return std::nullopt;
  OwnedHandle process(started.hProcess);
  CloseHandle(started.hThread);

  // Reads both outputs as they come, so that a full pipe never blocks the
  // child, until the child ends or its time is up.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
  for (;;) {
    out.startRead();
    err.startRead();
    HANDLE waits[4] = {process.get(), endingEvent()};
    OutputPipe* pipes[4] = {nullptr};
    DWORD count = 2;
    for (OutputPipe* pipe : {&out, &err}) {
      if (!pipe->waiting()) continue;
      pipes[count] = pipe;
      waits[count++] = pipe->event();
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD left =
        now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
    const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, left);
    if (woke == WAIT_OBJECT_0) break;
    if (woke > WAIT_OBJECT_0 + 1 && woke < WAIT_OBJECT_0 + count) {
      pipes[woke - WAIT_OBJECT_0]->finishRead();
      continue;
    }
    const DWORD waitError = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), kEndingLimitMs);
    if (woke == WAIT_OBJECT_0 + 1)
      throw ProgramsEnded(programName(path) + " was stopped: the program is ending");
    if (woke != WAIT_TIMEOUT)
      throw std::runtime_error("waiting for " + programName(path) + " failed (" + std::to_string(waitError) +
                               ")");
    throw ProgramTimedOut(programName(path) + " did not finish within " + limitText(limit) +
                          " and was stopped");
  }
  out.drain();
  err.drain();
  ProgramOutput result;
  GetExitCodeProcess(process.get(), &result.exitCode);
  result.out = decoded(std::move(out.bytes()), text);
  result.err = decoded(std::move(err.bytes()), text);
  return result;
}

}  // namespace zelk::win32
