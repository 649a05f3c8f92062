#include "Trace.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "AllocationCounting.hpp"
#include "CheckControl.hpp"
#include "HostObjects.hpp"
#include "Reports.hpp"

namespace Corvel::Check {
namespace {

using CheckControl::UncountedAllocations;

constexpr std::string_view kHeader = "{\"traceEvents\":[\n";
constexpr std::string_view kFooter = "\n]}\n";
constexpr std::size_t kGrowth = std::size_t{4} << 20;
// The bound on the file, of which kNoteRoom is kept for the note that the
// trace stopped.
constexpr std::size_t kMostBytes = std::size_t{1} << 30;
constexpr std::size_t kNoteRoom = 4096;

// The trace file, mapped: what it holds is always the header, the events so
// far and the footer, then blanks to the end of the mapping.
class MappedFile {
 public:
  void open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "--trace " + path);
    path_ = path;
    used_ = 0;
    size_ = 0;
    if (!reserve(kHeader.size() + kFooter.size())) {
      const int error = errno;
      close();
      throw std::system_error(error, std::generic_category(), "--trace " + path);
    }
    put(kHeader);
  }

  // Appends `text` (and the footer after it); false when there is no room
  // (`room` bytes are kept for what follows).
  bool append(std::string_view text, std::size_t room) {
    if (used_ + text.size() + kFooter.size() + room > kMostBytes) return false;
    if (!reserve(used_ + text.size() + kFooter.size())) return false;
    put(text);
    return true;
  }

  // The file as it stands, cut to its end; unmapped and closed.
  void close() {
    if (base_ != nullptr) {
      munmap(base_, size_);
      base_ = nullptr;
    }
    if (fd_ >= 0) {
      if (ftruncate(fd_, static_cast<off_t>(used_ + kFooter.size())) != 0) {
        std::fprintf(stderr, "corvel-check: --trace %s: %s\n", path_.c_str(), std::strerror(errno));
      }
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // The mapping covers `bytes` at least, new room blank. The file's blocks
  // are taken first, so that a full disk stops the trace rather than fault
  // a write into the mapping.
  bool reserve(std::size_t bytes) {
    if (bytes <= size_) return true;
    const std::size_t size = std::max(size_ + kGrowth, bytes + kGrowth);
    if (const int error = posix_fallocate(fd_, 0, static_cast<off_t>(size)); error != 0) {
      errno = error;
      return false;
    }
    void* mapped = base_ == nullptr
                       ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0)
                       : mremap(base_, size_, size, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED) return false;
    base_ = static_cast<char*>(mapped);
    std::memset(base_ + size_, ' ', size - size_);
    size_ = size;
    return true;
  }

  void put(std::string_view text) {
    std::memcpy(base_ + used_ + text.size(), kFooter.data(), kFooter.size());
    std::memcpy(base_ + used_, text.data(), text.size());
    used_ += text.size();
  }

  int fd_ = -1;
  std::string path_;
  char* base_ = nullptr;
  std::size_t size_ = 0;  // of the mapping and the file
  std::size_t used_ = 0;  // before the footer
};

// What the trace knows of one stream: its consumers' tracks and whose turn
// it is.
struct StreamTracks {
  bool named = false;                   // its process_name is written
  bool takesTurns = false;              // the host tells whose turn it is
  const CVPNode_* turn = nullptr;       // then: the sink whose turn it is
  const CVPNode_* alone = nullptr;      // else: the sink whose run callback runs
  std::vector<const CVPNode_*> tracks;  // the consumers with a track, tid 1 on
  // By tid (0: the host's track): the nodes whose callbacks run on it.
  std::map<std::uint32_t, std::vector<const CVPNode_*>> running;
  // By tid, and by how many callbacks ran on the track then: the host call
  // made last (a host call a callback makes is over before its next one).
  std::map<std::uint32_t, std::vector<std::string_view>> lastCalls;
};

// Whether a run is traced: set and cleared by the run's thread outside the
// run, read by the hooks without the lock, so that a run that is not traced
// pays one load per hand-over of the turn.
bool traceOn = false;

struct TraceState {
  std::mutex lock;
  bool stopped = false;  // at the bound on events
  std::uint64_t events = 0;
  std::chrono::steady_clock::time_point start;
  MappedFile file;
  std::map<std::uint32_t, StreamTracks> streams;
  std::string event;  // the one being written
};

TraceState& state() {
  static auto* const traced = new TraceState;  // outlives every hook
  return *traced;
}

template <class Integer>
void appendNumber(std::string& out, Integer number) {
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), number);
  out.append(digits, end);
}

