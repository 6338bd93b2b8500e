// Windows implementation of the file-system guarantees in fs.h.
//
// Every path goes to the system in its extended-length UTF-16 form
// (path-win.h), so what is created is exactly the name asked for: the system
// drops no trailing dot or space and takes no name for a device. Choosing
// names that Windows users can handle is left to the naming rules above this
// layer.
//
// A file is opened as a Windows handle and owned through a C runtime file
// descriptor (_open_osfhandle), which is what WritableFile holds. Failures
// come back as fs::Error values with the C library's numbers the POSIX
// implementation gives (EEXIST when a name is taken; ENOENT, EACCES, ENOSPC,
// ENAMETOOLONG otherwise), made from the system's errors here.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs-internal.h"
#include "platform/fs.h"
#include "platform/path-win.h"

namespace qm::fs {
namespace {

using winpath::AbsolutePath;

// How long an atomic replace keeps retrying while a reader holds the target
// open (Windows refuses to replace an open file; the plug-in reads the status,
// live and state files while the receiver rewrites them). The calls come from
// the event loop, so the bound stays short.
constexpr auto kReplaceRetryBudget = std::chrono::milliseconds(250);

// FileDispositionInfoEx (Windows 10 1709 and later), which Debian's mingw-w64
// headers do not name.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

void setErrnoFrom(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      errno = ENOENT;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    default:
      errno = EIO;
  }
}

// Sets errno from the last system error and returns false.
bool failed() {
  setErrnoFrom(GetLastError());
  return false;
}

// The extended-length UTF-16 form of `path`, or nothing (errno set) when it is
// not valid UTF-8 or has no absolute form.
std::optional<std::wstring> systemPath(const std::string& path) {
  std::optional<std::wstring> p = winpath::systemPath(path);
  if (!p) errno = ENOENT;
  return p;
}

// A handle to `path` opened as asked; INVALID_HANDLE_VALUE (errno set) on
// failure.
HANDLE openHandle(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) {
  std::optional<std::wstring> p = systemPath(path);
  if (!p) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileW(p->c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) failed();
  return h;
}

// True when the open handle is a plain file itself, not a directory or a
// reparse point (a symbolic link or junction opened as such), with a single
// name: a hard link planted beside the receiver's files would carry writes
// into, or reads out of, a file elsewhere.
bool isSolePlainFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nNumberOfLinks == 1;
}

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Creates a new file at `path` for writing, never through a reparse point:
// CREATE_NEW fails on any existing entry, a link included, and the reparse
// flag keeps the system from resolving one. While it is open, others may
// read it, and it may be removed (its writer removes a transfer that was
// cut off; every removal of such a file checks its identity first, so no
// other writer takes it away), but nobody else may write to it.
HANDLE createNew(const std::string& path) {
  return openHandle(path, GENERIC_WRITE, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                    FILE_SHARE_READ | FILE_SHARE_DELETE);
}

// Marks the entry open as `h` (with DELETE access) for deletion. The name is
// freed at once where the file system allows it (POSIX semantics);
// elsewhere it stays taken until the last open handle of the file closes, as
// Windows deletes do.
bool deleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                 FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  FILE_DISPOSITION_INFO plain{TRUE};
  return SetFileInformationByHandle(h, kFileDispositionInfoEx, &posix, sizeof posix) ||
         SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain) || failed();
}

