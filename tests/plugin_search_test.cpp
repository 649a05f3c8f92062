// The plugins found by search, through the real corvel-run and
// corvel-check: each file is loaded apart once, what that found is kept in
// the program's plugin cache, later runs trust it, and a pipeline loads
// only the plugins of its node types. The witness plugin tells every load:
// by the scanner (a child of the program) or by the program itself (a
// child of the test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::Folder;
using Testing::ProcessResult;
using Testing::runCorvel;
using Testing::runCorvelCheck;

struct Loads {
  int scans = 0;      // by a scanner
  int inProcess = 0;  // by the program the test ran
  bool operator==(const Loads&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Loads& loads) {
  return out << loads.scans << " scans, " << loads.inProcess << " in process";
}

// A search folder holding the witness plugin (Witness.so), a cache no run
// has filled, and the witness's record of its loads.
class WitnessedSearch {
 public:
  WitnessedSearch() : path_(folder_.path()) {
    std::filesystem::copy_file(Testing::witnessPluginPath(), plugin());
    setenv("CORVEL_TEST_LOAD_WITNESS", record_.c_str(), 1);
  }
  ~WitnessedSearch() { unsetenv("CORVEL_TEST_LOAD_WITNESS"); }
  WitnessedSearch(const WitnessedSearch&) = delete;
  WitnessedSearch& operator=(const WitnessedSearch&) = delete;

  std::string plugin() const { return folder_ / "Witness.so"; }
  const Testing::PrivateCache& cache() const { return cache_; }

  // The loads since the last call; the scans' first arguments go to
  // `firstArguments`, if given.
  Loads take(std::vector<std::string>* firstArguments = nullptr) {
    Loads loads;
    std::istringstream lines(Testing::readFile(record_));
    std::filesystem::remove(record_);
    long pid = 0;
    long parent = 0;
    for (std::string first; lines >> pid >> parent >> first;) {
      const bool scan = parent != getpid();
      ++(scan ? loads.scans : loads.inProcess);
      if (scan && firstArguments != nullptr) firstArguments->push_back(first);
    }
    return loads;
  }

 private:
  Folder folder_;
  Testing::PluginPath path_;
  Testing::PrivateCache cache_;
  std::string record_ = folder_ / "loads";
};

// A pipeline of Primekit's node types alone.
std::vector<std::string> primekitOnly(const Testing::TempFile& file) {
  return {"FileStreamer filename=\"" + file.path() + "\" blocksize=64 ! Printer"};
}

TEST(PluginSearch, ALaterRunTrustsTheCacheAndLoadsOnlyThePluginsItNeeds) {
  WitnessedSearch search;
  const Testing::TempFile file("a line");

  const ProcessResult first = runCorvel(primekitOnly(file));
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "a line\n");
  EXPECT_EQ(search.take(), (Loads{1, 0}));

