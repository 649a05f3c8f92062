// Test support: an in-process host with Primekit.so and the test plugin
// loaded through the real dynamic-library boundary, wiring helpers that
// drive node and iterator callbacks one by one, and standard output capture.
#ifndef CORVEL_TEST_HOST_HPP
#define CORVEL_TEST_HOST_HPP

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SanitizerDetection.hpp"
#ifdef CORVEL_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include "CheckControl.hpp"
#include "Graph.hpp"
#include "HostObjects.hpp"
#include "PluginLibrary.hpp"

namespace Corvel::Testing {

// Paths of the built plugins, set by the build.
std::string primekitPath();
std::string testPluginPath();
std::string misbehavingPluginPath();
std::string clashingPluginPath();
std::string plantedFaultPluginPath();
std::string unloadCrashPluginPath();
std::string witnessPluginPath();
std::string transformPluginPath();
// The kit's example transform Lines (examples/lines), built from the tree.
std::string linesExamplePath();
// A library to preload: reads of a file named *.eio fail with EIO from
// offset $CORVEL_TEST_EIO_AT on.
std::string readFaultPath();
// The shipped interface library, as built.
std::string interfaceLibraryPath();
std::string corvelRunPath();
std::string corvelCheckPath();

// A registry with the built-in node types, Primekit.so and the test plugin
// loaded. Host call counts and injections are reset once loading is done,
// and again when the host goes.
// Whether the process `pid` has ended: gone, or a zombie.
bool hasEnded(pid_t pid);
// Waits up to 20 s for `pid` to end, which need not be this process's
// child; whether it did.
bool endsSoon(pid_t pid);

class TestHost {
 public:
  TestHost();
  ~TestHost();

  CVPNodeType_& nodeType(std::string_view name);

  Host::Registry registry;
  std::unique_ptr<Host::PluginLibrary> primekit;
  std::unique_ptr<Host::PluginLibrary> testPlugin;
};

// A source node feeding one sink node, driven through the host's run
// protocol (Graph) one step at a time: both nodes are created and the stream
// is started (the source runs, the sink's input gets its copy of the begin
// iterator, the begin iterator is destroyed). The sink runs only when asked;
// the destructor finishes the stream.
class Chain {
 public:
  // Settings the source's node type does not declare are left out.
  Chain(TestHost& host, std::string_view sourceType, const CVPSettings_& sourceSettings,
        std::string_view sinkType);
  ~Chain();

  // The sink's run callback, with its result.
  CVPError runSink();
  CVPNode_& source() { return *graph_->node("source"); }
  CVPNode_& sink() { return *graph_->node("sink"); }

 private:
  std::unique_ptr<Host::Graph> graph_;
};

// Settings from name/value pairs; int values are given as numbers. "repeat"
// is 1 unless given (the TextSource needs it; other node types ignore it).
CVPSettings_ settings(
    std::initializer_list<std::pair<std::string, std::variant<std::string, std::int32_t>>> values);

// While it lives, LeakSanitizer (in a sanitizer build) does not report what
// is allocated: for runs in which a destroy callback is made to fail, where
// the plugin's state is lost by design and the test counts what is left
// itself.
class LeaksExpected {
 public:
#ifdef CORVEL_ASAN
  LeaksExpected() {
    __lsan_disable();
  }
  ~LeaksExpected() {
    __lsan_enable();
  }
#else
  LeaksExpected() = default;
#endif
  LeaksExpected(const LeaksExpected&) = delete;
  LeaksExpected& operator=(const LeaksExpected&) = delete;
};

// Redirects file descriptor 1 into a temporary file while it lives.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // What reached the file so far (flushed output only), from byte `offset`.
  std::string text(std::size_t offset = 0) const;

 private:
  int saved_;
  int file_;
};

// A file with the given bytes, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes, const std::string& suffix = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A folder of its own under /tmp, removed with everything in it (by the
// process that made it).
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_;  // a forked child that ends normally leaves the folder alone
};

// While it lives, CORVEL_PLUGIN_PATH is `value`.
class PluginPath {
 public:
  explicit PluginPath(const std::string& value);
  ~PluginPath();
  PluginPath(const PluginPath&) = delete;
  PluginPath& operator=(const PluginPath&) = delete;
};

// While it lives, XDG_CACHE_HOME names a folder of its own, so that the
// programs a test runs keep their plugin caches there, apart from the
// user's and from other tests'; then the variable is restored. Every test
// process has one from its start (so each test, which ctest runs as a
// process of its own, has a cache of its own); a test makes another for a
// cache that no earlier run filled.
class PrivateCache {
 public:
  PrivateCache();
  ~PrivateCache();
  PrivateCache(const PrivateCache&) = delete;
  PrivateCache& operator=(const PrivateCache&) = delete;
  // The plugin cache file of `program` ("corvel-run", "corvel-check").
  std::string file(const std::string& program) const {
    return folder_ / ("corvel/" + program + "-plugins");
  }

