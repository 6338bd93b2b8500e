// SdWatch over a Windows socket (see dnssd_sd_watch.h).
//
// The socket belongs to the library and must stay usable by it, so it is not
// handed to Asio (a socket given to the loop's completion port can never be
// taken back on older systems). Instead a timer on the loop looks at it with
// a zero-time select every kLookInterval and processes a result when it is
// readable: registration replies are rare and nothing waits on them.

#include <winsock2.h>

#include <asio.hpp>
#include <chrono>

#include "dnssd/dnssd_sd_watch.h"

namespace qm::dnssd {
namespace {

constexpr auto kLookInterval = std::chrono::milliseconds(50);

// 1 when `s` is readable (or failed), 0 when not, -1 on error.
int readable(SOCKET s) {
  fd_set read, failed;
  FD_ZERO(&read);
  FD_ZERO(&failed);
  FD_SET(s, &read);
  FD_SET(s, &failed);
  timeval now{0, 0};
  int n = ::select(0, &read, nullptr, &failed, &now);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

}  // namespace

struct SdWatch::State : std::enable_shared_from_this<SdWatch::State> {
  State(asio::io_context& io, const SdApi& api, DNSServiceRef ref, ErrorHandler onError)
      : api(api), ref(ref), onError(std::move(onError)), timer(io) {}

  const SdApi& api;
  DNSServiceRef ref;
  ErrorHandler onError;
  asio::steady_timer timer;
  SOCKET socket = INVALID_SOCKET;
  bool stopped = false;

  void arm() {
    timer.expires_after(kLookInterval);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->look();
    });
  }

  void look() {
    if (stopped) return;
    auto keep = shared_from_this();  // a callback run here may stop this watch
    DNSServiceErrorType err = kDNSServiceErr_NoError;
    switch (readable(socket)) {
      case 1:
        err = api.processResult(ref);
        break;
      case -1:
        err = kDNSServiceErr_Unknown;
        break;
    }
    if (stopped) return;
    if (err != kDNSServiceErr_NoError) {
      stop(err);
      return;
    }
    arm();
  }

  void stop(DNSServiceErrorType err) {
    stopped = true;
    ErrorHandler handler = std::move(onError);  // may destroy this watch's owner
    if (handler) handler(err);
  }
};

SdWatch::SdWatch(asio::io_context& io, const SdApi& api, DNSServiceRef ref, ErrorHandler onError)
    : state_(std::make_shared<State>(io, api, ref, std::move(onError))) {
  const int fd = api.sockFd(ref);
  if (fd < 0) {
    // Reported from the loop, like any later failure.
    asio::post(io, [s = state_] {
      if (!s->stopped) s->stop(kDNSServiceErr_BadReference);
    });
    return;
  }
  state_->socket = static_cast<SOCKET>(fd);
  state_->arm();
}

SdWatch::~SdWatch() {
  state_->stopped = true;
  state_->onError = nullptr;
  state_->timer.cancel();
}

}  // namespace qm::dnssd
