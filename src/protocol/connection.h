// The connection contract that the wire protocol is written against: a byte
// stream to one device that reports its life through a state handler and
// hands over received bytes through one completion per receive.
//
// The real implementation is a TCP socket on the main event loop
// (transport.h); tests use a scripted fake (testing/fake_connection.h). Every
// handler and completion runs on the event loop the connection was made on,
// never inside the call that registered it.

#ifndef QM_PROTOCOL_CONNECTION_H_
#define QM_PROTOCOL_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm {

using Bytes = std::vector<uint8_t>;

enum class ConnectionState { ready, failed, cancelled };

class Connection;
using ConnPtr = std::shared_ptr<Connection>;

class Connection {
 public:
  // Called once per state change: ready, failed (with the error's text), then
  // cancelled, which is always the last report. The connection passes itself,
  // so the handler need not capture it (no reference cycle).
  using StateHandler = std::function<void(const ConnPtr& conn,
                                          ConnectionState state,
                                          const std::string& error)>;

  // Completes a receive: `data` holds between 1 and the maximum asked bytes
  // in stream order, or is empty together with `isComplete` (the peer ended
  // the stream) or an error. `data` is only valid during the call.
  using ReceiveCompletion =
      std::function<void(std::span<const uint8_t> data, bool isComplete,
                         const std::optional<std::string>& error)>;

  using SendCompletion = std::function<void(const std::optional<std::string>& error)>;

  virtual ~Connection() = default;

  // Must be set before start().
  virtual void setStateHandler(StateHandler handler) = 0;

  // Starts the connection; it keeps itself alive until it has reported
  // cancelled, whoever else holds it.
  virtual void start() = 0;

  // Asks for at least `minimum` (1) and at most `maximum` bytes. At most one
  // receive may be outstanding; it may be issued before the connection is
  // ready. An implementation may hand over fewer than `maximum` bytes.
  virtual void receive(size_t minimum, size_t maximum,
                       ReceiveCompletion completion) = 0;

  // Queues `bytes` for the peer in call order, without waiting, also while a
  // receive is pending. A send to a connection that is gone does nothing
  // visible; its completion gets an error.
  virtual void send(Bytes bytes, SendCompletion completion = {}) = 0;

  // The reader will make no further receive (its chain has stopped): what
  // was read ahead is dropped and the read buffer freed. The connection stays
  // open and still reports its states. Takes effect once a completion that
  // is running has returned.
  virtual void stopReading() {}

  // While any hold it returns is alive, a peer that ended its stream cleanly
  // finds the connection still open: the close follows once the last hold
  // goes (so work the peer's messages started may finish before the peer
  // sees its end). An error or cancel() still closes at once. The hold is
  // dropped on the connection's loop.
  virtual std::shared_ptr<void> holdOpen() { return nullptr; }

  // Closes the connection; it then reports cancelled (once).
  virtual void cancel() = 0;

  // The remote end as text, e.g. "[::ffff:10.0.0.2]:51234".
  virtual std::string endpoint() const = 0;
};

}  // namespace qm

#endif  // QM_PROTOCOL_CONNECTION_H_
