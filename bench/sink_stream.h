// The benchmark's reference sink: the plainest honest copy from a socket to
// files for the same frames the receiver reads. Bytes from the socket go
// through a parser that writes file content straight from the read buffer to
// a ".part" file, syncs its data, renames it to its name and syncs the
// directory (the receiver's durability for photos); a live frame is written
// to a temporary file and renamed over the live file, without a sync (the
// receiver's setting for it). A hello is answered with the state request.
// Other frames are skipped. No name choosing, no logging.

#ifndef QM_BENCH_SINK_STREAM_H_
#define QM_BENCH_SINK_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qm::bench {

class SinkStream {
 public:
  // Takes over a complete photo file: its open descriptor (to close), its
  // ".part" path and its final path. Without one the stream finishes each
  // file itself (synced when `sync`) before it reads on.
  using Finish = std::function<void(int fd, std::string partPath, std::string finalPath)>;

  // `reply` sends bytes back to the device (for the hello's answer).
  SinkStream(std::string dir, bool sync, std::function<void(const std::string&)> reply,
             Finish finish = nullptr);
  ~SinkStream();
  SinkStream(const SinkStream&) = delete;
  SinkStream& operator=(const SinkStream&) = delete;

  // Consumes the next `n` bytes of the stream. Returns false on a bad frame
  // header (the connection should then be closed).
  bool consume(const uint8_t* data, size_t n);

  // The stream ended: an unfinished file or live frame is removed.
  void end();

 private:
  enum class Phase { header, nameLength, name, content, payload };

  void startFrame();
  void finishFile();

  std::string dir_;
  bool sync_;
  std::function<void(const std::string&)> reply_;
  Finish finish_;
  Phase phase_ = Phase::header;
  uint8_t head_[8] = {};
  size_t headHave_ = 0;
  uint8_t type_ = 0;
  uint64_t left_ = 0;     // bytes left in the current phase
  uint64_t payload_ = 0;  // bytes of payload left after the name (files)
  std::string name_;
  std::string collected_;  // a hello's payload
  int fd_ = -1;
  std::string partPath_;
  uint64_t liveCounter_ = 0;
};

}  // namespace qm::bench

#endif  // QM_BENCH_SINK_STREAM_H_
