// A FUSE file system for the crash tests: a passthrough view of a backing
// folder that also keeps what a drive with a volatile write cache would still
// hold after a power cut, and writes that image into another folder on
// request. The model is strict and has two rules:
//   - A file's durable content is its content at its last fsync or
//     fdatasync; a file never flushed is durable as an empty file. Writes,
//     truncations and closes change nothing durable.
//   - A directory's durable entries (name -> object) are its entries at its
//     last fsync; a directory never flushed has no durable entries. A
//     created, renamed or unlinked name therefore counts only once its
//     directory is flushed, and a directory never flushed into its parent
//     vanishes in the image with everything in it.
// What was in the backing folder at mount time is durable as it stood.
// Objects are tracked by an identity of their own (not the backing inode
// number, which the backing file system may reuse), so a durable entry keeps
// naming the old content after its file is unlinked and the inode reused.
// syncfs(2) and sync(2) never reach a FUSE server, so they flush nothing
// here, as on every FUSE volume.
//
// Usage: powerloss_fs [--ignore-flushes] --control SOCKET --state DIR
//                     BACKING_DIR MOUNTPOINT [fuse options]
// Runs in the foreground, single-threaded, until unmounted. DIR (empty or
// missing) keeps the durable copies of file contents. SOCKET is a Unix
// stream socket taking one command line per connection and answering one
// line:
//   crash IMAGE_DIR   writes the power-cut image into IMAGE_DIR (created; it
//                     must not exist), answers "ok FILES DIRS"
//   stats             answers "fsync N fsyncdir M" (flush requests seen)
// --ignore-flushes answers every fsync and fsyncdir with success and keeps
// nothing: the positive control, under which a writer that needs its
// flushes must fail a crash check. Test support only.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Entry {
  std::string name;
  uint64_t id = 0;
  mode_t type = 0;     // S_IFREG, S_IFDIR or S_IFLNK
  std::string target;  // a symbolic link's target
};

// The durable model. Every member is guarded by `lock`: the FUSE loop and
// the control thread both use it.
std::mutex lock;
std::string backing;
std::string stateDir;
bool ignoreFlushes = false;
uint64_t nextId = 1;
std::map<ino_t, uint64_t> idOfInode;                 // live inode -> object
std::map<uint64_t, std::vector<Entry>> durableDirs;  // directory object -> entries
std::set<uint64_t> durableFiles;                     // objects with a durable copy
uint64_t fsyncCount = 0;
uint64_t fsyncdirCount = 0;

std::string real(const char* path) { return backing + path; }
std::string copyPath(uint64_t id) { return stateDir + "/" + std::to_string(id); }
int err(int r) { return r < 0 ? -errno : r; }

uint64_t freshId(ino_t ino) { return idOfInode[ino] = nextId++; }

uint64_t idOf(ino_t ino) {
  auto it = idOfInode.find(ino);
  return it != idOfInode.end() ? it->second : freshId(ino);
}

// A new object at backing path `path` (just created): a new identity, so
// that a reused inode number never inherits what an older file left.
void created(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) freshId(st.st_ino);
}

// Copies everything readable from `fd` into `to`; false on any failure.
bool copyAll(int fd, const std::string& to) {
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return false;
  std::vector<char> buf(1 << 20);
  off_t off = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), off);
    if (n < 0) { ok = false; break; }
    if (n == 0) break;
    if (write(out, buf.data(), static_cast<size_t>(n)) != n) { ok = false; break; }
    off += n;
  }
  return close(out) == 0 && ok;
}

// Records the content of the open file `fd` as its object's durable content.
int keepContent(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  uint64_t id = idOf(st.st_ino);
  // The handle may be write-only: read the same file through a new one.
  int rd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
  if (rd < 0) return -errno;
  std::string tmp = copyPath(id) + ".new";
  bool ok = copyAll(rd, tmp);
  close(rd);
  if (!ok || rename(tmp.c_str(), copyPath(id).c_str()) != 0) return -EIO;
  durableFiles.insert(id);
  return 0;
}

// Records the current entries of the open backing directory `dirFd` as its
// durable entries; returns the directory's object (0 when it cannot be read).
uint64_t keepEntries(int dirFd) {
  struct stat st;
  if (fstat(dirFd, &st) != 0) return 0;
  uint64_t dirId = idOf(st.st_ino);
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY);
  DIR* d = listFd < 0 ? nullptr : fdopendir(listFd);
  if (!d) return 0;
  std::vector<Entry> entries;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat cs;
    if (fstatat(dirFd, name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry{name, idOf(cs.st_ino), static_cast<mode_t>(cs.st_mode & S_IFMT), {}};
    if (S_ISLNK(cs.st_mode)) {
      char buf[4096];
      ssize_t n = readlinkat(dirFd, name.c_str(), buf, sizeof buf);
      if (n > 0) entry.target.assign(buf, static_cast<size_t>(n));
    }
    entries.push_back(std::move(entry));
  }
  closedir(d);
  durableDirs[dirId] = std::move(entries);
  return dirId;
}

