// The plugin cache file: what it keeps comes back as it was, for the file
// and the program it was for; what it cannot trust, or is past its bounds,
// it ignores.
#include "PluginCache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "TestHost.hpp"

namespace Corvel::Host {
namespace {

// Fills in a result of outcome Loaded and leaves `failure` and `limit` as ScanResult sets them.
// The version numbers include a negative one and 2147483647, the largest 32-bit int, so that a
// round trip also covers a sign and the upper end of the range.
ScanResult loaded(std::string name, std::vector<std::string> nodeTypes) {
  ScanResult result;
  result.outcome = ScanResult::Outcome::Loaded;
  result.info = {std::move(name), {1, -2, 3}, {1, 0, 2147483647}};
  result.nodeTypes = std::move(nodeTypes);
  return result;
}

// Leaves the plugin's name, versions and node types at their defaults, as there is nothing to tell
// of a plugin that did not load. `limit` is zero unless given; find() looks at it only for a Hung
// result, so the other outcomes omit it.
ScanResult unusable(ScanResult::Outcome outcome, std::string failure,
                    std::chrono::milliseconds limit = {}) {
  ScanResult result;
  result.outcome = outcome;
  result.failure = std::move(failure);
  result.limit = limit;
  return result;
}

// Compares field by field, without stopping at the first difference, so that a failing round trip
// names each field that was lost. A field added to ScanResult has to be added here too, or its
// loss passes unnoticed.
void expectSame(const ScanResult& got, const ScanResult& expected) {
  EXPECT_EQ(got.outcome, expected.outcome);
  EXPECT_EQ(got.info.name, expected.info.name);
  EXPECT_EQ(got.info.first, expected.info.first);
  EXPECT_EQ(got.info.second, expected.info.second);
  EXPECT_EQ(got.nodeTypes, expected.nodeTypes);
  EXPECT_EQ(got.failure, expected.failure);
  EXPECT_EQ(got.limit, expected.limit);
}

// Every outcome, with texts that hold what the file's form escapes, comes
// back from the file as it was stored.
TEST(PluginCache, KeepsEveryResultAsItWas) {
  using namespace std::chrono_literals;
  // A tab ends a field and a newline ends a line, so texts holding either come back whole only if
  // they are escaped. "D\\n" is a backslash and the letter n, which must not come back as a
  // newline, and the empty node type must survive as a field of its own between its neighbours.
  const ScanResult cases[] = {
      loaded("Name\twith\\tab\nand line", {"A", "B\tC", "", "D\\n"}),
      loaded("", {}),
      unusable(ScanResult::Outcome::Refused, "cannot open plugin \"x\": \\ \t \n"),
      unusable(ScanResult::Outcome::Failed, "failed while it loaded: crashed"),
      unusable(ScanResult::Outcome::Hung, "did not finish loading within 1000 ms", 1000ms),
  };
  const Testing::Folder folder;
  // Neither "cache" nor "corvel" exists yet: the constructor finds no folder and starts empty, and
  // save() has to create both.
  const std::string file = folder / "cache/corvel/corvel-run-plugins";
  std::vector<std::string> plugins;
  {
    PluginCache cache(file);
    for (const ScanResult& result : cases) {
      // The tab in the file name puts the escaping of the path field to the test as well. The
      // number is the count before this push, so plugin i belongs to cases[i], which the loop
      // after reading relies on.
      plugins.push_back(folder / ("plugin\t" + std::to_string(plugins.size()) + ".so"));
      // The temporary stream closes at the end of this statement, so the content is on disk before
      // the next one takes the file's identity. A later write would change size and times, and
      // save() would drop the result as stale.
      std::ofstream(plugins.back()) << plugins.size();
      cache.store(plugins.back(), *fileIdentity(plugins.back()), result);
    }
    EXPECT_EQ(cache.save(), std::nullopt);
  }
  // A second object shares no memory with the first, so what it finds has come from the file. The
  // destructor of the first does not save; the explicit save() did.
  const PluginCache read(file);
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    SCOPED_TRACE(plugins[i]);
    // 1000 ms equals the limit of the Hung case. find() turns a hang down only for a limit above
    // the kept one, so the equal limit still gets it; for the other outcomes the limit plays no
    // part.
    const ScanResult* found = read.find(plugins[i], *fileIdentity(plugins[i]), 1000ms);
    ASSERT_NE(found, nullptr);
    expectSame(*found, cases[i]);
  }
}

// A result is for the file as it was, and a hang for a time limit no
// longer than the one it had; one of a file that is gone is not written.
TEST(PluginCache, TrustsAResultOnlyForTheFileAndLimitItWasFor) {
  using namespace std::chrono_literals;
  const Testing::Folder folder;
  const std::string file = folder / "plugins";
  const std::string hanging = folder / "hanging.so";
  const std::string gone = folder / "gone.so";
  std::ofstream(hanging) << "h";
  std::ofstream(gone) << "g";
  FileIdentity identity = *fileIdentity(hanging);
  {
    PluginCache cache(file);
    cache.store(
        hanging, identity,
        unusable(ScanResult::Outcome::Hung, "did not finish loading within 2000 ms", 2000ms));
    cache.store(gone, *fileIdentity(gone), loaded("Gone", {}));
    // Removed between store() and save(): save() takes the identity of each of its own entries'
    // files again, gets nothing for this one and leaves it out, without reporting a failure.
    std::filesystem::remove(gone);
    EXPECT_EQ(cache.save(), std::nullopt);
  }
  const PluginCache read(file);
  // The hang was kept with a limit of 2000 ms. Scans given 1000 or 2000 ms would wait no longer
  // than that one did, so they trust it; 2001 ms might be enough for the plugin to load. Zero,
  // like a negative limit, never accepts a hang.
  const struct {
    std::chrono::milliseconds limit;
    bool trusted;
  } limits[] = {{1000ms, true}, {2000ms, true}, {2001ms, false}, {0ms, false}};
  for (const auto& c : limits) {
    SCOPED_TRACE(c.limit.count());
    EXPECT_EQ(read.find(hanging, identity, c.limit) != nullptr, c.trusted);
  }
  FileIdentity other = identity;
  // One nanosecond of status-change time is enough: identities are compared in all five fields, so
  // a file of the same size and modification time still counts as changed.
  ++other.changed;
  EXPECT_EQ(read.find(hanging, other, 1000ms), nullptr);
  // The identity matches but the path does not. Entries are looked up by path first, so the same
  // file under another name has no result.
  EXPECT_EQ(read.find(folder / "other.so", identity, 1000ms), nullptr);
  // The file has to exist again, since fileIdentity() returns nothing for a missing one and its
  // result is dereferenced below.
  std::ofstream(gone) << "g";
  EXPECT_EQ(read.find(gone, *fileIdentity(gone), 1000ms), nullptr);
}

// Lines that are not fields are refused, each as a whole.
TEST(PluginCache, RefusesFieldsThatAreNotWhole) {
  // Each field is closed by a tab, the last one included, so "a" and "a\tb" count as cut short. A
  // backslash must be followed by a known escape: `\x` is none, and a backslash at the very end
  // has nothing after it. An empty line passes here; parseCache() turns away a line without fields
  // itself.
  const struct {
    const char* line;
    bool whole;
  } cases[] = {
      {"", true},        {"a\t", true},  {"a\\t\\n\\\\\t\t", true}, {"a", false}, {"a\tb", false},
      {"a\\x\t", false}, {"a\\", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitFields(c.line).has_value(), c.whole);
  }
  // The escapes for tab, newline and backslash become those characters within the first field. The
  // first real tab closes it, and the second closes an empty field, giving two in all.
  const auto fields = splitFields("a\\t\\n\\\\\t\t");
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<std::string>{"a\t\n\\", ""}));
}

