// The plugins found by search, through the real corvel-run and
// corvel-check: each file is loaded apart once, what that found is kept in
// the program's plugin cache, later runs trust it, and a pipeline loads
// only the plugins of its node types. The witness plugin tells every load:
// by the scanner (a child of the program) or by the program itself (a
// child of the test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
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

// corvel-run --list, its search folder holding HangingHelperLoad.so, whose
// load in the scanner's child starts a process and hangs.
class HangingScan {
 public:
  // Starts it as `before` + corvel-run + `arguments` + --list, with
  // standard error to `err` (-1: /dev/null, as its other descriptors), and
  // waits until the scanner's child is in the plugin's load.
  void start(const std::vector<std::string>& before, const std::vector<std::string>& arguments,
             int err) {
    std::filesystem::copy_file(std::string(LOAD_FAULT_PLUGIN_DIR) + "/HangingHelperLoad.so",
                               folder_ / "HangingHelperLoad.so");
    std::vector<std::string> argv = before;
    argv.push_back(Testing::corvelRunPath());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.emplace_back("--list");
    // The plugin writes its pids into a FIFO, read here as they come.
    const int pids = open(pids_.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pids, 0);
    setenv("CORVEL_TEST_LOAD_PIDS", pids_.path().c_str(), 1);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    run_.emplace(argv, null, null, err >= 0 ? err : null);
    close(null);
    unsetenv("CORVEL_TEST_LOAD_PIDS");
    const std::string said = Testing::readUntil(
        pids, [](const std::string& text) { return text.find('\n') != std::string::npos; });
    close(pids);
    ASSERT_TRUE(std::istringstream(said) >> scanner_ >> helper_)
        << "the plugin never began to load";
  }
  ~HangingScan() {
    for (const long left : {scanner_, helper_}) {
      if (left > 0 && !Testing::hasEnded(static_cast<pid_t>(left)))
        kill(static_cast<pid_t>(left), SIGKILL);
    }
  }

  Testing::Child& run() { return *run_; }
  // The scanner's child, and the process its plugin started.
  pid_t scanner() const { return static_cast<pid_t>(scanner_); }
  pid_t helper() const { return static_cast<pid_t>(helper_); }

 private:
  const Folder folder_;
  const Testing::PluginPath path_{folder_.path()};
  const Testing::Fifo pids_;
  std::optional<Testing::Child> run_;
  long scanner_ = 0;
  long helper_ = 0;
};

// A stop of corvel-run while its scanner waits on a plugin that hangs ends
// corvel-run by the signal, and first the scanner's child and the process
// its plugin started (the child's process group). A SIGKILL, which
// corvel-run cannot see, still ends the child: it dies with its parent.
class StopWhileScanning : public testing::TestWithParam<int> {};

