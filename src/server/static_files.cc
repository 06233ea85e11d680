/*
 * Answers file requests out of one public directory, in two ways. In production,
 * static_or_spa_response serves a matching file and falls back to index.html for paths without a
 * dot; in development, serve_directory_request also handles directories, conditional requests and
 * byte ranges. Both check the requested path first as text with path_inside and then on disk with
 * confined, before the file is opened. file_response reads small files whole and hands larger ones
 * to a FileBody, which reads while the body is being sent.
 */
#include "server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include "server/http/router.h"
#include "util/log.h"
#include "util/utf8.h"

namespace kelp {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;
using status = boost::beast::http::status;
using field = boost::beast::http::field;

constexpr std::string_view kTarget = "kelp::server";
// Files up to this size are answered from one read; larger ones stream.
constexpr std::uint64_t kInlineLimit = 64 * 1024;
// Also the most file data one streamed answer holds per step, since next() allocates a single
// piece.
constexpr std::size_t kPiece = 256 * 1024;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Owns a descriptor and closes it once; copying is off because two owners would close the same
// number twice. A negative value from a failed open is allowed and never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads `length` bytes at `offset`; the error text when that fails.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::string& out, std::size_t length) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    // pread may return less than asked, hence the loop. It takes its own offset and leaves the
    // descriptor's file position alone.
    const ssize_t got = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_text(errno);
    // The file has become shorter than the size the caller measured. This counts as an error
    // because a short body would not match the announced length.
    if (got == 0) return std::string("unexpected end of file");
    done += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

// A byte range of an open file, read piece by piece as it is sent. A read
// that fails ends the body early, which ends the connection.
class FileBody final : public http::BodyStream {
 public:
  FileBody(std::shared_ptr<Fd> fd, std::uint64_t offset, std::uint64_t length, std::string shown)
      : fd_(std::move(fd)), offset_(offset), remaining_(length), shown_(std::move(shown)) {}

  // Gives the next piece, or nullopt at the end. A length of 614400 bytes is sent as 262144,
  // 262144 and 90112.
  asio::awaitable<std::optional<std::string>> next() override {
    if (remaining_ == 0) co_return std::nullopt;
    std::string piece;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPiece));
    if (auto error = read_at(fd_->get(), offset_, piece, n)) {
      log::error(kTarget, "Failed to read static file {}: {}", shown_, *error);
      // Makes a further call end at once instead of trying the failed read again.
      remaining_ = 0;
      co_return std::nullopt;
    }
    offset_ += n;
    remaining_ -= n;
    co_return piece;
  }

 private:
  std::shared_ptr<Fd> fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::string shown_;
};

// stat follows symlinks, so a link to a regular file counts. `st` is an output as well: the
// callers take the size and time from it.
bool regular_file(const fs::path& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The real path of `path` when it lies inside the real public directory;
// nothing when it does not exist or a symlink leads out of the directory.
std::optional<fs::path> confined(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters: with the root /srv/pub, the path
  // /srv/public2/x differs at "public2" and is refused although the text begins alike.
  if (std::mismatch(root.begin(), root.end(), real.begin(), real.end()).first != root.end()) return std::nullopt;
  return real;
}

// An answer carrying bytes [offset, offset + length) of the file; 500 when
// the file cannot be opened or read before the head is sent.
Response file_response(const fs::path& path, std::uint64_t offset, std::uint64_t length, status code) {
  auto fail = [&path](const std::string& error) {
    log::error(kTarget, "Failed to read static file {}: {}", path.string(), error);
    return http::empty_response(status::internal_server_error);
  };
  // Shared because a streamed answer keeps the descriptor open after this function returns; for an
  // inline answer it closes on return.
  auto fd = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd->get() < 0) return fail(errno_text(errno));
  Response response{code, 11};
  // Reading before the answer is returned means an error can still become a 500. Exactly 65536
  // bytes are read here, 65537 are streamed.
  if (length <= kInlineLimit) {
    if (auto error = read_at(fd->get(), offset, response.body(), static_cast<std::size_t>(length))) return fail(*error);
    return response;
  }
  response.stream = std::make_shared<FileBody>(std::move(fd), offset, length, path.string());
  response.stream_length = length;
  return response;
}

