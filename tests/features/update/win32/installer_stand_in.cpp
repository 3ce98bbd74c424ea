// Stands in for the maker's installer: writes the arguments it was given, one
// UTF-8 line each, and its process id to "arguments.txt" beside itself, says
// so through the event named in ZELK_STAND_IN_RECORDED, then stays until the
// event named in ZELK_STAND_IN_RELEASE is set (at most 60 s), so that a test
// can see which handles it holds while it runs.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

HANDLE namedEvent(const wchar_t* variable) {
  wchar_t name[256] = {};
  if (GetEnvironmentVariableW(variable, name, 256) == 0) return nullptr;
  return OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return 2;
  std::string record = "pid " + std::to_string(GetCurrentProcessId()) + "\n";
  for (int i = 1; i < count; ++i) record += utf8(arguments[i]) + "\n";
  LocalFree(arguments);

  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
  const std::wstring file = path.substr(0, path.find_last_of(L'\\') + 1) + L"arguments.txt";
  const HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(out, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  CloseHandle(out);

  if (const HANDLE recorded = namedEvent(L"ZELK_STAND_IN_RECORDED")) SetEvent(recorded);
  if (const HANDLE release = namedEvent(L"ZELK_STAND_IN_RELEASE")) WaitForSingleObject(release, 60'000);
  return 0;
}
