// The fuzz sandbox; see sandbox.h.

#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "receiver/state.h"

namespace qm::fuzz {
namespace {

// Builds one temporary directory tree per process, lazily on the first call that needs it, and
// removes it at normal exit. Each run starts with resetSandbox, which clears the output folder and
// replaces the process state, and ends with checkContained, which lists the three directories
// above that folder for strays. Failures print a message and abort.
struct Sandbox {
  std::string root;    // <tmp>/qmfuzz-XXXXXX
  std::string parent;  // root/a/b: the working directory
  std::string folder;  // parent/out
};

Sandbox makeSandbox() {
  const char* base = getenv("TMPDIR");
  if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/qmfuzz-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated buffer.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) fail("mkdtemp failed");
  Sandbox s;
  s.root = buf.data();
  s.parent = s.root + "/a/b";
  s.folder = s.parent + "/out";
  std::filesystem::create_directories(s.folder);
  if (chdir(s.parent.c_str()) != 0) fail("chdir failed");
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }
  return s;
}

void removeSandbox();

const Sandbox& sandbox() {
  static const Sandbox s = makeSandbox();
  // The static initializer registers the cleanup just once, after the root exists.
  static const bool cleanup = atexit(removeSandbox) == 0;
  (void)cleanup;
  return s;
}

void removeSandbox() {
  std::error_code ec;
  std::filesystem::remove_all(sandbox().root, ec);
}

// Names in `dir`, without "." and "..".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // An unopenable directory yields an empty list, which expectOnly reports as a failure.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

void expectOnly(const std::string& dir, const std::string& name) {
  std::vector<std::string> e = entries(dir);
  if (e.size() != 1 || e[0] != name) {
    std::string all;
    for (const auto& n : e) all += " [" + n + "]";
    fail("unexpected entries in " + dir + ":" + all);
  }
}

}  // namespace

const std::string& sandboxFolder() { return sandbox().folder; }

std::unique_ptr<ProcessState>& current() {
  static std::unique_ptr<ProcessState> p;
  return p;
}

void resetSandbox() {
  const Sandbox& s = sandbox();
  std::error_code ec;
  for (const auto& n : entries(s.folder)) std::filesystem::remove_all(s.folder + "/" + n, ec);
  // Without this reset, make_unique would build the new state while the old one was still alive.
  current().reset();  // the previous state's connections go first
  current() = std::make_unique<ProcessState>(s.folder, "fuzz", "");
}

// Call resetSandbox first: until then the pointer is null.
ProcessState& process() { return *current(); }

void checkContained() {
  const Sandbox& s = sandbox();
  expectOnly(s.root, "a");
  expectOnly(s.root + "/a", "b");
  // For example, a write to out/../x leaves two entries here, "out" and "x", so the size test
  // fails.
  expectOnly(s.parent, "out");
}

void fail(const std::string& what) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  // abort skips atexit handlers, so the temporary tree stays on disk after a failure.
  abort();
}

}  // namespace qm::fuzz