// Makes up an identity whose path and inode both depend on `install`: program(3) is
// /opt/install3/bin/corvel-run with inode 103. Nothing needs to exist there, because the cache
// compares program identities with one another and takes only the plugins' identities from disk.
ProgramIdentity program(int install) {
  return {"1.0.0", "/opt/install" + std::to_string(install) + "/bin/corvel-run",
          FileIdentity{1, static_cast<std::uint64_t>(100 + install), 4096, 5, 6}};
}

// Each program keeps its own results, and the last kCachePrograms programs
// to write the cache keep theirs: programs used in turn each scan a plugin
// once, and the one that wrote longest ago makes room for a new one.
TEST(PluginCache, KeepsTheResultsOfEachOfTheLastPrograms) {
  using namespace std::chrono_literals;
  const Testing::Folder folder;
  const std::string file = folder / "corvel/corvel-run-plugins";
  const std::string plugin = folder / "plugin.so";
  std::ofstream(plugin) << "p";
  const FileIdentity identity = *fileIdentity(plugin);
  // Acts as one run of a program: it must not know the plugin yet, even when other programs'
  // sections hold it, then stores and saves. The name "By" and the number lets knows() tell whose
  // section answered. A failed ASSERT leaves just this lambda, not the test.
  const auto write = [&](int install) {
    PluginCache cache(file, program(install));
    ASSERT_EQ(cache.find(plugin, identity, 1000ms), nullptr) << install;
    cache.store(plugin, identity, loaded("By" + std::to_string(install), {}));
    EXPECT_EQ(cache.save(), std::nullopt);
  };
  // Only reads, never saves, so asking leaves the order of the sections as it is. It returns a
  // value, which is why it uses EXPECT: ASSERT needs a function that returns void.
  const auto knows = [&](int install) {
    const PluginCache cache(file, program(install));
    const ScanResult* found = cache.find(plugin, identity, 1000ms);
    if (found != nullptr) {
      EXPECT_EQ(found->info.name, "By" + std::to_string(install));
    }
    return found != nullptr;
  };
  const int programs = static_cast<int>(kCachePrograms);
  // Each save puts its own section first, so the file ends up with the order 7, 6, 5, 4, 3, 2, 1,
  // 0, which just fills the eight sections allowed.
  for (int install = 0; install < programs; ++install) write(install);
  for (int install = 0; install < programs; ++install) EXPECT_TRUE(knows(install)) << install;
  // A program that only reads moves nothing; one that writes comes first.
  {
    PluginCache cache(file, program(0));
    // No such file exists, so save() drops this entry again, but store() has marked the cache as
    // changed and the file is rewritten. Program 0 still has its result for `plugin`, so its
    // section moves to the front: 0, 7, 6, 5, 4, 3, 2, 1.
    cache.store(folder / "other.so", identity, loaded("Other", {}));
    EXPECT_EQ(cache.save(), std::nullopt);
  }
  // Program 8 goes first and seven others follow: 8, 0, 7, 6, 5, 4, 3, 2. Install 1 would be the
  // ninth section and is left out.
  write(programs);  // the one that wrote longest ago is now install 1
  EXPECT_TRUE(knows(0));
  EXPECT_FALSE(knows(1));
  for (int install = 2; install <= programs; ++install) EXPECT_TRUE(knows(install)) << install;
  // A program differs by its interface version, its path or its file.
  for (const auto& change : std::initializer_list<std::function<void(ProgramIdentity&)>>{
           [](ProgramIdentity& p) { p.interfaceVersion = "1.1.0"; },
           [](ProgramIdentity& p) { p.path += "2"; }, [](ProgramIdentity& p) { ++p.file->changed; },
           [](ProgramIdentity& p) { p.file.reset(); }}) {
    // Starts from an identity the file does hold, so the single change made to it is what keeps
    // its section from matching.
    ProgramIdentity changed = program(0);
    change(changed);
    EXPECT_EQ(PluginCache(file, changed).find(plugin, identity, 1000ms), nullptr);
  }
}

