/*
 * Lets tests drive plugins inside their own process and run whole programs as children.
 * In-process, TestHost fills a registry with the built-in node types and those of two plugins, and
 * Chain turns a source type with its settings into a two-node graph on that registry and starts
 * the stream. For programs, runProgram ties temporary files to a Child and gathers exit code,
 * output and peak memory, while other Child methods poll /proc to learn what a running process is
 * doing. Temporary files, redirections and children belong to objects whose destructors release
 * them, so the order in which they leave scope matters.
 */
#include "TestHost.hpp"

#include "Builtins.hpp"
#include "CorvelBoundary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Corvel::Testing {

Folder::Folder() : owner_(getpid()) {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array and holds the
  // real name afterwards.
  char pattern[] = "/tmp/corvel-folder-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

Folder::~Folder() {
  // A forked child holds a copy of this object; without the check its exit would delete the folder
  // while the parent still uses it.
  if (getpid() != owner_) return;
  // The overload with an error code reports a failed removal there, where the other one would
  // throw out of a destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

PluginPath::PluginPath(const std::string& value) {
  if (setenv("CORVEL_PLUGIN_PATH", value.c_str(), 1) != 0) {
    throw std::runtime_error("cannot set CORVEL_PLUGIN_PATH");
  }
}

PluginPath::~PluginPath() {
  // Unsets the variable whatever it held before the constructor, so two of these must not overlap:
  // the end of one takes away the other's value too.
  unsetenv("CORVEL_PLUGIN_PATH");
}

PrivateCache::PrivateCache() {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. An unset
  // variable leaves `previous_` empty, which the destructor tells apart from one set to an empty
  // string.
  if (const char* value = std::getenv("XDG_CACHE_HOME")) previous_ = value;
  setenv("XDG_CACHE_HOME", folder_.path().c_str(), 1);
}

PrivateCache::~PrivateCache() {
  if (previous_) {
    setenv("XDG_CACHE_HOME", previous_->c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

namespace {
// The test process's own, from before main.
const PrivateCache processCache;
}  // namespace

std::string primekitPath() {
  return PRIMEKIT_PLUGIN_PATH;
}
std::string testPluginPath() {
  return CORVEL_TEST_PLUGIN_PATH;
}
std::string misbehavingPluginPath() {
  return MISBEHAVING_PLUGIN_PATH;
}
std::string transformPluginPath() {
  return TRANSFORM_PLUGIN_PATH;
}
std::string linesExamplePath() {
  return LINES_EXAMPLE_PATH;
}
std::string clashingPluginPath() {
  return CLASHING_PLUGIN_PATH;
}
std::string plantedFaultPluginPath() {
  return PLANTED_FAULT_PLUGIN_PATH;
}
std::string unloadCrashPluginPath() {
  return UNLOAD_CRASH_PLUGIN_PATH;
}
std::string witnessPluginPath() {
  return WITNESS_PLUGIN_PATH;
}
std::string readFaultPath() {
  return READ_FAULT_PATH;
}
std::string interfaceLibraryPath() {
  return CORVEL_INTERFACE_LIBRARY_FILE;
}
std::string corvelRunPath() {
  return CORVEL_RUN_PATH;
}
std::string corvelCheckPath() {
  return CORVEL_CHECK_PATH;
}

TestHost::TestHost() {
  // Clears what an earlier test left behind, so that loading the plugins starts from a clean
  // state; the second reset below drops what loading itself counted.
  CheckControl::resetHostCalls();
  Host::registerBuiltins(registry);
  primekit = std::make_unique<Host::PluginLibrary>(registry, primekitPath());
  primekit->load();
  testPlugin = std::make_unique<Host::PluginLibrary>(registry, testPluginPath());
  testPlugin->load();
  CheckControl::resetHostCalls();
  CVPclearLastErrorMessage();
}

TestHost::~TestHost() {
  // This body runs before the members go, so the plugins unload with no injection active: first
  // the test plugin, then Primekit, and the registry they were loaded into last.
  CheckControl::resetHostCalls();
  CVPclearLastErrorMessage();
}

CVPNodeType_& TestHost::nodeType(std::string_view name) {
  CVPNodeType_* type = registry.find(name);
  if (type == nullptr) throw std::invalid_argument("no node type " + std::string(name));
  return *type;
}

namespace {

// Turns a refused host call into an exception that names the step, so that helpers need not pass
// error codes on.
void require(CVPError code, const char* step) {
  if (code != CVP_SUCCESS) {
    throw std::runtime_error(std::string(step) + " failed with code " +
                             std::to_string(static_cast<int>(code)));
  }
}

}  // namespace

namespace {

// The pipeline "SOURCE name=source ... ! SINK name=sink".
Host::PipelineSpec chainOf(const CVPNodeType_& sourceType, const CVPSettings_& sourceSettings,
                           std::string_view sinkType) {
  Host::ElementSpec source{sourceType.name, "source", {}};
  // Walks the declared settings rather than the given ones, so the result follows the declaration
  // order and a value the type does not declare is dropped.
  for (const auto& declared : sourceType.schema.settings) {
    const auto found = sourceSettings.values.find(declared.name);
    if (found == sourceSettings.values.end()) continue;
    // The specification holds settings as text, so a number is written in decimal: 4096 becomes
    // "4096". Anything else must be a string, or std::get throws.
    const auto* number = std::get_if<std::int32_t>(&found->second);
    source.settings.emplace_back(declared.name, number != nullptr
                                                    ? std::to_string(*number)
                                                    : std::get<std::string>(found->second));
  }
  return {{std::move(source), Host::ElementSpec{std::string(sinkType), "sink", {}}},
          {{0, 0, 1}},
          {},
          {}};
}

}  // namespace

Chain::Chain(TestHost& host, std::string_view sourceType, const CVPSettings_& sourceSettings,
             std::string_view sinkType)
    : graph_(std::make_unique<Host::Graph>(
          host.registry, chainOf(host.nodeType(sourceType), sourceSettings, sinkType))) {
  graph_->startStream(0);
}

Chain::~Chain() {
  // Runs before `graph_` is destroyed, so an injected failure meant for a step of the test cannot
  // hit the finishing of the stream.
  CheckControl::resetHostCalls();
}

CVPError Chain::runSink() {
  return Host::runNode(sink());
}

CVPSettings_ settings(
    std::initializer_list<std::pair<std::string, std::variant<std::string, std::int32_t>>> values) {
  CVPSettings_ result;
  for (const auto& [name, value] : values) result.values.emplace(name, value);
  // emplace keeps an existing entry, so a "repeat" from the caller wins over this default. For the
  // same reason the first of two equal names in the list counts.
  result.values.emplace("repeat", 1);
  return result;
}

CapturedStdout::CapturedStdout() {
  // Text printed earlier may still sit in the stdio buffer; flushing it now sends it to the old
  // standard output and keeps it out of the capture.
  std::fflush(stdout);
  char path[] = "/tmp/corvel-stdout-XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  // The file lives on through its descriptor without a name, and vanishes when the last descriptor
  // for it is closed, even after a crash.
  unlink(path);
  saved_ = dup(1);
  dup2(file_, 1);
}

CapturedStdout::~CapturedStdout() {
  // Has to come before descriptor 1 is restored, or captured text still in the buffer would go to
  // the real standard output.
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  close(file_);
}

std::string CapturedStdout::text(std::size_t offset) const {
  std::string result;
  char buffer[4096];
  for (auto at = static_cast<off_t>(offset);;) {
    // pread leaves the file offset alone. Descriptor 1 is a duplicate of `file_` and shares its
    // offset, so a plain read or seek would shift where the next output lands.
    const ssize_t got = pread(file_, buffer, sizeof buffer, at);
    if (got <= 0) break;
    result.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return result;
}

TempFile::TempFile(const std::string& bytes, const std::string& suffix) {
  std::string pattern = "/tmp/corvel-file-XXXXXX" + suffix;
  // The X's must stand directly before the suffix, whose length mkstemps is told: 4 for ".txt".
  const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  path_ = pattern;
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from where it stopped. Empty
    // `bytes` skip the loop and leave an empty file.
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) throw std::runtime_error("cannot write " + path_);
    written += static_cast<std::size_t>(n);
  }
  close(fd);
}

TempFile::~TempFile() {
  std::remove(path_.c_str());
}

std::set<std::string> exportedSymbols(const std::string& library, bool demangled) {
  std::set<std::string> names;
  // The shell sees the path in single quotes, so it may hold spaces but no single quote.
  const std::string command =
      std::string("nm -D") + (demangled ? "C" : "") + " --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "ADDRESS TYPE NAME"
    const std::size_t name = text.find(' ', text.find(' ') + 1);
    // In "0000000000001139 T main" the second space is at 18 and the name starts at 19. Only the
    // first two spaces are looked for, so a demangled name keeps its own; a line without two is
    // skipped.
    if (name != std::string::npos) names.insert(text.substr(name + 1));
  }
  pclose(pipe);
  return names;
}

Terminal::Terminal() : fd_(posix_openpt(O_RDWR | O_NOCTTY)) {
  // The other side can be opened only after grantpt and unlockpt, so both are done before anyone
  // can ask for side().
  if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
}

Terminal::~Terminal() {
  close(fd_);
}

std::string Terminal::side() const {
  // ptsname returns a static buffer that a later call overwrites; the returned string is a copy.
  return ptsname(fd_);
}

std::string asLines(const std::string& bytes, std::size_t blocksize) {
  std::string lines;
  // The test is <= so that an even division still yields the empty last line: 8 bytes in blocks of
  // 4 give starts 0, 4 and 8, the last one empty, and 10 bytes give lines of 4, 4 and 2.
  // `blocksize` must not be 0, or `at` would never advance.
  for (std::size_t at = 0; at <= bytes.size(); at += blocksize) {
    lines += bytes.substr(at, blocksize) + "\n";
  }
  return lines;
}

std::size_t openFiles() {
  // The entries "." and ".." and the descriptor opendir holds are in the number each time, so it
  // serves to compare two calls.
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

std::vector<int> openFileDescriptors() {
  std::vector<int> descriptors;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      // atoi would turn "." and ".." into 0 and report descriptor 0 twice more.
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      // The descriptor used for this listing is closed again before the function returns, so it is
      // left out.
      if (fd != own) descriptors.push_back(fd);
    }
    closedir(dir);
  }
  // readdir promises no order.
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

CVPNodeType_& addSinkNodeType(Host::Registry& registry, const std::string& origin, const char* name,
                              CVPCallback run, CVPCallback create) {
  // The order is fixed by what each call needs: the context for the node type, then the node type
  // for its input.
  CVPContext_& context = registry.newContext(origin);
  CVPNodeType type = nullptr;
  CVPConsumer input = nullptr;
  using Boundary::noAction;
  require(CVPaddSinkNodeType(&context, &type, name, create != nullptr ? create : noAction, run,
                             noAction, noAction, noAction),
          "CVPaddSinkNodeType");
  require(CVPaddConsumer(type, CVP_BYTE_BLOCK_TYPE_NAME, &input), "CVPaddConsumer");
  return *type;
}

std::vector<std::string> readBlocks(CVPIterator_& iterator) {
  std::vector<std::string> blocks;
  for (;;) {
    // Testing for the end before asking for a value makes an iterator without blocks return an
    // empty list.
    CVPFlag end = 0;
    require(CVPisIteratorEnd(&iterator, &end), "CVPisIteratorEnd");
    if (end != 0) return blocks;
    const void* value = nullptr;
    require(CVPgetIteratorValue(&iterator, &value), "CVPgetIteratorValue");
    const auto* block = static_cast<const CVPByteBlock*>(value);
    // Copied by length, not as a C string, so zero bytes inside a block survive.
    blocks.emplace_back(reinterpret_cast<const char*>(block->bytes), block->length);
    require(CVPadvanceIterator(&iterator), "CVPadvanceIterator");
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Reads until the end instead of asking for the size first, which also suits /proc files, whose
  // reported size is 0.
  text << in.rdbuf();
  return text.str();
}

namespace {

std::string readAndRemove(const std::string& path) {
  std::string text = readFile(path);
  std::remove(path.c_str());
  return text;
}

std::string temporaryPath() {
  char path[] = "/tmp/corvel-run-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // The empty file stays behind to reserve the name; runProgram opens it again for the child.
  close(fd);
  return path;
}

}  // namespace

namespace {

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         Stdout to) {
  // Output goes to files, not pipes, so a child that writes a lot never blocks on a full pipe
  // while this process only waits for it.
  const std::string outPath = temporaryPath();
  const std::string errPath = temporaryPath();
  const int in = open("/dev/null", O_RDONLY);
  // For Stdout::Closed the -1 tells Child to close descriptor 1. Except for Captured, the file at
  // `outPath` stays empty, and so does the result's `out`.
  const int out = to == Stdout::Captured ? open(outPath.c_str(), O_WRONLY | O_TRUNC)
                  : to == Stdout::Full   ? open("/dev/full", O_WRONLY)
                                         : -1;
  const int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  rusage usage{};
  std::optional<int> status;
  {
    // The block ends the child's life before its result is looked at: after a timeout, ~Child
    // kills and reaps it before the exception below is thrown.
    Child child(argv, in, out, err);
    close(in);
    if (out >= 0) close(out);
    close(err);
    status = child.wait(std::chrono::minutes(5), &usage);
  }
  if (!status) throw std::runtime_error(program + " did not end within 5 minutes");
  // A death by signal becomes 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
  const int exitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  return {exitCode, readAndRemove(outPath), readAndRemove(errPath), usage.ru_maxrss};
}

}  // namespace

ProcessResult runCorvel(const std::vector<std::string>& arguments, Stdout to) {
  return runProgram(corvelRunPath(), arguments, to);
}

ProcessResult runCorvelCheck(const std::vector<std::string>& arguments) {
  return runProgram(corvelCheckPath(), arguments, Stdout::Captured);
}

ProcessResult runShellCommand(const std::string& command) {
  // Keeps what precedes the last slash. The folder goes into single quotes below, so it must not
  // contain one itself.
  const std::string folder = corvelCheckPath().substr(0, corvelCheckPath().rfind('/'));
  return runProgram("/bin/sh", {"-c", "PATH='" + folder + "':\"${PATH}\"; export PATH; " + command},
                    Stdout::Captured);
}

Child::Child(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, err};
  // The child carries out these actions in order, so a later source must not be a lower target:
  // with `out` as 0, descriptor 0 would already be a duplicate of `in`. Duplicates do not inherit
  // close-on-exec, so callers may open their descriptors with O_CLOEXEC.
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addclose(&actions, target);
    }
  }
  // posix_spawnp wants pointers to writable characters and a null pointer at the end. The copies
  // supply the characters and must outlive the call.
  std::vector<std::string> copies(argv);
  std::vector<char*> pointers;
  pointers.reserve(copies.size() + 1);
  for (std::string& argument : copies) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  // The error number is the return value, not errno. The actions are destroyed before it is
  // tested, so the throwing path frees them as well.
  const int spawned = posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv.at(0));
}

