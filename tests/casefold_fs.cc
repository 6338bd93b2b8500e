// A tiny FUSE file system for the tests: a passthrough view of a backing
// directory that folds names the way case-insensitive, case-preserving
// volumes do (exFAT, NTFS, APFS, SMB shares). A path component that names no
// entry exactly names the entry whose folded form (NFKC_Casefold) is equal, so
// "IMG_0001.JPG" and "img_0001.jpg", or "café" in NFC and NFD, are one file;
// a new entry keeps the spelling it was created with. Inode numbers are the
// backing ones, so a file's identity is the same under every spelling.
//
// Usage: casefold_fs BACKING_DIR MOUNTPOINT [fuse options]; runs in the
// foreground, single-threaded, until unmounted. Test support only.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

std::string backing;

std::string fold(const std::string& name) { return qm::text::foldedName(name); }

// The backing path of `path`: each component as it stands when that entry
// exists, else the existing entry that folds equal, else as it stands.
std::string resolve(const char* path) {
  std::string cur = backing;
  std::string rest = path;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == '/') ++pos;
    if (pos >= rest.size()) break;
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    std::string comp = rest.substr(pos, end - pos);
    pos = end;
    struct stat st;
    std::string exact = cur + "/" + comp;
    if (comp == "." || comp == ".." || lstat(exact.c_str(), &st) == 0) {
      cur = exact;
      continue;
    }
    std::string want = fold(comp);
    std::string found;
    if (DIR* d = opendir(cur.c_str())) {
      while (dirent* e = readdir(d)) {
        if (fold(e->d_name) == want) {
          found = e->d_name;
          break;
        }
      }
      closedir(d);
    }
    cur += "/" + (found.empty() ? comp : found);
  }
  return cur;
}

int err(int r) { return r < 0 ? -errno : r; }

void* initFs(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return nullptr;
}

int getattrFs(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return err(fstat(static_cast<int>(fi->fh), st));
  return err(lstat(resolve(path).c_str(), st));
}

int readdirFs(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  DIR* d = opendir(resolve(path).c_str());
  if (!d) return -errno;
  while (dirent* e = readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  closedir(d);
  return 0;
}

int openFs(const char* path, fuse_file_info* fi) {
  int fd = open(resolve(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int createFs(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = open(resolve(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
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
  return err(fi ? fsync(static_cast<int>(fi->fh)) : 0);
}

int truncateFs(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return err(ftruncate(static_cast<int>(fi->fh), size));
  return err(truncate(resolve(path).c_str(), size));
}

int unlinkFs(const char* path) { return err(unlink(resolve(path).c_str())); }
int mkdirFs(const char* path, mode_t mode) { return err(mkdir(resolve(path).c_str(), mode)); }
int rmdirFs(const char* path) { return err(rmdir(resolve(path).c_str())); }

int renameFs(const char* from, const char* to, unsigned int flags) {
  return err(renameat2(AT_FDCWD, resolve(from).c_str(), AT_FDCWD, resolve(to).c_str(), flags));
}

int linkFs(const char* from, const char* to) {
  return err(link(resolve(from).c_str(), resolve(to).c_str()));
}

int symlinkFs(const char* target, const char* path) {
  return err(symlink(target, resolve(path).c_str()));
}

int readlinkFs(const char* path, char* buf, size_t n) {
  ssize_t r = readlink(resolve(path).c_str(), buf, n - 1);
  if (r < 0) return -errno;
  buf[r] = '\0';
  return 0;
}

int chmodFs(const char* path, mode_t mode, fuse_file_info*) {
  return err(chmod(resolve(path).c_str(), mode));
}

int utimensFs(const char* path, const struct timespec tv[2], fuse_file_info*) {
  return err(utimensat(AT_FDCWD, resolve(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int statfsFs(const char*, struct statvfs* st) { return err(statvfs(backing.c_str(), st)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BACKING_DIR MOUNTPOINT [fuse options]\n", argv[0]);
    return 2;
  }
  char* real = realpath(argv[1], nullptr);
  if (!real) {
    std::perror(argv[1]);
    return 2;
  }
  backing = real;
  std::free(real);

  fuse_operations ops{};
  ops.init = initFs;
  ops.getattr = getattrFs;
  ops.readdir = readdirFs;
  ops.open = openFs;
  ops.create = createFs;
  ops.read = readFs;
  ops.write = writeFs;
  ops.release = releaseFs;
  ops.fsync = fsyncFs;
  ops.truncate = truncateFs;
  ops.unlink = unlinkFs;
  ops.mkdir = mkdirFs;
  ops.rmdir = rmdirFs;
  ops.rename = renameFs;
  ops.link = linkFs;
  ops.symlink = symlinkFs;
  ops.readlink = readlinkFs;
  ops.chmod = chmodFs;
  ops.utimens = utimensFs;
  ops.statfs = statfsFs;

  std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"),
                             const_cast<char*>("-s")};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
