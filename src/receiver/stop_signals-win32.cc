// Stop requests on Windows; see stop_signals.h.
//
// A console sends its processes Ctrl-C, Ctrl-Break, close, log-off and
// shut-down events; the system runs the handler on a thread of its own. The
// handler hands the stop to the loop thread, waits for it at most kStopGrace
// and then ends the process as the default handler would have: at once, with
// the status STATUS_CONTROL_C_EXIT. The loop thread ends the process the same
// way as soon as its stop has run. A second request ends the process at
// once. A process started with Ctrl-C ignored (a new process group) is not
// sent that event, and keeps ignoring it.
//
// A program started without a console (as a plug-in may start it) receives
// none of these events: it ends when its parent ends it or by the heartbeat.

#include <windows.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>

#include "receiver/stop_signals.h"

namespace qm {
namespace {

// What the default console handler ends a process with.
constexpr UINT kControlExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

std::atomic<bool> requested{false};
asio::io_context* loop = nullptr;
std::function<void()>* stop = nullptr;

// Ends the process without running destructors or exit handlers, as _exit.
[[noreturn]] void endProcess() {
  TerminateProcess(GetCurrentProcess(), kControlExit);
  ExitProcess(kControlExit);  // not reached
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (requested.exchange(true)) endProcess();
  asio::post(*loop, [] {
    (*stop)();
    endProcess();
  });
  Sleep(static_cast<DWORD>(kStopGrace.count()));
  endProcess();
}

}  // namespace

void handleStopRequests(asio::io_context& io, std::function<void()> onStop) {
  static std::function<void()> kept;
  kept = std::move(onStop);
  loop = &io;
  stop = &kept;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace qm
