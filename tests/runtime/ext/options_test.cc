// Extension options and the permission forwarding rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/core/op_state.h"
#include "runtime/ext/options/extension_options.h"
#include "runtime/ext/options/permissions_container.h"
#include "runtime/ext/web/web_ops.h"

namespace kelp::runtime::ext {
namespace {

namespace fs = std::filesystem;

// Records each question and refuses those named in `refuse`.
class RecordingPermissions final : public WebPermissions {
 public:
  // The set holds kinds, the first word of a question: "write" refuses "write /f" but not
  // "write_all".
  explicit RecordingPermissions(std::set<std::string> refuse = {}) : refuse_(std::move(refuse)) {}
  std::vector<std::string> log;

  bool allow_hrtime() override { return note("hrtime").ok(); }
  PermResult<void> check_url(std::string_view url, std::string_view) override { return note("url " + std::string(url)); }
  PermResult<fs::path> check_open(const fs::path& p, OpenAccess, std::string_view) override {
    return path(note("open"), p);
  }
  PermResult<fs::path> check_read(const fs::path& p, ApiName) override { return path(note("read " + p.string()), p); }
  PermResult<void> check_read_all(ApiName) override { return note("read_all"); }
  PermResult<void> check_read_blind(const fs::path&, std::string_view display, std::string_view) override {
    // The display name is logged in place of the path, so a test can see that a blind check is
    // worded without the real one.
    return note("read_blind " + std::string(display));
  }
  PermResult<fs::path> check_write(const fs::path& p, ApiName) override { return path(note("write " + p.string()), p); }
  PermResult<void> check_write_all(ApiName) override { return note("write_all"); }
  PermResult<void> check_write_blind(const fs::path&, std::string_view display, std::string_view) override {
    return note("write_blind " + std::string(display));
  }
  PermResult<fs::path> check_write_partial(std::string_view p, std::string_view) override {
    return path(note("write_partial " + std::string(p)), fs::path(p));
  }
  PermResult<void> check_host(std::string_view host, std::optional<std::uint16_t> port, std::string_view) override {
    return note("host " + std::string(host) + (port ? ":" + std::to_string(*port) : std::string()));
  }
  PermResult<void> check_sys(SysDescriptor kind, std::string_view) override {
    return note("sys " + kind.kind + (kind.known ? "" : " (unknown)"));
  }
  PermResult<void> check_env(std::string_view name) override { return note("env " + std::string(name)); }
  PermResult<void> check_ffi() override { return note("ffi"); }
  std::string debug_text() const override { return "RecordingPermissions"; }

 private:
  PermResult<void> note(std::string what) {
    // Taken before the text is moved into the log. Without a blank, find gives npos and the whole
    // text is the kind, as for "read_all".
    std::string kind = what.substr(0, what.find(' '));
    // Logged before the refusal is decided, so a refused question is still the last entry of the
    // log.
    log.push_back(std::move(what));
    if (refuse_.count(kind) != 0) return Err(PermissionError{"refused " + kind});
    return {};
  }
  // Turns a plain verdict into one that carries the path: a refusal passes its error on, otherwise
  // the path comes back untouched.
  static PermResult<fs::path> path(const PermResult<void>& r, const fs::path& p) {
    if (!r) return Err(r.error());
    return p;
  }
  std::set<std::string> refuse_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TEST(PermissionsContainer, FileSystemOpenRulesAskInOrder) {
  struct Case {
    OpenAccess access;
    bool blind;
    const char* expected;
  };
  // The questions about everything come first, then those about the path. For read and write
  // together, the plain form asks only to read the path once write_all is granted, while the blind
  // form asks about the path twice.
  const Case cases[] = {
      {OpenAccess::Read, false, "read_all, read /f"},
      {OpenAccess::WriteNoFollow, false, "write_all, write /f"},
      {OpenAccess::ReadWrite, false, "read_all, write_all, read /f"},
      {OpenAccess::ReadNoFollow, true, "read_all, read_blind <tmp>"},
      {OpenAccess::Write, true, "write_all, write_blind <tmp>"},
      {OpenAccess::ReadWriteNoFollow, true, "read_all, write_all, read_blind <tmp>, write_blind <tmp>"},
  };
  for (const auto& c : cases) {
    auto perms = std::make_shared<RecordingPermissions>();
    PermissionsContainer container(perms);
    auto r = c.blind ? container.fs_open_blind("/f", c.access, "<tmp>", "api") : container.fs_open("/f", c.access, "api");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->string(), "/f");
    EXPECT_EQ(joined(perms->log), c.expected);
  }
}

TEST(PermissionsContainer, HostOpensAskOnlyPathChecksAndStopAtTheFirstRefusal) {
  auto perms = std::make_shared<RecordingPermissions>(std::set<std::string>{"write"});
  PermissionsContainer container(perms);
  // open_path skips the read_all and write_all questions that fs_open begins with, and asks to
  // read before asking to write. With only write refused, both path questions appear.
  auto r = container.open_path("/sock", OpenAccess::ReadWriteNoFollow, "api");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "refused write");
  EXPECT_EQ(joined(perms->log), "read /sock, write /sock");