 private:
  Folder folder_;
  std::optional<std::string> previous_;
};

// The names of the dynamic symbols that `library` defines, demangled if
// `demangled` (nm -D --defined-only).
std::set<std::string> exportedSymbols(const std::string& library, bool demangled);

// A pseudo-terminal: the test reads and writes `fd()`; `side()` names the
// terminal a child is given.
class Terminal {
 public:
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  int fd() const { return fd_; }
  std::string side() const;

 private:
  int fd_;
};

// A file's bytes cut into lines of `blocksize`, as Printer prints them: the
// last one short, and empty when `blocksize` divides the size.
std::string asLines(const std::string& bytes, std::size_t blocksize);

// The file descriptors the process has open: how many, and which (ascending).
std::size_t openFiles();
std::vector<int> openFileDescriptors();

// Registers, in a context of its own named `origin`, a sink node type of the
// tests' with one "ByteBlock" input, the given run callback and, if not null,
// create callback (the other slots do nothing); returns it. Throws
// std::runtime_error if the host refuses.
CVPNodeType_& addSinkNodeType(Host::Registry& registry, const std::string& origin, const char* name,
                              CVPCallback run, CVPCallback create = nullptr);

// Walks a "ByteBlock" iterator to its end the way a sink does (end test,
// value, advance), returning each block's bytes. Throws std::runtime_error
// naming a failing host call.
std::vector<std::string> readBlocks(CVPIterator_& iterator);

struct ProcessResult {
  int exitCode;
  std::string out;
  std::string err;
  long maxResidentKiB;  // the child's peak resident set, from wait4
};

// The whole of the file at `path`; empty if it cannot be read.
std::string readFile(const std::string& path);

// Runs corvel-run with `arguments` (no shell), collecting its output.
enum class Stdout {
  Captured,  // into ProcessResult::out
  Full,      // /dev/full: every write fails with ENOSPC
  Closed,    // no file descriptor 1 at all
};
ProcessResult runCorvel(const std::vector<std::string>& arguments, Stdout to = Stdout::Captured);
// Runs corvel-check the same way.
ProcessResult runCorvelCheck(const std::vector<std::string>& arguments);
// Runs `command` with /bin/sh, corvel-run's and corvel-check's folder first
// on PATH, collecting its output.
ProcessResult runShellCommand(const std::string& command);

// A program started in the background (found on PATH when `argv[0]` has no
// slash) with file descriptors 0, 1 and 2 duplicated from `in`, `out` and
// `err` (a negative one is closed in the child). The destructor kills it, if
// it is still running, and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, int in, int out, int err);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for it to end: its wait status (and its resource
  // use in `usage`, if given), or nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout, struct rusage* usage = nullptr);
  // Waits up to `timeout` until its main thread sleeps in the kernel (as in
  // a read or a write that blocks) with no signal pending for it, so that
  // any signal sent before has been handled; false if it ended first or the
  // time ran out. With `systemCall` (a SYS_ number), only a sleep inside
  // that system call counts.
  bool waitUntilBlocked(std::chrono::milliseconds timeout,
                        std::optional<long> systemCall = std::nullopt) const;
  // The same for any of its threads (a worker's read, say).
  bool waitUntilAThreadBlocked(std::chrono::milliseconds timeout, long systemCall) const;
  // Where it stands in the file at `path` that it has open (its offset, in
  // bytes); nothing if it has no such file open.
  std::optional<std::uint64_t> offsetIn(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A FIFO of its own under /tmp, which a test feeds so that a run lasts as
// long as the test wants; removed by the destructor. Open its writing end
// with O_CLOEXEC, so that no other child holds it and its reader sees the end
// when the test closes it.
class Fifo {
 public:
  Fifo();
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What reaches `fd` until `done(text so far)` holds, `fd` reports its end or
// an error (a terminal no process has open any more), or 20 s have passed.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done);

// A `corvel-run --progress` whose stream, of a FIFO, lasts as long as this
// object, with standard error on a terminal of its own. The constructor
// waits until it has drawn its progress line twice: a line is first drawn at
// the first tick of its thread an interval after its stream started, so the
// line of a stream that was running before this one started would have been
// drawn by then as well, however slow the machine.
class ProgressWitness {
 public:
  ProgressWitness();
  ~ProgressWitness();
  ProgressWitness(const ProgressWitness&) = delete;
  ProgressWitness& operator=(const ProgressWitness&) = delete;
  // Whether it drew its line twice within 20 s.
  bool drawn() const { return drawn_; }

 private:
  Terminal terminal_;
  Fifo fifo_;
  std::unique_ptr<Child> child_;
  int writer_ = -1;
  bool drawn_ = false;
};

}  // namespace Corvel::Testing

#endif  // CORVEL_TEST_HOST_HPP