  const ProcessResult second = runCorvel(primekitOnly(file));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, "a line\n");
  EXPECT_EQ(search.take(), (Loads{0, 0}));

  const ProcessResult witnessed = runCorvel({"WitnessSource ! Printer"});
  EXPECT_EQ(witnessed.exitCode, 0) << witnessed.err;
  EXPECT_EQ(witnessed.out, "witnessed\n");
  EXPECT_EQ(search.take(), (Loads{0, 1}));

  // --list shows every plugin, from what the scan found.
  const ProcessResult listed = runCorvel({"--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("plugin Witness, version 1.0.0, for plugin interface 1.0.0 (" +
                            search.plugin() + ", from CORVEL_PLUGIN_PATH)\n  WitnessSource\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("plugin Primekit, "), std::string::npos) << listed.out;
  EXPECT_EQ(search.take(), (Loads{0, 1}));

  // corvel-check keeps a cache of its own, and loads as corvel-run does.
  const std::vector<std::string> quick{"--no-failures", "--no-schedules"};
  for (const Loads expected : {Loads{1, 0}, Loads{0, 0}}) {
    std::vector<std::string> arguments = quick;
    arguments.push_back(primekitOnly(file).front());
    const ProcessResult checked = runCorvelCheck(arguments);
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_EQ(search.take(), expected);
  }
  std::vector<std::string> arguments = quick;
  arguments.emplace_back("WitnessSource ! Printer");
  const ProcessResult checked = runCorvelCheck(arguments);
  EXPECT_EQ(checked.exitCode, 0) << checked.err << checked.out;
  EXPECT_EQ(search.take(), (Loads{0, 1}));
}

// A plugin named with --plugin is loaded in process, as asked, whatever
// the pipeline needs; never in a scanner, and never kept in the cache, also
// when the search finds its file too.
TEST(PluginSearch, APluginGivenByPathIsLoadedInProcessAlone) {
  WitnessedSearch search;
  const Testing::TempFile file("a line");
  for (int run = 0; run < 2; ++run) {
    std::vector<std::string> arguments{"--plugin", search.plugin()};
    arguments.push_back(primekitOnly(file).front());
    const ProcessResult given = runCorvel(arguments);
    EXPECT_EQ(given.exitCode, 0) << given.err;
    EXPECT_EQ(given.err, "");
    EXPECT_EQ(search.take(), (Loads{0, 1}));
  }
  const std::string cache = Testing::readFile(search.cache().file("corvel-run"));
  EXPECT_NE(cache.find("Primekit.so\t"), std::string::npos) << cache;
  EXPECT_EQ(cache.find(search.plugin()), std::string::npos) << cache;
}

// A node type no plugin is known to have: every plugin is loaded, so that
// the message names the node types close to it from all of them.
TEST(PluginSearch, AnUnknownNodeTypeIsNamedWithTheNodeTypesOfEveryPlugin) {
  WitnessedSearch search;
  const ProcessResult result = runCorvel({"WitnessSourc ! Printer"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err,
            "corvel-run: node \"WitnessSourc0\": unknown node type \"WitnessSourc\"; close to it: "
            "\"WitnessSource\"\n")
      << result.err;
  EXPECT_EQ(search.take(), (Loads{1, 1}));
}

// Any change to the plugin's file makes it scanned again: its times, its
// mode, or another file of equal size and times in its place.
TEST(PluginSearch, AChangedPluginFileIsScannedAgain) {
  const struct {
    const char* change;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"touched",
       [](const std::string& plugin) {
         const timespec times[2] = {{0, UTIME_NOW}, {1'000'000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, plugin.c_str(), times, 0), 0);
       }},
      {"its mode changed",
       [](const std::string& plugin) { ASSERT_EQ(chmod(plugin.c_str(), 0700), 0); }},
      {"replaced by a copy of equal size and times",
       [](const std::string& plugin) {
         struct stat before {};
         ASSERT_EQ(stat(plugin.c_str(), &before), 0);
         const std::string copy = plugin + ".new";
         std::filesystem::copy_file(plugin, copy);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
         ASSERT_EQ(rename(copy.c_str(), plugin.c_str()), 0);
       }},
  };
  const Testing::TempFile file("a line");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    WitnessedSearch search;
    runCorvel(primekitOnly(file));
    runCorvel(primekitOnly(file));
    EXPECT_EQ(search.take(), (Loads{1, 0}));
    c.make(search.plugin());
    const ProcessResult changed = runCorvel(primekitOnly(file));
    EXPECT_EQ(changed.exitCode, 0) << changed.err;
    EXPECT_EQ(search.take(), (Loads{1, 0}));
    runCorvel(primekitOnly(file));
    EXPECT_EQ(search.take(), (Loads{0, 0}));
  }
}

// A cache file that is not a whole cache of this program is not trusted:
// every plugin is scanned again, nothing is said, and the cache is
// rewritten whole.
TEST(PluginSearch, ACorruptCacheIsIgnoredAndRewritten) {
  const struct {
    const char* damage;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"garbage",
       [](const std::string& cache) {
         std::ofstream(cache) << std::string(
             "\x7f"
             "ELF\1\1\1\0\0",
             9);
       }},
      {"cut in half",
       [](const std::string& cache) {
         std::filesystem::resize_file(cache, std::filesystem::file_size(cache) / 2);
       }},
      {"cut before its last line",
       [](const std::string& cache) {
         const std::string text = Testing::readFile(cache);
         std::ofstream(cache) << text.substr(0, text.rfind('\n', text.size() - 2) + 1);
       }},
      {"empty", [](const std::string& cache) { std::ofstream{cache}; }},
      {"another program's",
       [](const std::string& cache) {
         std::string text = Testing::readFile(cache);
         const std::size_t header = text.find('\n');
         text.insert(header, "0\t");
         std::ofstream(cache) << text;
       }},
      {"a result no scan gives",
       [](const std::string& cache) {
         std::string text = Testing::readFile(cache);
         text.replace(text.find("\tloaded\t"), 8, "\tsleepy\t");
         std::ofstream(cache) << text;
       }},
      {"a FIFO",
       [](const std::string& cache) {
         std::filesystem::remove(cache);
         ASSERT_EQ(mkfifo(cache.c_str(), 0600), 0);
       }},
  };
  const Testing::TempFile file("a line");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    WitnessedSearch search;
    runCorvel(primekitOnly(file));
    EXPECT_EQ(search.take(), (Loads{1, 0}));
    c.make(search.cache().file("corvel-run"));
    const ProcessResult damaged = runCorvel(primekitOnly(file));
    EXPECT_EQ(damaged.exitCode, 0) << damaged.err;
    EXPECT_EQ(damaged.err, "");
    EXPECT_EQ(damaged.out, "a line\n");
    EXPECT_EQ(search.take(), (Loads{1, 0}));
    runCorvel(primekitOnly(file));
    EXPECT_EQ(search.take(), (Loads{0, 0}));
  }
}