Child::~Child() {
  // Once reaped, the process number may belong to a stranger, so it must not be signalled any
  // more.
  if (reaped_) return;
  kill(pid_, SIGKILL);
  // A killed child stays a zombie until it is waited for.
  waitpid(pid_, nullptr, 0);
}

bool Child::waitUntilBlocked(std::chrono::milliseconds timeout,
                             std::optional<long> systemCall) const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The state follows the command's name in parentheses, which may hold
    // any character but the last ')'.
    const std::string stat = readFile(proc + "/stat");
    // In "12 (a) b) S 1" the last ')' is at 7 and the state S two places on, at 9. The first ')'
    // would lead into the name.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;  // reaped
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return false;
    bool pending = false;
    std::istringstream status(readFile(proc + "/status"));
    for (std::string line; std::getline(status, line);) {
      // SigPnd lists signals pending for the thread, ShdPnd those for the whole process. Both are
      // hexadecimal masks after a 7-character label, so any character but 0 and white space means
      // that one is waiting.
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        pending = pending || line.find_first_not_of("0 \t", 7) != std::string::npos;
      }
    }
    // The system call it sleeps in comes first in its syscall file.
    long inside = -1;
    if (systemCall) std::istringstream(readFile(proc + "/syscall")) >> inside;
    if (state == 'S' && !pending && (!systemCall || inside == *systemCall)) return true;
    // Tested after the look at /proc, so even a timeout of 0 gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
}

