// What a user meets when something around a run is wrong: broken or
// clashing plugins, plugins named with terminal escapes, no plugin at all,
// output that cannot be written. Each case runs the real corvel-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::Folder;
using Testing::PluginPath;
using Testing::ProcessResult;
using Testing::runCorvel;
using Testing::TempFile;

void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

bool holdsEscape(const std::string& text) {
  return text.find('\x1b') != std::string::npos || text.find('\a') != std::string::npos;
}

// A plugin found by search that cannot be loaded is skipped with a warning,
// and the others load; one named with --plugin must load.
TEST(UserErrors, ABrokenPluginFoundBySearchIsSkipped) {
  const Folder folder;
  std::ofstream(folder / "bad.so") << "not a shared object";
  const PluginPath path(folder.path());
  const ProcessResult listed = runCorvel({"--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.err.rfind(
                "corvel-run: warning: cannot open plugin \"" + folder / "bad.so" + "\": ", 0),
            0u)
      << listed.err;
  EXPECT_NE(listed.err.find("; it is skipped\n"), std::string::npos) << listed.err;
  EXPECT_NE(listed.out.find("plugin Primekit, "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("skipped " + folder / "bad.so" + ": cannot open plugin \"" +
                            folder / "bad.so" + "\": "),
            std::string::npos)
      << listed.out;

  const ProcessResult given = runCorvel({"--plugin", folder / "bad.so", "--list"});
  EXPECT_EQ(given.exitCode, 1);
  EXPECT_EQ(given.out, "");
}

// Of two plugins with one name, the first is loaded and the other named in
// a warning; two --plugin files with one name are a command line to fix.
TEST(UserErrors, TwoPluginsOfOneNameAreBothNamed) {
  const Folder folder;
  const std::string first = folder / "first.so";
  const std::string second = folder / "second.so";
  copyFile(Testing::misbehavingPluginPath(), first);
  copyFile(Testing::misbehavingPluginPath(), second);
  const auto quoted = [](const std::string& text) { return '"' + text + '"'; };
  const std::string both =
      quoted(first) + " and " + quoted(second) + " are both plugin " + quoted("MisbehavingPlugin");

  const ProcessResult given = runCorvel({"--plugin", first, "--plugin", second, "--list"});
  EXPECT_EQ(given.exitCode, 2);
  EXPECT_EQ(given.err, "corvel-run: " + both + ": give one of them with --plugin\n");

  {
    const PluginPath bothSearched(folder.path());
    const ProcessResult listed = runCorvel({"--list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.err,
              "corvel-run: warning: " + both + "; the first is loaded, the second is skipped\n");
    EXPECT_NE(
        listed.out.find("skipped " + second + ": another file of plugin " +
                        quoted("MisbehavingPlugin") + " comes first: " + quoted(first) + "\n"),
        std::string::npos)
        << listed.out;
  }

  const Folder searched;
  copyFile(Testing::misbehavingPluginPath(), searched / "second.so");
  const PluginPath path(searched.path());
  const ProcessResult found = runCorvel({"--plugin", first, "--list"});
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.err, "corvel-run: warning: " + quoted(first) + " and " +
                           quoted(searched / "second.so") + " are both plugin " +
                           quoted("MisbehavingPlugin") +
                           "; the first is loaded, the second is skipped\n");
  EXPECT_NE(found.out.find("skipped " + searched / "second.so" + ": another file of plugin " +
                           quoted("MisbehavingPlugin") + " comes first: " + quoted(first) + "\n"),
            std::string::npos)
      << found.out;
}

// Whoever may write in a search folder may run code in corvel-run.
TEST(UserErrors, ASearchFolderOthersMayWriteIsWarnedOf) {
  const struct {
    mode_t mode;
    const char* who;  // empty: no warning
  } cases[] = {
      {0700, ""}, {0755, ""}, {0770, "its group"}, {0777, "everyone"}, {01777, "everyone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const Folder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), c.mode), 0);
    const PluginPath path(folder.path());
    const ProcessResult listed = runCorvel({"--list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.err, *c.who == '\0' ? std::string()
                                         : "corvel-run: warning: CORVEL_PLUGIN_PATH folder \"" +
                                               folder.path() + "\" may be written by " + c.who +
                                               ": whoever writes a plugin there runs code in "
                                               "corvel-run\n");
  }
}

// Only regular files are plugins: a FIFO named like one would block the
// search in its open().
TEST(UserErrors, AFifoNamedLikeAPluginIsNotOpened) {
  const Folder folder;
  ASSERT_EQ(mkfifo((folder / "x.so").c_str(), 0600), 0);
  const PluginPath path(folder.path());
  const ProcessResult listed = runCorvel({"--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
}

// A plugin found by search is loaded in a process of its own first: one
// that crashes, aborts or hangs there is named and skipped, and the others
// load. One named with --plugin is loaded in process, as asked, and its
// end names it.
TEST(UserErrors, APluginThatFailsWhileItLoadsIsSkipped) {
  const struct {
    const char* file;
    const char* failure;  // after the path, in the warning
  } cases[] = {
      {"ThrowingLoad.so",
       "failed while it loaded, in a process of its own: std::terminate was called, with the "
       "exception: thrown at load"},
      {"CrashingLoad.so",
       "failed while it loaded, in a process of its own: crashed: SIGSEGV (invalid memory "
       "access)"},
      {"HangingLoad.so", "did not finish loading within 5000 ms"},
      {"ExitingLoad.so",
       "failed while it loaded, in a process of its own: ended with exit status 0 before it "
       "finished loading"},
      // What it says on standard error is no report, however it looks, nor
      // a record it forged before it crashed: the crash report is the
      // program's own; without one, its last line is quoted beside how it
      // ended.
      {"TalkingCrashLoad.so",
       "failed while it loaded, in a process of its own: crashed: SIGSEGV (invalid memory "
       "access)"},
      {"TalkingExitLoad.so",
       "failed while it loaded, in a process of its own: ended with exit status 3 before it "
       "finished loading; the last line it wrote to standard error: \"said last\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Folder folder;
    copyFile(std::string(LOAD_FAULT_PLUGIN_DIR) + "/" + c.file, folder / c.file);
    const PluginPath path(folder.path());
    const ProcessResult listed = runCorvel({"--list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.err, "corvel-run: warning: plugin \"" + folder / c.file + "\" " + c.failure +
                              "; it is skipped\n");
    EXPECT_NE(listed.out.find("plugin Primekit, "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("skipped " + folder / c.file + ": " + c.failure + "\n"),
              std::string::npos)
        << listed.out;
    // What it prints while it loads in the scanner goes nowhere.
    EXPECT_EQ(listed.out.find("printed while it loads"), std::string::npos) << listed.out;
  }
  const std::string thrower = std::string(LOAD_FAULT_PLUGIN_DIR) + "/ThrowingLoad.so";
  const ProcessResult given = runCorvel({"--plugin", thrower, "--list"});
  EXPECT_EQ(given.exitCode, 128 + SIGABRT);
  EXPECT_EQ(given.err, "corvel-run: loading \"" + thrower +
                           "\" ended the program: std::terminate was called, with the exception: "
                           "thrown at load\n");
}

// A plugin whose load starts a process of its own loads: the scanner's
// child ended with its result, though that process still holds the pipes
// the child had.
TEST(UserErrors, APluginWhoseLoadStartsAProcessIsNotTakenForAHang) {
  const Folder folder;
  copyFile(std::string(LOAD_FAULT_PLUGIN_DIR) + "/HelperLoad.so", folder / "HelperLoad.so");
  const PluginPath path(folder.path());
  const TempFile file("some lines of text");
  const ProcessResult result =
      runCorvel({"FileStreamer filename=\"" + file.path() + "\" blocksize=4 ! Discard"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

// corvel-check searches as corvel-run does, within its time limit.
TEST(UserErrors, APluginThatHangsWhileItLoadsDoesNotHangTheCheck) {
  const Folder folder;
  copyFile(std::string(LOAD_FAULT_PLUGIN_DIR) + "/HangingLoad.so", folder / "HangingLoad.so");
  const PluginPath path(folder.path());
  const TempFile file("some lines of text");
  const ProcessResult checked = Testing::runCorvelCheck(
      {"--time-limit", "1", "FileStreamer filename=\"" + file.path() + "\" blocksize=4 ! Printer"});
  EXPECT_NE(checked.err.find("corvel-check: warning: plugin \"" + folder / "HangingLoad.so" +
                             "\" did not finish loading within 1000 ms; it is skipped\n"),
            std::string::npos)
      << checked.err;
}

// A plugin built for another major interface version, or a newer minor
// one, is refused with both versions named; a newer patch version loads.
TEST(UserErrors, APluginForAnotherInterfaceVersionIsRefused) {
  struct Case {
    std::string file;
    std::string reported;  // empty: it loads
  };
  const std::vector<Case> cases{
      {"Versioned-2.0.0.so", "2.0.0"},   {"Versioned-0.9.0.so", "0.9.0"},
      {"Versioned-m1.0.0.so", "-1.0.0"}, {"Versioned-1.1.0.so", "1.1.0"},
      {"Versioned-1.0.9.so", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(REFUSED_PLUGIN_DIR) + "/" + c.file;
    const ProcessResult result = runCorvel({"--plugin", path, "--list"});
    if (c.reported.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_NE(result.out.find("plugin Versioned, version 1.0.0, for plugin interface 1.0.9 ("),
                std::string::npos)
          << result.out;
      continue;
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "corvel-run: plugin \"Versioned\" (\"" + path +
                              "\") was built for plugin interface " + c.reported +
                              ", which this host does not implement: it implements 1.0.0 and "
                              "loads plugins built for 1.0.x\n");
  }
}

// A plugin that needs a symbol the host does not define is refused with the
// symbol demangled; when the symbol names the C++ library's old string
// type, the message says that the plugin was built with another C++ library
// ABI.
TEST(UserErrors, APluginWithAnUndefinedSymbolIsRefusedWithTheSymbolNamed) {
  const std::string missing = std::string(REFUSED_PLUGIN_DIR) + "/Unresolved.so";
  const ProcessResult plain = runCorvel({"--plugin", missing, "--list"});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_EQ(plain.err, "corvel-run: cannot open plugin \"" + missing +
                           "\": it needs definedNowhere(int) (_Z14definedNowherei), which neither "
                           "the host nor a library it loaded defines\n");

  const std::string oldAbi = std::string(REFUSED_PLUGIN_DIR) + "/UnresolvedOldAbi.so";
  const ProcessResult old = runCorvel({"--plugin", oldAbi, "--list"});
  EXPECT_EQ(old.exitCode, 1);
  EXPECT_EQ(old.err,
            "corvel-run: cannot open plugin \"" + oldAbi +
                "\": it needs Corvel::Plugin::Schema::addString(std::string const&) "
                "(_ZN6Corvel6Plugin6Schema9addStringERKSs), which neither the host nor a library "
                "it loaded defines; it names the C++ library's old std::string or std::list: the "
                "plugin was built with another C++ library ABI (-D_GLIBCXX_USE_CXX11_ABI=0) than "
                "this host's; rebuild it without that\n");
}

// Two plugins register "Printer": the first one's stays, a warning names
// both, and the later plugin's other node types still load.
TEST(UserErrors, AClashingNodeTypeKeepsTheFirstPlugins) {
  const Folder folder;
  copyFile(Testing::clashingPluginPath(), folder / "Clashing.so");
  const PluginPath path(folder.path());
  const TempFile file("abc");
  const ProcessResult result =
      runCorvel({"--plugin", Testing::primekitPath(),
                 "FileStreamer name=f filename=\"" + file.path() + "\" blocksize=2 ! Printer"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ab\nc\n");  // Primekit's Printer
  EXPECT_EQ(result.err, "corvel-run: warning: node type \"Printer\" of \"" +
                            folder / "Clashing.so" + "\" is not used: \"" +
                            Testing::primekitPath() + "\" registered it first\n");
  const ProcessResult listed = runCorvel({"--plugin", Testing::primekitPath(), "--list"});
  EXPECT_NE(listed.out.find("  Bad\\x1b[2JType (sink)\n"), std::string::npos) << listed.out;
}

// Names a plugin gives (its own, its node types', its settings') and texts
// it throws reach the terminal escaped, and so does a plugin file's name.
TEST(UserErrors, NamesAndTextsFromPluginsAreEscaped) {
  const Folder folder;
  const std::string file = folder / "evil\x1b[31m.so";
  copyFile(Testing::clashingPluginPath(), file);
  const PluginPath path(folder.path());
  const ProcessResult listed = runCorvel({"--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_FALSE(holdsEscape(listed.out + listed.err)) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("plugin Evil\\x1b[31mPlugin, version 6.6.6, for plugin interface "
                            "1.0.0 (" +
                            folder.path() + "/evil\\x1b[31m.so, from CORVEL_PLUGIN_PATH)\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("    setting s\\x07: string\n"), std::string::npos) << listed.out;

  const TempFile input("abc");
  const ProcessResult threw =
      runCorvel({"FileStreamer name=f filename=\"" + input.path() + "\" blocksize=2 ! Thrower"});
  EXPECT_EQ(threw.exitCode, 1);
  EXPECT_FALSE(holdsEscape(threw.err)) << threw.err;
  EXPECT_NE(
      threw.err.find(
          "corvel-run: node \"Thrower0\" (Thrower): run threw: title \\x1b]0;owned\\x07 set\n"),
      std::string::npos)
      << threw.err;
}

// A corvel-run with no plugin beside it (a copy of the program and its
// interface library in a prefix of their own) says that no plugin was
// loaded, and where it looked.
TEST(UserErrors, WithNoPluginTheMessageSaysWhereTheHostLooked) {
  const Folder prefix;
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "lib/corvel/host");
  copyFile(Testing::corvelRunPath(), prefix / "bin/corvel-run");
  std::filesystem::permissions(prefix / "bin/corvel-run", std::filesystem::perms::owner_all);
  copyFile(Testing::interfaceLibraryPath(),
           prefix / "lib/corvel/host/libCorvelPluginInterface.so.1");
  const TempFile out("");
  const TempFile err("");
  const int null = open("/dev/null", O_RDWR);
  const int outFd = open(out.path().c_str(), O_WRONLY);
  const int errFd = open(err.path().c_str(), O_WRONLY);
  Testing::Child child({prefix / "bin/corvel-run", "FileStreamer filename=x blocksize=4 ! Printer"},
                       null, outFd, errFd);
  close(null);
  close(outFd);
  close(errFd);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
  std::ifstream said(err.path());
  const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "corvel-run: node \"FileStreamer0\": unknown node type \"FileStreamer\"\n"
            "corvel-run: no plugin was loaded: none was given with --plugin, and none was found "
            "in \"" +
                prefix.path() + "/lib/corvel/plugins\" (the installed plugin folder)\n");
}

// A Printer that cannot write fails the run; the figures of the Discard
// beside it are printed all the same.
TEST(UserErrors, StatsArePrintedWhenANodeFailed) {
  const TempFile file("0123456789");
  const ProcessResult result =
      runCorvel({"--stats", "FileStreamer name=f filename=\"" + file.path() +
                                "\" blocksize=4 ! Printer f. ! Discard"},
                Testing::Stdout::Full);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("corvel-run: node \"Printer0\" (Printer): run threw: cannot write to "
                            "standard output: No space left on device\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("corvel-run: Discard0: 3 elements, 10 bytes in "), std::string::npos)
      << result.err;
}

// What could not be written to standard error is a failure too.
TEST(UserErrors, AFailedWriteToStandardErrorFailsTheRun) {
  const TempFile file("0123456789");
  const int null = open("/dev/null", O_RDWR);
  const int full = open("/dev/full", O_WRONLY);
  Testing::Child child({Testing::corvelRunPath(), "--stats",
                        "FileStreamer filename=\"" + file.path() + "\" blocksize=4 ! Discard"},
                       null, null, full);
  close(null);
  close(full);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

// Plugins are found only where the user said: a relative folder in
// CORVEL_PLUGIN_PATH would depend on the current directory, and a
// --plugin name without a slash is a file there, never one the dynamic
// loader searches for.
TEST(UserErrors, PluginsAreFoundOnlyWhereTheUserSaid) {
  {
    const PluginPath path("tests");
    const ProcessResult listed = runCorvel({"--list"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.err,
              "corvel-run: warning: CORVEL_PLUGIN_PATH entry \"tests\" is not an absolute path: "
              "it is ignored\n");
  }
  const ProcessResult libc = runCorvel({"--plugin", "libc.so.6", "--list"});
  EXPECT_EQ(libc.exitCode, 1);
  EXPECT_EQ(libc.err.rfind("corvel-run: cannot open plugin \"./libc.so.6\": ", 0), 0u) << libc.err;
}

// The shell took the quotes off filename="my dir/a file.txt" and split it.
TEST(UserErrors, AValueTheShellSplitGetsAHint) {
  const ProcessResult result = runCorvel(
      {"FileStreamer", "filename=my", "dir/a", "file.txt", "blocksize=5", "!", "Printer"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err,
            "corvel-run: unexpected \"dir/a\": expected a node type, a setting KEY=VALUE, a "
            "reference NAME. or \"!\"\n"
            "corvel-run: (if \"dir/a\" belongs to the value of setting \"filename\", the shell "
            "split that value when it took its quotes away: put the whole pipeline in single "
            "quotes, as in '... filename=\"my dir/a\" ...')\n");
}

// The typos of a pipeline that its message explains with a hint: "1"
// typed for "!", a "!" left out between two nodes that it would join, and
// a "!" at the end of a setting's word, which is the value's.
struct TypoCase {
  const char* name;
  std::vector<std::string> words;  // "FILE" stands for a text file's path
  int exitCode;
  std::string err;  // "FILE" as above
};

class PipelineTypo : public ::testing::TestWithParam<TypoCase> {};

TEST_P(PipelineTypo, GetsAHint) {
  const TypoCase& c = GetParam();
  const TempFile file("abc");
  const auto withFile = [&](std::string text) {
    for (std::size_t at; (at = text.find("FILE")) != std::string::npos;) {
      text.replace(at, 4, file.path());
    }
    return text;
  };
  std::vector<std::string> arguments{"--plugin", Testing::testPluginPath()};
  for (const std::string& word : c.words) arguments.push_back(withFile(word));
  const ProcessResult result = runCorvel(arguments);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  EXPECT_EQ(result.err, withFile(c.err));
}

INSTANTIATE_TEST_SUITE_P(
    Typos, PipelineTypo,
    ::testing::Values(
        TypoCase{"OneTypedForBang",
                 {"FileStreamer filename=FILE blocksize=4 1 Printer"},
                 2,
                 "corvel-run: node \"10\": unknown node type \"1\"\n"
                 "corvel-run: (\"1\" is no node type: to feed one node into the next, write "
                 "\"!\" where the \"1\" is)\n"},
        TypoCase{"OneTypedForBangAfterAReference",
                 {"FileStreamer name=f filename=FILE blocksize=4 ! Printer f. 1 Discard"},
                 2,
                 "corvel-run: node \"10\": unknown node type \"1\"\n"
                 "corvel-run: (\"1\" is no node type: to feed one node into the next, write "
                 "\"!\" where the \"1\" is)\n"},
        TypoCase{"BangLeftOutBeforeASink",
                 {"FileStreamer filename=FILE blocksize=4 Printer"},
                 2,
                 "corvel-run: node \"Printer0\" (Printer): input 0 (\"CppString\") is not "
                 "connected\n"
                 "corvel-run: (a node type right after a node starts a new chain: to feed "
                 "\"FileStreamer0\" into \"Printer0\", write \"!\" between them)\n"},
        TypoCase{"BangLeftOutAsWords",
                 {"TextSource", "name=t", "text=a", "repeat=1", "Discard"},
                 2,
                 "corvel-run: node \"Discard0\" (Discard): input 0 (\"Any\") is not connected\n"
                 "corvel-run: (a node type right after a node starts a new chain: to feed \"t\" "
                 "into \"Discard0\", write \"!\" between them)\n"},
        // Its second chain has a source, through a reference; its first no sink.
        TypoCase{
            "BangLeftOutBeforeANodeFedLater",
            {"TextSource name=t text=a repeat=1 Printer name=p TextSource text=b repeat=1 ! p."},
            0,
            "corvel-run: warning: nothing reads the output of node \"t\": the pipeline has no "
            "sink there (end the chain with one, such as \"! Discard\" or \"! Printer\")\n"
            "corvel-run: warning: (a node type right after a node starts a new chain: to feed "
            "\"t\" into \"p\", write \"!\" between them)\n"},
        // A "!" there would not feed a sink into a sink: no hint.
        TypoCase{"NoHintBetweenTwoSinks",
                 {"FileStreamer filename=FILE blocksize=4 ! Printer Printer"},
                 2,
                 "corvel-run: node \"Printer1\" (Printer): input 0 (\"CppString\") is not "
                 "connected\n"},
        TypoCase{"BangEndingAValuesWord",
                 {"FileStreamer", "blocksize=4", "filename=FILE!", "Printer"},
                 2,
                 "corvel-run: node \"Printer0\" (Printer): input 0 (\"CppString\") is not "
                 "connected\n"
                 "corvel-run: (the \"!\" that ends \"filename=FILE!\" is part of the value, since "
                 "no space comes before it; to feed the node into \"Printer\", write "
                 "filename=FILE ! Printer)\n"},
        TypoCase{"BangEndingAValuesWordWithASpace",
                 {"TextSource", "repeat=1", "text=a b!", "Discard"},
                 2,
                 "corvel-run: node \"Discard0\" (Discard): input 0 (\"Any\") is not connected\n"
                 "corvel-run: (the \"!\" that ends \"text=a b!\" is part of the value, since no "
                 "space comes before it; to feed the node into \"Discard\", write text=\"a b\" ! "
                 "Discard)\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// A chain that ends in no sink runs for nothing: a warning names its nodes.
TEST(UserErrors, AChainWithoutASinkIsAWarning) {
  const TempFile file("abc");
  const ProcessResult result =
      runCorvel({"FileStreamer name=f filename=" + file.path() +
                 " blocksize=2 FileStreamer filename=" + file.path() + " blocksize=4 ! Printer"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "abc\n");
  EXPECT_EQ(result.err,
            "corvel-run: warning: nothing reads the output of node \"f\": the pipeline has no "
            "sink there (end the chain with one, such as \"! Discard\" or \"! Printer\")\n");
}

// A pipeline given as several words: a word KEY=VALUE is one setting, its
// value the rest of the word as the shell handed it over, so
// filename="my file.txt" reads that file. As one word, the pipeline is
// parsed as before: the space ends the value, and the hint says so.
TEST(UserErrors, ASettingWordKeepsItsSpaces) {
  const Folder folder;
  for (const std::string name :
       {"my file.txt", "tab\there", R"(a "b"\c!d.txt)", R"(ends with \)", "x=y !z"}) {
    SCOPED_TRACE(name);
    const std::string path = folder / name;
    std::ofstream(path) << "abcdefg";
    const ProcessResult result =
        runCorvel({"FileStreamer", "filename=" + path, "blocksize=4", "!", "Printer"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, Testing::asLines("abcdefg", 4));
  }
  const ProcessResult oneWord =
      runCorvel({"FileStreamer filename=" + folder / "my file.txt" + " blocksize=4 ! Printer"});
  EXPECT_EQ(oneWord.exitCode, 2);
  EXPECT_EQ(oneWord.err,
            "corvel-run: bad node reference \"file.txt\": expected NAME. or NAME.OUTPUT\n"
            "corvel-run: (if \"file.txt\" belongs to the value of setting \"filename\", the shell "
            "split that value when it took its quotes away: put the whole pipeline in single "
            "quotes, as in '... filename=\"" +
                folder / "my file.txt" + "\" ...')\n");
}

// With standard output on the terminal of the progress line, the line
// would cut into a Printer's lines: it stays quiet, while the stream runs for
// as long as it takes a progress line started after it to be drawn. Discard
// writes nothing, so beside it the line is drawn.
TEST(UserErrors, ProgressStaysQuietOnlyBesideASinkThatWritesToItsTerminal) {
  for (const bool printer : {true, false}) {
    SCOPED_TRACE(printer ? "Printer" : "Discard");
    const Testing::Terminal terminal;
    const int side = open(terminal.side().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(side, 0);
    const Testing::Fifo fifo;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Testing::Child child({Testing::corvelRunPath(), "--progress",
                          "FileStreamer filename=\"" + fifo.path() + "\" blocksize=4 ! " +
                              (printer ? "Printer" : "Discard")},
                         null, side, side);
    close(null);
    close(side);
    const int writer = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "abcd", 4), 4);
    if (!printer) {
      const auto drawn = [](const std::string& text) {
        return text.find("\rcorvel-run: FileStreamer0: ") != text.npos;
      };
      const std::string seen = Testing::readUntil(terminal.fd(), drawn);
      EXPECT_TRUE(drawn(seen)) << seen;
      close(writer);
      const std::optional<int> status = child.wait(std::chrono::seconds(20));
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
      continue;
    }
    const auto printed = [](const std::string& text) { return text.find("abcd") != text.npos; };
    std::string seen = Testing::readUntil(terminal.fd(), printed);  // the stream runs
    EXPECT_TRUE(printed(seen)) << seen;
    {
      const Testing::ProgressWitness witness;
      EXPECT_TRUE(witness.drawn());
    }
    close(writer);
    const std::optional<int> status = child.wait(std::chrono::seconds(20));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // Everything it wrote, up to the terminal's end once nobody has it open.
    seen += Testing::readUntil(terminal.fd(), [](const std::string&) { return false; });
    EXPECT_EQ(seen.find("corvel-run:"), std::string::npos) << seen;
  }
}

}  // namespace
}  // namespace Corvel
