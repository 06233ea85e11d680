/*
 * Gives scripts synchronous file system access through POSIX calls. An op on a path first turns
 * its argument into a path the permission container has passed, then makes the system call and
 * maps errno to an OpError carrying the operation and path. Ops on open files work by number
 * instead: open puts an FsFile in the resource table and returns its id, the file ops look it up
 * through file_arg, and close_rid ends it. Because the calls run on the JavaScript thread,
 * whole-file reads accept regular files only.
 */
#include "runtime/ext/fs/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/core/resource_table.h"
#include "runtime/ext/io/os_error.h"
#include "runtime/ext/options/permissions_container.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/platform_extensions.h"

namespace kelp::runtime::ext {
namespace {

namespace fs = std::filesystem;

// Keeps the container's message and puts it in the "PermissionDenied" class, so a denial stands
// apart from an errno failure.
OpError permission_error(const PermissionError& e) { return OpError::of_class("PermissionDenied", e.message); }

// Null when the op state holds no container; the callers below then go on with the path as given.
const PermissionsContainer* permissions(OpCall& call) { return call.state().try_borrow<PermissionsContainer>(); }

// The checked path for an open of `access` kind.
Result<std::string, OpError> checked(OpCall& call, int index, OpenAccess access, std::string_view api) {
  auto path = call.string_arg(index);
  if (!path) return Err(path.error());
  if (const auto* p = permissions(call)) {
    auto r = p->fs_open(*path, access, api);
    if (!r) return Err(permission_error(r.error()));
    // The path that comes back from the check, not the raw argument, is what callers must hand to
    // the system call, so that what was checked is what gets used.
    return r->string();
  }
  return *path;
}

// Same pattern as checked, but asks fs_write_partial; remove is its one caller here.
Result<std::string, OpError> checked_partial(OpCall& call, int index, std::string_view api) {
  auto path = call.string_arg(index);
  if (!path) return Err(path.error());
  if (const auto* p = permissions(call)) {
    auto r = p->fs_write_partial(*path, api);
    if (!r) return Err(permission_error(r.error()));
    return r->string();
  }
  return *path;
}

// A failed Set is dropped on purpose: the object then just lacks that key, and the op still
// returns a value.
void set(OpCall& call, v8::Local<v8::Object> obj, const char* key, v8::Local<v8::Value> value) {
  (void)obj->Set(call.context(), v8_string(call.isolate(), key), value).FromMaybe(false);
}

// Milliseconds with the fraction kept: tv_sec 1 and tv_nsec 500000000 give 1000 + 500 = 1500.
double ms_of(const struct timespec& ts) { return static_cast<double>(ts.tv_sec) * 1000.0 + ts.tv_nsec / 1e6; }

// Shared by stat_path and file_stat, so both return the same shape. isSymlink can be true only for
// a struct filled by lstat, because stat and fstat describe the file behind a link. The mode field
// keeps the file type bits: a regular file with 0644 shows as 0100644, or 33188 in decimal.
v8::Local<v8::Value> stat_object(OpCall& call, const struct stat& st) {
  auto* isolate = call.isolate();
  auto obj = v8::Object::New(isolate);
  // Everything numeric goes out as a double, which holds integers exactly up to 2^53.
  auto num = [&](double v) { return v8::Number::New(isolate, v).As<v8::Value>(); };
  auto boolean = [&](bool v) { return v8::Boolean::New(isolate, v).As<v8::Value>(); };
  set(call, obj, "isFile", boolean(S_ISREG(st.st_mode)));
  set(call, obj, "isDirectory", boolean(S_ISDIR(st.st_mode)));
  set(call, obj, "isSymlink", boolean(S_ISLNK(st.st_mode)));
  set(call, obj, "size", num(static_cast<double>(st.st_size)));
  set(call, obj, "mtime", num(ms_of(st.st_mtim)));
  set(call, obj, "atime", num(ms_of(st.st_atim)));
  set(call, obj, "ctime", num(ms_of(st.st_ctim)));
  set(call, obj, "dev", num(static_cast<double>(st.st_dev)));
  set(call, obj, "ino", num(static_cast<double>(st.st_ino)));
  set(call, obj, "mode", num(st.st_mode));
  set(call, obj, "nlink", num(static_cast<double>(st.st_nlink)));
  set(call, obj, "uid", num(st.st_uid));
  set(call, obj, "gid", num(st.st_gid));
  set(call, obj, "rdev", num(static_cast<double>(st.st_rdev)));
  set(call, obj, "blksize", num(static_cast<double>(st.st_blksize)));
  set(call, obj, "blocks", num(static_cast<double>(st.st_blocks)));
  set(call, obj, "isBlockDevice", boolean(S_ISBLK(st.st_mode)));
  set(call, obj, "isCharDevice", boolean(S_ISCHR(st.st_mode)));
  set(call, obj, "isFifo", boolean(S_ISFIFO(st.st_mode)));
  set(call, obj, "isSocket", boolean(S_ISSOCK(st.st_mode)));
  return obj;
}

// Sole owner of a descriptor, closing it on every return path. A negative value means nothing is
// owned, so a failed open can be wrapped first and tested after.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Moving empties the source through release, which leaves one owner and one close. Move
  // assignment is deleted because it would first have to close the descriptor already held.
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads from the current position until read returns 0, without trusting a size from stat, so a
// file that grows or reports size 0 is still read in full. A 150000-byte file typically takes
// reads of 65536, 65536 and 18928 bytes, then one that returns 0. The result is held in memory
// with no upper limit here.
Result<std::vector<std::uint8_t>, OpError> read_all(int fd, const std::string& path) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrives before any data was read is no failure, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      return Err(os_error(errno, "read", path));
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// Loops because write may accept fewer bytes than asked: if 4 of 10 are taken, the next round
// offers the remaining 6. Empty data returns success without a system call. After an error the
// bytes already written stay in the file.
Result<void, OpError> write_all(int fd, std::span<const std::uint8_t> data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error(errno, "write", path));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The fallback applies when options is no object or the key is undefined. Other values follow
// JavaScript truthiness, so null gives false even where the fallback is true.
bool opt_bool(OpCall& call, v8::Local<v8::Value> options, const char* key, bool fallback) {
  if (!options->IsObject()) return fallback;
  v8::Local<v8::Value> v;
  if (!options.As<v8::Object>()->Get(call.context(), v8_string(call.isolate(), key)).ToLocal(&v) || v->IsUndefined()) {
    return fallback;
  }
  return v->BooleanValue(call.isolate());
}

// No conversion takes place: a mode given as the string "420" counts as absent, just like a
// missing key.
std::optional<double> opt_number(OpCall& call, v8::Local<v8::Value> options, const char* key) {
  if (!options->IsObject()) return std::nullopt;
  v8::Local<v8::Value> v;
  if (!options.As<v8::Object>()->Get(call.context(), v8_string(call.isolate(), key)).ToLocal(&v) || !v->IsNumber()) {
    return std::nullopt;
  }
  return v.As<v8::Number>()->Value();
}

// Open flags from {read, write, append, truncate, create, createNew}.
int open_flags(OpCall& call, v8::Local<v8::Value> o, OpenAccess& access) {
  bool read = opt_bool(call, o, "read", false);
  bool write = opt_bool(call, o, "write", false);
  bool append = opt_bool(call, o, "append", false);
  bool truncate = opt_bool(call, o, "truncate", false);
  bool create = opt_bool(call, o, "create", false);
  bool create_new = opt_bool(call, o, "createNew", false);
  // An open that asks for none of the three modes is a read, so an empty options object works.
  if (!read && !write && !append) read = true;
  int flags = O_CLOEXEC;
  // Append counts as writing. {read, append} gives O_RDWR with ReadWrite, while {append} alone
  // gives O_WRONLY with Write. The access value is set next to the mode bits because the
  // permission check is made with it.
  if ((write || append) && read) {
    flags |= O_RDWR;
    access = OpenAccess::ReadWrite;
  } else if (write || append) {
    flags |= O_WRONLY;
    access = OpenAccess::Write;
  } else {
    flags |= O_RDONLY;
    access = OpenAccess::Read;
  }
  if (append) flags |= O_APPEND;
  if (truncate) flags |= O_TRUNC;
  // createNew wins over create: O_EXCL makes the open fail with EEXIST if the path exists, where
  // plain O_CREAT would open the existing file.
  if (create_new) flags |= O_CREAT | O_EXCL;
  else if (create) flags |= O_CREAT;
  return flags;
}

// An open file as the resource table holds it. The path is kept for error messages only; reads,
// writes and seeks go through the descriptor and share its file position.
class FsFile final : public Resource {
 public:
  FsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::string name() const override { return "fsFile"; }
  // Releases before closing, so a second close or the later destructor finds -1 and does nothing.
  // This matters because the number could by then belong to another file. An op that still holds
  // the shared pointer sees fd() as -1.
  void close() override {
    int fd = fd_.release();
    if (fd >= 0) ::close(fd);
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  Fd fd_;
  std::string path_;
};

// Opens a file whose whole content a synchronous op reads on the JavaScript
// thread. Only regular files: opening a FIFO waits for a writer and a device
// may never end, which would hold the thread past any time limit.
Result<Fd, OpError> open_for_whole_read(const std::string& path, std::string_view operation,
                                        const std::string& shown) {
  // O_NONBLOCK makes the open of a FIFO return at once, so the type can be tested before anything
  // waits.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Err(os_error(errno, operation, shown));
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file tested is the very one that
  // will be read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Err(os_error(errno, operation, shown));
  // A directory can be opened with O_RDONLY, so it has to be turned away here, with the usual
  // errno for it.
  if (S_ISDIR(st.st_mode)) return Err(os_error(EISDIR, operation, shown));
  if (!S_ISREG(st.st_mode))
    return Err(OpError::error("Not a regular file: " + std::string(operation) + " '" + shown + "'"));
  // The flag has served its purpose once the type is known. A failing fcntl is ignored, as regular
  // file reads do not depend on it.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// --- ops ---------------------------------------------------------------------

OpResult read_file(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Read, "Kelp.readFile()");
  if (!path) return Err(path.error());
  auto fd = open_for_whole_read(*path, "readfile", *path);
  if (!fd) return Err(fd.error());
  auto bytes = read_all(fd->get(), *path);
  if (!bytes) return Err(bytes.error());
  return op_value(new_uint8_array(call.isolate(), *bytes));
}

// op_fs_write_file(path, bytes, {append, create, createNew, mode})
OpResult write_file(OpCall& call) {
  auto options = call.arg(2);
  bool append = opt_bool(call, options, "append", false);
  bool create = opt_bool(call, options, "create", true);
  bool create_new = opt_bool(call, options, "createNew", false);
  auto path = checked(call, 0, OpenAccess::Write, "Kelp.writeFile()");
  if (!path) return Err(path.error());
  auto data = bytes_arg(call, 1);
  if (!data) return Err(data.error());
  // Takes the bytes before "mode" is looked up below, since that lookup can run a script getter
  // that alters or detaches the buffer.
  std::vector<std::uint8_t> copy(data->begin(), data->end());
  // Without append, existing content is cut to nothing at the open, before the first byte is
  // written.
  int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  if (create_new) flags |= O_CREAT | O_EXCL;
  else if (create) flags |= O_CREAT;
  auto mode = opt_number(call, options, "mode");
  Fd fd(::open(path->c_str(), flags, mode ? static_cast<mode_t>(*mode) : 0666));
  if (fd.get() < 0) return Err(os_error(errno, "writefile", *path));
  // The mode passed to open is narrowed by the umask and applies only to a newly created file.
  // With umask 022, a requested 0666 would end as 0644; fchmod sets exactly 0666, on an existing
  // file too.
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return Err(os_error(errno, "chmod", *path));
  if (auto r = write_all(fd.get(), copy, *path); !r) return Err(r.error());
  return call.undefined();
}

OpResult stat_path(OpCall& call) {
  // True describes a symlink itself, false the file it leads to. The choice also picks the API
  // name and the operation in errors.
  const bool lstat = call.arg(1)->BooleanValue(call.isolate());
  auto path = checked(call, 0, OpenAccess::Read, lstat ? "Kelp.lstat()" : "Kelp.stat()");
  if (!path) return Err(path.error());
  struct stat st {};
  if ((lstat ? ::lstat(path->c_str(), &st) : ::stat(path->c_str(), &st)) != 0) {
    return Err(os_error(errno, lstat ? "lstat" : "stat", *path));
  }
  return stat_object(call, st);
}

OpResult mkdir(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Write, "Kelp.mkdir()");
  if (!path) return Err(path.error());
  const bool recursive = call.arg(1)->BooleanValue(call.isolate());
  const mode_t mode = call.arg(2)->IsNumber() ? static_cast<mode_t>(call.arg(2).As<v8::Number>()->Value()) : 0777;
  if (recursive) {
    std::error_code ec;
    fs::create_directories(*path, ec);
    if (ec) return Err(os_error(ec.value(), "mkdir", *path));
    struct stat st {};
    // create_directories need not report an error when something already exists at the path. The
    // stat separates a directory, also one reached through a link, which is success, from another
    // kind of file, which gives EEXIST.
    if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err(os_error(EEXIST, "mkdir", *path));
    return call.undefined();
  }
  if (::mkdir(path->c_str(), mode) != 0) return Err(os_error(errno, "mkdir", *path));
  return call.undefined();
}

OpResult remove(OpCall& call) {
  auto path = checked_partial(call, 0, "Kelp.remove()");
  if (!path) return Err(path.error());
  const bool recursive = call.arg(1)->BooleanValue(call.isolate());
  struct stat st {};
  // lstat keeps a symlink to a directory out of the directory branch, so the link goes and its
  // target stays. It also makes a missing path an error, which remove_all alone would count as
  // success.
  if (::lstat(path->c_str(), &st) != 0) return Err(os_error(errno, "remove", *path));
  if (S_ISDIR(st.st_mode)) {
    if (recursive) {
      std::error_code ec;
      fs::remove_all(*path, ec);
      if (ec) return Err(os_error(ec.value(), "remove", *path));
      return call.undefined();
    }
    // rmdir takes empty directories only, so without the recursive flag a directory with content
    // gives an error and is left as it was.
    if (::rmdir(path->c_str()) != 0) return Err(os_error(errno, "remove", *path));
    return call.undefined();
  }
  if (::unlink(path->c_str()) != 0) return Err(os_error(errno, "remove", *path));
  return call.undefined();
}

OpResult rename(OpCall& call) {
  // The source needs write access as well as read, because its old name disappears. An existing
  // file at the destination is replaced in one step. There is no fallback to copying, so a move
  // between file systems fails.
  auto from = checked(call, 0, OpenAccess::ReadWrite, "Kelp.rename()");
  if (!from) return Err(from.error());
  auto to = checked(call, 1, OpenAccess::Write, "Kelp.rename()");
  if (!to) return Err(to.error());
  if (::rename(from->c_str(), to->c_str()) != 0) return Err(os_error(errno, "rename", *from + "' -> '" + *to));
  return call.undefined();
}

OpResult copy_file(OpCall& call) {
  auto from = checked(call, 0, OpenAccess::Read, "Kelp.copyFile()");
  if (!from) return Err(from.error());
  auto to = checked(call, 1, OpenAccess::Write, "Kelp.copyFile()");
  if (!to) return Err(to.error());
  // The source is opened first, so a missing or irregular one fails before the destination is
  // created or emptied. The third argument leaves its outer quotes to the message: a and b are
  // shown as 'a' -> 'b'.
  auto opened = open_for_whole_read(*from, "copy", *from + "' -> '" + *to);
  if (!opened) return Err(opened.error());
  Fd in = std::move(opened).value();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Err(os_error(errno, "copy", *from));
  // The mask keeps the permission bits and drops the file type. They take effect only if the
  // destination is new, and the umask still narrows them.
  Fd out(::open(to->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return Err(os_error(errno, "copy", *from + "' -> '" + *to));
  auto bytes = read_all(in.get(), *from);
  if (!bytes) return Err(bytes.error());
  if (auto r = write_all(out.get(), *bytes, *to); !r) return Err(r.error());
  return call.undefined();
}

OpResult read_dir(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Read, "Kelp.readDir()");
  if (!path) return Err(path.error());
  // The deleter closes the directory on every return, and unique_ptr does not call it for a null
  // pointer, so a failed opendir needs no cleanup.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path->c_str()), ::closedir);
  if (!dir) return Err(os_error(errno, "readdir", *path));
  auto* isolate = call.isolate();
  auto list = v8::Array::New(isolate);
  std::uint32_t i = 0;
  while (auto* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems leave the type out of the entry, so it is looked up with lstat, which
    // reports links as links. If the entry has vanished by then it is still listed, with all three
    // flags false; a socket or FIFO is listed the same way.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((*path + "/" + name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    auto obj = v8::Object::New(isolate);
    set(call, obj, "name", v8_string(isolate, name));
    set(call, obj, "isFile", v8::Boolean::New(isolate, type == DT_REG));
    set(call, obj, "isDirectory", v8::Boolean::New(isolate, type == DT_DIR));
    set(call, obj, "isSymlink", v8::Boolean::New(isolate, type == DT_LNK));
    (void)list->Set(call.context(), i++, obj).FromMaybe(false);
  }
  return op_value(list);
}

OpResult read_link(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Read, "Kelp.readLink()");
  if (!path) return Err(path.error());
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path->c_str(), buf, sizeof buf);
  if (n < 0) return Err(os_error(errno, "readlink", *path));
  // readlink writes no terminating zero, so the returned count has to set the length.
  return op_value(v8_string(call.isolate(), std::string_view(buf, static_cast<std::size_t>(n))));
}

OpResult real_path(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Read, "Kelp.realPath()");
  if (!path) return Err(path.error());
  char buf[PATH_MAX];
  // Every component must exist, since realpath follows all links and removes "." and ".." to give
  // an absolute path.
  if (::realpath(path->c_str(), buf) == nullptr) return Err(os_error(errno, "realpath", *path));
  return op_value(v8_string(call.isolate(), buf));
}

