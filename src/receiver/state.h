// The process-wide state of the receiver: set up once at start-up, then read
// and changed only on the main event loop (the heartbeat thread reads only
// the fields that never change after start-up). Tests build it with
// initState() against a temporary folder.

#ifndef QM_RECEIVER_STATE_H_
#define QM_RECEIVER_STATE_H_

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "receiver/connection.h"
#include "receiver/saved_paths.h"

namespace asio {
class io_context;
}

namespace qm {

class Listener;

struct ProcessState {
  std::string folder;       // the --folder text, verbatim
  std::string serviceName;  // --name, else the host name
  std::string heartbeat;    // --heartbeat, else empty

  std::string folderPath;  // absolute output folder, no trailing slash
  std::string cullFile;
  std::string statusFile;
  std::string liveFrameFile;
  std::string remoteStateFile;
  std::string cmdFile;
  // The status document last written to statusFile, or empty.
  std::string statusWritten;
  // Why the entry at cmdFile is not taken, as last reported; empty when it
  // is taken (or absent).
  std::string cmdFileProblem;

  // Received name -> absolute path of its latest stored copy (bounded).
  SavedPaths lastSavedByName;

  // Temporary files of the file transfers now running, each as its path
  // folded for case and normalisation (text::foldedName), so that two
  // transfers never write through one file, also where the file system
  // folds names.
  std::unordered_set<std::string> partFilesInUse;

  // The connection commands are relayed to, or none.
  ConnPtr activeConn;

  asio::io_context* mainLoop = nullptr;
  Listener* listener = nullptr;
};

// The one process-wide state.
ProcessState& state();

// Resets the state for `folder` (verbatim text; the absolute path and the
// side-file paths are derived from it against the current directory).
void initState(const std::string& folder, const std::string& serviceName,
               const std::string& heartbeat);

// The side files' names, directly inside the output folder.
inline constexpr const char* kStatusFileName = ".quillmarsh-status.json";
inline constexpr const char* kCullFileName = ".quillmarsh-cull.tsv";
inline constexpr const char* kLiveFrameFileName = ".quillmarsh-live.jpg";
inline constexpr const char* kRemoteStateFileName = ".quillmarsh-state.json";
inline constexpr const char* kCmdFileName = ".quillmarsh-cmd.txt";

}  // namespace qm

#endif  // QM_RECEIVER_STATE_H_
