// What the exchange handlers share for the whole process: the output folder
// and its side files, what was last written or said about them, the active
// connection that commands are relayed to, and a way to look up where a
// received photo was stored. Owned by the process object (receiver), built
// once at start-up and used only on the main event loop; tests build their
// own.

#ifndef QM_EXCHANGE_EXCHANGE_H_
#define QM_EXCHANGE_EXCHANGE_H_

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/side_files.h"
#include "protocol/connection.h"

namespace qm {

// The side files' names, directly inside the output folder.
inline constexpr const char* kStatusFileName = ".quillmarsh-status.json";
inline constexpr const char* kCullFileName = ".quillmarsh-cull.tsv";
inline constexpr const char* kLiveFrameFileName = ".quillmarsh-live.jpg";
inline constexpr const char* kRemoteStateFileName = ".quillmarsh-state.json";
inline constexpr const char* kCmdFileName = ".quillmarsh-cmd.txt";

// All of them: names no photo and no session folder may take.
inline constexpr std::array<std::string_view, 5> kSideFileNames = {
    kStatusFileName, kCullFileName, kLiveFrameFileName, kRemoteStateFileName, kCmdFileName};

struct Exchange {
  // The stored path of the latest photo received under `name`, or null;
  // valid until the next photo is stored.
  using SavedPathLookup = std::function<const std::string*(const std::string& name)>;

  // `folderPath` is the absolute output folder, without a trailing slash;
  // the side files' paths are derived from it.
  Exchange(std::string folderPath, SavedPathLookup savedPathOf);

  std::string folderPath;
  std::string cullFile;
  std::string statusFile;
  std::string liveFrameFile;
  std::string remoteStateFile;
  std::string cmdFile;
  // The status document last written to statusFile, or empty; and the one
  // last asked for (written, being written or waiting).
  std::string statusWritten;
  std::string statusAsked;
  // Why the last cull decision could not be stored, as last reported on
  // standard error; empty once one is stored.
  std::string cullFileProblem;
  // Why the entry at cmdFile is not taken, as last reported; empty when it
  // is taken (or absent).
  std::string cmdFileProblem;
  // The connection commands are relayed to, or none.
  ConnPtr activeConn;
  SavedPathLookup savedPathOf;
  // Every write of a side file goes through it. Built without workers (each
  // write done at once); the process replaces it with one on its side-file
  // workers before the loop runs.
  std::unique_ptr<SideFiles> sideFiles;
};

// Removes what a receiver killed in the middle of a side-file write left in
// the output folder: the side files' temporary files and taken command
// files of processes no longer running. Photos and their ".part" files are
// never touched. At start-up, before any write.
void removeLeftTemporaries(const Exchange& ex);

}  // namespace qm

#endif  // QM_EXCHANGE_EXCHANGE_H_