OpResult chmod(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Write, "Kelp.chmod()");
  if (!path) return Err(path.error());
  auto mode = call.number_arg(1);
  if (!mode) return Err(mode.error());
  if (::chmod(path->c_str(), static_cast<mode_t>(*mode)) != 0) return Err(os_error(errno, "chmod", *path));
  return call.undefined();
}

OpResult chown(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Write, "Kelp.chown()");
  if (!path) return Err(path.error());
  // An id that is not a number becomes -1, which chown takes as "leave unchanged": ids 1000 and
  // null change the owner and keep the group.
  auto id = [&](int i) { return call.arg(i)->IsNumber() ? static_cast<int>(call.arg(i).As<v8::Number>()->Value()) : -1; };
  if (::chown(path->c_str(), static_cast<uid_t>(id(1)), static_cast<gid_t>(id(2))) != 0) {
    return Err(os_error(errno, "chown", *path));
  }
  return call.undefined();
}

OpResult cwd(OpCall& call) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Err(os_error(errno, "getcwd", ""));
  // The check comes after getcwd because the path to ask about is not known earlier. On a denial
  // the directory is not returned.
  if (const auto* p = permissions(call)) {
    if (auto r = p->permissions()->check_read(buf, "Kelp.cwd()"); !r) return Err(permission_error(r.error()));
  }
  return op_value(v8_string(call.isolate(), buf));
}

