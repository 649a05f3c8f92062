#include "Verdicts.hpp"

#include <sys/signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "CallNodes.hpp"
#include "CheckControl.hpp"
#include "MessageText.hpp"
#include "Quote.hpp"
#include "TransformBlame.hpp"

namespace Corvel::Check {
namespace {

using Host::counted;

using Host::Step;
using Host::StepFailure;

std::string signalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                 : "signal " + std::to_string(signal);
}

// Lines of `text`, sorted: output compared without its order.
std::vector<std::string_view> sortedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1);
    lines.push_back(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The producer whose output made `sink`'s values differ from `clean`'s (the
// clean run's record of that sink), or "" when the difference is the
// sink's own. The traces are compared entry by entry, a value or the end
// its input reported (CheckControl::kTracedEnd), each at the consumer's
// step and with its producer; at the first entry that differs:
//   - a sink of the host's own reads what its one producer gives, to the
//     end, and nothing else: the difference is that producer's;
//   - a plugin's sink that was given, at the same step and from the same
//     producer, other bytes, or the end where the clean run had a value, or
//     a value where it had the end, was given other values: that producer
//     is named (a producer that ends early, repeats a value or skips one).
// Otherwise (the sink stopped reading, or read at other steps) the sink is.
std::string producerAtFault(const SinkRecord& sink, const SinkRecord& clean) {
  if (sink.hostSink) return sink.producers.size() == 1 ? sink.producers.front() : "";
  constexpr std::size_t kEach = CheckControl::kTracedPerValue;
  const std::size_t entries = std::min(sink.trace.size(), clean.trace.size()) / kEach;
  for (std::size_t v = 0; v < entries; ++v) {
    const std::uint64_t* read = &sink.trace[v * kEach];
    const std::uint64_t* cleanRead = &clean.trace[v * kEach];
    if (std::equal(read, read + kEach, cleanRead)) continue;
    if (read[0] != cleanRead[0] || read[1] != cleanRead[1]) return "";
    for (const std::string& producer : sink.producers) {
      if (CheckControl::nameDigest(producer) == read[1]) return producer;
    }
    return "";
  }
  return "";
}

// Whether `trace` has its input's end in it.
bool endTraced(const std::vector<std::uint64_t>& trace) {
  constexpr std::size_t kEach = CheckControl::kTracedPerValue;
  for (std::size_t at = kEach - 1; at < trace.size(); at += kEach) {
    if (trace[at] == CheckControl::kTracedEnd) return true;
  }
  return false;
}

// The checks of one run, each adding what it finds.
class RunChecks {
 public:
  RunChecks(const CheckContext& context, const Case& c, const RunRecord& run,
            std::vector<Finding>* allowed)
      : context_(context),
        clean_(context.clean),
        c_(c),
        run_(run),
        where_(describeWithCaller(c, run)),
        allowed_(allowed) {
    if (!run.failures.empty()) reportNode_ = run.failures.front().node;
  }

  std::vector<Finding> take() { return std::move(findings_); }

  // Each returns false when the run ended so that nothing else can be
  // checked.
  bool ended() {
    switch (run_.end) {
      case RunRecord::End::Finished:
        return true;
      case RunRecord::End::CallLimit:
        found(run_.runningNode, "hang",
              "did not end within " + std::to_string(context_.callLimit) +
                  " host calls (ten times the clean run's, at least 10000; the last " +
                  run_.limitFunction + ")");
        return false;
      case RunRecord::End::Stuck:
        found(run_.runningNode, "hang", "did not end: no consumer may run, each waits for another");
        return false;
      case RunRecord::End::TimeLimit:
        found(
            run_.runningNode, "hang",
            "did not end within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(context_.timeLimit).count()) +
                " s" + inUnload(),
            whyNoNodeInUnload());
        return false;
      case RunRecord::End::Signalled:
        if (run_.staleValueRead) {
          found(run_.runningNode, "address",
                "read a value through its address after its next call on the iterator, where "
                "the address is no longer valid (the host's copy of the value was made "
                "unreadable then)");
          return false;
        }
        crashed();
        return false;
      case RunRecord::End::Exited:
        exited();
        return false;
    }
    return false;
  }

  // What the warm-up changed in its process, which each run's process
  // changes so in its first run: the verdicts of the runs after it would
  // be of a changed process, so that none is given.
  bool warmUpLeftTheProcessAsItWas() {
    for (const SideEffect& effect : run_.warmUpEffects) {
      found(effect.node, "warm-up",
            "the warm-up run " + effect.what +
                ": every run after it in the process starts so, and no verdict on them is given");
    }
    return run_.warmUpEffects.empty();
  }

  // What the host saw a plugin do against the protocol; in a case other
  // than the clean run, what the clean run did too is its finding.
  void protocolKept() {
    for (const ProtocolBreach& breach : run_.breaches) {
      const auto same = [&](const ProtocolBreach& b) {
        return b.node == breach.node && b.function == breach.function && b.what == breach.what;
      };
      if (!c_.clean() && std::any_of(clean_.breaches.begin(), clean_.breaches.end(), same)) {
        continue;
      }
      found(breach.node, "protocol",
            "in " + breach.function + ": " + breach.what +
                (breach.times > 1 ? " (" + counted(breach.times, "time") + ")" : ""));
    }
  }

  // A plugin's global data that its nodes' callbacks wrote: on a host that
  // runs streams on several threads, a race. In a case other than the
  // clean run, what the clean run wrote too is its finding.
  void noGlobalData() {
    for (const GlobalWrite& write : run_.globalWrites) {
      const auto same = [&](const GlobalWrite& w) {
        return w.node == write.node && w.library == write.library;
      };
      if (!c_.clean() &&
          std::any_of(clean_.globalWrites.begin(), clean_.globalWrites.end(), same)) {
        continue;
      }
      char offset[32];
      std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(write.offset));
      found(write.node, "global",
            "wrote the global data of " + Host::quote(write.library) + " (" + write.section +
                " at " + offset + (write.times > 1 ? ", " + counted(write.times, "time") : "") +
                "): a host that runs streams on several threads runs the callbacks of its nodes "
                "at the same time, and they race there; keep such data in the node's state",
            " (it changed while no node's callback was running: in a thread the plugin started?)");
    }
  }

  void nothingLeft() {
    if (run_.threadsLeft > 0) {
      found("", "thread",
            counted(static_cast<std::uint64_t>(run_.threadsLeft), "thread") +
                " still running after the run, its plugins unloaded",
            " (the host does not tell whose callback started a thread)");
    }
    if (run_.processesOutlived) {
      found(run_.forkedUnder.empty() ? run_.runningNode : run_.forkedUnder, "process",
            "a process it started outlived the run");
    }
    // A destroy step that failed may leave what it was to free.
    const bool leaksAllowed =
        std::any_of(run_.failures.begin(), run_.failures.end(), [](const StepFailure& f) {
          return f.step == Step::Destroy || f.step == Step::DestroyingInput ||
                 f.step == Step::ReleasingInput || f.step == Step::DestroyingBegin;
        });
    if (leaksAllowed) return;
    // Its report is on the run's standard error (a replay's own).
    if (run_.sanitizerLeaks) {
      found("", "leak",
            "the sanitizer's leak check found memory no one can free; its report is on standard "
            "error",
            " (the sanitizer does not tell whose callback made it)");
    }
    // Byte-block buffers put down to the node whose callback took them,
    // whoever was to give them back.
    std::int64_t blocksUnnamed = run_.blockBuffersLeft;
    for (const NodeCount& left : run_.blockBuffersLeftByNode) {
      if (left.count <= 0 || blocksUnnamed <= 0) continue;
      const std::int64_t count = std::min(left.count, blocksUnnamed);
      blocksUnnamed -= count;
      found(left.node, "leak",
            counted(static_cast<std::uint64_t>(count), "byte-block buffer") +
                " its callbacks took not freed");
    }
    if (blocksUnnamed != 0) {
      const auto count = static_cast<std::uint64_t>(std::abs(blocksUnnamed));
      found("", "leak",
            blocksUnnamed > 0
                ? counted(count, "byte-block buffer") + " not freed"
                : "the run freed " + counted(count, "byte-block buffer") + " made before it",
            blocksUnnamed > 0 ? " (no node's callback took it: the host did)"
                              : " (what was made before the run is no node's)");
    }
    // Allocations put down to the node whose callback made them; the rest
    // were made by the host outside every callback.
    std::int64_t unnamed = run_.allocationsLeft;
    for (const NodeCount& left : run_.allocationsLeftByNode) {
      if (left.count <= 0) continue;
      unnamed -= left.count;
      found(left.node, "leak",
            counted(static_cast<std::uint64_t>(left.count), "allocation") +
                " its callbacks made outlived the run");
    }
    if (unnamed != 0) {
      const auto count = static_cast<std::uint64_t>(std::abs(unnamed));
      found("", "leak",
            unnamed > 0 ? counted(count, "allocation") + " made during the run outlived it"
                        : "the run freed " + counted(count, "allocation") + " made before it",
            unnamed > 0 ? " (no node's callback made it: the host did)"
                        : " (what was made before the run is no node's)");
    }
    if (run_.filesLeft > 0) {
      found(reportNode_, "leak",
            counted(static_cast<std::uint64_t>(run_.filesLeft), "file descriptor") + " left open");
    }
  }

  void hook() {
    if (!run_.hookFinding.empty()) found(reportNode_, "harness", run_.hookFinding);
  }

  // Whether the failure was of a call whose result may be ignored, and
  // happened: then only the checks above apply.
  bool ignorable() const {
    const std::optional<FailurePoint>& failure = c_.failure;
    return failure && !failure->allocation() && resultMayBeIgnored(failure->functionName()) &&
           run_.reached;
  }

  // The report: the failure reached the checker as it should.
  bool reported() {
    const std::optional<FailurePoint>& failure = c_.failure;
    if (!run_.failed()) return true;
    if (!failure) {
      found(reportNode_, "report", "failed without an injected failure: " + firstLine());
      return false;
    }
    if (run_.reportKind == RunRecord::Report::Protocol && run_.failures.empty()) {
      found("", "report", "the failure was reported without a node named: " + firstLine(), "");
      return true;
    }
    if (run_.reportKind == RunRecord::Report::Exception &&
        !(failure->allocation() && run_.exceptionOutOfMemory)) {
      found("", "report", "the run ended with an exception no node reported: " + firstLine(), "");
      return true;
    }
    if (failure->allocation() || !isCFunction(failure->functionName())) return true;
    // The node (or the plugin) gave the injected code on.
    std::optional<CVPError> code;
    if (run_.reportKind == RunRecord::Report::Protocol) code = run_.failures.front().code;
    if (run_.reportKind == RunRecord::Report::Load) code = run_.loadCode;
    if (code && *code != failure->code) {
      // A producer that gave the code on to the sink that read it is not the
      // one that changed it: the sink is.
      std::string node = reportNode_;
      std::string how;
      if (run_.reportKind == RunRecord::Report::Protocol) {
        const StepFailure& first = run_.failures.front();
        if (first.step == Step::Reading && first.producerCode == failure->code &&
            !first.reader.empty()) {
          node = first.reader;
          how = " (its producer " + Host::quote(first.node) + " gave the injected code on)";
        }
      }
      found(node, "code",
            "returned code " + std::to_string(static_cast<int>(*code)) + " for the injected code " +
                std::to_string(static_cast<int>(failure->code)) + how + ": " + firstLine());
    }
    return true;
  }

  // Output: in the host's schedule, the clean run's bytes (a beginning of
  // them after a failure, unless consumers together fell out of step);
  // outside it, the same lines in any order. A run whose values differ
  // too names the node its values finding named (the output follows from
  // the values); else the writer of what differs, and output that is only
  // cut short after an absorbed failure the node whose callback made the
  // failing call.
  void outputKept() {
    const OutputComparison& output = run_.outputAgainstClean;
    // Streams on worker threads interleave their lines.
    const bool linesInAnyOrder = c_.scheduled || run_.threaded;
    const bool same = linesInAnyOrder ? output.sameLines : output.same;
    if (same) return;
    const std::string sizes = counted(output.bytes, "byte") + " against " +
                              counted(clean_.outputAgainstClean.bytes, "byte");
    std::string node;
    std::string what;
    if (!run_.failed()) {
      node = !valuesNode_.empty() ? valuesNode_
             : linesInAnyOrder    ? output.firstOtherLineBy
                                  : output.firstOtherByteBy;
      if (node.empty() && run_.reached) node = run_.failedCallBy;
      what = std::string(run_.reached ? "absorbed the failure, but the output is not the clean "
                                        "run's: "
                                      : "the output is not the clean run's: ") +
             sizes + (c_.scheduled ? std::string() : whereOutputDiffers(output));
    } else {
      const bool anyOrder = linesInAnyOrder || clean_.consumersTogether;
      if (anyOrder ? output.linesWithin : output.beginning) {
        allowed(reportNode_, "output", "the output is not the clean run's: " + sizes,
                anyOrder ? "a run whose failure was reported may leave out lines of the clean "
                           "run's output"
                         : "a run whose failure was reported may end its output early");
        return;
      }
      node = !valuesNode_.empty() ? valuesNode_
             : anyOrder           ? output.firstOtherLineBy
                                  : output.firstOtherByteBy;
      what = "wrote output the clean run does not have before the failure" +
             (anyOrder ? std::string() : whereOutputDiffers(output));
    }
    if (!context_.compareOutput) {
      allowed(node, "output", what, "--compare values leaves standard output out");
    } else if (!allowAll_.empty()) {
      allowed(node, "output", what, allowAll_);
    } else {
      found(node, "output", what);
    }
  }

  // "; from byte 5 on: "..." where the clean run has "..."", each side
  // escaped, cut at OutputComparison::kExcerpt bytes.
  static std::string whereOutputDiffers(const OutputComparison& output) {
    const auto excerpt = [](const std::string& bytes) {
      if (bytes.empty()) return std::string("its end");
      return Host::quote(bytes) + (bytes.size() == OutputComparison::kExcerpt ? "..." : "");
    };
    return "; from byte " + std::to_string(output.firstDifference) +
           " on (counted from 0): " + excerpt(output.excerpt) + " where the clean run has " +
           excerpt(output.cleanExcerpt);
  }

  // Every consumer's values, each with the producer it came from: the
  // clean run's, whole, or a beginning of them for one the report names.
  // Without a failure every one runs.
  void valuesKept() {
    const bool failed = run_.failed();
    for (const SinkRecord& cleanSink : clean_.sinks) {
      if (failed || std::any_of(run_.sinks.begin(), run_.sinks.end(),
                                [&](const SinkRecord& s) { return s.node == cleanSink.node; })) {
        continue;
      }
      if (!allowAll_.empty()) {
        allowed(cleanSink.node, "values", "did not run", allowAll_);
        continue;
      }
      noteValuesNode(cleanSink.node);
      found(cleanSink.node, "values",
            run_.reached ? "absorbed the failure: the run succeeded, but it did not run"
                         : "did not run");
    }
    for (const SinkRecord& sink : run_.sinks) {
      const auto cleanSink = std::find_if(clean_.sinks.begin(), clean_.sinks.end(),
                                          [&](const SinkRecord& s) { return s.node == sink.node; });
      if (cleanSink == clean_.sinks.end()) continue;
      const TraceComparison traces = compareTraces(sink, *cleanSink);
      const bool whole =
          sink.values == cleanSink->values && sink.bytes == cleanSink->bytes && traces.same;
      if (whole) continue;
      const bool beginning =
          sink.values <= cleanSink->values && sink.bytes <= cleanSink->bytes && traces.beginning;
      std::string what = "read " + counted(sink.values, "value") + " (" +
                         counted(sink.bytes, "byte") + ") where the clean run read " +
                         std::to_string(cleanSink->values) + " (" +
                         counted(cleanSink->bytes, "byte") + ")";
      if (sink.values == cleanSink->values && !traces.same) {
        what = "read other values than the clean run, or in another order";
      }
      // With streams on worker threads, a failure stops the streams beside
      // it at their next step: their consumers read a beginning too.
      if (failed && beginning &&
          (named(sink.node) || (outOfMemory() && sink.failed) || run_.threaded)) {
        allowed(sink.node, "values", what,
                named(sink.node)                 ? "a consumer the report names may stop early"
                : (outOfMemory() && sink.failed) ? "a consumer whose run failed as memory ran out "
                                                   "may stop early"
                                                 : "a failure stops the streams that run beside "
                                                   "it on worker threads at their next step");
        continue;
      }
      if (!allowAll_.empty()) {
        allowed(sink.node, "values", what, allowAll_);
        continue;
      }
      std::string producer = traces.producer;
      if (auto through = producerThroughTransforms(run_, clean_, producer)) {
        producer = std::move(*through);
      }
      if (!producer.empty()) {
        noteValuesNode(producer);
        if (std::find(producersNamed_.begin(), producersNamed_.end(), producer) !=
            producersNamed_.end()) {
          continue;
        }
        producersNamed_.push_back(producer);
        what.insert(0, "gave other values than in the clean run (its consumer " +
                           Host::quote(sink.node) + " ");
        what += ")";
      } else {
        noteValuesNode(sink.node);
      }
      if (!failed && run_.reached) {
        what.insert(0, "absorbed the failure: the run succeeded, but it ");
      } else if (failed) {
        what += "; the report does not name it: " + firstLine();
      }
      found(producer.empty() ? sink.node : producer, "values", what);
    }
  }

  // From here on every difference of output or values is allowed, by
  // `rule`: the failing call's result may be ignored.
  void allowEveryDifference(std::string rule) { allowAll_ = std::move(rule); }

 private:
  // A finding; one without a node says why none is named: `whyNone`, or
  // what is true of every finding of its kind without one ("" when `what`
  // says it already).
  void found(std::string node, const char* kind, std::string what, const char* whyNone = nullptr) {
    if (node.empty()) what += whyNone != nullptr ? whyNone : whyNoNode(kind);
    findings_.push_back({c_, std::move(node), kind, where_, std::move(what)});
  }

  // A difference that `rule` allows: no finding, but listed with --all.
  void allowed(std::string node, const char* kind, std::string what, std::string rule) {
    if (allowed_ == nullptr) return;
    allowed_->push_back({c_, std::move(node), kind, where_, std::move(what), std::move(rule)});
  }

  void noteValuesNode(const std::string& node) {
    if (valuesNode_.empty()) valuesNode_ = node;
  }

  static const char* whyNoNode(std::string_view kind) {
    if (kind == "output") {
      return " (no node's callback was running when what differs was written, or the output "
             "is only cut short)";
    }
    if (kind == "leak") return " (the host counts them for the whole process, not by node)";
    if (kind == "harness") return " (the harness checks the run as a whole)";
    if (kind == "code") return " (a plugin's load returned it, before any node was made)";
    if (kind == "report") return " (no failed step named a node)";
    return " (no node's callback was running)";
  }

  // Whether a failed step names `node`: at fault, or as the sink it failed
  // under.
  bool named(const std::string& node) const {
    return std::any_of(run_.failures.begin(), run_.failures.end(),
                       [&](const StepFailure& f) { return f.node == node || f.reader == node; });
  }

  // Whether the run ended as memory ran out under an allocation failure,
  // before the host could record whose step failed (its record needs
  // memory too): every consumer whose run failed may then have stopped
  // early, and only one that returned success has lost values.
  bool outOfMemory() const {
    return c_.failure && c_.failure->allocation() &&
           run_.reportKind == RunRecord::Report::Exception && run_.exceptionOutOfMemory;
  }

  // " in the unload callback of plugin ..." when one ran as the run ended,
  // and then why no node is named.
  std::string inUnload() const {
    return run_.unloadingPlugin.empty()
               ? std::string()
               : " in the unload callback of plugin " + run_.unloadingPlugin;
  }
  const char* whyNoNodeInUnload() const {
    return run_.unloadingPlugin.empty() ? nullptr : " (a plugin's, not a node's)";
  }

  // ", in its callback under the read of consumer "S"", when a consumer's
  // read led to the node's callback that ran.
  std::string underTheRead() const {
    if (run_.readFor.empty()) return "";
    return ", in its callback under the read of consumer " + Host::quote(run_.readFor);
  }

  std::string firstLine() const { return run_.report.substr(0, run_.report.find('\n')); }

  void crashed() {
    if (run_.parentKilled) {
      found(run_.runningNode, "crash",
            "killed its parent process with " + signalName(run_.status) +
                " (the check's own process above the run, where the host would be)");
      return;
    }
    // What it said last (the C++ runtime's "terminate called ...", the
    // host's stack overflow report) tells where.
    std::string_view said = run_.errors;
    while (said.ends_with('\n')) said.remove_suffix(1);
    said.remove_prefix(std::min(said.size(), said.rfind('\n') + 1));  // npos + 1 is 0
    found(run_.runningNode, "crash",
          "crashed" + inUnload() + ": " + signalName(run_.status) + underTheRead() +
              (said.empty() ? "" : "; its last words: " + Host::printable(said)),
          whyNoNodeInUnload());
  }

  void exited() {
    // A sanitizer ends a process it found at fault with a report and an
    // exit status of its own; its death callback said so.
    if (run_.sanitizerEnded) {
      found(run_.runningNode, "crash",
            "crashed: " + (run_.sanitizerSummary.empty()
                               ? "its sanitizer ended it for a fault (exit status " +
                                     std::to_string(run_.status) +
                                     "); the report is on the run's standard error"
                               : Host::printable(run_.sanitizerSummary)));
      return;
    }
    found(run_.runningNode, "exit",
          "ended the process (exit status " + std::to_string(run_.status) + ") during the run");
  }

  const CheckContext& context_;
  const RunRecord& clean_;
  const Case& c_;
  const RunRecord& run_;
  std::string where_;
  std::string reportNode_;                   // the node of the first failed step
  std::vector<std::string> producersNamed_;  // for other values, in this run
  std::string valuesNode_;                   // the first node a values finding named
  std::string allowAll_;                     // the rule that allows every difference, if any
  std::vector<Finding> findings_;
  std::vector<Finding>* allowed_;
};

}  // namespace