// Gives 404 when the page is missing or lies outside the directory, and 500 when it exists but
// cannot be read as UTF-8 text. The whole file is read into memory whatever its size.
Response index_response(const fs::path& public_dir) {
  const auto index = confined(public_dir, public_dir / "index.html");
  struct stat st {};
  if (!index || ::stat(index->c_str(), &st) != 0) return http::empty_response(status::not_found);
  auto fail = [](const std::string& error) {
    log::error(kTarget, "Failed to read index.html: {}", error);
    return http::empty_response(status::internal_server_error);
  };
  Fd fd(::open(index->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  // Measured again on the open descriptor, since the path may name a different file by now.
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  // Opening a directory read-only succeeds, so it has to be detected separately.
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  std::string text;
  if (auto error = read_at(fd.get(), 0, text, static_cast<std::size_t>(st.st_size))) return fail(*error);
  if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
  return http::body_response(status::ok, "text/html", std::move(text));
}

// ---- development service ------------------------------------------------

std::string_view dev_content_type(const fs::path& path) {
  // Only the last suffix counts, and a name such as ".html" has no extension at all, so it ends up
  // as application/octet-stream.
  std::string ext = path.extension().string();
  // The cast is needed because tolower is undefined for negative char values; ".PNG" becomes
  // ".png" and then matches the table.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},    {".json", "application/json"},
      {".map", "application/json"},  {".txt", "text/plain"},         {".md", "text/markdown"},
      {".csv", "text/csv"},          {".xml", "text/xml"},           {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},       {".webp", "image/webp"},
      {".avif", "image/avif"},       {".wasm", "application/wasm"},  {".pdf", "application/pdf"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},       {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".mp4", "video/mp4"},          {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},          {".zip", "application/zip"},
  };
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". strftime takes the day and month names from the C
// locale in force, and HTTP needs the English ones.
std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[64];
  const std::size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(out, n);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  const std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date makes it invalid. Callers treat an invalid date as if the header
  // were absent.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return ::timegm(&tm);
}

// The view points into the request's own storage. For a repeated field it is the first value.
std::optional<std::string_view> header(const Request& request, field name) {
  auto it = request.message.find(name);
  if (it == request.message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Both ends are inclusive, so {0, 0} means one byte.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// None means the header is ignored and the whole file is sent, while Unsatisfiable is answered
// with 416.
enum class RangeKind { None, Satisfiable, Unsatisfiable };

bool parse_number(std::string_view s, std::uint64_t& out) {
  // The largest 19-digit number still fits in 64 bits, so the sum below cannot overflow.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// One "bytes=" range; a header that is malformed, or asks for several
// ranges, is ignored and the whole file is sent.
RangeKind parse_range(std::string_view value, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return RangeKind::None;
  value.remove_prefix(kUnit.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.find(',') != std::string_view::npos) return RangeKind::None;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeKind::None;
  const std::string_view a = value.substr(0, dash);
  const std::string_view b = value.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (a.empty()) {  // the last b bytes
    if (!parse_number(b, last)) return RangeKind::None;
    // The size check also keeps `size - 1` below from wrapping around on an empty file.
    if (last == 0 || size == 0) return RangeKind::Unsatisfiable;
    // For 1000 bytes "-200" gives 800 to 999; "-5000" is cut to the size and gives 0 to 999.
    range = {size - std::min(last, size), size - 1};
    return RangeKind::Satisfiable;
  }
  if (!parse_number(a, first)) return RangeKind::None;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    // A reversed range such as "5-2" counts as malformed, not as unsatisfiable.
    if (!parse_number(b, last) || last < first) return RangeKind::None;
    // An end past the file is cut back: "900-5000" on 1000 bytes gives 900 to 999.
    if (size > 0) last = std::min(last, size - 1);
  }
  // Covers the empty file too, where even first = 0 is out of range.
  if (first >= size) return RangeKind::Unsatisfiable;
  range = {first, last};
  return RangeKind::Satisfiable;
}

// `path` is the file to read; its content type follows the name asked for.
Response serve_file(const Request& request, const fs::path& path, const fs::path& asked, const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string modified = http_date(st.st_mtime);
  auto finish = [&](Response response) {
    // A 500 from file_response has no file content, so it must not carry the file's type and date.
    if (response.result() == status::internal_server_error) return response;
    response.set(field::content_type, dev_content_type(asked));
    response.set(field::last_modified, modified);
    response.set(field::accept_ranges, "bytes");
    return response;
  };

  if (auto since = header(request, field::if_modified_since)) {
    // Decided before the range, so an unchanged file gives 304 even when a range was asked for.
    // Both times are whole seconds, and equal counts as unchanged.
    if (auto t = parse_http_date(*since); t && st.st_mtime <= *t) {
      Response not_modified = http::empty_response(status::not_modified);
      not_modified.set(field::last_modified, modified);
      return not_modified;
    }
  }
  auto range_header = header(request, field::range);
  // Compared as text with our own Last-Modified. Any other value, an entity tag included, drops
  // the range, so the client gets the whole file instead of a part that may not fit its copy.
  if (auto if_range = header(request, field::if_range); if_range && *if_range != modified) range_header.reset();
  ByteRange range;
  switch (range_header ? parse_range(*range_header, size, range) : RangeKind::None) {
    case RangeKind::None:
      return finish(file_response(path, 0, size, status::ok));
    case RangeKind::Unsatisfiable: {
      Response refused = http::empty_response(status::range_not_satisfiable);
      refused.set(field::content_range, "bytes */" + std::to_string(size));
      return refused;
    }
    case RangeKind::Satisfiable: {
      // The +1 follows from the inclusive end: 800 to 999 is 200 bytes.
      Response partial = finish(file_response(path, range.first, range.last - range.first + 1, status::partial_content));
      // file_response may have turned the answer into a 500, which must not carry a Content-Range.
      if (partial.result() == status::partial_content) {
        partial.set(field::content_range,
                    "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                        std::to_string(size));
      }
      return partial;
    }
  }
  return http::empty_response(status::internal_server_error);
}

// Turns the request target into a relative path, confines it to `dir`, and serves the file or the
// directory's index.html. Paths that are refused and paths that do not exist both give 404.
Response serve_directory_request(const fs::path& dir, const Request& request) {
  const auto method = request.message.method();
  if (method != boost::beast::http::verb::get && method != boost::beast::http::verb::head) {
    Response refused = http::empty_response(status::method_not_allowed);
    refused.set(field::allow, "GET,HEAD");
    return refused;
  }
  const std::string_view target(request.message.target().data(), request.message.target().size());
  const auto query_at = target.find('?');
  const std::string_view raw_path = target.substr(0, query_at);

  // Decoded segment by segment, so that an escaped "/" cannot join two.
  fs::path relative;
  std::string_view rest = raw_path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty segments vanish, so "/a//b" names the same file as "/a/b".
    if (raw.empty()) continue;
    auto segment = http::percent_decode(raw);
    // "a%2Fb" decodes to "a/b" and is refused here; only real slashes separate segments.
    if (!segment || segment->find('/') != std::string::npos) return http::empty_response(status::not_found);
    if (*segment == ".") continue;
    auto inside = path_inside(*segment);
    if (!inside) return http::empty_response(status::not_found);
    relative /= *inside;
  }

  fs::path asked = dir / relative;
  // The segment checks see only text; this step resolves symlinks and catches one that leads out
  // of the directory.
  auto full = confined(dir, asked);
  struct stat st {};
  if (!full || ::stat(full->c_str(), &st) != 0) return http::empty_response(status::not_found);
  if (S_ISDIR(st.st_mode)) {
    // Without the final slash the browser would resolve the page's relative links against the
    // parent. "/docs?x=1" is sent to "/docs/?x=1".
    if (!raw_path.ends_with('/')) {
      Response moved = http::empty_response(status::temporary_redirect);
      // One leading slash: "//name/" would send the client to another host.
      const auto lead = std::min(raw_path.find_first_not_of("/\\"), raw_path.size());
      std::string location = "/" + std::string(raw_path.substr(lead)) + "/";
      if (query_at != std::string_view::npos) location += target.substr(query_at);
      moved.set(field::location, location);
      return moved;
    }
    // The content type follows `asked`, so it must name the page rather than the directory.
    asked /= "index.html";
    // Confined once more, because index.html can itself be a symlink.
    full = confined(dir, *full / "index.html");
    if (!full || !regular_file(*full, st)) return http::empty_response(status::not_found);
  } else if (!S_ISREG(st.st_mode)) {
    return http::empty_response(status::not_found);
  }
  return serve_file(request, *full, asked, st);
}

}  // namespace

// Matches the end of the whole text and is case-sensitive, so "a.PNG" gets
// application/octet-stream here. The development table is separate and differs, for instance in
// the type for ".js".
std::string_view content_type_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {".js", "application/javascript"}, {".css", "text/css"},   {".html", "text/html"},
      {".json", "application/json"},     {".png", "image/png"},  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},           {".svg", "image/svg+xml"},
  };
  for (const auto& [suffix, type] : kTable) {
    if (path.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

// A check on text alone that never touches the disk. Whole components are compared, so "a/../b" is
// refused although it would stay inside, while "a..b" passes.
std::optional<fs::path> path_inside(std::string_view capture) {
  // A NUL byte would end the path early in C calls such as stat, so the file opened would not be
  // the one checked.
  if (capture.empty() || capture.front() == '/' || capture.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path relative(capture);
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  if (relative.has_root_path()) return std::nullopt;
  return relative;
}

Response root_response(const fs::path& public_dir) { return index_response(public_dir); }

// An existing file comes first. Otherwise "about" gets index.html, so the page's own routing can
// handle it, while "missing.js" gets 404. A dot anywhere counts, so "v1.2/users" gives 404 as
// well.
Response static_or_spa_response(const fs::path& public_dir, std::string_view capture) {
  if (auto inside = path_inside(capture)) {
    const auto real = confined(public_dir, public_dir / *inside);
    struct stat st {};
    if (real && regular_file(*real, st)) {
      Response response = file_response(*real, 0, static_cast<std::uint64_t>(st.st_size), status::ok);
      // The type follows the name asked for, not the name of a symlink's target.
      if (response.result() == status::ok) response.set(field::content_type, content_type_for_path(capture));
      return response;
    }
  }
  if (capture.find('.') != std::string_view::npos) return http::empty_response(status::not_found);
  return index_response(public_dir);
}

// Each handler holds its own copy of the directory, so the argument may go away once the routes
// are added.
void add_production_static_routes(http::Router& router, fs::path public_dir) {
  router.add("/", http::MethodFilter::Get, [public_dir](Request&) -> asio::awaitable<Response> {
    co_return root_response(public_dir);
  });
  router.add("/{*path}", http::MethodFilter::Get, [public_dir](Request& request) -> asio::awaitable<Response> {
    // Relies on the pattern above naming its wildcard `path`; the two must be changed together.
    co_return static_or_spa_response(public_dir, *request.param("path"));
  });
}

http::Handler static_directory_service(fs::path dir) {
  return [dir = std::move(dir)](Request& request) -> asio::awaitable<Response> {
    co_return serve_directory_request(dir, request);
  };
}

}  // namespace kelp