bool Child::waitUntilAThreadBlocked(std::chrono::milliseconds timeout, long systemCall) const {
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator(tasks, failed)) {
      const std::string stat = readFile(task.path() / "stat");
      const std::size_t close = stat.rfind(')');
      // A thread may end between the listing and the read; that rules out this thread only, so the
      // search goes on with the others.
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      bool pending = false;
      std::istringstream status(readFile(task.path() / "status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
          pending = pending || line.find_first_not_of("0 \t", 7) != std::string::npos;
        }
      }
      long inside = -1;
      std::istringstream(readFile(task.path() / "syscall")) >> inside;
      if (stat[close + 2] == 'S' && !pending && inside == systemCall) return true;
    }
    // `failed` is set when the task folder cannot be listed, as when the process is gone, so there
    // is nothing left to wait for.
    if (failed || std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
}

std::optional<std::uint64_t> Child::offsetIn(const std::string& path) const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
    // The link's text is compared as it stands, so `path` must be the absolute name the kernel
    // shows, with symbolic links resolved.
    if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
    std::istringstream info(readFile(proc + "/fdinfo/" + entry.path().filename().string()));
    for (std::string key; info >> key;) {
      std::uint64_t value = 0;
      // Reads word by word: after "pos:" the next word, say 4096, is the offset. With several
      // descriptors on the file, the first one listed decides.
      if (key == "pos:" && info >> value) return value;
    }
  }
  return std::nullopt;
}