// At mount time everything in the backing folder is durable as it stands.
void keepTree(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  uint64_t id = keepEntries(fd);
  close(fd);
  for (const Entry& e : durableDirs[id]) {
    std::string child = path + "/" + e.name;
    if (e.type == S_IFDIR) {
      keepTree(child);
    } else if (e.type == S_IFREG && (fd = open(child.c_str(), O_RDONLY)) >= 0) {
      keepContent(fd);
      close(fd);
    }
  }
}

// Writes the durable tree of directory object `dirId` into `to` (which
// exists). `path` holds the directories above, so that entries kept at
// different times can never make it loop.
void writeImage(const std::string& to, uint64_t dirId, std::set<uint64_t>& path,
                int& files, int& dirs) {
  auto it = durableDirs.find(dirId);
  if (it == durableDirs.end()) return;
  for (const Entry& e : it->second) {
    std::string out = to + "/" + e.name;
    if (e.type == S_IFDIR) {
      if (path.count(e.id) || mkdir(out.c_str(), 0755) != 0) continue;
      ++dirs;
      path.insert(e.id);
      writeImage(out, e.id, path, files, dirs);
      path.erase(e.id);
    } else if (e.type == S_IFLNK) {
      if (symlink(e.target.c_str(), out.c_str()) == 0) ++files;
    } else if (e.type == S_IFREG) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) continue;
      if (durableFiles.count(e.id)) {
        int in = open(copyPath(e.id).c_str(), O_RDONLY);
        if (in >= 0) {
          std::vector<char> buf(1 << 20);
          ssize_t n;
          while ((n = read(in, buf.data(), buf.size())) > 0) {
            if (write(fd, buf.data(), static_cast<size_t>(n)) != n) break;
          }
          close(in);
        }
      }
      close(fd);
      ++files;
    }
  }
}

std::string crash(const std::string& to) {
  std::lock_guard<std::mutex> g(lock);
  if (mkdir(to.c_str(), 0755) != 0) return "error " + std::string(std::strerror(errno));
  struct stat st;
  if (lstat(backing.c_str(), &st) != 0) return "error backing folder gone";
  std::set<uint64_t> path{idOf(st.st_ino)};
  int files = 0, dirs = 0;
  writeImage(to, idOf(st.st_ino), path, files, dirs);
  return "ok " + std::to_string(files) + " " + std::to_string(dirs);
}

std::string command(const std::string& line) {
  if (line.rfind("crash ", 0) == 0) return crash(line.substr(6));
  if (line == "stats") {
    std::lock_guard<std::mutex> g(lock);
    return "fsync " + std::to_string(fsyncCount) + " fsyncdir " + std::to_string(fsyncdirCount);
  }
  return "error unknown command";
}

void serveControl(int listener) {
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string line;
    char ch;
    while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    std::string reply = command(line) + "\n";
    ssize_t unused = write(c, reply.data(), reply.size());
    (void)unused;
    close(c);
  }
}

void* initFs(fuse_conn_info* conn, fuse_config* cfg) {
  // Every write reaches the server when it is made; none waits in the
  // kernel's cache, so the model sees each one before any later flush.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;  // no hidden renamed files for unlinked open ones
  cfg->nullpath_ok = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return nullptr;
}

int getattrFs(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return err(fstat(static_cast<int>(fi->fh), st));
  return err(lstat(real(path).c_str(), st));
}

