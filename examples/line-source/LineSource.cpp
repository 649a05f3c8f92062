// An example plugin for the corvel-run host: "LineSource", a producer whose
// output is the lines of a text file as "CppString" values, without their
// line ends:
//   corvel-run --plugin ./LineSource.so 'LineSource filename=notes.txt ! Printer'
// It reads lazily: a line is read when the first consumer reaches it and
// dropped once every consumer has passed it, so several consumers of one
// node, each at its own pace, hold only the lines between the slowest and
// the fastest. A file that cannot be opened or read fails the run with the
// system's reason.
//
// It fills every slot of a producing node type and of its output (see each
// slot's contract in CorvelPluginInterface.h): create reads the setting,
// run opens the file and sets up the output's begin iterator, destroy frees
// the node; begin, copy and destroy make and free iterator positions,
// isEnd, dereference and increment walk them, equal compares two.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};

// The node state: the file, the lines read and not yet passed by every
// iterator, and where each iterator stands.
struct Lines {
  std::string filename;
  std::unique_ptr<std::FILE, CloseFile> file;  // opened by run
  std::deque<std::string> kept;                // lines first, first + 1, ...
  std::uint64_t first = 0;
  bool allRead = false;
  std::multiset<std::uint64_t> positions;  // one entry per live iterator
  // A line read from the file but not yet kept (keeping it ran out of
  // memory): it is kept first the next time, so that no consumer misses it.
  std::unique_ptr<char, FreeText> pending;
  std::size_t pendingLength = 0;

  // Reads up to line `index`; whether it exists. Throws on a read error, or
  // std::bad_alloc, after which a later call goes on where this one stopped.
  bool reach(std::uint64_t index) {
    while (index >= first + kept.size() && !allRead) {
      if (pending == nullptr) readLine();
      if (pending == nullptr) break;  // all read
      kept.emplace_back(pending.get(), pendingLength);
      pending.reset();
    }
    return index < first + kept.size();
  }

  // Reads the next line, without its line end, into `pending`, or sets
  // allRead at the end of the file.
  void readLine() {
    char* text = nullptr;
    std::size_t capacity = 0;
    errno = 0;
    const ssize_t length = ::getline(&text, &capacity, file.get());
    std::unique_ptr<char, FreeText> line(text);
    if (length < 0) {
      // getline tells a failed allocation by errno alone, not the stream's
      // error flag: it is not the end of the file.
      if (errno == ENOMEM) throw std::bad_alloc();
      if (std::ferror(file.get()) != 0) {
        throw std::runtime_error("cannot read \"" + filename + "\": " + std::strerror(errno));
      }
      allRead = true;
      return;
    }
    const bool lineEnd = length > 0 && text[length - 1] == '\n';
    pendingLength = static_cast<std::size_t>(length) - (lineEnd ? 1 : 0);
    pending = std::move(line);
  }

  // Drops the lines that no iterator can reach any more. A value address
  // handed out stays valid: only lines behind every iterator go, and a
  // deque keeps the others where they are.
  void dropPassed() {
    const std::uint64_t slowest = positions.empty() ? first + kept.size() : *positions.begin();
    for (; first < slowest && !kept.empty(); ++first) kept.pop_front();
  }
};

// An iterator's state: its node's lines and its entry in their positions.
struct Position {
  Lines* lines;
  std::multiset<std::uint64_t>::iterator at;
};

Lines& linesOf(CVPNode node) {
  void* state = nullptr;
  if (CVPgetNodeState(node, &state) != CVP_SUCCESS || state == nullptr) {
    throw std::runtime_error("the node has no state");
  }
  return *static_cast<Lines*>(state);
}

Position& positionOf(CVPIterator iterator) {
  void* state = nullptr;
  if (CVPgetIteratorState(iterator, &state) != CVP_SUCCESS || state == nullptr) {
    throw std::runtime_error("the iterator has no state");
  }
  return *static_cast<Position*>(state);
}