OpResult chdir(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Read, "Kelp.chdir()");
  if (!path) return Err(path.error());
  // The working directory belongs to the whole process, so relative paths in later ops, on other
  // threads too, start from the new one.
  if (::chdir(path->c_str()) != 0) return Err(os_error(errno, "chdir", *path));
  return call.undefined();
}

// op_fs_make_temp(dir|null, prefix, suffix, isDir) -> path
OpResult make_temp(OpCall& call) {
  const bool is_dir = call.arg(3)->BooleanValue(call.isolate());
  std::string dir;
  if (call.arg(0)->IsString()) {
    auto d = call.string_arg(0);
    if (!d) return Err(d.error());
    dir = *d;
  } else {
    // With no directory given, the system's temporary directory is used, and "/tmp" if that lookup
    // fails.
    std::error_code ec;
    dir = fs::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
  }
  std::string prefix = call.arg(1)->IsString() ? *call.string_arg(1) : "";
  std::string suffix = call.arg(2)->IsString() ? *call.string_arg(2) : "";
  std::string api = is_dir ? "Kelp.makeTempDir()" : "Kelp.makeTempFile()";
  if (const auto* p = permissions(call)) {
    // The directory is what gets checked, since the name is picked only below and anew for each
    // attempt.
    if (auto r = p->fs_open_blind(dir, OpenAccess::Write, "<tmp>", api); !r) return Err(permission_error(r.error()));
  }
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Creation itself tests whether a name is free, as mkdir and O_EXCL both fail on an existing
  // path. This leaves no gap between a test and the creation. A collision leads to a new random
  // name, and 100 of them end in EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    Fd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (urandom.get() < 0 || ::read(urandom.get(), rnd, sizeof rnd) != static_cast<ssize_t>(sizeof rnd)) {
      return Err(os_error(errno == 0 ? EIO : errno, "maketemp", dir));
    }
    std::string name = prefix;
    // The 36 must match the number of characters in kChars, not its array size, which includes the
    // terminating zero. Byte 40 gives index 4, 'e'; byte 250 gives index 34, '8'.
    for (unsigned char c : rnd) name += kChars[c % 36];
    name += suffix;
    std::string path = (fs::path(dir) / name).string();
    if (is_dir) {
      if (::mkdir(path.c_str(), 0700) == 0) return op_value(v8_string(call.isolate(), path));
    } else {
      // Mode 0600, like 0700 for a directory, gives group and others no access. The file is closed
      // again at once, and the caller gets only its path.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        return op_value(v8_string(call.isolate(), path));
      }
    }
    // Only a taken name is worth another attempt; a missing directory or lack of rights would fail
    // the same way each time.
    if (errno != EEXIST) return Err(os_error(errno, "maketemp", path));
  }
  return Err(os_error(EEXIST, "maketemp", dir));
}

