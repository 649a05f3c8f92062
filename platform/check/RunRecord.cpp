/*
 * Turns a run's record into one flat string of bytes and back. Everything rests on two primitives:
 * an eight-byte number, and a text written as its length followed by its bytes. serialize and
 * deserialize walk the same forEachField lists, one with Put as the visitor and the other with
 * Get, so nothing but a field's position says which field it is. Nested structs and vectors
 * recurse through the same visitor, and a read that needs more bytes than are left throws
 * std::runtime_error.
 */
#include "RunRecord.hpp"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace Corvel::Check {

// The value goes out in the machine's own byte order, so both ends must share that order.
void Writer::number(std::uint64_t value) {
  bytes_.append(reinterpret_cast<const char*>(&value), 8);
}

// With the length in front, a text needs no terminator and may hold zero bytes: "ab" becomes the
// number 2 and then two bytes, ten in all.
void Writer::text(std::string_view value) {
  number(value.size());
  bytes_.append(value);
}

void Reader::cutShort() {
  throw std::runtime_error("the run's record is cut short");
}

// Reading moves the front of the view forward and leaves the bytes themselves where they are, so
// they must outlive the Reader.
std::uint64_t Reader::number() {
  if (bytes_.size() < 8) cutShort();
  std::uint64_t value = 0;
  // A text of any length may come before a number, so the number need not be aligned; memcpy copes
  // with that.
  std::memcpy(&value, bytes_.data(), 8);
  bytes_.remove_prefix(8);
  return value;
}

std::string Reader::text() {
  const std::uint64_t size = number();
  // This must come before the two steps below: substr would quietly return a shorter text, and
  // remove_prefix may not go past the end of the view.
  if (bytes_.size() < size) cutShort();
  std::string value(bytes_.substr(0, size));
  bytes_.remove_prefix(size);
  return value;
}

