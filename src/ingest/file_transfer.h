// Receiving a photo file message into the connection's directory: the name is
// read whole, the content streams through a temporary file, and only a
// complete file is published, under a name that overwrites nothing.

#ifndef QM_INGEST_FILE_TRANSFER_H_
#define QM_INGEST_FILE_TRANSFER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ingest/saved_paths.h"
#include "protocol/conn_state.h"
#include "protocol/connection.h"

namespace asio {
class io_context;
}

namespace qm {

// What the file transfers of the whole process share. Owned by the process
// object (receiver) and used only on its event loop; tests build their own.
struct Ingest {
  // `folderPath` is the absolute output folder; `sideFileNames` are the names
  // of the files the receiver and the plug-in keep directly inside it, which
  // no photo stored there may take.
  Ingest(std::string folder, std::vector<std::string> sideFiles)
      : folderPath(std::move(folder)), sideFileNames(std::move(sideFiles)) {}

  // The loop the transfers run on, to which they post the later slices of
  // their name searches. Set before the first transfer.
  asio::io_context* mainLoop = nullptr;
  std::string folderPath;
  std::vector<std::string> sideFileNames;

  // Received name -> absolute path of its latest stored copy (bounded).
  SavedPaths lastSavedByName;

  // Temporary files of the file transfers now running, each as its path
  // folded for case and normalisation (text::foldedName), so that two
  // transfers never write through one file, also where the file system
  // folds names.
  std::unordered_set<std::string> partFilesInUse;
};

// Takes over the reading of `conn` for one file message whose declared
// payload length is `length` and stores its content in `state->dir`. When
// done it calls `next` (the reader's next message), also after a transfer
// that was cut off or could not be stored (its content is read to the end
// either way). It reads nothing more from `conn`, and drops `next` uncalled,
// when the stream ends or the name cannot be read, is not UTF-8 or holds a
// slash or a NUL. Its steps run on ingest.mainLoop, to which it posts the
// later slices of its name searches. `ingest` outlives the transfer.
// A complete file is recorded in ingest.lastSavedByName under the name as
// received; "MSG ", "RENAMED ", "RECEIVED " and "INCOMPLETE " lines report
// each transfer.
void receiveFile(Ingest& ingest, ConnPtr conn, std::shared_ptr<ConnState> state, uint32_t length,
                 std::function<void()> next);

}  // namespace qm

#endif  // QM_INGEST_FILE_TRANSFER_H_
