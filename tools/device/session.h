// One device connection driven from the command line: frames from a list of
// sources are written in order (a live source paces its frames), while every
// frame the receiver sends is read and printed. When the sources are done
// and the wait is over, the device half-closes and waits for the receiver to
// close, so a successful run means the receiver has read everything sent.

#ifndef QM_TOOLS_DEVICE_SESSION_H_
#define QM_TOOLS_DEVICE_SESSION_H_

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "tools/device/receipts.h"

namespace qm::device {

using Clock = std::chrono::steady_clock;

// Produces the bytes of one or more frames, chunk by chunk.
class Source {
 public:
  virtual ~Source() = default;
  // Fills `chunk` with the next bytes to write and sets `due` when they must
  // not go out before a given time. Returns false when the source is done,
  // with `error` set if it failed.
  virtual bool next(Bytes& chunk, std::optional<Clock::time_point>& due, std::string& error) = 0;
  // Called after each chunk went out.
  virtual void written() {}
};

// A whole frame held in memory.
std::unique_ptr<Source> frameSource(MessageType type, Bytes payload);

// A photo file streamed from `path` under the name `name`, in chunks of at
// most 256 KiB, with progress on standard error (a bar on a terminal, one
// line per file otherwise). Fails when the file cannot be read or does not
// fit in one frame. With a `ledger` (outliving the source), a photo with
// content is entered there as it starts and its SHA-256, computed from the
// bytes as they are sent, once its last byte went out.
std::unique_ptr<Source> fileSource(const std::string& path, const std::string& name,
                                   ReceiptLedger* ledger = nullptr);

// `frames` live frames cycling through `images`, the first at once and then
// one every 1/fps seconds.
std::unique_ptr<Source> liveSource(std::vector<std::string> images, uint64_t frames, double fps);

struct SessionResult {
  bool ok = false;
  std::string error;  // one line, when !ok
};

// Connects to `endpoint`, writes all sources, prints received commands on
// standard output, waits `wait` seconds after the last frame (forever when
// absent: until the receiver closes), then half-closes and waits a bounded
// time for the receiver to close. With a `ledger`, receipt frames go to it
// and its lines to standard output; the wait for the close is then bounded
// per receipt (60 s for the next one while any is outstanding), and the
// session fails unless every photo entered there was stored with the bytes
// sent. Runs `io` until done.
SessionResult runSession(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                         std::vector<std::unique_ptr<Source>> sources,
                         std::optional<double> wait, ReceiptLedger* ledger = nullptr);

}  // namespace qm::device

#endif  // QM_TOOLS_DEVICE_SESSION_H_
