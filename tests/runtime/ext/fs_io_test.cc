// File-system members of Kelp in a temporary directory, with the error
// classes of their failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime {
namespace {

using testing::eval_async;

// Gives every test its own runtime and its own temporary directory, whose path the scripts read
// from the global dir. SetUp creates both, run() evaluates code as the body of an async function,
// and TearDown deletes the directory through the same runtime, which must therefore still be
// working when the test ends.
class FsIo : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::make_web_runtime();
    ASSERT_NE(rt_, nullptr);
    // Stored on globalThis because constants declared in one evaluation are gone in the next.
    ASSERT_EQ(eval_async(*rt_, "globalThis.dir = await Kelp.makeTempDir({ prefix: 'kelp-fs-' }); return 'ok'"), "ok");
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, so the runtime may be null here. The removal is
    // recursive because the tests leave their files behind.
    if (rt_) eval_async(*rt_, "await Kelp.remove(dir, { recursive: true })");
  }
  std::string run(const std::string& code) { return eval_async(*rt_, code); }
  std::unique_ptr<Runtime> rt_;
};

TEST_F(FsIo, CreateReadWriteStatRemove) {
  // The size counts bytes and not characters: "héllo" takes 6 bytes in UTF-8 and the appended "!"
  // makes 7. The names are sorted before joining because a directory listing has no fixed order.
  // Reading c.txt also proves the copy and the rename, since its text can only have come through
  // both.
  EXPECT_EQ(run("const f = `${dir}/a.txt`;"
                "await Kelp.writeTextFile(f, 'héllo');"
                "await Kelp.writeTextFile(f, '!', { append: true });"
                "const st = await Kelp.stat(f);"
                "await Kelp.mkdir(`${dir}/sub/deep`, { recursive: true });"
                "await Kelp.copyFile(f, `${dir}/sub/b.txt`);"
                "await Kelp.rename(`${dir}/sub/b.txt`, `${dir}/sub/c.txt`);"
                "const names = []; for await (const e of Kelp.readDir(`${dir}/sub`)) names.push(e.name + (e.isDirectory ? '/' : ''));"
                "const text = await Kelp.readTextFile(`${dir}/sub/c.txt`);"
                "await Kelp.remove(f);"
                "return [st.isFile, st.size, st.mtime instanceof Date, names.sort().join('+'), text,"
                "Kelp.statSync(dir).isDirectory].join()"),
            "true,7,true,c.txt+deep/,héllo!,true");
}

TEST_F(FsIo, FailuresCarryTheirErrorClass) {
  struct Case {
    const char* code;
    const char* error;
  };
  // The cases share one directory, so each uses names of its own. Removing a directory that is not
  // empty has no class of its own and comes out as a plain Error. The last case makes a link that
  // points to itself, so resolving it cannot end.
  const Case cases[] = {
      {"Kelp.readTextFileSync(`${dir}/missing`)", "NotFound"},
      {"Kelp.writeTextFileSync(`${dir}/x`, '1'); Kelp.writeTextFileSync(`${dir}/x`, '2', { createNew: true })",
       "AlreadyExists"},
      {"Kelp.mkdirSync(`${dir}/d`); Kelp.mkdirSync(`${dir}/d`)", "AlreadyExists"},
      {"Kelp.readFileSync(dir)", "IsADirectory"},
      {"Kelp.writeTextFileSync(`${dir}/f`, ''); Kelp.statSync(`${dir}/f/inner`)", "NotADirectory"},
      {"Kelp.mkdirSync(`${dir}/full`); Kelp.writeTextFileSync(`${dir}/full/x`, ''); Kelp.removeSync(`${dir}/full`)",
       "Error"},
      {"Kelp.symlinkSync(`${dir}/loop`, `${dir}/loop`); Kelp.statSync(`${dir}/loop`)", "FilesystemLoop"},
  };
  for (const auto& c : cases) {
    // The wrapper tells three outcomes apart: nothing thrown, something thrown that is not an
    // Error, and an Error, of which only the name is compared.
    EXPECT_EQ(run(std::string("try { ") + c.code + "; return 'no error'; } catch (e) {"
                                                   " return e instanceof Error ? e.name : 'not an Error: ' + e; }"),
              c.error)
        << c.code;
  }
  // The temporary directory differs from run to run, so it is replaced by a fixed mark before the
  // message is compared.
  EXPECT_EQ(run("try { Kelp.readTextFileSync(`${dir}/nope`) } catch (e) { return e.message.replace(dir, '<dir>') }"),
            "No such file or directory (os error 2): readfile '<dir>/nope'");
}