// Removes the entry at `path` itself (a file or a link, never a directory or
// what a link points to).
bool removeEntry(const std::string& path) {
  HANDLE h = openHandle(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  if (ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    ok = false;
  }
  ok = ok && deleteByHandle(h);
  CloseHandle(h);
  return ok;
}

// Owns `h` through a C runtime descriptor; -1 (handle closed) on failure.
int adopt(HANDLE h, int flags) {
  if (h == INVALID_HANDLE_VALUE) return -1;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Windows refuses to replace or delete a file another process holds open in
// these ways; the holder usually lets go within milliseconds.
bool heldByAnother(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

std::optional<BY_HANDLE_FILE_INFORMATION> attributesOf(const std::string& path) {
  // Opened for attributes only (no sharing conflict with any other opener),
  // following links; directories too.
  HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return info;
}

}  // namespace

uint64_t internal::processId() { return GetCurrentProcessId(); }

// Retries for a bounded time while `to` is held open.
bool internal::replaceByMove(const std::string& from, const std::string& to, bool durable,
                             bool) {
  std::optional<std::wstring> src = systemPath(from);
  std::optional<std::wstring> dst = systemPath(to);
  if (!src || !dst) return false;
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  auto deadline = std::chrono::steady_clock::now() + kReplaceRetryBudget;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (MoveFileExW(src->c_str(), dst->c_str(), flags)) return true;
    DWORD error = GetLastError();
    if (!heldByAnother(error) || std::chrono::steady_clock::now() + pause > deadline) {
      setErrnoFrom(error);
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(32));
  }
}

bool renameNoReplace(const std::string& from, const std::string& to, bool* targetExisted,
                     Error* error) {
  if (targetExisted) *targetExisted = false;
  std::optional<std::wstring> src = systemPath(from);
  std::optional<std::wstring> dst = systemPath(to);
  if (!src || !dst) {
    if (error) *error = Error(errno);
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move refuses any existing entry,
  // one whose name differs only in case included (the file system folds
  // case). Write-through asks the system to return only once the move is on
  // the disk (documented for moves it performs as a copy; a rename within a
  // volume is a journalled change of the folder).
  if (MoveFileExW(src->c_str(), dst->c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  setErrnoFrom(GetLastError());
  if (targetExisted) *targetExisted = errno == EEXIST;
  if (error) *error = Error(errno);
  return false;
}

// The move without MOVEFILE_REPLACE_EXISTING is the exclusive rename on every
// volume this system mounts, so it is the only way taken here.
bool publishNoReplace(const std::string& from, const std::string& to, PublishWay* way,
                      bool* targetExisted, Error* error) {
  if (!renameNoReplace(from, to, targetExisted, error)) return false;
  *way = PublishWay::exclusiveRename;
  return true;
}

bool appendWhole(const std::string& path, std::string_view bytes) {
  HANDLE h = openHandle(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool ok = isSolePlainFile(h) && GetFileSizeEx(h, &size) && bytes.size() <= MAXDWORD;
  if (ok) {
    // One write at the former end (only this process appends to such
    // files); when it stops part-way, the file is cut back to that end.
    OVERLAPPED at{};
    at.Offset = size.LowPart;
    at.OffsetHigh = static_cast<DWORD>(size.HighPart);
    DWORD written = 0;
    DWORD allowed = static_cast<DWORD>(
        internal::writableUnderTestLimit(static_cast<uint64_t>(size.QuadPart), bytes.size()));
    ok = WriteFile(h, bytes.data(), allowed, &written, &at) && written == bytes.size();
    if (!ok) {
      FILE_END_OF_FILE_INFO end{size};
      SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
    }
  }
  ok = CloseHandle(h) && ok;
  return ok;
}

bool pathExists(const std::string& path) {
  std::optional<std::wstring> p = systemPath(path);
  if (!p) return false;
  // Opening follows links, so a dangling one counts as absent.
  HANDLE h = CreateFileW(p->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME || error == ERROR_CANT_RESOLVE_FILENAME)
    return false;
  // Refused for another reason (a file being deleted, a system file): the
  // name is there.
  return GetFileAttributesW(p->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool createDirectories(const std::string& path, std::string* error) {
  auto fail = [error] {
    if (error) *error = std::generic_category().message(errno);
    return false;
  };
  std::optional<std::wstring> wide = winpath::toUtf16(path);
  std::optional<AbsolutePath> abs = wide ? winpath::resolve(*wide) : std::nullopt;
  if (!abs) {
    errno = ENOENT;
    return fail();
  }
  AbsolutePath prefix{abs->root, abs->unc, {}};
  for (const std::wstring& c : abs->components) {
    prefix.components.push_back(c);
    std::wstring p = winpath::render(prefix, true);
    if (CreateDirectoryW(p.c_str(), nullptr)) continue;
    DWORD error = GetLastError();
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (error == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY))
      continue;
    // A share's root and folders this user may not create can still be
    // there to go through.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    setErrnoFrom(error);
    return fail();
  }
  return true;
}

bool removeFile(const std::string& path) { return removeEntry(path) || errno == ENOENT; }

std::optional<std::string> readFile(const std::string& path) {
  HANDLE h = openHandle(path, GENERIC_READ, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  bool ok = GetFileType(h) == FILE_TYPE_DISK && isSolePlainFile(h);
  char buf[65536];
  while (ok) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr))
      ok = false;
    else if (n == 0)
      break;
    else
      out.append(buf, n);
  }
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return out;
}

std::string notSoleRegularFile(const std::string& path) {
  HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(h, &info) != 0;
  DWORD type = GetFileType(h);
  CloseHandle(h);
  if (!known) return "";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "is a symbolic link";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || type != FILE_TYPE_DISK)
    return "is not a regular file";
  if (info.nNumberOfLinks != 1) return "has " + std::to_string(info.nNumberOfLinks) + " links";
  return "";
}

std::optional<uint64_t> fileSize(const std::string& path) {
  std::optional<BY_HANDLE_FILE_INFORMATION> info = attributesOf(path);
  if (!info) return std::nullopt;
  return (static_cast<uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
}

std::optional<std::chrono::system_clock::time_point> modificationTime(const std::string& path) {
  std::optional<BY_HANDLE_FILE_INFORMATION> info = attributesOf(path);
  if (!info) return std::nullopt;
  // 100-nanosecond ticks since 1601-01-01, the Unix epoch 11644473600 s later.
  uint64_t ticks = (static_cast<uint64_t>(info->ftLastWriteTime.dwHighDateTime) << 32) |
                   info->ftLastWriteTime.dwLowDateTime;
  auto since1601 =
      std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(static_cast<int64_t>(ticks));
  auto sinceUnix = since1601 - std::chrono::seconds(11'644'473'600LL);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceUnix));
}

bool syncDirectory(const std::string& dir) {
  // Windows documents no sync of a folder. NTFS accepts FlushFileBuffers on a
  // folder opened for writing, which flushes its entries; where that is
  // refused (other file systems, Wine, no write access) nothing more can be
  // done, and an existing folder is still success.
  internal::injectedSyncFault();
  HANDLE h =
      openHandle(dir, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE)
    h = openHandle(dir, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return false;
  FlushFileBuffers(h);
  CloseHandle(h);
  return true;
}

std::string lastComponent(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string parentDirectory(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return ".";
  // A root keeps its separator: "\" and "C:\".
  if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);
  return path.substr(0, sep);
}

std::string join(const std::string& dir, std::string_view component) {
  std::string out = dir;
  if (out.empty() || (out.back() != '/' && out.back() != '\\')) out.push_back('\\');
  out.append(component);
  return out;
}

std::string absolutePath(const std::string& path) {
  std::optional<std::wstring> wide = winpath::toUtf16(path);
  std::optional<AbsolutePath> abs = wide ? winpath::resolve(*wide) : std::nullopt;
  if (!abs) return path;
  return winpath::toUtf8(winpath::render(*abs, false));
}

std::optional<FileIdentity> identityAt(const std::string& path) {
  HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0 || failed();
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return identityOf(info);
}

bool removeIfSameFile(const std::string& path, const FileIdentity& identity) {
  // The entry is opened once and its identity checked on that handle, so
  // what is removed is exactly the file compared, never one that took its
  // place in between.
  HANDLE h = openHandle(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return errno == ENOENT;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) && identityOf(info) == identity &&
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && deleteByHandle(h);
  CloseHandle(h);
  return ok;
}

std::optional<FileIdentity> WritableFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (fd_ < 0 || !GetFileInformationByHandle(handleOf(fd_), &info)) return std::nullopt;
  return identityOf(info);
}

bool WritableFile::failed() {
  error_ = Error(errno != 0 ? errno : EIO);
  return false;
}

WritableFile WritableFile::createExclusive(const std::string& path) {
  int fd = adopt(createNew(path), 0);
  return fd >= 0 ? WritableFile(fd) : WritableFile(Error(errno != 0 ? errno : EIO));
}

WritableFile WritableFile::openAppend(const std::string& path) {
  // Append access alone: every write goes to the end of the file.
  HANDLE h = openHandle(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h != INVALID_HANDLE_VALUE && !isSolePlainFile(h)) {
    CloseHandle(h);
    return WritableFile(Error(ELOOP));
  }
  int fd = adopt(h, _O_APPEND);
  return fd >= 0 ? WritableFile(fd) : WritableFile(Error(errno != 0 ? errno : EIO));
}

bool WritableFile::writeAll(const void* data, size_t n) {
  if (fd_ < 0) return false;
  HANDLE h = handleOf(fd_);
  const char* p = static_cast<const char*>(data);
  size_t refused = 0;  // the bytes past a test's size limit
  if (internal::fileSizeLimitSet()) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
      setErrnoFrom(GetLastError());
      return failed();
    }
    size_t allowed = internal::writableUnderTestLimit(static_cast<uint64_t>(size.QuadPart), n);
    refused = n - allowed;
    n = allowed;
  }
  while (n > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) {
      setErrnoFrom(GetLastError());
      return failed();
    }
    if (written == 0) {
      errno = ENOSPC;
      return failed();
    }
    p += written;
    n -= written;
  }
  if (refused > 0) {
    setErrnoFrom(ERROR_DISK_FULL);
    return failed();
  }
  return true;
}

bool WritableFile::syncData() {
  if (int error = internal::injectedSyncFault()) {
    errno = error;
    return failed();
  }
  if (fd_ >= 0 && FlushFileBuffers(handleOf(fd_))) return true;
  setErrnoFrom(GetLastError());
  return failed();
}

bool WritableFile::close() {
  if (fd_ < 0) return true;
  int fd = fd_;
  fd_ = -1;
  return ::_close(fd) == 0;
}

// No file system of this platform is known to make flushes free.
bool WritableFile::isOnMemoryVolume() const { return false; }

const bool kCanSyncFileSystem = false;
int syncFileSystem(const std::string&) { return ENOSYS; }

// Not asked for: without a flush of a whole file system there is no use.
std::optional<uint64_t> unwrittenBytesOnMachine() { return std::nullopt; }

// Names follow Windows rules on every volume here; the facts stay the
// defaults otherwise (each file flushed by itself).
std::optional<VolumeFacts> volumeFactsOf(const std::string&) {
  VolumeFacts facts;
  facts.windowsNames = true;
  return facts;
}

}  // namespace qm::fs
