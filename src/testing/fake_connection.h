// A scripted connection for tests and fuzzers: it hands over the pieces it
// was given, in order, one piece (or less, when the receive asks for less)
// per receive, and records every receive's maximum and every frame sent.
// Completions are posted on the given event loop, never run inline.

#ifndef QM_TESTING_FAKE_CONNECTION_H_
#define QM_TESTING_FAKE_CONNECTION_H_

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol/connection.h"

namespace asio {
class io_context;
}

namespace qm::testing {

class FakeConnection : public Connection,
                       public std::enable_shared_from_this<FakeConnection> {
 public:
  struct Step {
    Bytes bytes;                       // may be empty
    bool endOfStream = false;          // reported with these bytes
    std::optional<std::string> error;  // reported with these bytes
  };

  explicit FakeConnection(asio::io_context& io) : io_(io) {}

  // Script building.
  FakeConnection& piece(Bytes bytes);
  FakeConnection& piece(std::string_view bytes);
  // Adds `bytes` split into pieces of at most `size` bytes each.
  FakeConnection& pieces(const Bytes& bytes, size_t size);
  FakeConnection& endOfStream(Bytes lastBytes = {});
  FakeConnection& error(std::string text, Bytes lastBytes = {});
  // When the script runs out: true reports end of stream, false leaves the
  // receive pending forever (a silent peer).
  FakeConnection& endWhenDrained(bool end) { endWhenDrained_ = end; return *this; }

  // What happened.
  const std::vector<size_t>& receiveMaximums() const { return maximums_; }
  const std::vector<Bytes>& sent() const { return sent_; }
  bool receivePending() const { return pending_.has_value(); }
  bool cancelled() const { return cancelled_; }

  void setStateHandler(StateHandler handler) override { handler_ = std::move(handler); }
  void start() override {}
  void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override;
  void send(Bytes bytes, SendCompletion completion) override;
  void cancel() override;
  std::string endpoint() const override { return "fake:1"; }

 private:
  void deliver();

  asio::io_context& io_;
  std::deque<Step> script_;
  bool endWhenDrained_ = true;
  std::vector<size_t> maximums_;
  std::vector<Bytes> sent_;
  std::optional<std::pair<size_t, ReceiveCompletion>> pending_;
  StateHandler handler_;
  bool cancelled_ = false;
};

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace qm::testing

#endif  // QM_TESTING_FAKE_CONNECTION_H_