// A plugin that hangs while it loads costs its time limit once: the
// failure is kept, and said again without a scan.
TEST(PluginSearch, AHangingPluginIsKeptAsFailed) {
  WitnessedSearch search;
  setenv("CORVEL_TEST_WITNESS_HANGS", "1", 1);
  const Testing::TempFile file("a line");
  for (const Loads expected : {Loads{1, 0}, Loads{0, 0}}) {
    const ProcessResult checked = runCorvelCheck(
        {"--time-limit", "1", "--no-failures", "--no-schedules", primekitOnly(file).front()});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_NE(checked.err.find("corvel-check: warning: plugin \"" + search.plugin() +
                               "\" did not finish loading within 1000 ms; it is skipped\n"),
              std::string::npos)
        << checked.err;
    EXPECT_EQ(search.take(), expected);
  }
  unsetenv("CORVEL_TEST_WITNESS_HANGS");
}

// Without a cache the programs work as well: a cache folder that cannot be
// made is warned of once per run, none at all is no warning; each run then
// scans again.
TEST(PluginSearch, WithoutACacheEveryRunScans) {
  const Testing::TempFile notAFolder("");
  const struct {
    const char* where;
    const char* cache;  // XDG_CACHE_HOME; null: unset, with no HOME either
    std::string warning;
  } cases[] = {
      {"a file where the folder would be", notAFolder.path().c_str(),
       "corvel-run: warning: cannot write the plugin cache \"" + notAFolder.path() +
           "/corvel/corvel-run-plugins\": cannot create its folder: Not a directory; plugins "
           "found by search are loaded apart again on the next run\n"},
      {"no absolute folder named", nullptr, ""},
  };
  const Testing::TempFile file("a line");
  const char* home = std::getenv("HOME");
  const std::string savedHome = home != nullptr ? home : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    WitnessedSearch search;
    if (c.cache != nullptr) {
      setenv("XDG_CACHE_HOME", c.cache, 1);
    } else {
      setenv("XDG_CACHE_HOME", "relative", 1);
      unsetenv("HOME");
    }
    for (int run = 0; run < 2; ++run) {
      const ProcessResult result = runCorvel(primekitOnly(file));
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.out, "a line\n");
      EXPECT_EQ(result.err, c.warning);
      EXPECT_EQ(search.take(), (Loads{1, 0}));
    }
    if (home != nullptr) setenv("HOME", savedHome.c_str(), 1);
  }
}

// The scanner's child is the program started afresh with its private
// option, in corvel-run and in corvel-check: a plugin's constructors never
// run in a copy of the program that searched.
TEST(PluginSearch, TheScannerIsTheProgramStartedAfresh) {
  WitnessedSearch search;
  const Testing::TempFile file("a line");
  std::vector<std::string> firstArguments;
  const ProcessResult ran = runCorvel(primekitOnly(file));
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(search.take(&firstArguments), (Loads{1, 0}));
  const ProcessResult checked =
      runCorvelCheck({"--no-failures", "--no-schedules", primekitOnly(file).front()});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_EQ(search.take(&firstArguments), (Loads{1, 0}));
  EXPECT_EQ(firstArguments,
            (std::vector<std::string>{"--scan-plugin-internal", "--scan-plugin-internal"}));
}