OpResult truncate(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Write, "Kelp.truncate()");
  if (!path) return Err(path.error());
  // A missing length empties the file. A length beyond the current size extends it with zero
  // bytes.
  double len = call.arg(1)->IsNumber() ? call.arg(1).As<v8::Number>()->Value() : 0;
  if (::truncate(path->c_str(), static_cast<off_t>(len)) != 0) return Err(os_error(errno, "truncate", *path));
  return call.undefined();
}

OpResult symlink(OpCall& call) {
  // The target is stored in the link as plain text. It may be relative or name nothing, so it is
  // not resolved or required to exist.
  auto target = call.string_arg(0);
  if (!target) return Err(target.error());
  auto path = call.string_arg(1);
  if (!path) return Err(path.error());
  if (const auto* p = permissions(call)) {
    if (auto r = p->fs_symlink("Kelp.symlink()"); !r) return Err(permission_error(r.error()));
  }
  if (::symlink(target->c_str(), path->c_str()) != 0) return Err(os_error(errno, "symlink", *target + "' -> '" + *path));
  return call.undefined();
}

OpResult link(OpCall& call) {
  // Both names need read and write access, because a hard link is a second name for the same file
  // and either one can be used to read or change it.
  auto from = checked(call, 0, OpenAccess::ReadWrite, "Kelp.link()");
  if (!from) return Err(from.error());
  auto to = checked(call, 1, OpenAccess::ReadWrite, "Kelp.link()");
  if (!to) return Err(to.error());
  if (::link(from->c_str(), to->c_str()) != 0) return Err(os_error(errno, "link", *from + "' -> '" + *to));
  return call.undefined();
}