// The form of a cache, written out by hand, for caches that the writer
// would not write.
struct CacheLine {
  std::string path;
  ScanResult result;
};
struct CacheSection {
  ProgramIdentity program;
  // A vector rather than the cache's own map, so that a test can list the same path twice.
  std::vector<CacheLine> lines;
};

// Shared by every entry written by hand. The five numbers differ, so fields read in the wrong
// order would not match. No file on disk has this identity at those paths, so a save() drops such
// entries of its own program as stale.
const FileIdentity kPluginIdentity{7, 8, 9, 10, 11};

std::string cacheText(const std::vector<CacheSection>& sections) {
  // Spelled out, as the constants of the format are private to the implementation. When the format
  // version changes, this must follow, or every case expected to be read is refused at its first
  // line.
  std::string text = "corvel-plugin-scan\t2\t\n";
  std::size_t entries = 0;
  for (const CacheSection& section : sections) {
    appendField(text, "program");
    appendField(text, section.program.interfaceVersion);
    appendField(text, section.program.path);
    // Requires `file` to be set, as program() does; a section without it would have a shorter
    // program line.
    const FileIdentity& file = *section.program.file;
    // Two loops, as device and inode are unsigned and the other three signed, and one braced list
    // cannot deduce a type from both.
    for (const auto number : {file.device, file.inode}) appendField(text, std::to_string(number));
    for (const auto number : {file.size, file.modified, file.changed}) {
      appendField(text, std::to_string(number));
    }
    text += '\n';
    for (const CacheLine& line : section.lines) {
      appendField(text, line.path);
      for (const auto number : {kPluginIdentity.device, kPluginIdentity.inode}) {
        appendField(text, std::to_string(number));
      }
      for (const auto number :
           {kPluginIdentity.size, kPluginIdentity.modified, kPluginIdentity.changed}) {
        appendField(text, std::to_string(number));
      }
      appendScanFields(text, line.result);
      text += '\n';
      ++entries;
    }
  }
  // The counts are true even for a cache past its bounds, so that it is refused for the bound
  // under test and not because the end line disagrees with what came before.
  text += "end\t" + std::to_string(sections.size()) + "\t" + std::to_string(entries) + "\t\n";
  return text;
}

