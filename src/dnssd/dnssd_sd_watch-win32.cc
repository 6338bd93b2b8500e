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
#include "platform/socket_look.h"

namespace qm::dnssd {
namespace {

constexpr auto kLookInterval = std::chrono::milliseconds(50);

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
    switch (platform::lookAtSocketNow(static_cast<std::uintptr_t>(socket))) {
      case platform::SocketNow::readable:
      case platform::SocketNow::failed:  // processing the result reports it
        err = api.processResult(ref);
        break;
      case platform::SocketNow::unknown:
        err = kDNSServiceErr_Unknown;
        break;
      case platform::SocketNow::quiet:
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