// op_fs_utime(path, atimeSeconds, mtimeSeconds)
OpResult utime(OpCall& call) {
  auto path = checked(call, 0, OpenAccess::Write, "Kelp.utime()");
  if (!path) return Err(path.error());
  auto a = call.number_arg(1);
  auto m = call.number_arg(2);
  if (!a || !m) return Err(OpError::type_error("expected times in seconds"));
  // Splits seconds into whole seconds and nanoseconds: 1.5 becomes tv_sec 1 and tv_nsec 500000000.
  auto ts = [](double s) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(s);
    t.tv_nsec = static_cast<long>((s - static_cast<double>(t.tv_sec)) * 1e9);
    return t;
  };
  struct timespec times[2] = {ts(*a), ts(*m)};
  // Flags of 0 mean that a symlink is followed, so the times of its target change.
  if (::utimensat(AT_FDCWD, path->c_str(), times, 0) != 0) return Err(os_error(errno, "utime", *path));
  return call.undefined();
}

OpResult umask(OpCall& call) {
  mode_t old;
  if (call.arg(0)->IsNumber()) {
    old = ::umask(static_cast<mode_t>(call.arg(0).As<v8::Number>()->Value()));
  } else {
    // The umask can be read only by setting it, so it is set to 0 and put straight back. It
    // applies to the whole process. Both branches return the value that was in force before the
    // call.
    old = ::umask(0);
    ::umask(old);
  }
  return op_value(v8::Integer::NewFromUnsigned(call.isolate(), old));
}