// `count` node types named by `name`.
std::vector<std::string> nodeTypes(std::size_t count, std::size_t length = 0) {
  std::vector<std::string> types;
  types.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    // Pads in front, so the names stay distinct: nodeTypes(2, 4) gives "TTT0" and "TTT1". A name
    // already as long as `length`, or longer, is left alone.
    if (name.size() < length) name.insert(0, length - name.size(), 'T');
    types.push_back(std::move(name));
  }
  return types;
}

// `count` sections of `entries` plugins each, the first one of program 0.
std::vector<CacheSection> sections(std::size_t count, std::size_t entries,
                                   const std::function<ScanResult(std::size_t)>& result) {
  std::vector<CacheSection> all;
  for (std::size_t s = 0; s < count; ++s) {
    all.push_back({program(static_cast<int>(s)), {}});
    for (std::size_t e = 0; e < entries; ++e) {
      // The paths start again at p0.so in each section. That is allowed, since a path must be
      // unique within one program's section, not across the file.
      all.back().lines.push_back({"/plugins/p" + std::to_string(e) + ".so", result(e)});
    }
  }
  return all;
}

// A cache at every bound is read; one past any bound is ignored, and the
// next save writes it anew.
TEST(PluginCache, IgnoresACachePastItsBounds) {
  using namespace std::chrono_literals;
  // One node type per plugin keeps the total low: 4096 entries make 4096 node types, far below the
  // 262144 allowed, so the entry and program cases meet their own bound first.
  const auto plain = [](std::size_t) { return loaded("P", {"A"}); };
  const struct {
    const char* what;
    // A function rather than a finished cache, so that the large caches are built one at a time,
    // when their turn comes.
    std::function<std::vector<CacheSection>()> make;
    bool read;
  } cases[] = {
      {"a node type name at the bound",
       [] {
         return sections(1, 1, [](auto) { return loaded("P", nodeTypes(1, kCacheMostNameBytes)); });
       },
       true},
      {"a node type name past it",
       [] {
         return sections(1, 1,
                         [](auto) { return loaded("P", nodeTypes(1, kCacheMostNameBytes + 1)); });
       },
       false},
      {"a plugin name past the bound",
       [] {
         return sections(
             1, 1, [](auto) { return loaded(std::string(kCacheMostNameBytes + 1, 'N'), {}); });
       },
       false},
      {"the node types of one plugin at the bound",
       [] {
         return sections(1, 1, [](auto) { return loaded("P", nodeTypes(kCacheMostNodeTypes)); });
       },
       true},
      {"node types of one plugin past the bound",
       [] {
         return sections(1, 1,
                         [](auto) { return loaded("P", nodeTypes(kCacheMostNodeTypes + 1)); });
       },
       false},
      {"a line past its bound, every field within its own",
       [] {
         // 4194304 / 65536 gives names of 64 bytes, and 65536 of them fill the line's bound
         // exactly. The tabs and the fields before them push it over, while the number of node
         // types and each name stay within their own bounds.
         return sections(1, 1, [](auto) {
           return loaded("P",
                         nodeTypes(kCacheMostNodeTypes, kCacheMostLineBytes / kCacheMostNodeTypes));
         });
       },
       false},
      {"a failure's text past its bound",
       [] {
         return sections(1, 1, [](auto) {
           return unusable(ScanResult::Outcome::Failed,
                           std::string(kCacheMostFailureBytes + 1, 'f'));
         });
       },
       false},
      {"a path past its bound",
       [] {
         auto all = sections(1, 1, [](auto) { return loaded("P", {}); });
         // The slash and 4096 letters make 4097 bytes, one more than a path may have.
         all[0].lines[0].path = "/" + std::string(kCacheMostPathBytes, 'p');
         return all;
       },
       false},
      {"the entries of one program at the bound",
       [&] { return sections(1, kCacheMostEntries, plain); }, true},
      {"entries of one program past the bound",
       [&] { return sections(1, kCacheMostEntries + 1, plain); }, false},
      {"the programs at the bound", [&] { return sections(kCachePrograms, 1, plain); }, true},
      {"programs past the bound", [&] { return sections(kCachePrograms + 1, 1, plain); }, false},
      {"the node types of all at the bound",
       [] {
         // 262144 / 65536 is four programs with one plugin each, every plugin at its own bound and
         // all together exactly at the total.
         return sections(kCacheMostAllNodeTypes / kCacheMostNodeTypes, 1,
                         [](auto) { return loaded("P", nodeTypes(kCacheMostNodeTypes)); });
       },
       true},
      {"node types of all past the bound",
       [] {
         auto all = sections(kCacheMostAllNodeTypes / kCacheMostNodeTypes, 1,
                             [](auto) { return loaded("P", nodeTypes(kCacheMostNodeTypes)); });
         // One more node type brings the total to 262145. It sits in a small plugin of its own, so
         // no other bound is touched.
         all.back().lines.push_back({"/plugins/more.so", loaded("P", {"A"})});
         return all;
       },
       false},
      {"a relative path",
       [] {
         auto all = sections(1, 1, [](auto) { return loaded("P", {}); });
         all[0].lines[0].path = "p0.so";
         return all;
       },
       false},
      {"one program twice",
       [&] {
         auto all = sections(2, 1, plain);
         all[1].program = all[0].program;
         return all;
       },
       false},
      {"one plugin twice",
       [&] {
         auto all = sections(1, 2, plain);
         // The second entry cannot be inserted under a path already there, and that refuses the
         // whole cache rather than letting one of the two win.
         all[0].lines[1].path = all[0].lines[0].path;
         return all;
       },
       false},
  };
  const Testing::Folder folder;
  const std::string file = folder / "plugins";
  const std::string stored = folder / "stored.so";
  // A real file, because save() keeps an entry of its own program only if the file on disk still
  // has the stored identity.
  std::ofstream(stored) << "s";
  const FileIdentity storedIdentity = *fileIdentity(stored);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<CacheSection> all = c.make();
    std::ofstream(file, std::ios::trunc) << cacheText(all);
    {
      PluginCache cache(file, program(0));
      const ScanResult* found = cache.find(all[0].lines[0].path, kPluginIdentity, 1000ms);
      EXPECT_EQ(found != nullptr, c.read);
      if (found != nullptr) expectSame(*found, all[0].lines[0].result);
      // Stored in refused and accepted cases alike. After a refusal the cache starts empty and is
      // already marked for rewriting, so save() replaces the bad file with this one result.
      cache.store(stored, storedIdentity, loaded("Stored", {}));
      ASSERT_EQ(cache.save(), std::nullopt);
    }
    if (c.read) continue;
    // Written anew, whole: what was stored is read back, nothing else.
    const PluginCache again(file, program(0));
    EXPECT_NE(again.find(stored, storedIdentity, 1000ms), nullptr);
    EXPECT_EQ(again.find(all[0].lines[0].path, kPluginIdentity, 1000ms), nullptr);
  }
}