// Whole-file reads run on the JavaScript thread: a FIFO without a writer or
// an endless device would hold it past any limit, so they are refused.
TEST_F(FsIo, WholeFileReadsTakeOnlyRegularFiles) {
  const std::string fifo = run("return dir") + "/pipe";
  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would wait
  // forever. A regression here shows up as a hanging test rather than a failed comparison.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* code : {"Kelp.readTextFileSync(`${dir}/pipe`)", "Kelp.readFileSync('/dev/zero')",
                           "Kelp.copyFileSync(`${dir}/pipe`, `${dir}/copy`)"}) {
    // Only the first 20 characters are compared, which is exactly the length of "Not a regular
    // file: ". The path that follows differs between the cases.
    EXPECT_EQ(run(std::string("try { ") + code + "; return 'read'; } catch (e) { return e.message.replace(dir, '<dir>'); }")
                  .substr(0, 20),
              "Not a regular file: ")
        << code;
  }
  // The counterpart: an ordinary file is still read, on the same instance that has just refused
  // the others.
  EXPECT_EQ(run("Kelp.writeTextFileSync(`${dir}/plain`, 'ok'); return Kelp.readTextFileSync(`${dir}/plain`)"), "ok");
}

TEST_F(FsIo, FsFileReadsWritesAndSeeks) {
  // Ten bytes are written, so seeking to 4 before the end lands on 6, and the read returns the 4
  // bytes "6789" although the buffer has room for 10. The next read is at the end and gives null,
  // which join() prints as empty text, hence the two commas in a row. Reading after close() must
  // fail with BadResource.
  EXPECT_EQ(run("const file = await Kelp.open(`${dir}/f.bin`, { read: true, write: true, create: true });"
                "await file.write(new TextEncoder().encode('0123456789'));"
                "const end = await file.seek(-4, Kelp.SeekMode.End);"
                "const buf = new Uint8Array(10); const n = await file.read(buf);"
                "const eof = await file.read(buf);"
                "await file.truncate(3); const size = (await file.stat()).size; file.close();"
                "let closed; try { file.readSync(buf); } catch (e) { closed = e.name; }"
                "return [end, n, new TextDecoder().decode(buf.subarray(0, n)), eof, size, closed].join()"),
            "6,4,6789,,3,BadResource");
  // pipeTo closes the writable side when the source ends, so the file is complete before it is
  // opened again for reading.
  EXPECT_EQ(run("const f = await Kelp.create(`${dir}/s.txt`);"
                "await new Blob(['streamed']).stream().pipeTo(f.writable);"
                "const r = await Kelp.open(`${dir}/s.txt`); return await new Response(r.readable).text()"),
            "streamed");
}

TEST_F(FsIo, FetchReadsFileUrls) {
  // The space in the file name is percent-encoded by URL, so fetch must decode the path before it
  // opens the file. A missing file gives the TypeError usual for fetch, with the file-system error
  // kept as its cause.
  EXPECT_EQ(run("await Kelp.writeTextFile(`${dir}/page one.txt`, 'from disk');"
                "const r = await fetch(new URL(`file://${dir}/page one.txt`));"
                "let missing; try { await fetch(`file://${dir}/none.txt`); } catch (e) { missing = e.name + ' ' + e.cause.name; }"
                "return [r.status, await r.text(), missing].join()"),
            "200,from disk,TypeError NotFound");
}

TEST_F(FsIo, StandardStreams) {
  ::testing::internal::CaptureStdout();
  // The capture must already be running at this point. The result is the number of bytes written,
  // 7 letters and blanks plus the newline.
  std::string r = run("return Kelp.stdout.writeSync(new TextEncoder().encode('raw out\\n'))");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "raw out\n");
  EXPECT_EQ(r, "8");
  EXPECT_EQ(run("return [Kelp.SeekMode.Start, Kelp.SeekMode.Current, Kelp.SeekMode.End, Kelp.stdin.rid].join()"),
            "0,1,2,0");
}

}  // namespace
}  // namespace kelp::runtime