std::vector<Finding> checkRun(const CheckContext& context, const Case& c, const RunRecord& run,
                              std::vector<Finding>* allowed) {
  RunChecks checks(context, c, run, allowed);
  if (!checks.warmUpLeftTheProcessAsItWas()) return checks.take();
  if (!checks.ended()) return checks.take();
  checks.protocolKept();
  checks.noGlobalData();
  checks.nothingLeft();
  checks.hook();
  if (checks.ignorable()) {
    checks.allowEveryDifference("the interface lets a plugin ignore the result of " +
                                std::string(c.failure->functionName()));
  } else if (!checks.reported()) {
    return checks.take();
  }
  // Values first: output cut short after an absorbed failure names the
  // node whose values differ.
  checks.valuesKept();
  checks.outputKept();
  return checks.take();
}

TraceComparison compareTraces(const SinkRecord& sink, const SinkRecord& clean) {
  if (sink.traceCompared) return {sink.traceSame, sink.traceBeginning, sink.traceProducer};
  TraceComparison comparison;
  comparison.same = sink.trace == clean.trace;
  comparison.beginning = sink.trace.size() <= clean.trace.size() &&
                         std::equal(sink.trace.begin(), sink.trace.end(), clean.trace.begin()) &&
                         !endTraced(sink.trace);
  if (!comparison.same) comparison.producer = producerAtFault(sink, clean);
  return comparison;
}

