// quillmarsh-device: the capture-device side of the protocol, for tests,
// benchmarks and people who write plug-ins or device apps. See usageText()
// in options.cc for the command line.

#include <algorithm>
#include <asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "dnssd/dnssd_browse.h"
#include "platform/process.h"
#include "tools/device/discovery.h"
#include "tools/device/load.h"
#include "tools/device/options.h"
#include "tools/device/paths.h"
#include "tools/device/payloads.h"
#include "tools/device/session.h"

namespace qm::device {
namespace {

// Runs one command of the tool from its arguments to its exit status. main() parses the command
// line into an Options value and hands it to one run function, whose return value becomes the exit
// status. Sending, listening and the timed load resolve their receiver through the same
// findEndpoint(), while listing only browses. Helpers that can fail return an empty optional and
// leave the reason in a shared error string, which the run function passes to failWith(). Files,
// state text and image folders are checked before any receiver is looked up.
int failWith(const std::string& message, int status) {
  std::fprintf(stderr, "quillmarsh-device: %s\n", message.c_str());
  return status;
}

// Port 0 selects DNS-SD discovery, and the parser refuses 0 as a given port, so an explicit
// address cannot end up there by accident. Otherwise the host is resolved and only the first
// address is used; the others are not tried.
std::optional<asio::ip::tcp::endpoint> findEndpoint(asio::io_context& io, const Options& o,
                                                    std::string& error) {
  if (o.target.port == 0) return discoverReceiver(o.target.service, o.browseSeconds, error);
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(o.target.host, std::to_string(o.target.port), ec);
  if (ec || results.empty()) {
    error = "cannot resolve " + o.target.host + ": " + (ec ? ec.message() : "no address");
    return std::nullopt;
  }
  return results.begin()->endpoint();
}

// Matches the extension without regard to case, so "A.JPG" is taken as well, and returns full
// paths. A folder without a matching file is an error, so a returned list has at least one image.
std::optional<std::vector<std::string>> liveImages(const std::string& dir, std::string& error) {
  std::error_code ec;
  std::vector<std::string> images;
  for (const auto& entry : std::filesystem::directory_iterator(systemPath(dir), ec)) {
    std::string ext = utf8Path(entry.path().extension());
    // The lambda takes unsigned char because std::tolower() is undefined for negative values,
    // which the bytes of a non-ASCII extension can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if ((ext == ".jpg" || ext == ".jpeg") && entry.is_regular_file(ec))
      images.push_back(utf8Path(entry.path()));
  }
  if (ec) {
    error = dir + ": " + ec.message();
    return std::nullopt;
  }
  if (images.empty()) {
    error = dir + ": no .jpg or .jpeg files";
    return std::nullopt;
  }
  // Directory iteration has no specified order; sorting gives the name order the usage text
  // promises. It compares bytes, so "10.jpg" comes before "9.jpg".
  std::sort(images.begin(), images.end());
  return images;
}

// Reads in binary mode so that the bytes reach the frame without line-end conversion.
std::optional<std::string> readText(const std::string& path, std::string& error) {
  std::ifstream in(systemPath(path), std::ios::binary);
  if (!in) {
    error = path + ": " + unreadable(path).value_or("cannot be opened");
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

int runSendOrListen(const Options& o) {
  std::string error;
  ReceiptLedger ledger;
  ReceiptLedger* receipts = o.hello.receipts ? &ledger : nullptr;
  std::vector<std::unique_ptr<Source>> sources;
  // The order of the push_back calls here is the order of the sources: hello, files, culls, state,
  // live frames.
  if (o.sendHello) sources.push_back(frameSource(MessageType::hello, helloPayload(o.hello)));
  for (const auto& path : o.files) {
    // A file that cannot be read is reported before anything is sent.
    if (std::optional<std::string> why = unreadable(path))
      return failWith(path + ": " + *why, kExitFailure);
    sources.push_back(fileSource(path, utf8Path(systemPath(path).filename()), receipts));
  }
  for (const auto& cull : o.culls) sources.push_back(frameSource(MessageType::cull, toBytes(cull)));
  std::optional<std::string> state = o.stateText;
  // The parser refuses --state together with --state-file, so this does not overwrite a given
  // text.
  if (!o.stateFile.empty()) {
    state = readText(o.stateFile, error);
    if (!state) return failWith(error, kExitFailure);
  }
  if (state) sources.push_back(frameSource(MessageType::remoteState, toBytes(*state)));
  if (!o.liveDir.empty()) {
    auto images = liveImages(o.liveDir, error);
    if (!images) return failWith(error, kExitFailure);
    // Taken before the list is moved away in the next statement. With 5 images and no --frames
    // this is 5; with --frames 12 it is 12.
    uint64_t frames = o.liveFrames ? o.liveFrames : images->size();
    sources.push_back(liveSource(std::move(*images), frames, o.fps));
  }

  asio::io_context io;
  auto endpoint = findEndpoint(io, o, error);
  if (!endpoint) return failWith(error, kExitFailure);
  SessionResult result = runSession(io, *endpoint, std::move(sources), o.waitSeconds, receipts);
  if (!result.ok) return failWith(result.error, kExitFailure);
  return kExitOk;
}

int runLoadCommand(const Options& o) {
  std::string error;
  asio::io_context io;
  auto endpoint = findEndpoint(io, o, error);
  if (!endpoint) return failWith(error, kExitFailure);
  LoadPlan plan;
  plan.connections = o.connections;
  plan.framesPerConnection = o.filesPerConnection;
  plan.size = o.size;
  plan.live = o.liveLoad;
  plan.receipts = o.hello.receipts;
  // hardware_concurrency() may return 0 when the count is unknown, and the load needs at least one
  // thread.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // With 8 cores, 3 connections get 3 threads and 100 connections get 8; an explicit --threads is
  // taken as it is.
  plan.threads = o.threads ? o.threads : std::min(o.connections, cores);
  plan.timeoutSeconds = o.timeoutSeconds;
  LoadResult result = runLoad(*endpoint, plan);
  if (!result.ok) return failWith(result.error, kExitFailure);
  std::printf("%s\n", resultLine(result).c_str());
  return kExitOk;
}

int runList(const Options& o) {
  std::string error;
  auto found = listReceivers(o.browseSeconds, error);
  if (!found) return failWith(error, kExitFailure);
  for (const auto& r : *found) std::printf("%s\n", r.c_str());
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace
}  // namespace qm::device

int main(int argc, char** argv) {
  using namespace qm::device;
  // UTF-8 arguments and byte-exact output lines on every system.
  qm::platform::useBinaryStandardStreams();
  auto parsed = parseOptions(qm::platform::commandLine(argc, argv));
  if (auto* error = std::get_if<std::string>(&parsed)) return failWith(*error, kExitUsage);
  // A reference into the variant, so parsed has to stay alive and unchanged while the command
  // runs.
  const Options& o = std::get<Options>(parsed);
  // An embedded mDNS stack warns at every start about a receiver's stack on
  // the same host; what this tool prints is its findings, so those lines
  // only when asked for.
  qm::dnssd::showLibraryMessages(o.verbose);
  switch (o.command) {
    case Command::help:
      std::fputs(usageText().c_str(), stdout);
      return kExitOk;
    case Command::list:
      return runList(o);
    case Command::send:
    case Command::listen:
      return runSendOrListen(o);
    case Command::load:
      return runLoadCommand(o);
  }
  // Each enumerator returns above; this covers a value outside the enumeration.
  return kExitUsage;
}