// As the report writes it (jsonString): valid UTF-8 whatever the bytes.
void appendQuoted(std::string& out, std::string_view text) {
  out += jsonString(text);
}

// "ts":T,"pid":P,"tid":T
void appendWhere(std::string& out, const TraceState& s, std::uint32_t pid, std::uint32_t tid) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - s.start)
                      .count();
  out += R"("ts":)";
  appendNumber(out, static_cast<std::uint64_t>(ns / 1000));
  out += '.';
  const auto fraction = static_cast<std::uint64_t>(ns % 1000);
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
  out += R"(,"pid":)";
  appendNumber(out, pid);
  out += R"(,"tid":)";
  appendNumber(out, tid);
}

// Writes s.event as the next event, or, at the bound, the note that the
// trace stopped.
void emit(TraceState& s) {
  if (s.stopped) return;
  if (s.events < kMostTraceEvents) {
    std::string_view text = s.event;
    if (s.events == 0) text.remove_prefix(2);  // no separator before the first
    if (s.file.append(text, kNoteRoom)) {
      ++s.events;
      return;
    }
  }
  s.stopped = true;
  std::string note = s.events == 0 ? "" : ",\n";
  note += R"({"name":"trace stopped","cat":"trace","ph":"i","s":"g",)";
  appendWhere(note, s, 0, 0);
  note += R"(,"args":{"events":)";
  appendNumber(note, s.events);
  note += R"(,"why":"the trace holds at most )";
  appendNumber(note, kMostTraceEvents);
  note += R"( events and 1 GiB"}})";
  s.file.append(note, 0);
}

void startEvent(TraceState& s) {
  s.event.assign(",\n{");
}

// The name of the track `tid` of a stream, written once.
void nameTracks(TraceState& s, std::uint32_t pid, StreamTracks& stream, std::uint32_t tid) {
  if (!stream.named) {
    stream.named = true;
    startEvent(s);
    s.event += R"("name":"process_name","ph":"M","pid":)";
    appendNumber(s.event, pid);
    s.event += R"(,"tid":0,"args":{"name":)";
    appendQuoted(s.event, pid == 0 ? std::string("host") : "stream " + std::to_string(pid));
    s.event += "}}";
    emit(s);
    startEvent(s);
    s.event += R"("name":"process_sort_index","ph":"M","pid":)";
    appendNumber(s.event, pid);
    s.event += R"(,"tid":0,"args":{"sort_index":)";
    appendNumber(s.event, pid);
    s.event += "}}";
    emit(s);
    startEvent(s);
    s.event += R"("name":"thread_name","ph":"M","pid":)";
    appendNumber(s.event, pid);
    s.event += R"(,"tid":0,"args":{"name":"host"}})";
    emit(s);
  }
  if (tid == 0) return;
  startEvent(s);
  s.event += R"("name":"thread_name","ph":"M","pid":)";
  appendNumber(s.event, pid);
  s.event += R"(,"tid":)";
  appendNumber(s.event, tid);
  s.event += R"(,"args":{"name":)";
  appendQuoted(s.event, "consumer " + stream.tracks[tid - 1]->name);
  s.event += "}}";
  emit(s);
}