OutputComparison compareOutput(const std::string& clean, const std::string& output,
                               const OutputWriter& writerAt) {
  OutputComparison comparison;
  if (writerAt) {
    const auto differs = std::mismatch(output.begin(), output.end(), clean.begin(), clean.end());
    if (differs.first != output.end()) {
      comparison.firstOtherByteBy =
          writerAt(static_cast<std::size_t>(differs.first - output.begin()));
    }
    // The first line whose copies outnumber the clean run's.
    std::map<std::string_view, std::int64_t> left;
    for (const std::string_view line : sortedLines(clean)) ++left[line];
    for (std::size_t at = 0; at < output.size();) {
      const std::size_t end = std::min(output.find('\n', at), output.size() - 1) + 1;
      if (--left[std::string_view(output).substr(at, end - at)] < 0) {
        comparison.firstOtherLineBy = writerAt(at);
        break;
      }
      at = end;
    }
  }
  comparison.bytes = output.size();
  comparison.same = output == clean;
  if (!comparison.same) {
    const auto at = static_cast<std::size_t>(
        std::mismatch(output.begin(), output.end(), clean.begin(), clean.end()).first -
        output.begin());
    comparison.firstDifference = at;
    comparison.cleanExcerpt = clean.substr(std::min(at, clean.size()), OutputComparison::kExcerpt);
    comparison.excerpt = output.substr(at, OutputComparison::kExcerpt);
  }
  comparison.beginning = clean.compare(0, output.size(), output) == 0;
  const std::vector<std::string_view> cleanLines = sortedLines(clean);
  const std::vector<std::string_view> lines = sortedLines(output);
  comparison.sameLines = lines == cleanLines;
  comparison.linesWithin =
      std::includes(cleanLines.begin(), cleanLines.end(), lines.begin(), lines.end());
  return comparison;
}

}  // namespace Corvel::Check
