// Line output on Windows handles; see line_output.h.
//
// The bytes go to the standard handles with WriteFile, past the C runtime,
// so no carriage return is ever added and each call is one system write. A
// console is the exception: it takes UTF-16 (WriteConsoleW), so that names
// outside the console's code page show as they are.
//
// A write to a pipe whose reader has gone ends the process at once, with
// status ERROR_BROKEN_PIPE and no clean-up, as the default action for a
// broken pipe does on POSIX systems: a plug-in that dies takes its receiver
// along instead of leaving it running without a reader.
//
// A write to a pipe that nobody reads waits until the reader takes the bytes,
// and Windows has no per-write "do not wait" for a handle that others share
// (a pipe's wait mode belongs to the handle, which the main loop's ordinary
// writes use too). So the non-blocking write hands the bytes to a helper
// thread and waits for it only briefly; when the write has not finished by
// then, it is cancelled and reported as not written.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/line_output.h"

namespace qm::platform {
namespace {

// How long the non-blocking write lets a helper thread wait on the output.
constexpr auto kTryWriteWait = std::chrono::milliseconds(100);

// Ends the process when the last write failed because the pipe's reader
// has gone (Windows says ERROR_NO_DATA or ERROR_BROKEN_PIPE, Wine
// ERROR_PIPE_NOT_CONNECTED).
void endIfReaderGone() {
  DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED)
    TerminateProcess(GetCurrentProcess(), ERROR_BROKEN_PIPE);
}

bool writeFully(HANDLE h, std::string_view bytes) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    int n =
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
      MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    DWORD written = 0;
    return WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) &&
           written == wide.size();
  }
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!WriteFile(h, p, chunk, &written, nullptr)) {
      endIfReaderGone();
      return false;
    }
    if (written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

// What the waiting caller and the helper thread share; each holds a
// reference, so it lives for as long as the helper's write may take.
struct PendingWrite {
  std::string bytes;
  std::atomic<bool> written{false};
};

DWORD WINAPI writeOnHelper(void* arg) {
  std::unique_ptr<std::shared_ptr<PendingWrite>> held(
      static_cast<std::shared_ptr<PendingWrite>*>(arg));
  (*held)->written = writeFully(GetStdHandle(STD_OUTPUT_HANDLE), (*held)->bytes);
  return 0;
}

}  // namespace

void writeStdout(std::string_view bytes) {
  (void)writeFully(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

void writeStderr(std::string_view bytes) {
  (void)writeFully(GetStdHandle(STD_ERROR_HANDLE), bytes);
}

bool tryWriteStdout(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode;
  if (GetFileType(h) == FILE_TYPE_DISK && !GetConsoleMode(h, &mode)) {
    // A file never waits on a reader.
    DWORD written = 0;
    return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }
  auto pending = std::make_shared<PendingWrite>();
  pending->bytes.assign(bytes);
  auto* held = new std::shared_ptr<PendingWrite>(pending);
  HANDLE writer = CreateThread(nullptr, 0, writeOnHelper, held, 0, nullptr);
  if (writer == nullptr) {
    delete held;
    return false;
  }
  bool ok = WaitForSingleObject(writer, static_cast<DWORD>(kTryWriteWait.count())) == WAIT_OBJECT_0;
  // A write still waiting is cancelled; the helper then ends on its own.
  if (!ok) CancelSynchronousIo(writer);
  CloseHandle(writer);
  return ok && pending->written;
}

}  // namespace qm::platform