// op_fs_open(path, options) -> rid
OpResult open(OpCall& call) {
  OpenAccess access = OpenAccess::Read;
  // Has to run before the check, because it fills in the access kind that the check is made with.
  int flags = open_flags(call, call.arg(1), access);
  auto path = checked(call, 0, access, "Kelp.open()");
  if (!path) return Err(path.error());
  auto mode = opt_number(call, call.arg(1), "mode");
  int fd = ::open(path->c_str(), flags, mode ? static_cast<mode_t>(*mode) : 0666);
  if (fd < 0) return Err(os_error(errno, "open", *path));
  // From here the FsFile owns the descriptor, and the script holds only the id.
  ResourceId rid = call.resources().add(std::make_shared<FsFile>(fd, *path));
  return op_value(v8::Integer::NewFromUnsigned(call.isolate(), rid));
}

// Common entry of the file ops: turns the first argument into an open FsFile. The returned shared
// pointer keeps the object alive for the length of the op. An argument that is no number, or a
// file already closed, gives a bad resource error.
Result<std::shared_ptr<FsFile>, OpError> file_arg(OpCall& call) {
  auto n = call.number_arg(0);
  if (!n) return Err(OpError::bad_resource());
  auto file = call.resources().get<FsFile>(static_cast<ResourceId>(*n));
  if (!file) return Err(file.error());
  if ((*file)->fd() < 0) return Err(OpError::bad_resource());
  return *file;
}

