// SdWatch over a POSIX descriptor (see dnssd_sd_watch.h).

#include <asio.hpp>

#include "dnssd/dnssd_sd_watch.h"

namespace qm::dnssd {

struct SdWatch::State : std::enable_shared_from_this<SdWatch::State> {
  State(asio::io_context& io, const SdApi& api, DNSServiceRef ref, ErrorHandler onError)
      : api(api), ref(ref), onError(std::move(onError)), socket(io) {}

  const SdApi& api;
  DNSServiceRef ref;
  ErrorHandler onError;
  asio::posix::stream_descriptor socket;
  bool stopped = false;

  void arm() {
    socket.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this()](const std::error_code& ec) { self->onReadable(ec); });
  }

  void onReadable(const std::error_code& ec) {
    if (stopped || ec == asio::error::operation_aborted) return;
    // A callback run here may stop this watch: keep it alive and look again.
    auto keep = shared_from_this();
    const DNSServiceErrorType err = ec ? kDNSServiceErr_Unknown : api.processResult(ref);
    if (stopped) return;
    if (err != kDNSServiceErr_NoError) {
      stopped = true;
      ErrorHandler handler = std::move(onError);  // may destroy this watch's owner
      if (handler) handler(err);
      return;
    }
    arm();
  }
};

SdWatch::SdWatch(asio::io_context& io, const SdApi& api, DNSServiceRef ref, ErrorHandler onError)
    : state_(std::make_shared<State>(io, api, ref, std::move(onError))) {
  const int fd = api.sockFd(ref);
  std::error_code ec;
  if (fd >= 0) state_->socket.assign(fd, ec);
  if (fd < 0 || ec) {
    // Reported from the loop, like any later failure.
    asio::post(io, [s = state_] {
      if (s->stopped) return;
      s->stopped = true;
      ErrorHandler handler = std::move(s->onError);
      if (handler) handler(kDNSServiceErr_BadReference);
    });
    return;
  }
  state_->arm();
}

SdWatch::~SdWatch() {
  state_->stopped = true;
  state_->onError = nullptr;
  std::error_code ignored;
  state_->socket.cancel(ignored);
  if (state_->socket.is_open()) state_->socket.release();  // the library's socket
}

}  // namespace qm::dnssd
