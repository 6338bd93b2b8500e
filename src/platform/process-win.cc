// Process calls on Windows; see process.h.

// windows.h first: shellapi.h relies on its macros.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <optional>

#include "platform/path-win.h"
#include "platform/process.h"

namespace qm::platform {

std::string hostName() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return winpath::toUtf8(std::wstring_view(name, size));
}

std::vector<std::string> commandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(winpath::toUtf8(wide[i]));
  LocalFree(wide);
  return out;
}

void useBinaryStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Windows has no per-process limit of open files or sockets to raise.
void raiseOpenFileLimit() {}

void nameThisThread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up at run
  // time, so that the program still starts on older systems.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (setDescription == nullptr) return;
  std::optional<std::wstring> wide = winpath::toUtf16(name);
  if (wide) setDescription(GetCurrentThread(), wide->c_str());
}

// A lower thread priority would also lower the thread's share: nothing is
// changed.
void markThisThreadAsBackground() {}

// The process heap's own reuse of freed blocks is kept.
void keepFreedMemoryForReuse() {}

bool processRunning(uint64_t pid) {
  if (pid == 0 || pid > MAXDWORD) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

}  // namespace qm::platform
