// The process-wide state of the receiver, one object built by start-up and
// handed to the listener's and connections' handlers: set up once, then read
// and changed only on the main event loop (the heartbeat thread reads only
// the fields that never change after start-up). It owns what the file
// transfers share (ingest) and what the exchange handlers share (exchange),
// and hands each its own part. Tests build their own.

#ifndef QM_RECEIVER_STATE_H_
#define QM_RECEIVER_STATE_H_

#include <cstddef>
#include <memory>
#include <string>

#include "exchange/exchange.h"
#include "ingest/file_transfer.h"
#include "platform/worker_pool.h"
#include "protocol/payload_budget.h"

namespace asio {
class io_context;
}

namespace qm {

class Listener;

struct ProcessState {
  // `folder` is the verbatim text; the absolute path and the side-file paths
  // are derived from it against the current directory.
  ProcessState(const std::string& folder, const std::string& serviceName,
               const std::string& heartbeat);
  // The exchange looks up stored paths in `ingest`: never moved or copied.
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  std::string folder;       // the --folder text, verbatim
  std::string serviceName;  // --name, else the host name
  std::string heartbeat;    // --heartbeat, else empty

  std::string folderPath;  // absolute output folder, no trailing slash

  Ingest ingest;
  Exchange exchange;
  // What every connection's gathered hellos and culls draw from.
  PayloadBudget payloadBudget;

  // Starts the workers that flush photos (`threads`, at most
  // `queueCapacity` jobs queued) and the grouped directory flushes on them,
  // and the `folderThreads` workers for the photos' and the live frame's
  // folder operations, and hands them to ingest and exchange. On the loop's
  // thread, once.
  void startFlushWorkers(asio::io_context& loop, size_t threads, size_t queueCapacity,
                         size_t folderThreads);
  // Declared after ingest: destroyed first, so no worker outlives what its
  // results are posted for.
  std::unique_ptr<WorkerPool> flushPool;
  std::unique_ptr<WorkerPool> folderPool;
  std::unique_ptr<DirectoryFlushes> directoryFlushes;
  std::unique_ptr<DirectoryFlushes> fileSystemFlushes;  // where the system has them

  asio::io_context* mainLoop = nullptr;
  Listener* listener = nullptr;
};

}  // namespace qm

#endif  // QM_RECEIVER_STATE_H_