// Where the calling thread's stream is now: its pid, its state, the track
// of the consumer whose turn it is (0: the host's) and that consumer.
struct Track {
  std::uint32_t pid;
  StreamTracks& stream;
  std::uint32_t tid;
  const CVPNode_* consumer;
};

Track trackNow(TraceState& s) {
  const std::uint32_t pid = CheckControl::stream();
  StreamTracks& stream = s.streams[pid];
  const CVPNode_* consumer = stream.takesTurns ? stream.turn : stream.alone;
  std::uint32_t tid = 0;
  if (consumer != nullptr) {
    const auto known = std::find(stream.tracks.begin(), stream.tracks.end(), consumer);
    tid = static_cast<std::uint32_t>(known - stream.tracks.begin()) + 1;
    if (known == stream.tracks.end()) {
      stream.tracks.push_back(consumer);
      nameTracks(s, pid, stream, tid);
    }
  }
  if (!stream.named) nameTracks(s, pid, stream, 0);
  return {pid, stream, tid, consumer};
}

void appendNodeArgs(std::string& out, const CVPNode_* node, const CVPNode_* consumer) {
  out += R"("node":)";
  appendQuoted(out, node != nullptr ? std::string_view(node->name) : std::string_view());
  out += R"(,"consumer":)";
  appendQuoted(out, consumer != nullptr ? std::string_view(consumer->name) : std::string_view());
}

bool isSink(const CVPNode_& node) {
  return node.type->producers.empty();
}

void forkedChild() {
  // A process the run forked writes nothing: the file is its parent's.
  traceOn = false;
}

}  // namespace

void checkTraceFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "--trace " + path);
  // An empty trace until the run writes its own (none, when the clean run
  // the replay makes first fails).
  const std::string empty = std::string(kHeader) + std::string(kFooter);
  const bool written = write(fd, empty.data(), empty.size()) == static_cast<ssize_t>(empty.size());
  const int error = errno;
  ::close(fd);
  if (!written) throw std::system_error(error, std::generic_category(), "--trace " + path);
}

void trimTraceFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  off_t end = lseek(fd, 0, SEEK_END);
  char block[4096];
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof block));
    const ssize_t got = pread(fd, block, static_cast<std::size_t>(end - start), start);
    if (got != end - start) break;
    off_t at = end;
    while (at > start && block[at - start - 1] == ' ') --at;
    end = at;
    if (at > start) break;
  }
  if (end >= 0 && ftruncate(fd, end) != 0) {
    std::fprintf(stderr, "corvel-check: --trace %s: %s\n", path.c_str(), std::strerror(errno));
  }
  ::close(fd);
}

TracedRun::TracedRun(const std::string& path) {
  const UncountedAllocations ours;
  static const bool forksNoted = pthread_atfork(nullptr, nullptr, &forkedChild) == 0;
  static_cast<void>(forksNoted);
  TraceState& s = state();
  const std::lock_guard<std::mutex> locked(s.lock);
  s.file.open(path);
  s.event.reserve(1024);
  s.streams.clear();
  s.events = 0;
  s.stopped = false;
  s.start = std::chrono::steady_clock::now();
  traceOn = true;
}

TracedRun::~TracedRun() {
  TraceState& s = state();
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(s.lock);
  traceOn = false;
  s.file.close();
  s.streams.clear();
}

bool tracing() {
  return traceOn;
}