Fifo::Fifo() {
  static int made = 0;
  // The process number keeps test processes apart and the counter keeps the FIFOs of one process
  // apart.
  path_ = "/tmp/corvel-fifo-" + std::to_string(getpid()) + "-" + std::to_string(made++);
  if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO " + path_);
}

Fifo::~Fifo() {
  unlink(path_.c_str());
}

std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // `done` is asked before the first read, so a condition that holds for empty text returns at
  // once.
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is noticed even when nothing arrives. A
    // timeout and an interrupted poll both just try again.
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

ProgressWitness::ProgressWitness() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int side = open(terminal_.side().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  child_ =
      std::make_unique<Child>(std::vector<std::string>{corvelRunPath(), "--progress",
                                                       "FileStreamer filename=\"" + fifo_.path() +
                                                           "\" blocksize=4096 ! Discard"},
                              null, null, side);
  close(null);
  // With this copy closed only the child side holds the terminal open, so readUntil notices when
  // the child dies instead of waiting out its 20 s.
  close(side);
  // Once it has opened its file; its stream starts with the first block.
  writer_ = open(fifo_.path().c_str(), O_WRONLY | O_CLOEXEC);
  const std::string block(4096, 'x');
  // Exactly one block of the `blocksize` given above, enough to start the stream; the writer then
  // stays open so that it does not end. On failure `drawn_` remains false.
  if (writer_ < 0 || write(writer_, block.data(), block.size()) != 4096) return;
  // The line is redrawn from a carriage return, so two occurrences of this prefix mean two
  // drawings.
  const auto drawnTwice = [](const std::string& text) {
    const std::size_t first = text.find("\rcorvel-run: ");
    return first != std::string::npos &&
           text.find("\rcorvel-run: ", first + 1) != std::string::npos;
  };
  // readUntil also returns on a timeout or an end, so its text is tested once more.
  drawn_ = drawnTwice(readUntil(terminal_.fd(), drawnTwice));
}

