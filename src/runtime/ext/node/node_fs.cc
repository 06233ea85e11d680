/*
 * Implements the Node services' file access with direct POSIX calls, reporting each failure as an
 * FsError made from errno. The methods keep no state between calls.
 */
#include "runtime/ext/node/node_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelp::runtime::ext::node {

// ENOTDIR counts too: looking for "a.js/package.json" fails with it when "a.js" is a file.
bool FsError::not_found() const { return code == ENOENT || code == ENOTDIR; }

FsError FsError::from_errno(int err) {
  return {err, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

Result<std::string, FsError> RealNodeFileSystem::read_file(const std::filesystem::path& path) const {
  // Only regular files: a FIFO or a device could hold the JavaScript thread
  // (which loads modules) past any time limit.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(FsError::from_errno(errno));
  // The check is made on the open descriptor, so it describes the very file that is read below,
  // even if the path is replaced meanwhile.
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    // Taken before close, which may overwrite errno. A folder gives EISDIR, a FIFO or device
    // EINVAL.
    const int err = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return Err(FsError::from_errno(err));
  }
  // O_NONBLOCK was needed only so that opening a FIFO would not wait for a writer.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err(FsError::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Each part of the path must exist, since realpath resolves links on disk; a missing file is an
// error.
Result<std::filesystem::path, FsError> RealNodeFileSystem::canonicalize(const std::filesystem::path& path) const {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Err(FsError::from_errno(errno));
  return std::filesystem::path(resolved);
}

// A link whose target is missing gives ENOENT, not a type.
Result<NodeFileType, FsError> RealNodeFileSystem::file_type(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(FsError::from_errno(errno));
  if (S_ISREG(st.st_mode)) return NodeFileType::File;
  if (S_ISDIR(st.st_mode)) return NodeFileType::Directory;
  if (S_ISLNK(st.st_mode)) return NodeFileType::Symlink;
  return NodeFileType::Other;
}

}  // namespace kelp::runtime::ext::node