// Gives `iterator` a new position at line `index` of `lines`.
CVPError placeAt(CVPIterator iterator, Lines& lines, std::uint64_t index) {
  auto position = std::make_unique<Position>(Position{&lines, lines.positions.insert(index)});
  if (CVPError code = CVPsetIteratorState(iterator, position.get())) {
    lines.positions.erase(position->at);
    return code;
  }
  position.release();  // the iterator's now, freed by iteratorDestroy
  return CVP_SUCCESS;
}

// Node slots.

CVPError linesCreate(void* /*unused*/, CVPSettings settings, CVPNode node) {
  auto lines = std::make_unique<Lines>();
  lines->filename = Corvel::Plugin::Settings(settings).getString("filename");
  if (CVPError code = CVPsetNodeState(node, lines.get())) return code;
  lines.release();  // the node's now, freed by linesDestroy
  return CVP_SUCCESS;
}

CVPError linesRun(CVPNode node, void** outputs) {
  Lines& lines = linesOf(node);
  lines.file.reset(std::fopen(lines.filename.c_str(), "r"));
  if (lines.file == nullptr) {
    throw std::runtime_error("cannot open \"" + lines.filename + "\": " + std::strerror(errno));
  }
  return CVPgetNodeBegin(node, 0, &outputs[0]);
}

// Called after a failed create too, when the state may never have been set.
CVPError linesDestroy(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  delete static_cast<Lines*>(state);
  return CVP_SUCCESS;
}

// Producer slots.

CVPError iteratorBegin(CVPNode node, void* /*unused*/, CVPIterator iterator) {
  return placeAt(iterator, linesOf(node), 0);
}

CVPError iteratorCopy(CVPIterator source, CVPIterator destination) {
  const Position& from = positionOf(source);
  return placeAt(destination, *from.lines, *from.at);
}

CVPError iteratorIsEnd(CVPIterator iterator, CVPFlag* isEnd) {
  const Position& position = positionOf(iterator);
  *isEnd = position.lines->reach(*position.at) ? 0 : 1;
  return CVP_SUCCESS;
}

CVPError iteratorDereference(CVPIterator iterator, const void** value) {
  const Position& position = positionOf(iterator);
  Lines& lines = *position.lines;
  if (!lines.reach(*position.at)) return CVP_ERROR_INVALID_STATE;  // at the end
  *value = &lines.kept[*position.at - lines.first];
  return CVP_SUCCESS;
}

CVPError iteratorIncrement(CVPIterator iterator) {
  Position& position = positionOf(iterator);
  Lines& lines = *position.lines;
  if (!lines.reach(*position.at)) return CVP_ERROR_INVALID_STATE;  // at the end
  const auto next = lines.positions.insert(*position.at + 1);
  lines.positions.erase(position.at);
  position.at = next;
  lines.dropPassed();
  return CVP_SUCCESS;
}

CVPError iteratorEqual(CVPIterator iterator, CVPIterator other, CVPFlag* isEqual) {
  *isEqual = *positionOf(iterator).at == *positionOf(other).at ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError iteratorDestroy(CVPIterator iterator) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(iterator, &state)) return code;
  const std::unique_ptr<Position> position(static_cast<Position*>(state));
  if (position != nullptr) {
    position->lines->positions.erase(position->at);
    position->lines->dropPassed();
  }
  return CVP_SUCCESS;
}

// The load callback: registers the node type, its setting and its output.
CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  if (CVPError code =
          CVPaddNodeType(context, &type, "LineSource", callback<&linesCreate>, callback<&linesRun>,
                         noAction, noAction, callback<&linesDestroy>)) {
    return code;
  }
  CVPSchema schema = nullptr;
  if (CVPError code = CVPgetSchema(type, &schema)) return code;
  Corvel::Plugin::Schema(schema).addString("filename");
  CVPProducer output = nullptr;
  return CVPaddProducer(type, &output, CVP_CPP_STRING_TYPE_NAME, callback<&iteratorBegin>,
                        callback<&iteratorIncrement>, callback<&iteratorDereference>,
                        callback<&iteratorIsEnd>, callback<&iteratorEqual>, callback<&iteratorCopy>,
                        noAction, callback<&iteratorDestroy>);
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"LineSource", {1, 0, 0}}), &load)