ProgressWitness::~ProgressWitness() {
  // Closing the last writing end lets the reader see the end of its file and finish by itself. If
  // it has not ended after the wait, ~Child kills it, before the FIFO and the terminal go.
  if (writer_ >= 0) close(writer_);
  child_->wait(std::chrono::seconds(20));
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout, struct rusage* usage) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG, wait4 returns 0 while the child runs. The status is handed out once: after
    // that no such child is left, and another call returns nothing when its time is up.
    if (wait4(pid_, &status, WNOHANG, usage) == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(1000);
  }
}

// Whether the process `pid` has ended: gone, or a zombie.
bool hasEnded(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');  // the name in parentheses may hold any ')'
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// Waits up to 20 s for `pid` to end, which need not be this process's
// child: its pidfd is readable once it has ended.
bool endsSoon(pid_t pid) {
  // (glibc 2.36 declares pidfd_open without C linkage, hence the syscall)
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (ended < 0) return hasEnded(pid);  // gone already, or no pidfds: as it stands now
  pollfd ready{ended, POLLIN, 0};
  const bool inTime = poll(&ready, 1, 20'000) == 1;
  close(ended);
  // poll can also come back early through a signal, so the process state has the last word.
  return inTime || hasEnded(pid);
}

}  // namespace Corvel::Testing