// op_fs_file_read(rid, Uint8Array) -> bytes read (0 at end of file)
OpResult file_read(OpCall& call) {
  auto file = file_arg(call);
  if (!file) return Err(file.error());
  if (!call.arg(1)->IsUint8Array()) return Err(OpError::type_error("expected a Uint8Array"));
  auto view = call.arg(1).As<v8::Uint8Array>();
  auto* base = static_cast<std::uint8_t*>(view->Buffer()->GetBackingStore()->Data());
  ssize_t n;
  do {
    // The view may start inside its buffer, so its offset is added: a view at offset 100 is filled
    // from base + 100. An empty buffer can have a null base, on which no offset may be added. One
    // read may fill less than the view, and a view of length 0 also returns 0.
    n = ::read((*file)->fd(), base == nullptr ? nullptr : base + view->ByteOffset(), view->ByteLength());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(os_error(errno, "read", (*file)->path()));
  return op_value(v8::Number::New(call.isolate(), static_cast<double>(n)));
}

OpResult file_write(OpCall& call) {
  auto file = file_arg(call);
  if (!file) return Err(file.error());
  auto data = bytes_arg(call, 1);
  if (!data) return Err(data.error());
  ssize_t n;
  do {
    // A single write, unlike write_all: the count returned can be lower than the data size, and
    // the caller has to send the rest.
    n = ::write((*file)->fd(), data->data(), data->size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(os_error(errno, "write", (*file)->path()));
  return op_value(v8::Number::New(call.isolate(), static_cast<double>(n)));
}

OpResult file_seek(OpCall& call) {
  auto file = file_arg(call);
  if (!file) return Err(file.error());
  auto offset = call.number_arg(1);
  auto whence = call.number_arg(2);
  if (!offset || !whence) return Err(OpError::type_error("expected offset and whence"));
  // Values other than 1 and 2 count from the start. In a 100-byte file, offset -10 with whence 2
  // gives position 90.
  int w = *whence == 1 ? SEEK_CUR : *whence == 2 ? SEEK_END : SEEK_SET;
  off_t pos = ::lseek((*file)->fd(), static_cast<off_t>(*offset), w);
  if (pos < 0) return Err(os_error(errno, "seek", (*file)->path()));
  return op_value(v8::Number::New(call.isolate(), static_cast<double>(pos)));
}

OpResult file_stat(OpCall& call) {
  auto file = file_arg(call);
  if (!file) return Err(file.error());
  struct stat st {};
  // Works on the descriptor, so it still describes the opened file after its path was renamed or
  // removed.
  if (::fstat((*file)->fd(), &st) != 0) return Err(os_error(errno, "fstat", (*file)->path()));
  return stat_object(call, st);
}

OpResult file_truncate(OpCall& call) {
  auto file = file_arg(call);
  if (!file) return Err(file.error());
  double len = call.arg(1)->IsNumber() ? call.arg(1).As<v8::Number>()->Value() : 0;
  // Changes the size but not the file position, so a later write continues where the position was.
  if (::ftruncate((*file)->fd(), static_cast<off_t>(len)) != 0) return Err(os_error(errno, "ftruncate", (*file)->path()));
  return call.undefined();
}

OpResult file_sync(OpCall& call) {
  auto file = file_arg(call);
  if (!file) return Err(file.error());
  if (::fsync((*file)->fd()) != 0) return Err(os_error(errno, "fsync", (*file)->path()));
  return call.undefined();
}

// Does not go through file_arg; the table looks up the id, and its error is passed on as it is.
OpResult close_rid(OpCall& call) {
  auto n = call.number_arg(0);
  if (!n) return Err(OpError::bad_resource());
  auto r = call.resources().close(static_cast<ResourceId>(*n));
  if (!r) return Err(r.error());
  return call.undefined();
}

}  // namespace

// Binds each op name to its function. All are declared synchronous, so a slow disk holds up the
// calling script until the op returns.
std::vector<OpDecl> fs_ops() {
  return {
      OpDecl::make_sync("op_fs_read_file", read_file),   OpDecl::make_sync("op_fs_write_file", write_file),
      OpDecl::make_sync("op_fs_stat", stat_path),        OpDecl::make_sync("op_fs_mkdir", mkdir),
      OpDecl::make_sync("op_fs_remove", remove),         OpDecl::make_sync("op_fs_rename", rename),
      OpDecl::make_sync("op_fs_copy_file", copy_file),   OpDecl::make_sync("op_fs_read_dir", read_dir),
      OpDecl::make_sync("op_fs_read_link", read_link),   OpDecl::make_sync("op_fs_realpath", real_path),
      OpDecl::make_sync("op_fs_chmod", chmod),           OpDecl::make_sync("op_fs_chown", chown),
      OpDecl::make_sync("op_fs_cwd", cwd),               OpDecl::make_sync("op_fs_chdir", chdir),
      OpDecl::make_sync("op_fs_make_temp", make_temp),   OpDecl::make_sync("op_fs_truncate", truncate),
      OpDecl::make_sync("op_fs_symlink", symlink),       OpDecl::make_sync("op_fs_link", link),
      OpDecl::make_sync("op_fs_utime", utime),           OpDecl::make_sync("op_fs_umask", umask),
      OpDecl::make_sync("op_fs_open", open),             OpDecl::make_sync("op_fs_file_read", file_read),
      OpDecl::make_sync("op_fs_file_write", file_write), OpDecl::make_sync("op_fs_file_seek", file_seek),
      OpDecl::make_sync("op_fs_file_stat", file_stat),   OpDecl::make_sync("op_fs_file_truncate", file_truncate),
      OpDecl::make_sync("op_fs_file_sync", file_sync),   OpDecl::make_sync("op_fs_close", close_rid),
  };
}

Extension fs_extension(std::shared_ptr<FileSystem> fs) {
  Extension e = extension_with_modules("kelp_fs", {"fs.js"});
  e.ops = fs_ops();
  // The lambda owns a share of the file system and puts a copy of the pointer in the state, so it
  // can run for more than one state.
  e.op_state_init = [fs = std::move(fs)](OpState& state) { state.put(fs); };
  return e;
}

}  // namespace kelp::runtime::ext
