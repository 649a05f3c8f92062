// A plugin's own writable global data watched through a run: its .data and
// .bss (the writable part of the file's segments that the dynamic loader
// does not make read-only after relocation). What
// changes there is put down to the node whose callback ran while it
// changed. A host that runs streams on several threads runs the callbacks
// of one plugin's nodes at the same time, so data that they write races.
//
// The watch compares contents: it takes a copy when it starts (after the
// plugins' loads, which may set their data up) and, whenever the node whose
// callback runs changes, compares the data with the copy and takes the
// changes in. So a write of the value already there is not seen, and the
// cost of each look is a comparison of the plugins' writable data. Data of
// the host, of the C and C++ libraries and of other libraries a plugin
// needs is never looked at.
//
// Threads: used on the thread that runs the graph.
#ifndef CORVEL_CHECK_GLOBAL_DATA_HPP
#define CORVEL_CHECK_GLOBAL_DATA_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Corvel::Check {

// Writes to one plugin's global data put down to one node, in a run.
struct GlobalWrite {
  std::string node;          // "" when no node's callback was running
  std::string library;       // the plugin's file name
  std::string section;       // ".data" or ".bss", of the first byte seen changed
  std::uint64_t offset = 0;  // that byte's address in the file's layout (as nm shows it)
  std::uint64_t times = 0;   // looks that found a change
  friend bool operator==(const GlobalWrite&, const GlobalWrite&) = default;
};

// Whether two writes are to the same place: the plugin, the section and the
// first byte seen changed, whoever wrote it.
inline bool sameGlobalData(const GlobalWrite& a, const GlobalWrite& b) {
  return a.library == b.library && a.section == b.section && a.offset == b.offset;
}

class GlobalDataWatch {
 public:
  // Starts watching the writable global data of the loaded objects whose
  // files are those of `plugins` (paths; one not loaded is left out).
  // Allocates: call it where the run's allocations are not counted.
  void watch(const std::vector<std::string>& plugins);
  bool on() const { return !ranges_.empty(); }
  // What changed since the last look, put down to `node` ("" for none), is
  // added to `writes`; it allocates only then.
  void look(std::string_view node, std::vector<GlobalWrite>& writes);
  // Every byte that differs from the data as watch() found it, one write
  // each (no node, `offset` that byte's), up to `most` in all: what a
  // run changed, for the warm-up. Allocates.
  void changedBytes(std::vector<GlobalWrite>& bytes, std::size_t most) const;
  // From now on look() passes over these bytes (changedBytes' writes), and
  // the rest of each one's aligned 8-byte word, of the libraries watched:
  // what a process's first use sets up, such as a function's static and its
  // guard, whichever run of the process reaches it. Allocates.
  void allow(const std::vector<GlobalWrite>& bytes);
  void stop();

 private:
  struct Range {
    const unsigned char* live;
    std::size_t size;
    std::size_t copyAt;  // in copy_
    std::uint64_t offset;
    std::uint32_t library;  // in libraries_
    bool bss;
  };
  // Makes the allowed bytes of `range` equal in the copy (the live data).
  void takeAllowed(const Range& range);

  std::vector<Range> ranges_;
  std::vector<unsigned char> copy_;
  std::vector<std::size_t> allowed_;  // in copy_, ascending
  std::vector<std::string> libraries_;
};

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_GLOBAL_DATA_HPP