// The writer keeps within the bounds: a result past those of one entry is
// not kept, and the other programs' sections are left out, the one that
// wrote longest ago first, before the whole would pass them.
TEST(PluginCache, WritesWithinItsBounds) {
  using namespace std::chrono_literals;
  const Testing::Folder folder;
  const std::string file = folder / "plugins";
  const std::string plugin = folder / "plugin.so";
  std::ofstream(plugin) << "p";
  const FileIdentity identity = *fileIdentity(plugin);
  const ScanResult large = loaded("Large", nodeTypes(kCacheMostNodeTypes));
  // Each program's node types a quarter of the bound on all of them.
  const std::string p0 = folder / "p0.so";
  std::ofstream(p0) << "p";
  // The numbers below rest on this: four large plugins fill the total exactly. With other bounds,
  // a different number of sections would survive.
  static_assert(kCacheMostAllNodeTypes / 4 == kCacheMostNodeTypes);
  for (int install = 0; install < 4; ++install) {
    PluginCache cache(file, program(install));
    // `p0` stays on disk, as each program's save() checks it again for its own entry. After the
    // four turns the file holds programs 3, 2, 1, 0 and 262144 node types.
    cache.store(p0, *fileIdentity(p0), large);
    EXPECT_EQ(cache.save(), std::nullopt);
  }
  {
    PluginCache cache(file, program(9));
    // Program 9 writes its own 65536 first. Programs 3, 2 and 1 bring the total to 262144; program
    // 0 would make it 327680, so its section is left out whole.
    cache.store(plugin, identity, loaded("Many", nodeTypes(kCacheMostAllNodeTypes / 4)));
    // One node type past the bound of an entry: store() returns without keeping it, and save()
    // still succeeds.
    cache.store(folder / "past.so", identity, loaded("Past", nodeTypes(kCacheMostNodeTypes + 1)));
    EXPECT_EQ(cache.save(), std::nullopt);
  }
  const PluginCache read(file, program(9));
  EXPECT_NE(read.find(plugin, identity, 1000ms), nullptr);
  EXPECT_EQ(read.find(folder / "past.so", identity, 1000ms), nullptr);
  EXPECT_NE(PluginCache(file, program(3)).find(p0, *fileIdentity(p0), 1000ms), nullptr);
  EXPECT_NE(PluginCache(file, program(2)).find(p0, *fileIdentity(p0), 1000ms), nullptr);
  EXPECT_NE(PluginCache(file, program(1)).find(p0, *fileIdentity(p0), 1000ms), nullptr);
  EXPECT_EQ(PluginCache(file, program(0)).find(p0, *fileIdentity(p0), 1000ms), nullptr);
}

