// Runs the built kelp executable as a child process for black-box tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelp::proc {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so it needs a string of its own that it may
    // change.
    std::string pattern = (fs::temp_directory_path() / "kelp-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form does not throw on a failed removal; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    // The name may contain directories, as in "a/b.toml"; an ofstream would not create them.
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name) << text;
  }

 private:
  fs::path path_;
};

// A port nothing listens on right now.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the system to pick a free one; getsockname then tells which it
  // was. The socket is closed before returning so that the child can bind the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sends one GET over IPv4 or IPv6 loopback and returns the raw answer ("" on failure).
inline std::string http_get(std::uint16_t port, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int rc;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  std::string answer;
  if (rc == 0) {
    // Limits each recv to five seconds. A server that goes silent ends the loop, and what arrived
    // until then is returned.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // "Connection: close" asks the server to close after its answer, which is what ends the read
    // loop. The path need not exist, since an error page is an answer too.
    const std::string request = "GET /some/path HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE could kill the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

struct RunResult {
  int status = -1;       // exit status, or -1 when killed
  bool answered = false;  // the server answered HTTP before the stop signal
  std::string response;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Without the program name, which run_kelp puts in front.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // on top of a clean environment
  std::optional<fs::path> cwd;
  // When set, wait until the server answers HTTP on this port, then send `stop_signal`.
  std::optional<std::uint16_t> serve_port;
  bool ipv6 = false;
  // Sent only when `serve_port` is set; otherwise the child is expected to end by itself.
  int stop_signal = SIGTERM;
  // Runs once the server answers, before the stop signal.
  std::function<void(std::uint16_t port)> while_serving;
};

// A file that cannot be opened reads as "", so a child that failed before creating its output
// files simply shows no output.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every wait is bounded; a child still alive at the end is killed.
inline RunResult run_kelp(const RunOptions& options) {
  // Output goes to files and not pipes: a child that writes a lot cannot block on a full pipe
  // while the parent is polling. The directory is removed on return, so the files must be read
  // before that.
  TempDir io;
  const fs::path out_path = io.path() / "out";
  const fs::path err_path = io.path() / "err";

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Settings of the developer's own shell must not leak into the child, or results would differ
    // between machines.
    if (entry.starts_with("KELP_") || entry.starts_with("NO_COLOR=") ||
        entry.starts_with("CLICOLOR")) {
      continue;
    }
    env_strings.push_back(entry);
  }
  // Color is off by default. The map holds one value per name and the caller's entries are
  // assigned afterwards, so a test can replace this one.
  std::map<std::string, std::string> extra = {{"NO_COLOR", "1"}};
  for (const auto& [k, v] : options.env) extra[k] = v;
  for (const auto& [k, v] : extra) env_strings.push_back(k + "=" + v);

  std::vector<std::string> argv_strings = {KELP_BINARY};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  // The pointers lead into the strings above, so these lists must be complete first; adding to
  // them later could move the text. All of it is prepared before the fork, which leaves the child
  // little to do besides exec.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // 126 tells a failed chdir from a failed exec, which gives 127. _exit skips the exit handlers
    // and buffered output inherited from the test process.
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  using clock = std::chrono::steady_clock;
  // Polls every 20 ms until the child has ended or the limit passes. `status` is meaningful only
  // when this returns true.
  auto exited = [&](int& status, std::chrono::seconds limit) {
    auto deadline = clock::now() + limit;
    while (clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };

  RunResult result;
  int status = 0;
  bool done = false;
  if (options.serve_port) {
    auto deadline = clock::now() + std::chrono::seconds(10);
    while (!result.answered && clock::now() < deadline) {
      // A child that ends early, say on a bad option, stops the wait at once. It has now been
      // reaped, so `done` keeps the code below from signalling or waiting for a pid that is no
      // longer its own.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        done = true;
        break;
      }
      result.response = http_get(*options.serve_port, options.ipv6);
      result.answered = !result.response.empty();
      if (!result.answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done && result.answered && options.while_serving) options.while_serving(*options.serve_port);
    // Also sent when the server never answered, so it still gets the chance to stop in order
    // before SIGKILL.
    if (!done) ::kill(pid, options.stop_signal);
  }
  if (!done && !exited(status, std::chrono::seconds(10))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // An exit with 2 gives 2; an end by SIGKILL, or by a stop signal the child did not handle, gives
  // -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after the child has been reaped, when its output is complete.
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace kelp::proc