namespace {

// Every field of the record and of what it holds, once, in the order they
// travel. `visit` takes each field by reference.
template <class Record, class Visit>
void forEachField(Record& r,
                  Visit&& visit) requires std::is_same_v<std::remove_const_t<Record>, RunRecord> {
  // The order here is the wire format. A field missing from the list would raise no error: neither
  // side would visit it, and it would arrive with its default value.
  visit(r.end);
  visit(r.status);
  visit(r.limitFunction);
  visit(r.runningNode);
  visit(r.readFor);
  visit(r.reportKind);
  visit(r.failures);
  visit(r.loadCode);
  visit(r.exceptionOutOfMemory);
  visit(r.report);
  visit(r.output);
  visit(r.outputAgainstClean);
  visit(r.errors);
  visit(r.sinks);
  visit(r.transforms);
  visit(r.consumersTogether);
  visit(r.calls);
  visit(r.callOrder);
  visit(r.callSites);
  visit(r.allocationSites);
  visit(r.callStreams);
  visit(r.allocationStreams);
  visit(r.streams);
  visit(r.threaded);
  visit(r.cleanFailurePoints);
  visit(r.allocations);
  visit(r.reached);
  visit(r.failedCallBy);
  visit(r.allocationsLeft);
  visit(r.allocationsLeftByNode);
  visit(r.blockBuffersLeft);
  visit(r.blockBuffersLeftByNode);
  visit(r.filesLeft);
  visit(r.breaches);
  visit(r.staleValueRead);
  visit(r.globalWrites);
  visit(r.taken);
  visit(r.widths);
  visit(r.hookFinding);
  visit(r.sanitizerLeaks);
  visit(r.sanitizerEnded);
  visit(r.sanitizerSummary);
  visit(r.warmUpEffects);
  visit(r.processesOutlived);
  visit(r.forkedUnder);
  visit(r.parentKilled);
  visit(r.threadsLeft);
  visit(r.unloadingPlugin);
}

// Record types share the name forEachField, and the constraint picks the list. It strips const
// first because Put passes a const object and Get a mutable one.
template <class Sink, class Visit>
void forEachField(Sink& s,
                  Visit&& visit) requires std::is_same_v<std::remove_const_t<Sink>, SinkRecord> {
  visit(s.node);
  visit(s.values);
  visit(s.bytes);
  visit(s.trace);
  visit(s.producers);
  visit(s.hostSink);
  visit(s.failed);
  visit(s.traceCompared);
  visit(s.traceSame);
  visit(s.traceBeginning);
  visit(s.traceProducer);
}

template <class Point, class Visit>
void forEachField(Point& p,
                  Visit&& visit) requires std::is_same_v<std::remove_const_t<Point>, FailurePoint> {
  visit(p.function);
  visit(p.nth);
  visit(p.inARow);
  visit(p.withMessage);
  visit(p.persistent);
  visit(p.code);
  visit(p.stream);
}

template <class Failure, class Visit>
void forEachField(Failure& f, Visit&& visit) requires
    std::is_same_v<std::remove_const_t<Failure>, Host::StepFailure> {
  visit(f.node);
  visit(f.type);
  visit(f.step);
  visit(f.reader);
  visit(f.code);
  visit(f.outOfMemory);
  visit(f.text);
  visit(f.interrupted);
  visit(f.producerCode);
}

template <class Count, class Visit>
void forEachField(Count& c,
                  Visit&& visit) requires std::is_same_v<std::remove_const_t<Count>, NodeCount> {
  visit(c.node);
  visit(c.count);
}

template <class Effect, class Visit>
void forEachField(Effect& e,
                  Visit&& visit) requires std::is_same_v<std::remove_const_t<Effect>, SideEffect> {
  visit(e.node);
  visit(e.what);
}

template <class Breach, class Visit>
void forEachField(
    Breach& b, Visit&& visit) requires std::is_same_v<std::remove_const_t<Breach>, ProtocolBreach> {
  visit(b.node);
  visit(b.function);
  visit(b.what);
  visit(b.times);
}

template <class Write, class Visit>
void forEachField(Write& w,
                  Visit&& visit) requires std::is_same_v<std::remove_const_t<Write>, GlobalWrite> {
  visit(w.node);
  visit(w.library);
  visit(w.section);
  visit(w.offset);
  visit(w.times);
}

// kExcerpt is a static constant and not part of an object's state, so it does not travel.
template <class Output, class Visit>
void forEachField(Output& o, Visit&& visit) requires
    std::is_same_v<std::remove_const_t<Output>, OutputComparison> {
  visit(o.bytes);
  visit(o.same);
  visit(o.beginning);
  visit(o.sameLines);
  visit(o.linesWithin);
  visit(o.firstOtherByteBy);
  visit(o.firstOtherLineBy);
  visit(o.firstDifference);
  visit(o.cleanExcerpt);
  visit(o.excerpt);
}

// The structs that travel field by field. A new one needs its own forEachField and a place here,
// or Put and Get would treat it as a vector.
template <class T>
concept Structured = std::is_same_v<T, SinkRecord> || std::is_same_v<T, Host::StepFailure> ||
    std::is_same_v<T, OutputComparison> || std::is_same_v<T, NodeCount> ||
    std::is_same_v<T, ProtocolBreach> || std::is_same_v<T, GlobalWrite> ||
    std::is_same_v<T, SideEffect> || std::is_same_v<T, FailurePoint>;

struct Put {
  Writer& w;
  template <class T>
  void operator()(const T& value) const {
    if constexpr (std::is_same_v<T, std::string>) {
      w.text(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      w.number(value ? 1 : 0);
    } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
      // Signed values are sign-extended to 64 bits and narrowed again by Get: a status of -3
      // travels as 2^64 - 3 and comes back as -3.
      w.number(static_cast<std::uint64_t>(value));
    } else if constexpr (Structured<T>) {
      forEachField(value, *this);
    } else if constexpr (std::is_same_v<T, std::optional<CVPError>>) {
      // A flag goes first, so an absent code takes eight bytes and a present one sixteen, and no
      // error code has to stand for "none".
      w.number(value ? 1 : 0);
      if (value) w.number(static_cast<std::uint64_t>(*value));
    } else {  // a vector
      // Items follow their count, each through this same operator, so three numbers take 32 bytes.
      w.number(value.size());
      for (const auto& item : value) (*this)(item);
    }
  }
};

struct Get {
  Reader& r;
  template <class T>
  void operator()(T& value) const {
    if constexpr (std::is_same_v<T, std::string>) {
      value = r.text();
    } else if constexpr (std::is_same_v<T, bool>) {
      value = r.number() != 0;
    } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
      value = static_cast<T>(r.number());
    } else if constexpr (Structured<T>) {
      forEachField(value, *this);
    } else if constexpr (std::is_same_v<T, std::optional<CVPError>>) {
      if (r.number() != 0) {
        value = static_cast<CVPError>(r.number());
      } else {
        value.reset();
      }
    } else {  // a vector: each item reads bytes, so a wrong count runs out of them
      const std::uint64_t count = r.number();
      value.clear();
      // The vector grows one item at a time instead of reserving count items, so a wrong count
      // cannot ask for a huge block up front. Each new item is filled in place.
      for (std::uint64_t i = 0; i < count; ++i) (*this)(value.emplace_back());
    }
  }
};

}  // namespace

std::string serialize(const RunRecord& record) {
  Writer w;
  forEachField(record, Put{w});
  return w.bytes();
}

// Fields are filled in the order they are read. If the bytes run out, the exception leaves from
// here and the caller gets no partly filled record.
RunRecord deserialize(std::string_view bytes) {
  Reader in(bytes);
  RunRecord record;
  forEachField(record, Get{in});
  return record;
}

}  // namespace Corvel::Check