TEST_P(StopWhileScanning, EndsTheScannersChild) {
  const int signal = GetParam();
  HangingScan scan;
  ASSERT_NO_FATAL_FAILURE(scan.start({}, {}, -1));
  ASSERT_EQ(kill(scan.run().pid(), signal), 0);
  const std::optional<int> status = scan.run().wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
  EXPECT_TRUE(Testing::endsSoon(scan.scanner())) << "the scanner's child outlived corvel-run";
  if (signal != SIGKILL) {
    // Killed before corvel-run ended; a SIGKILL's delivery takes its time
    // on a loaded machine, so its end is waited for.
    EXPECT_TRUE(Testing::endsSoon(scan.helper()))
        << "the process the plugin started outlived corvel-run";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileScanning,
                         testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// A stop signal that corvel-run inherited as ignored stays ignored while
// its scanner waits on a plugin that hangs: the scan runs to its time
// limit, which kills the child's process group, and the run goes on. One
// that a plugin loaded in process before made ignored is the host's again
// for the scan, and stops it.
struct IgnoredCase {
  const char* name;
  std::vector<std::string> before;     // the words before corvel-run's
  std::vector<std::string> arguments;  // corvel-run's, before --list
  int signal;
  bool stops;
};

class IgnoredWhileScanning : public testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredWhileScanning, StaysIgnored) {
  const IgnoredCase& c = GetParam();
  const Testing::TempFile errors("");
  const int err = open(errors.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  HangingScan scan;
  ASSERT_NO_FATAL_FAILURE(scan.start(c.before, c.arguments, err));
  close(err);
  ASSERT_EQ(kill(scan.run().pid(), c.signal), 0);
  if (!c.stops) {
    // Waiting in its poll again, the signal gone: ignored, not handled.
    ASSERT_TRUE(scan.run().waitUntilBlocked(std::chrono::seconds(20)))
        << "it ended at the signal\n"
        << Testing::readFile(errors.path());
  }
  const std::optional<int> status = scan.run().wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  const std::string said = Testing::readFile(errors.path());
  if (c.stops) {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status << said;
  } else {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << said;
    EXPECT_NE(said.find("HangingHelperLoad.so\" did not finish loading within 5000 ms"),
              std::string::npos)
        << said;
  }
  EXPECT_TRUE(Testing::endsSoon(scan.scanner())) << "the scanner's child outlived the scan";
  EXPECT_TRUE(Testing::endsSoon(scan.helper()))
      << "the process the plugin started outlived the scan";
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, IgnoredWhileScanning,
    testing::Values(IgnoredCase{"NohupAndSIGHUP", {"nohup"}, {}, SIGHUP, false},
                    IgnoredCase{"NohupAndSIGTERM", {"nohup"}, {}, SIGTERM, true},
                    // As a shell without job control starts a job in the background.
                    IgnoredCase{"IgnoredSIGINT",
                                {"/bin/sh", "-c", R"(trap "" INT; exec "$@")", "sh"},
                                {},
                                SIGINT,
                                false},
                    IgnoredCase{"SIGINTAfterALoadThatIgnoredIt",
                                {},
                                {"--plugin",
                                 std::string(LOAD_FAULT_PLUGIN_DIR) + "/HandlerResettingLoad.so"},
                                SIGINT,
                                true}),
    [](const auto& test) { return test.param.name; });

// A cache that someone other than the user may write is not trusted, as
// a forger would leave it: a valid cache that names the plugin failed.
// Its folder, which the program creates, is the user's alone; one that
// others may write is neither read nor written, and each run scans again;
// a file that others may write, or that another user owns, is ignored and
// written anew.
TEST(PluginSearch, ACacheSomeoneElseMayWriteIsNotTrusted) {
  const struct {
    const char* who;
    std::function<void(const std::string& folder, const std::string& file)> make;
    bool folder;  // the folder is not trusted (else the file)
    const char* why;
    bool rootOnly = false;
  } cases[] = {
      {"its folder, by its group",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(chmod(folder.c_str(), 0770), 0);
       },
       true, "its group may write to it"},
      {"its folder, by everyone",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
       },
       true, "everyone may write to it"},
      {"the file, by everyone",
       [](const std::string&, const std::string& file) { ASSERT_EQ(chmod(file.c_str(), 0666), 0); },
       false, "everyone may write to it"},
      {"the file, by its owner, another user",
       [](const std::string&, const std::string& file) {
         ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
       },
       false, "it belongs to user 65534, not to user 0", true},
  };
  const Testing::TempFile file("a line");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    if (c.rootOnly && geteuid() != 0) {
      std::cout << "skipped, as only root can give a file away: " << c.who << "\n";
      continue;
    }
    WitnessedSearch search;
    const std::string cache = search.cache().file("corvel-run");
    const std::string folder = cache.substr(0, cache.rfind('/'));
    runCorvel(primekitOnly(file));
    EXPECT_EQ(search.take(), (Loads{1, 0}));
    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700);
    // The forger's cache: the plugin failed.
    std::string forged = Testing::readFile(cache);
    const std::size_t entry = forged.find(search.plugin() + "\t");
    ASSERT_NE(entry, std::string::npos) << forged;
    const std::size_t outcome = forged.find("\tloaded\t", entry);
    forged.replace(outcome, forged.find('\n', outcome) - outcome, "\tfailed\tforged\t");
    std::ofstream(cache, std::ios::trunc) << forged;
    c.make(folder, cache);

    const std::string told =
        "corvel-run: warning: the plugin cache " +
        (c.folder
             ? "folder \"" + folder + "\" is not trusted: " + c.why +
                   "; the cache is neither read nor written, and plugins found by search "
                   "are loaded apart on every run\n"
             : "\"" + cache + "\" is not trusted: " + c.why + "; it is ignored and written anew\n");
    for (int run = 0; run < 2; ++run) {
      const ProcessResult result = runCorvel({"WitnessSource ! Printer"});
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.out, "witnessed\n");
      const bool trusted = !c.folder && run > 0;  // written anew by the run before
      EXPECT_EQ(result.err, trusted ? "" : told);
      EXPECT_EQ(search.take(), (Loads{trusted ? 0 : 1, 1}));
    }
    if (c.folder) {
      EXPECT_EQ(Testing::readFile(cache), forged);
    }
  }
}