void traceCallback(const CVPNode_* node, const char* callback, bool starts,
                   const CVPError* result) {
  if (!traceOn) return;
  TraceState& s = state();
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(s.lock);
  const bool run = std::strcmp(callback, "run") == 0;
  {
    StreamTracks& stream = s.streams[CheckControl::stream()];
    if (starts && run && !stream.takesTurns && isSink(*node)) stream.alone = node;
  }
  const Track track = trackNow(s);
  std::vector<const CVPNode_*>& running = track.stream.running[track.tid];
  startEvent(s);
  s.event += R"("name":)";
  appendQuoted(s.event, callback);
  s.event += R"(,"cat":"callback","ph":")";
  s.event += starts ? 'B' : 'E';
  s.event += R"(",)";
  appendWhere(s.event, s, track.pid, track.tid);
  s.event += R"(,"args":{)";
  if (starts) {
    running.push_back(node);
    appendNodeArgs(s.event, node, track.consumer);
  } else {
    const auto at = std::find(running.rbegin(), running.rend(), node);
    if (at != running.rend()) running.erase(std::next(at).base());
    s.event += R"("node":)";
    appendQuoted(s.event, node->name);
    s.event += R"(,"result":)";
    if (result != nullptr) {
      appendNumber(s.event, static_cast<std::int64_t>(*result));
    } else {
      s.event += R"("threw")";
    }
    if (run && node == track.stream.alone) track.stream.alone = nullptr;
  }
  s.event += "}}";
  emit(s);
}

void traceHostCall(std::string_view function, std::uint64_t nth, CVPError injected) {
  if (!traceOn) return;
  TraceState& s = state();
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(s.lock);
  const Track track = trackNow(s);
  const std::vector<const CVPNode_*>& running = track.stream.running[track.tid];
  const CVPNode_* node = running.empty() ? nullptr : running.back();
  std::vector<std::string_view>& lastCalls = track.stream.lastCalls[track.tid];
  lastCalls.resize(std::max(lastCalls.size(), running.size() + 1));
  lastCalls[running.size()] = function;
  startEvent(s);
  s.event += R"("name":)";
  appendQuoted(s.event, injected != CVP_SUCCESS ? std::string_view("injected failure") : function);
  s.event += injected != CVP_SUCCESS ? R"(,"cat":"injected failure")" : R"(,"cat":"host call")";
  s.event += R"(,"ph":"i","s":"t",)";
  appendWhere(s.event, s, track.pid, track.tid);
  s.event += R"(,"args":{"function":)";
  appendQuoted(s.event, function);
  s.event += R"(,"call":)";
  appendNumber(s.event, nth);
  s.event += ',';
  appendNodeArgs(s.event, node, track.consumer);
  if (injected != CVP_SUCCESS) {
    s.event += R"(,"result":)";
    appendNumber(s.event, static_cast<std::int64_t>(injected));
  }
  s.event += "}}";
  emit(s);
}

void traceHostFailure(CVPError code, std::string_view message) {
  if (!traceOn) return;
  TraceState& s = state();
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(s.lock);
  const Track track = trackNow(s);
  const std::vector<const CVPNode_*>& running = track.stream.running[track.tid];
  const std::vector<std::string_view>& lastCalls = track.stream.lastCalls[track.tid];
  const std::string_view function =
      running.size() < lastCalls.size() ? lastCalls[running.size()] : std::string_view();
  startEvent(s);
  s.event += R"("name":)";
  appendQuoted(s.event, std::string(function.empty() ? "a host call" : function) + " failed");
  s.event += R"(,"cat":"host call","ph":"i","s":"t",)";
  appendWhere(s.event, s, track.pid, track.tid);
  s.event += R"(,"args":{"function":)";
  appendQuoted(s.event, function);
  s.event += ',';
  appendNodeArgs(s.event, running.empty() ? nullptr : running.back(), track.consumer);
  s.event += R"(,"result":)";
  appendNumber(s.event, static_cast<std::int64_t>(code));
  s.event += R"(,"message":)";
  appendQuoted(s.event, message);
  s.event += "}}";
  emit(s);
}

void traceTurnTaken(const CVPNode_* sink) {
  if (!traceOn) return;
  TraceState& s = state();
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(s.lock);
  StreamTracks& stream = s.streams[CheckControl::stream()];
  stream.takesTurns = true;
  stream.turn = sink;
}

}  // namespace Corvel::Check
