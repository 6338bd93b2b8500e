// Runs a DNS-SD service reference's results on the caller's event loop: the
// reference's socket is watched for reading, and each time it is readable
// DNSServiceProcessResult runs on the loop (so every callback of the
// reference runs there too). No thread of its own.

#ifndef QM_DNSSD_DNSSD_SD_WATCH_H_
#define QM_DNSSD_DNSSD_SD_WATCH_H_

#include <functional>
#include <memory>

#include "dnssd/dnssd_sd_api.h"

namespace asio {
class io_context;
}

namespace qm::dnssd {

class SdWatch {
 public:
  // Called on the loop, at most once, when processing a result fails (the
  // service went away: the socket was closed or gave an error).
  using ErrorHandler = std::function<void(DNSServiceErrorType error)>;

  // Starts watching `ref`, which must stay allocated until this watch is
  // destroyed. The socket stays the library's: it is never closed here.
  SdWatch(asio::io_context& io, const SdApi& api, DNSServiceRef ref, ErrorHandler onError);
  // Stops watching; no result is processed afterwards. Destroy it before
  // deallocating the reference.
  ~SdWatch();

  SdWatch(const SdWatch&) = delete;
  SdWatch& operator=(const SdWatch&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_SD_WATCH_H_