// A directory's handle is an open descriptor of its backing directory, so
// that a flush finds it whatever its path has become.
int opendirFs(const char* path, fuse_file_info* fi) {
  int fd = open(real(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int releasedirFs(const char*, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int readdirFs(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
              fuse_readdir_flags) {
  int fd = openat(static_cast<int>(fi->fh), ".", O_RDONLY | O_DIRECTORY);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) return -errno;
  while (dirent* e = readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  closedir(d);
  return 0;
}

int openFs(const char* path, fuse_file_info* fi) {
  int fd = open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int createFs(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard<std::mutex> g(lock);
  // Without O_EXCL the call may open a file that is already there: only a
  // file this call makes is a new object.
  struct stat before;
  bool existed = lstat(real(path).c_str(), &before) == 0;
  int fd = open(real(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  if (!existed) created(real(path));
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int mknodFs(const char* path, mode_t mode, dev_t dev) {
  std::lock_guard<std::mutex> g(lock);
  if (mknod(real(path).c_str(), mode, dev) != 0) return -errno;
  created(real(path));
  return 0;
}

int mkdirFs(const char* path, mode_t mode) {
  std::lock_guard<std::mutex> g(lock);
  if (mkdir(real(path).c_str(), mode) != 0) return -errno;
  created(real(path));
  return 0;
}

int symlinkFs(const char* target, const char* path) {
  std::lock_guard<std::mutex> g(lock);
  if (symlink(target, real(path).c_str()) != 0) return -errno;
  created(real(path));
  return 0;
}

int readFs(const char*, char* buf, size_t n, off_t off, fuse_file_info* fi) {
  return err(static_cast<int>(pread(static_cast<int>(fi->fh), buf, n, off)));
}

int writeFs(const char*, const char* buf, size_t n, off_t off, fuse_file_info* fi) {
  return err(static_cast<int>(pwrite(static_cast<int>(fi->fh), buf, n, off)));
}

int releaseFs(const char*, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int fsyncFs(const char*, int, fuse_file_info* fi) {
  std::lock_guard<std::mutex> g(lock);
  ++fsyncCount;
  if (ignoreFlushes || !fi) return 0;
  return keepContent(static_cast<int>(fi->fh));
}

int fsyncdirFs(const char*, int, fuse_file_info* fi) {
  std::lock_guard<std::mutex> g(lock);
  ++fsyncdirCount;
  if (ignoreFlushes) return 0;
  return keepEntries(static_cast<int>(fi->fh)) ? 0 : -EIO;
}

int truncateFs(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return err(ftruncate(static_cast<int>(fi->fh), size));
  return err(truncate(real(path).c_str(), size));
}

int unlinkFs(const char* path) { return err(unlink(real(path).c_str())); }
int rmdirFs(const char* path) { return err(rmdir(real(path).c_str())); }

int renameFs(const char* from, const char* to, unsigned int flags) {
  return err(renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int linkFs(const char* from, const char* to) {
  return err(link(real(from).c_str(), real(to).c_str()));
}

int readlinkFs(const char* path, char* buf, size_t n) {
  ssize_t r = readlink(real(path).c_str(), buf, n - 1);
  if (r < 0) return -errno;
  buf[r] = '\0';
  return 0;
}

int chmodFs(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return err(fchmod(static_cast<int>(fi->fh), mode));
  return err(chmod(real(path).c_str(), mode));
}

int chownFs(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi) return err(fchown(static_cast<int>(fi->fh), uid, gid));
  return err(lchown(real(path).c_str(), uid, gid));
}

int utimensFs(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi) return err(futimens(static_cast<int>(fi->fh), tv));
  return err(utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int statfsFs(const char*, struct statvfs* st) { return err(statvfs(backing.c_str(), st)); }

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--ignore-flushes] --control SOCKET --state DIR BACKING_DIR "
               "MOUNTPOINT [fuse options]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string control;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string a = argv[i];
    if (a == "--ignore-flushes") {
      ignoreFlushes = true;
    } else if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (a == "--state" && i + 1 < argc) {
      stateDir = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }
  if (argc - i < 2 || control.empty() || stateDir.empty()) return usage(argv[0]);
  char* r = realpath(argv[i], nullptr);
  if (!r) {
    std::perror(argv[i]);
    return 2;
  }
  backing = r;
  std::free(r);
  if (mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::perror(stateDir.c_str());
    return 2;
  }
  keepTree(backing);

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listener < 0 || control.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "%s: cannot make the control socket\n", control.c_str());
    return 2;
  }
  std::memcpy(addr.sun_path, control.c_str(), control.size());
  unlink(control.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 4) != 0) {
    std::perror(control.c_str());
    return 2;
  }
  std::thread(serveControl, listener).detach();

  fuse_operations ops{};
  ops.init = initFs;
  ops.getattr = getattrFs;
  ops.opendir = opendirFs;
  ops.readdir = readdirFs;
  ops.releasedir = releasedirFs;
  ops.open = openFs;
  ops.create = createFs;
  ops.mknod = mknodFs;
  ops.mkdir = mkdirFs;
  ops.symlink = symlinkFs;
  ops.read = readFs;
  ops.write = writeFs;
  ops.release = releaseFs;
  ops.fsync = fsyncFs;
  ops.fsyncdir = fsyncdirFs;
  ops.truncate = truncateFs;
  ops.unlink = unlinkFs;
  ops.rmdir = rmdirFs;
  ops.rename = renameFs;
  ops.link = linkFs;
  ops.readlink = readlinkFs;
  ops.chmod = chmodFs;
  ops.chown = chownFs;
  ops.utimens = utimensFs;
  ops.statfs = statfsFs;

  std::vector<char*> args = {argv[0], argv[i + 1], const_cast<char*>("-f"),
                             const_cast<char*>("-s")};
  for (int k = i + 2; k < argc; ++k) args.push_back(argv[k]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
