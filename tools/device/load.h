// The benchmark load: M connections, each sending K frames of S bytes from
// one pre-generated buffer, all started together once every connection is
// open. Each connection half-closes after its last frame and counts as done
// when the receiver closes it, so the time covers everything the receiver
// did with the data, not just what the socket buffers took. With receipts,
// each connection first sends a hello that asks for them, and the load
// fails unless every file comes back as stored with the content's SHA-256.

#ifndef QM_TOOLS_DEVICE_LOAD_H_
#define QM_TOOLS_DEVICE_LOAD_H_

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace qm::device {

struct LoadPlan {
  uint32_t connections = 1;
  uint64_t framesPerConnection = 1;
  uint64_t size = 0;
  bool live = false;  // live frames (type 5) instead of files (type 1)
  bool receipts = false;  // ask for receipts and check one per file
  unsigned threads = 1;
  double timeoutSeconds = 600;
};

struct LoadResult {
  bool ok = false;
  std::string error;
  uint64_t bytes = 0;  // content bytes of all frames
  uint64_t frames = 0;
  double seconds = 0;
  bool receipts = false;    // receipts were asked for
  uint64_t stored = 0;      // files confirmed stored with the content sent
};

LoadResult runLoad(const asio::ip::tcp::endpoint& endpoint, const LoadPlan& plan);

// The one result line: "RESULT bytes=... seconds=... MB/s=... files/s=...",
// MB being 10^6 bytes, and " receipts=N" (the files confirmed stored) when
// receipts were asked for.
std::string resultLine(const LoadResult& result);

}  // namespace qm::device

#endif  // QM_TOOLS_DEVICE_LOAD_H_