  auto refuse_all = std::make_shared<RecordingPermissions>(std::set<std::string>{"read_all"});
  PermissionsContainer strict(refuse_all);
  EXPECT_FALSE(strict.fs_open("/f", OpenAccess::ReadWrite, "api").ok());
  EXPECT_EQ(joined(refuse_all->log), "read_all");  // no later check after a refusal
  EXPECT_FALSE(strict.node_query_read_all());
}

TEST(PermissionsContainer, OtherForwardingRules) {
  auto perms = std::make_shared<RecordingPermissions>();
  PermissionsContainer c(perms);
  // Only the 3 shows up in the log, as vsock:3; the 8080 is not part of the question.
  EXPECT_TRUE(c.fetch_check_vsock(3, 8080, "fetch").ok());
  EXPECT_TRUE(c.node_check_sys("cpus", "os").ok());
  // An unknown name is still passed on, marked as unknown, so the permissions object decides.
  EXPECT_TRUE(c.node_check_sys("moonPhase", "os").ok());
  // The call names no path, so it needs write access and read access to everything, asked in that
  // order.
  EXPECT_TRUE(c.fs_symlink("symlink").ok());
  EXPECT_TRUE(c.ffi_check_load("/lib.so").ok());
  EXPECT_TRUE(c.kv_check_env("KV_TOKEN").ok());
  EXPECT_TRUE(c.check_net("example.com", 443, "connect").ok());
  // The byte ff is not valid UTF-8 and the check takes text, so it arrives as U+FFFD, the bytes ef
  // bf bd in the log.
  EXPECT_TRUE(c.fs_write_partial(fs::path(std::string("/t/a\xff")), "remove").ok());
  EXPECT_TRUE(c.timers_allow_hrtime());
  EXPECT_EQ(joined(perms->log),
            "host vsock:3, sys cpus, sys moonPhase (unknown), write_all, read_all, ffi, read /lib.so, env KV_TOKEN, "
            "host example.com:443, write_partial /t/a\xEF\xBF\xBD, hrtime");
}

TEST(PermissionsContainer, DefaultPermissionsAllowEverythingUnchanged) {
  PermissionsContainer c(std::make_shared<DefaultWebPermissions>());
  EXPECT_EQ(c.permissions()->debug_text(), "DefaultWebPermissions");
  // The default hands the path back as given; it does not shorten rel/../x to x.
  EXPECT_EQ(c.fs_open("rel/../x", OpenAccess::ReadWrite, "api")->string(), "rel/../x");
  EXPECT_EQ(c.open_path("/a", OpenAccess::Write, "api")->string(), "/a");
  EXPECT_TRUE(c.node_query_read_all());
  EXPECT_TRUE(c.timers_allow_hrtime());
  EXPECT_TRUE(c.node_check_sys("not-a-kind", "api").ok());
}

TEST(WebOptions, DefaultsAndCopiesShareTheRightObjects) {
  WebOptions o = default_web_options();
  EXPECT_EQ(o.user_agent, "");
  EXPECT_FALSE(o.base_url || o.proxy || o.request_hook || o.client_hook || o.ignore_cert_errors_for);
  EXPECT_TRUE(std::holds_alternative<SystemResolver>(o.dns_resolver));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(o.client_cert));
  WebOptions copy = clone_web_options(o);
  // The copy points at the same permissions and blob store, not at duplicates, so both options
  // keep working on the same objects.
  EXPECT_EQ(copy.permissions, o.permissions);
  EXPECT_EQ(copy.blob_store, o.blob_store);
  // o still holds its object, so the new one cannot have got the same address by reuse.
  EXPECT_NE(default_web_options().permissions, o.permissions);  // a new object per call

  OpState state;
  init_web_extension(clone_web_options(o)).op_state_init(state);
  ASSERT_TRUE(state.has<PermissionsContainer>());
  EXPECT_EQ(state.try_borrow<PermissionsContainer>()->permissions(), o.permissions);
  // A second init must not leave the first container in place: the state answers with one
  // container of this type, and the newer wins.
  init_web_op_state(state, std::make_shared<DefaultWebPermissions>());  // replaces
  EXPECT_NE(state.try_borrow<PermissionsContainer>()->permissions(), o.permissions);
}

TEST(ExtensionOptions, DefaultsAndKeyValueLimits) {
  ExtensionOptions a = default_extension_options();
  ExtensionOptions b = default_extension_options();
  EXPECT_NE(a.broadcast_channel, b.broadcast_channel);
  EXPECT_EQ(a.broadcast_channel->capacity(), 256u);
  EXPECT_TRUE(a.stdio.has_value());
  EXPECT_FALSE(a.crypto_seed || a.webstorage_dir || a.cache);
  ASSERT_TRUE(std::holds_alternative<KvLocalBackend>(a.kv.backend));

  auto limits = kv_extension_limits(a.kv);
  // Compared as a whole array, so the position of each limit counts as well as its value.
  const std::array<std::uint64_t, 10> expected = {2048, 2049, 65536, 10, 1000, 100, 1000, 10, 819200, 81920};
  EXPECT_EQ(limits, expected);

  auto local = select_kv_handler(a.kv);
  ASSERT_EQ(local.backends.size(), 1u);
  EXPECT_EQ(local.backends[0].prefixes, std::vector<std::string>{""});
  // The kind of backend alone changes the handler: the same options now give one for two URL
  // prefixes, https before http.
  a.kv.backend = KvRemoteBackend{};
  auto remote = select_kv_handler(a.kv);
  EXPECT_EQ(remote.backends[0].prefixes, (std::vector<std::string>{"https://", "http://"}));
}

TEST(ExtensionOptions, StdioCopiesDuplicateFileHandles) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Stdio stdio;
  // Only out is set, so in keeps its default and must be copied as inherit.
  stdio.out = std::make_shared<FileHandle>(fds[1]);
  Stdio copy = copy_stdio(stdio);
  EXPECT_TRUE(std::holds_alternative<StdioInherit>(copy.in));
  auto dup = std::get<std::shared_ptr<FileHandle>>(copy.out);
  // The original descriptor is still open, so a true duplicate must have another number. A
  // negative number would also differ, hence the next check.
  EXPECT_NE(dup->fd(), fds[1]);
  EXPECT_GE(dup->fd(), 0);
}

}  // namespace
}  // namespace kelp::runtime::ext
