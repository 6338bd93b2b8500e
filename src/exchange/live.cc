// Live frame and remote state files; see live.h.

#include "exchange/live.h"

#include <memory>
#include <utility>

#include "platform/worker_pool.h"
#include "protocol/recv.h"

namespace qm {
namespace {

void onOpened(Exchange& ex, ConnPtr conn, int64_t length,
              std::function<void(SideFiles::Replacement)> whole,
              SideFiles::Replacement replacement) {
  if (!replacement) {
    // No file to write to: the payload is read and dropped, the old file
    // stays.
    recvDiscard(std::move(conn), length, [whole = std::move(whole)](bool) { whole(nullptr); });
    return;
  }
  std::shared_ptr<fs::WritableFile> file = replacement->file();
  // Keeps the replacement alive until the outcome is known, but holds ex by reference, so ex must
  // outlive the receive.
  auto streamed = [&ex, length, whole = std::move(whole), replacement](
                      bool ok, int64_t received, const fs::Error&) {
    // Both must hold: 3 bytes received of a length of 10 never count as whole, whatever ok says.
    if (ok && received == length) {
      whole(replacement);
      return;
    }
    ex.sideFiles->abandon(replacement);
    whole(nullptr);
  };
  // Asked only now, because begin settles whether the volume is in memory just before it calls
  // back; an earlier answer could still name the workers.
  if (WorkerPool* writers = ex.sideFiles->workers()) {
    recvToFileByWorkers(std::move(conn), length, std::move(file), *writers, std::move(streamed));
  } else {
    recvToFile(std::move(conn), length, std::move(file), std::move(streamed));
  }
}

}  // namespace

void receiveSideFrame(Exchange& ex, ConnPtr conn, int64_t length, const std::string& target,
                      std::function<void(SideFiles::Replacement)> whole) {
  // Nothing is read from conn until begin answers. The lambda is mutable so that conn and whole
  // can be moved on.
  ex.sideFiles->begin(target, [&ex, conn = std::move(conn), length, whole = std::move(whole)](
                                  SideFiles::Replacement replacement) mutable {
    onOpened(ex, std::move(conn), length, std::move(whole), std::move(replacement));
  });
}

}  // namespace qm
