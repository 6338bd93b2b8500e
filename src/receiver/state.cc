// The process-wide state; see state.h.

#include "receiver/state.h"

#include "platform/fs.h"
#include "platform/side_file_steps.h"

namespace qm {

// Builds the state that file transfers and the exchange share, and later hands them their worker
// pools. The folder text is made absolute once, before both parts are constructed from it. The
// pools exist only after startFlushWorkers, so useSideFileWorkers has to come after it.
ProcessState::ProcessState(const std::string& folderText, const std::string& service,
                           const std::string& heartbeatFile)
    : folder(folderText),
      serviceName(service),
      heartbeat(heartbeatFile),
      folderPath(fs::absolutePath(folderText)),
      ingest(folderPath, std::vector<std::string>(kSideFileNames.begin(), kSideFileNames.end())),
      exchange(folderPath, [this](const std::string& name) {
        // Searches at call time, so names saved after construction are found too.
        return ingest.lastSavedByName.find(name);
      }) {}

void ProcessState::startFlushWorkers(asio::io_context& loop, size_t threads,
                                     size_t queueCapacity, size_t folderThreads,
                                     size_t sideFileThreads, size_t digestThreads) {
  flushPool = std::make_unique<WorkerPool>(loop, threads, queueCapacity);
  // With 0 threads no pool is made and ingest.digestPool is left as it was; with 2, the queue
  // holds 8 jobs.
  if (digestThreads > 0) {
    digestPool = std::make_unique<WorkerPool>(loop, digestThreads, 4 * digestThreads);
    ingest.digestPool = digestPool.get();
  }
  folderPool = std::make_unique<WorkerPool>(loop, folderThreads, 4 * folderThreads);
  sideFilePool = std::make_unique<WorkerPool>(loop, sideFileThreads, 4 * sideFileThreads);
  ingest.folderPool = folderPool.get();
  // Dereferences flushPool, so that pool must be made first.
  directoryFlushes = std::make_unique<DirectoryFlushes>(*flushPool);
  ingest.flushPool = flushPool.get();
  ingest.directoryFlushes = directoryFlushes.get();
  if (fs::kCanSyncFileSystem) {
    // Shares flushPool with the directory flushes; only the sync function differs.
    fileSystemFlushes = std::make_unique<DirectoryFlushes>(*flushPool, fs::syncFileSystem);
    ingest.fileSystemFlushes = fileSystemFlushes.get();
  }
}

void ProcessState::useSideFileWorkers() {
  // Before startFlushWorkers this would pass a null pool.
  exchange.sideFiles = std::make_unique<SideFiles>(sideFilePool.get(), fs::systemSideFileSteps());
}

}  // namespace qm