// The private option works only as the scanner gives it, first and as FD
// PATH: it loads the plugin and writes its record to FD. In any other form,
// or anywhere else, it is a command line to fix, and nothing is loaded.
TEST(PluginSearch, TheScannersOptionIsRefusedInAnyOtherForm) {
  WitnessedSearch search;
  const std::string plugin = search.plugin();
  const std::string refused =
      "--scan-plugin-internal is the plugin scanner's own, given only as the first argument and "
      "as --scan-plugin-internal FD PATH, with FD an open file descriptor (see --help for the "
      "options)\n";
  const struct {
    std::vector<std::string> arguments;
    std::string said;  // after "PROGRAM: "
  } cases[] = {
      {{"--scan-plugin-internal"}, refused},
      {{"--scan-plugin-internal", "1"}, refused},
      {{"--scan-plugin-internal", "one", plugin}, refused},
      {{"--scan-plugin-internal", "-1", plugin}, refused},
      {{"--scan-plugin-internal", "1", plugin, "--list"}, refused},
      {{"--scan-plugin-internal", "1", ""}, refused},
      {{"--scan-plugin-internal", "999", plugin}, refused},  // not open
      {{"--plugin", plugin, "--scan-plugin-internal", "1", plugin},
       "unknown option \"--scan-plugin-internal\" (see --help)\n"},
      {{"--scan-plugin-internal=1", plugin},
       "unknown option \"--scan-plugin-internal=1\" (see --help)\n"},
  };
  for (const char* program : {"corvel-run", "corvel-check"}) {
    const auto run = [&](const std::vector<std::string>& arguments) {
      return std::string(program) == "corvel-run" ? runCorvel(arguments)
                                                  : runCorvelCheck(arguments);
    };
    for (const auto& c : cases) {
      std::string line = program;
      for (const std::string& argument : c.arguments) line += " " + argument;
      SCOPED_TRACE(line);
      const ProcessResult result = run(c.arguments);
      EXPECT_EQ(result.exitCode, 2);
      EXPECT_EQ(result.err, std::string(program) + ": " + c.said);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(search.take(), (Loads{0, 0}));
    }
    const ProcessResult scanned = run({"--scan-plugin-internal", "1", plugin});
    EXPECT_EQ(scanned.exitCode, 0) << scanned.err;
    EXPECT_EQ(scanned.out, "loaded\tWitness\t1\t0\t0\t1\t0\t0\tWitnessSource\t\n");
    EXPECT_EQ(search.take(), (Loads{0, 1}));
  }
}

// Whether the process `pid` has ended: gone, or a zombie.
bool hasEnded(pid_t pid) {
  const std::string stat = Testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');  // the name in parentheses may hold any ')'
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// Waits up to 20 s for `pid` to end.
bool endsSoon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!hasEnded(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A stop of corvel-run while its scanner waits on a plugin that hangs ends
// corvel-run by the signal, and first the scanner's child and the process
// its plugin started (the child's process group). A SIGKILL, which
// corvel-run cannot see, still ends the child: it dies with its parent.
class StopWhileScanning : public testing::TestWithParam<int> {};

TEST_P(StopWhileScanning, EndsTheScannersChild) {
  const int signal = GetParam();
  const Folder folder;
  std::filesystem::copy_file(std::string(LOAD_FAULT_PLUGIN_DIR) + "/HangingHelperLoad.so",
                             folder / "HangingHelperLoad.so");
  const Testing::PluginPath path(folder.path());
  const std::string pids = folder / "pids";
  setenv("CORVEL_TEST_LOAD_PIDS", pids.c_str(), 1);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  Testing::Child run({Testing::corvelRunPath(), "--list"}, null, null, null);
  close(null);
  unsetenv("CORVEL_TEST_LOAD_PIDS");
  long scanner = 0;
  long helper = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(std::istringstream(Testing::readFile(pids)) >> scanner >> helper)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the plugin never began to load";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kill(run.pid(), signal), 0);
  const std::optional<int> status = run.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
  EXPECT_TRUE(endsSoon(static_cast<pid_t>(scanner))) << "the scanner's child outlived corvel-run";
  if (signal != SIGKILL) {
    EXPECT_TRUE(hasEnded(static_cast<pid_t>(helper)))
        << "the process the plugin started outlived corvel-run";
  }
  for (const long left : {scanner, helper}) {
    if (!hasEnded(static_cast<pid_t>(left))) kill(static_cast<pid_t>(left), SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileScanning,
                         testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

}  // namespace
}  // namespace Corvel
