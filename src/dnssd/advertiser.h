// DNS-SD advertisement of the listener's service. The listener owns one
// advertiser and drives it; the advertiser runs on the main event loop and
// starts no thread of its own.
//
// Backends: the system's mDNS daemon over its bus when one answers, else an
// mDNS stack embedded in the process; a daemon lost later is replaced by the
// embedded stack without dropping the advertisement.

#ifndef QM_DNSSD_ADVERTISER_H_
#define QM_DNSSD_ADVERTISER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace qm {

class Advertiser {
 public:
  // Called on the main loop when the service cannot be advertised by any
  // backend; the text says why.
  using FailureHandler = std::function<void(const std::string& error)>;

  // Called on the main loop each time the service is registered, with the
  // instance name in use (the alternative name after a conflict).
  using PublishedHandler = std::function<void(const std::string& name)>;

  virtual ~Advertiser() = default;

  // Optional; set before publish().
  virtual void setPublishedHandler(PublishedHandler) {}

  // Starts advertising instance `name` of service `type` (e.g.
  // "_quillmarsh._tcp") in the default domain, with no TXT record, on `port`.
  // Returns after at most a short bounded check for the daemon. Returns false,
  // with `*error` saying why, when no backend can take the registration at
  // all (this system offers no DNS-SD service): nothing is advertised and
  // `onFailure` is never called. Otherwise returns true and everything else
  // happens on the loop; a failure found later reaches `onFailure` from the
  // loop, never from inside this call. A name DNS-SD cannot carry (empty,
  // ill-formed UTF-8, over 63 bytes) is shortened or repaired rather than
  // refused; a name conflict is resolved by taking the standard alternative
  // name. Both are reported on standard error, as is every other warning or
  // error; a normal start and a normal withdrawal write nothing there, the
  // port is never printed, and nothing goes to standard output.
  virtual bool publish(const std::string& name, const std::string& type, uint16_t port,
                       FailureHandler onFailure, std::string* error) = 0;

  // Withdraws the advertisement (goodbye packets sent) within a bounded time
  // (well under a second; a daemon that does not answer is left to drop the
  // registration itself). No handler is called afterwards. Must be called on
  // the main loop's thread, or while it is not running. Also done by the
  // destructor.
  virtual void withdraw() = 0;

  // The instance name currently published (after any conflict renaming).
  virtual std::string publishedName() const = 0;
};

// The advertiser used by the receiver: daemon when it answers, else embedded.
std::unique_ptr<Advertiser> makeAdvertiser(asio::io_context& io);

}  // namespace qm

#endif  // QM_DNSSD_ADVERTISER_H_