// A plugin file that everyone may write is loaded with a warning, as a
// search folder is; one that its group may write is loaded as any other.
TEST(PluginSearch, APluginFileEveryoneMayWriteIsWarnedOf) {
  const Testing::TempFile file("a line");
  for (const mode_t mode : {mode_t{0666}, mode_t{0664}}) {
    SCOPED_TRACE(mode);
    WitnessedSearch search;
    ASSERT_EQ(chmod(search.plugin().c_str(), mode), 0);
    for (const Loads expected : {Loads{1, 0}, Loads{0, 0}}) {
      const ProcessResult result = runCorvel(primekitOnly(file));
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, (mode & S_IWOTH) == 0
                                ? ""
                                : "corvel-run: warning: plugin file \"" + search.plugin() +
                                      "\" may be written by everyone: whoever writes it runs "
                                      "code in corvel-run\n");
      EXPECT_EQ(search.take(), expected);
    }
  }
}

// Two installs of corvel-run share one cache and keep their own results
// in it: used in turn, each scans a plugin once.
TEST(PluginSearch, TwoInstallsUsedInTurnEachScanAPluginOnce) {
  WitnessedSearch search;
  const Folder installs;
  const std::filesystem::path built = Testing::corvelRunPath();
  std::vector<std::string> programs;
  for (const char* name : {"one", "two"}) {
    const std::filesystem::path install = installs / name;
    std::filesystem::create_directories(install / "bin");
    // Its own file, with the built libraries and plugins where it looks.
    std::filesystem::copy_file(built, install / "bin/corvel-run");
    std::filesystem::create_directory_symlink(
        std::filesystem::canonical(built.parent_path() / "../lib"), install / "lib");
    programs.push_back(install / "bin/corvel-run");
  }
  const Testing::TempFile file("a line");
  for (int round = 0; round < 3; ++round) {
    for (const std::string& program : programs) {
      SCOPED_TRACE(program + ", round " + std::to_string(round));
      const ProcessResult result =
          Testing::runShellCommand("exec '" + program + "' '" + primekitOnly(file).front() + "'");
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, "a line\n");
      EXPECT_EQ(search.take(), (Loads{round == 0 ? 1 : 0, 0}));
    }
  }
}

// A cache past its bounds is damaged: ignored, at little more than the
// cost of its bytes, and written anew. The one here is a whole cache but
// for one line of 8 million node types of one byte each.
TEST(PluginSearch, ACachePastItsBoundsIsIgnoredCheaply) {
  WitnessedSearch search;
  const Testing::TempFile file("a line");
  runCorvel(primekitOnly(file));
  EXPECT_EQ(search.take(), (Loads{1, 0}));
  const std::string cache = search.cache().file("corvel-run");
  std::string text = Testing::readFile(cache);
  const std::size_t type = text.find("\tWitnessSource\t");
  ASSERT_NE(type, std::string::npos) << text;
  std::string types;
  for (int i = 0; i < 8'000'000; ++i) types += "x\t";
  text.replace(type + 1, std::string("WitnessSource\t").size(), types);
  ASSERT_LT(text.size(), std::size_t{16} << 20);  // no larger than a cache may be
  std::ofstream(cache, std::ios::trunc) << text;

  const ProcessResult result = runCorvel(primekitOnly(file));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "a line\n");
  EXPECT_EQ(search.take(), (Loads{1, 0}));
  // Parsed, such a line takes 600 MiB; read and refused, its 16 MB.
  EXPECT_LT(result.maxResidentKiB, 150 * 1024);
  runCorvel(primekitOnly(file));
  EXPECT_EQ(search.take(), (Loads{0, 0}));
}

}  // namespace
}  // namespace Corvel