// A cache folder or file that someone else may write is not trusted: it
// is told, its results are not used, an untrusted folder is not written
// and an untrusted file is written anew. The folders it creates are its
// owner's alone.
TEST(PluginCache, TrustsOnlyWhatTheUserAloneMayWrite) {
  using namespace std::chrono_literals;
  // Each mode opens one write bit, the group's (0770, 0620) or everyone's (0757, 0606), so the
  // reason told shows which check refused it.
  const struct {
    const char* what;
    std::function<void(const std::string& folder, const std::string& file)> make;
    std::string told;  // after the path
    // Giving a file to another user takes root, which is also why the expected text names user 0.
    bool rootOnly = false;
  } cases[] = {
      {"a folder its group may write",
       [](const std::string& folder, const std::string&) { chmod(folder.c_str(), 0770); },
       " is not trusted: its group may write to it; the cache is neither read nor written, and "
       "plugins found by search are loaded apart on every run"},
      {"a folder everyone may write",
       [](const std::string& folder, const std::string&) { chmod(folder.c_str(), 0757); },
       " is not trusted: everyone may write to it; the cache is neither read nor written, and "
       "plugins found by search are loaded apart on every run"},
      {"a file its group may write",
       [](const std::string&, const std::string& file) { chmod(file.c_str(), 0620); },
       " is not trusted: its group may write to it; it is ignored and written anew"},
      {"a file everyone may write",
       [](const std::string&, const std::string& file) { chmod(file.c_str(), 0606); },
       " is not trusted: everyone may write to it; it is ignored and written anew"},
      {"a file of another user",
       [](const std::string&, const std::string& file) {
         ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
       },
       " is not trusted: it belongs to user 65534, not to user 0; it is ignored and written anew",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && geteuid() != 0) {
      std::cout << "skipped, as only root can give a file away: " << c.what << "\n";
      continue;
    }
    // A new folder for each case, so that the modes and owners set by one do not reach the next.
    const Testing::Folder top;
    const std::string folder = top / "made/by/cache";
    const std::string file = folder + "/plugins";
    const std::string plugin = top / "plugin.so";
    std::ofstream(plugin) << "p";
    const FileIdentity identity = *fileIdentity(plugin);
    {
      PluginCache cache(file);
      // A folder that does not exist yet is no reason for a warning; the cache just starts empty.
      EXPECT_EQ(cache.untrusted(), std::nullopt);
      cache.store(plugin, identity, loaded("P", {}));
      ASSERT_EQ(cache.save(), std::nullopt);
    }
    for (const std::string& made : {top / "made", top / "made/by", folder}) {
      struct stat status {};
      ASSERT_EQ(stat(made.c_str(), &status), 0);
      // The mask drops the file type and keeps the permission and special bits. All three levels
      // were missing, and each must be closed to group and others.
      EXPECT_EQ(status.st_mode & 07777, 0700) << made;
    }
    c.make(folder, file);
    // The expected message decides which checks follow, so a change of its wording has to be made
    // here as well.
    const bool folderCase = c.told.find("neither read nor written") != std::string::npos;
    const std::string before = Testing::readFile(file);
    {
      PluginCache cache(file);
      EXPECT_EQ(cache.untrusted(), (folderCase ? "the plugin cache folder \"" + folder + "\""
                                               : "the plugin cache \"" + file + "\"") +
                                       c.told);
      EXPECT_EQ(cache.find(plugin, identity, 1000ms), nullptr);
      // The new name tells this result from the "P" already in the file.
      cache.store(plugin, identity, loaded("Again", {}));
      // Nothing is returned in either case: for a refused folder save() does nothing, since
      // untrusted() has told why, and for a refused file it writes a new one.
      EXPECT_EQ(cache.save(), std::nullopt);
    }
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    if (folderCase) {
      EXPECT_EQ(Testing::readFile(file), before);
      continue;
    }
    // The new file is created with mode 0600 and renamed over the old one, so the old owner and
    // mode go with the old file. Writing into the existing file would have kept both.
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0600);
    const PluginCache again(file);
    EXPECT_EQ(again.untrusted(), std::nullopt);
    const ScanResult* found = again.find(plugin, identity, 1000ms);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->info.name, "Again");
  }
}

}  // namespace
}  // namespace Corvel::Host
