// TCP transport on the main event loop: a listener on a system-chosen port
// that advertises itself by DNS-SD, and the connections it accepts.
//
// The listener survives transient accept failures (descriptor exhaustion,
// memory pressure, aborted handshakes) by backing off briefly and accepting
// again; only a failure of the listening socket itself, or an advertisement
// that no backend can carry, reports the failed state.

#ifndef QM_RECEIVER_TRANSPORT_H_
#define QM_RECEIVER_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dnssd/advertiser.h"
#include "protocol/connection.h"

namespace asio {
class io_context;
}

namespace qm {

// Keep-alive settings applied to every accepted socket. A peer that vanishes
// is detected after about idle + count * interval seconds; the user time-out
// catches a peer that vanishes while our sent data is unacknowledged.
struct TcpOptions {
  bool enableKeepalive = true;
  int keepaliveIdle = 5;      // seconds
  int keepaliveCount = 3;     // probes
  int keepaliveInterval = 3;  // seconds
  int userTimeoutMs = 14000;
};

enum class ListenerState { ready, failed, cancelled };

class Listener {
 public:
  using StateHandler =
      std::function<void(ListenerState state, const std::string& error)>;
  using NewConnectionHandler = std::function<void(const ConnPtr& conn)>;

  // Opens a dual-stack (IPv6 with IPv4-mapped, else IPv4) listening socket on
  // a free port. Returns nullptr and sets `*error` when it cannot.
  static std::unique_ptr<Listener> create(asio::io_context& io,
                                          const TcpOptions& options,
                                          std::string* error);

  virtual ~Listener() = default;

  // The DNS-SD service to advertise while running; set before start().
  // `advertiser` may be null (no advertisement, as in some tests).
  virtual void setService(const std::string& name, const std::string& type,
                          std::unique_ptr<Advertiser> advertiser) = 0;
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;

  // Starts accepting and advertising; states and connections are delivered
  // on the event loop. Each accepted connection is handed over not started.
  // When no DNS-SD backend can take the service, the failed state is the
  // first and only state reported (never ready before it).
  virtual void start() = 0;

  // Stops accepting and withdraws the advertisement. Call on the loop thread.
  virtual void cancel() = 0;

  virtual uint16_t port() const = 0;
};

}  // namespace qm

#endif  // QM_RECEIVER_TRANSPORT_H_
