/*
 * Runs one stream of a plan: creates its nodes, connects their iterators, lets the sinks read, and
 * tears everything down. The order is start(), consume(), then finish(), which the destructor
 * repeats for whatever is left. Each call into a plugin goes through failureOf(), which turns a
 * returned code or an exception into an Outcome; failureLine() makes that a StepFailure, and
 * RunError carries one or more of them to the caller. While sinks run, failures are gathered in
 * their Consumer records instead of thrown, and consume() throws them together at the end. Those
 * records, built by setUpConsumers(), are shared by the iterators, the schedule and the
 * statistics.
 */
#include "Stream.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "FaultHandler.hpp"
#include "Fiber.hpp"
#include "MessageText.hpp"
#include "Quote.hpp"
#include "ScopeExit.hpp"
#include "StepFailure.hpp"
#include "Ticks.hpp"

namespace Corvel::Host {

namespace {

std::string linesOf(const std::vector<StepFailure>& failures) {
  return joined(failures, "\n", [](const StepFailure& failure) { return failure.text; });
}

}  // namespace

// The base class is initialized first, so linesOf() reads the list before it is moved from.
// Holding it through a shared pointer lets copies of the exception share one list.
RunError::RunError(std::vector<StepFailure> failures)
    : std::runtime_error(linesOf(failures)),
      failures_(std::make_shared<const std::vector<StepFailure>>(std::move(failures))) {}

// For an error that no single node caused: the list gets one Protocol failure with empty node and
// type names, so that code walking the failures still finds the text there.
RunError::RunError(const std::string& text)
    : RunError(std::vector<StepFailure>{{"", "", Step::Protocol, "", std::nullopt, false, text}}) {}

// True only if an interrupted call explains every failure: one EINTR beside one ordinary failure
// gives false. The test for an empty list is needed because all_of is true of no elements.
bool RunError::interrupted() const noexcept {
  return !failures_->empty() &&
         std::all_of(failures_->begin(), failures_->end(),
                     [](const StepFailure& failure) { return failure.interrupted; });
}

namespace {

// What went wrong in one call into a plugin.
struct Outcome {
  std::optional<CVPError> code;  // none: it threw
  bool outOfMemory = false;      // it threw std::bad_alloc
  bool interrupted = false;      // it threw std::system_error of EINTR
  std::string text;              // "failed with code N (description): message", "threw: text"
};

// Runs one call into a plugin; returns what went wrong, or nothing.
template <class Call>
std::optional<Outcome> failureOf(Call call) {
  // The handlers go from derived to base: std::bad_alloc and std::system_error must come before
  // std::exception, or their flags would never be set. The last one keeps an exception of a
  // foreign type from leaving this function.
  CVPError code;
  try {
    code = call();
  } catch (const std::bad_alloc& error) {
    return Outcome{std::nullopt, true, false, "threw: " + printable(error.what())};
  } catch (const std::system_error& error) {
    return Outcome{std::nullopt, false, error.code() == std::errc::interrupted,
                   "threw: " + printable(error.what())};
  } catch (const std::exception& error) {
    return Outcome{std::nullopt, false, false, "threw: " + printable(error.what())};
  } catch (...) {
    return Outcome{std::nullopt, false, false, "threw an unknown exception"};
  }
  if (code == CVP_SUCCESS) return std::nullopt;
  // describeFailure() takes the thread's pending message and clears it, so it is called here once
  // per failure and the text is kept in the Outcome for whoever reports it.
  return Outcome{code, false, false, "failed with " + describeFailure(code)};
}

// The failure of `node` in `step` (its words `said`), its text the report's
// line; told to the failure listener.
StepFailure failureLine(const CVPNode_& node, Step step, const std::string& said,
                        const Outcome& outcome, const CVPNode_* reader = nullptr,
                        CVPError producerCode = CVP_SUCCESS) {
  // The fields are filled by position, in the order StepFailure declares them. The text is put
  // together from three parts, as in: node "P" (Printer): run threw: no such file.
  StepFailure failure{node.name,
                      node.type->name,
                      step,
                      reader != nullptr ? reader->name : "",
                      outcome.code,
                      outcome.outOfMemory,
                      describeNode(node) + ": " + said + " " + outcome.text,
                      outcome.interrupted};
  // CVP_SUCCESS stands for "no code from the producer", so the field stays empty when the producer
  // threw or gave no value.
  if (producerCode != CVP_SUCCESS) failure.producerCode = producerCode;
  noteStepFailure(failure);
  return failure;
}

// Runs one call into a plugin for `node`; a failure becomes a RunError that
// names the node, the step and the code or the exception's text.
// A crash meanwhile is reported in the same words.
template <class Call>
void checked(const CVPNode_& node, Step step, const std::string& said, Call call) {
  // The activity borrows the characters of `said`, which has to outlive `doing`. The inner scope
  // ends before the failure line is built and the listener is told, so that this work no longer
  // counts as the node's step.
  const Activity activity{.node = &node, .step = said.c_str()};
  std::optional<Outcome> failure;
  {
    const Doing doing(activity);
    failure = failureOf(call);
  }
  if (failure) throw RunError({failureLine(node, step, said, *failure)});
}

// Runs a sink's run callback. A failure names the producing node when one of
// its iterator callbacks failed under the sink, else the sink.
std::optional<StepFailure> runSink(Consumer& consumer) {
  // The sink's own result decides: if its run succeeds, nothing is reported, even when
  // failedProducer was set by a read on the way.
  auto failure = failureOf([&] { return runNode(*consumer.sink); });
  if (!failure) return std::nullopt;
  if (consumer.failedProducer != nullptr) {
    // With transforms between, the node that read the failing producer need not be the sink. If
    // producer A feeds transform T and sink S reads T, A is at fault and the text says it was
    // reading its output for T on a read of S. The code in the Outcome is still the one the sink
    // returned.
    const CVPNode_* readFor = consumer.failedFor != nullptr ? consumer.failedFor : consumer.sink;
    return failureLine(
        *consumer.failedProducer, Step::Reading,
        "reading its output for " + describeNode(*readFor) +
            (readFor != consumer.sink ? " on a read of " + describeNode(*consumer.sink)
                                      : std::string()),
        *failure, consumer.sink, consumer.failedProducerCode);
  }
  return failureLine(*consumer.sink, Step::Run, "run", *failure);
}

// "destroying the iterator of node "P" (Printer)'s input 0"
std::string destroyingInput(const CVPNode_& consumer, std::size_t input) {
  return "destroying the iterator of " + describeNode(consumer) + "'s input " +
         std::to_string(input);
}

// Once a sink's run is over, its inputs' iterators are released, so that a
// sink that stopped early holds no element of the stream while the others
// go on. Appends the failures to `failures`.
// A transform whose last output iterator is released lets go of its own
// inputs the same way, so that nothing upstream of it is read or cached for
// it any more, and holds no other consumer back.
void releaseInputs(ConsumerRecord& reader, CVPNode_& consumer, std::vector<StepFailure>& failures) {
  // An iterator already released is skipped, so that a second pass over the same inputs does
  // nothing. A failure is added to the list and the loop goes on, since the remaining inputs must
  // be let go of as well.
  for (std::size_t input = 0; input < consumer.inputs.size(); ++input) {
    CVPIterator_* iterator = consumer.inputs[input].get();
    if (iterator == nullptr || iterator->released) continue;
    reader.callingProducer = iterator->node;  // whom a crash names
    auto failure = failureOf([&] { return releaseIterator(*iterator); });
    reader.callingProducer = nullptr;
    if (failure) {
      failures.push_back(failureLine(*iterator->node, Step::ReleasingInput,
                                     destroyingInput(consumer, input), *failure, &consumer));
    }
    if (ConsumerRecord* upstream = iterator->node->reads) {
      auto& transform = static_cast<TransformConsumer&>(*upstream);
      // A transform with two open outputs goes to 1 at the first release and stays in use; the
      // second takes it to 0, marks it finished and walks up into its own inputs. The test against
      // 0 keeps the count from wrapping around. The count drops even if the release failed, and
      // `reader` stays the record the walk began with.
      if (transform.openOutputs != 0 && --transform.openOutputs == 0) {
        transform.finished = true;
        releaseInputs(reader, *transform.node, failures);
      }
    }
  }
}

void releaseInputs(Consumer& consumer, std::vector<StepFailure>& failures) {
  releaseInputs(consumer, *consumer.sink, failures);
}

}  // namespace

// Takes the stream at `index`, throwing std::out_of_range if there is none, and leaves every node
// slot null until createNodes(). The name lists the nodes that are not sinks: producers A and B
// with sink C give "A, B". Without such names the first node's is used, so the stream must have at
// least one node.
Stream::Stream(Plan& plan, std::size_t index) : plan_(plan), planned_(plan.streams.at(index)) {
  nodes_.resize(planned_.nodes.size());
  std::vector<std::string_view> producers;
  for (const std::size_t i : planned_.nodes) {
    if (!plan.nodes[i].type->sink) producers.push_back(plan.nodes[i].name);
  }
  name_ = joined(producers, ", ");
  if (name_.empty()) name_ = plan.nodes[planned_.nodes.front()].name;
}

// A destructor has nobody to report to, so failures are dropped. After an earlier finish() all
// slots are null and this does nothing.
Stream::~Stream() {
  finish(nullptr);
}

// Maps a node's index in the plan to its slot in nodes_. The binary search needs planned_.nodes in
// ascending order: with {2, 5, 9}, node 5 is slot 1, while node 4 lands on the 5, does not match,
// and throws.
std::size_t Stream::memberOf(std::size_t node) const {
  const auto at = std::lower_bound(planned_.nodes.begin(), planned_.nodes.end(), node);
  if (at == planned_.nodes.end() || *at != node) {
    throw std::out_of_range("node " + std::to_string(node) + " is not in this stream");
  }
  return static_cast<std::size_t>(at - planned_.nodes.begin());
}

CVPNode_* Stream::node(std::size_t node) {
  return nodes_[memberOf(node)].get();
}

void Stream::createNodes() {
  for (std::size_t member = 0; member < nodes_.size(); ++member) {
    PlannedNode& planned = plan_.nodes[planned_.nodes[member]];
    auto& created = nodes_[member];
    // The settings are moved out of the plan, so a planned stream can be started only once. The
    // node is stored in its slot before its create callback runs, so that finish() still finds it
    // if that callback fails.
    created = newNode(*planned.type, planned.name, std::move(planned.settings));  // used once
    checked(*created, Step::Create, "create", [&] { return createNode(*created); });
  }
}

void Stream::start() {
  createNodes();
  // Every producing node runs after the nodes that feed it, whose runs
  // connected its inputs; links are grouped by producer, in node order.
  const bool ordered = !planned_.producers.empty();
  // Without a list of producers the nodes are taken in their own order, and the sinks among them
  // are skipped below.
  const std::size_t producers = ordered ? planned_.producers.size() : planned_.nodes.size();
  for (std::size_t p = 0; p < producers; ++p) {
    const std::size_t i = ordered ? planned_.producers[p] : planned_.nodes[p];
    CVPNode_& producer = *nodes_[memberOf(i)];
    if (producer.type->sink) continue;
    checked(producer, Step::Run, "run", [&] { return runNode(producer); });
    // The links are sorted by their producer's index but the producers run in dependency order, so
    // each one searches for its group. If the links' producers are 0, 0, 3, 3, 3, then producer 3
    // starts at the third link and the loop ends where `from` changes.
    auto link = std::lower_bound(
        planned_.links.begin(), planned_.links.end(), i,
        [&](std::size_t l, std::size_t node) { return plan_.links[l].from < node; });
    for (; link != planned_.links.end() && plan_.links[*link].from == i; ++link) {
      const PlannedLink& planned = plan_.links[*link];
      const CVPIterator_* begin = producer.beginIterators[planned.output].get();
      // A run callback may report success and still leave an output unset. No code was returned
      // for that, so the failure is built by hand as a Protocol one and told to the listener here,
      // which checked() does for the others.
      if (begin == nullptr) {
        const StepFailure failure{producer.name,
                                  producer.type->name,
                                  Step::Protocol,
                                  "",
                                  std::nullopt,
                                  false,
                                  describeNode(producer) + ": run did not set up output " +
                                      std::to_string(planned.output)};
        noteStepFailure(failure);
        throw RunError({failure});
      }
      // Each link gets a copy of its own, so two consumers of one output advance independently.
      CVPNode_& consumer = *nodes_[memberOf(planned.to)];
      checked(producer, Step::CopyingBegin, "copying the begin iterator",
              [&] { return copyIterator(*begin, planned.view, consumer.inputs[planned.input]); });
    }
    // The begin iterators go only after all links of this producer were copied from them. Outputs
    // that no link uses are covered too.
    for (auto& begin : producer.beginIterators) {
      checked(producer, Step::DestroyingBegin, "destroying the begin iterator",
              [&] { return destroyIterator(begin); });
    }
  }
  setUpConsumers();
}

// Builds one record per sink and one per transform, a transform being a node that is no sink but
// has inputs. They are counted first because inputs and nodes keep raw pointers to the records,
// whose arrays must therefore never be reallocated.
void Stream::setUpConsumers() {
  std::size_t sinks = 0;
  std::size_t transforms = 0;
  for (const auto& member : nodes_) {
    if (member->type->sink) {
      ++sinks;
    } else if (!member->inputs.empty()) {
      ++transforms;
    }
  }
  consumers_ = std::make_unique<Consumer[]>(sinks);
  consumerCount_ = sinks;
  // An index equal to the number of sinks means that no sink runs alone, which is how
  // runningSink() reads it.
  runningAlone_ = sinks;
  failureOrder_.reserve(sinks);
  if (transforms != 0) transforms_ = std::make_unique<TransformConsumer[]>(transforms);
  transformCount_ = transforms;
  std::size_t k = 0;
  std::size_t t = 0;
  for (const auto& member : nodes_) {
    ConsumerRecord* record = nullptr;
    if (member->type->sink) {
      Consumer& consumer = consumers_[k++];
      consumer.sink = member.get();
      record = &consumer;
    } else if (!member->inputs.empty()) {
      TransformConsumer& transform = transforms_[t++];
      transform.node = member.get();
      member->reads = &transform;
      record = &transform;
    } else {
      continue;
    }
    record->readBy = member.get();
    for (auto& input : member->inputs) {
      if (input == nullptr) continue;
      input->consumer = record;
      if (ConsumerRecord* upstream = input->node->reads) {
        ++static_cast<TransformConsumer*>(upstream)->openOutputs;
      }
    }
  }
  // A transform that feeds nobody is never read: it lets go of its inputs
  // now, and holds nobody back.
  for (std::size_t c = 0; c < transforms; ++c) {
    TransformConsumer& transform = transforms_[c];
    // The finished test matters because releases cascade: if T1 at index 0 feeds T2 at index 1 and
    // T2 feeds nobody, T1 is passed over with one open output, then T2's release brings it to 0
    // and finishes it from within releaseInputs().
    if (transform.openOutputs != 0 || transform.finished) continue;
    transform.finished = true;
    std::vector<StepFailure> failures;
    releaseInputs(transform, *transform.node, failures);
    if (!failures.empty()) throw RunError(std::move(failures));
  }
  // The window holds on every output: each output's consumers keep within
  // it of each other (StreamSchedule::Windows).
  if (transforms == 0) return;
  windows_.emplace();
  // Sinks come first, so that a record's index below `sinks` is also its index in consumers_;
  // transform t is found at sinks + t. The two lists must stay parallel.
  for (std::size_t c = 0; c < sinks; ++c) {
    windows_->records.push_back(&consumers_[c]);
    windows_->finished.push_back(&consumers_[c].finished);
  }
  for (std::size_t c = 0; c < transforms; ++c) {
    windows_->records.push_back(&transforms_[c]);
    windows_->finished.push_back(&transforms_[c].finished);
  }
  const auto recordOf = [&](const CVPNode_* node) {
    for (std::size_t r = 0; r < windows_->records.size(); ++r) {
      if (windows_->records[r]->readBy == node) return r;
    }
    return windows_->records.size();
  };
  windows_->groupsOf.resize(windows_->records.size());
  for (const std::size_t i : planned_.producers) {
    const CVPNode_* producer = nodes_[memberOf(i)].get();
    for (std::uint32_t output = 0; output < producer->type->producers.size(); ++output) {
      // A group holds the distinct readers of one output: a consumer that reads it through two
      // inputs is entered once. With two sinks and one transform, an output read by the first sink
      // and the transform gives {0, 2}. An output with a single reader has nobody to keep pace
      // with and gets no group.
      std::vector<std::size_t> group;
      for (const std::size_t l : planned_.links) {
        const PlannedLink& link = plan_.links[l];
        if (link.from != i || link.output != output) continue;
        const std::size_t r = recordOf(nodes_[memberOf(link.to)].get());
        if (std::find(group.begin(), group.end(), r) == group.end()) group.push_back(r);
      }
      if (group.size() < 2) continue;
      // The size of `groups` before the push is the index the new group will have, so the members
      // must be noted before the group is moved in.
      for (const std::size_t r : group) windows_->groupsOf[r].push_back(windows_->groups.size());
      windows_->groups.push_back(std::move(group));
    }
  }
}

// Nothing may escape from here, so every failure ends up in the consumer's record. The inputs are
// released even after a failed run, since the other sinks may still be reading the same producers.
void Stream::runConsumer(std::size_t k) noexcept {
  Consumer& consumer = consumers_[k];
  // A failure whose text could not be built still counts.
  try {
    if (auto failure = runSink(consumer)) consumer.failures.push_back(std::move(*failure));
  } catch (...) {
    consumer.failed = true;
  }
  try {
    releaseInputs(consumer, consumer.failures);
  } catch (...) {
    consumer.failed = true;
  }
  consumer.finished = true;
  consumer.failed = consumer.failed || !consumer.failures.empty();
  // Consumers enter in the order they ended, each at most once, which is the order consume()
  // reports them in.
  if (consumer.failed) failureOrder_.push_back(k);  // reserved: does not throw
}

// Lets the sinks read the stream to its end, together or one after another, then works out the
// times and throws one RunError with all failures. The times are set before that throw, so
// appendStats() can still describe a stream whose sinks failed.
void Stream::consume(const RunOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const TickRate rate;
  for (std::size_t k = 0; k < consumerCount_; ++k) {
    // The stop flag is never null, so that readers can test it without checking the pointer first.
    consumers_[k].stop = options.stop != nullptr ? options.stop : &kNeverStopped;
    consumers_[k].timesProducers = options.timeProducers;
  }
  for (std::size_t t = 0; t < transformCount_; ++t) {
    transforms_[t].stop = options.stop != nullptr ? options.stop : &kNeverStopped;
    transforms_[t].timesProducers = options.timeProducers;
  }
  if (options.observer != nullptr) options.observer->streamStarted(*this);
  // Runs on a throw as well, so an observer that was told of the start is also told of the end.
  const Util::ScopeExit finished([&] {
    if (options.observer != nullptr) options.observer->streamFinished(*this);
  });
  if (consumerCount_ > 1 && !options.sequential) {
    consumeTogether(options);
  } else {
    // One after another, the first failure ends the loop: if the second of four sinks fails, the
    // last two never run and stay unfinished.
    for (std::size_t k = 0; k < consumerCount_ && failureOrder_.empty(); ++k) {
      const auto start = std::chrono::steady_clock::now();
      runningAlone_ = k;
      const Activity activity{.consumer = &consumers_[k]};
      const Doing doing(activity);
      runConsumer(k);
      runningAlone_ = consumerCount_;
      consumers_[k].turnTime = std::chrono::steady_clock::now() - start;
    }
  }
  wallTime_ = std::chrono::steady_clock::now() - started;
  for (std::size_t k = 0; k < consumerCount_; ++k) {
    consumers_[k].producerTime = rate.nanoseconds(consumers_[k].producerTicks);
  }
  for (std::size_t t = 0; t < transformCount_; ++t) {
    transformTimes_.emplace_back(rate.nanoseconds(transforms_[t].servedTicks),
                                 rate.nanoseconds(transforms_[t].producerTicks));
  }
  // Failures are listed by the order in which their sinks ended, and within a sink its run comes
  // before its releases.
  if (failureOrder_.empty()) return;
  std::vector<StepFailure> failures;
  for (const std::size_t k : failureOrder_) {
    const Consumer& consumer = consumers_[k];
    if (consumer.failures.empty()) {  // its text could not be made
      const CVPNode_& sink = *consumer.sink;
      failures.push_back({sink.name, sink.type->name, Step::Run, "", std::nullopt, false,
                          describeNode(sink) + ": run failed"});
    } else {
      failures.insert(failures.end(), consumer.failures.begin(), consumer.failures.end());
    }
  }
  throw RunError(failures);
}

// Why the consumers' stacks could not be mapped: no node is at fault, but a
// limit of the process, which the message names with what each consumer
// needs and the way out.
std::string Stream::stacksFailure(const std::system_error& error) const {
  // Shifting by 20 turns bytes into whole MiB, by 10 into the KiB that ulimit -v counts in. If a
  // stack took 8 MiB and its guard 1 MiB, three consumers would be reported as 9 MiB each and 27
  // MiB in all.
  const std::size_t stack = fiberStackBytes();
  const std::size_t each = stack + kStackGuardBytes;
  std::string limit;
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    limit = "the address space limit (ulimit -v " + std::to_string(space.rlim_cur >> 10) + " KiB)";
  } else {
    limit = "the limit on memory mappings (vm.max_map_count) or the memory available";
  }
  return "stream " + name_ + ": cannot run its " + std::to_string(consumerCount_) +
         " consumers together: each reserves " + std::to_string(each >> 20) +
         " MiB of address space (a stack of " + describeStackSize(stack) + ", and " +
         std::to_string(kStackGuardBytes >> 20) + " MiB of guard), " +
         std::to_string((each >> 20) * consumerCount_) + " MiB in all, and mapping them hit " +
         limit + ": " + std::strerror(error.code().value()) +
         "; --sequential runs them one after another, on one stack";
}

void Stream::consumeTogether(const RunOptions& options) {
  // Uses the observer without a check, so it is passed on only if `followed` is true, which
  // requires one. An index past the consumers is told as null.
  const StreamSchedule::TurnListener listener = [&](std::size_t k) {
    options.observer->turnTaken(k < consumerCount_ ? consumers_[k].sink : nullptr);
  };
  const bool followed = options.observer != nullptr && options.observer->followsTurns();
  StreamSchedule schedule({consumers_.get(), consumerCount_},
                          options.window.value_or(defaultWindow(consumerCount_)), options.choose,
                          followed ? &listener : nullptr, windows_ ? &*windows_ : nullptr);
  // runningSink() reaches the schedule through this pointer to a local object. The scope exit is
  // declared after the schedule and so clears the pointer before the schedule is destroyed, also
  // on a throw.
  schedule_ = &schedule;
  const Util::ScopeExit over([this] { schedule_ = nullptr; });
  try {
    schedule.run([this](std::size_t k) { runConsumer(k); });
    // Reached only if the run did not throw. A std::system_error caught below cannot be a
    // plugin's, since runConsumer() lets none out.
    windowGrowth_ = schedule.stepsPastWindow();
  } catch (const std::system_error& error) {
    throw RunError(stacksFailure(error));
  }
}

// While sinks run together the schedule knows who holds the turn; otherwise runningAlone_ does.
// Null means that no sink is running, as before the first turn or between two sequential ones.
const CVPNode_* Stream::runningSink() const {
  if (schedule_ != nullptr) return consumers_[schedule_->holder()].sink;
  return runningAlone_ < consumerCount_ ? consumers_[runningAlone_].sink : nullptr;
}

void Stream::appendStats(std::vector<SinkStats>& sinks, std::vector<StreamStats>& streams) const {
  std::size_t ran = 0;
  std::chrono::nanoseconds reading{};
  for (std::size_t k = 0; k < consumerCount_; ++k) {
    const Consumer& consumer = consumers_[k];
    // Sinks that were never run to their end are left out, as those after a failure in sequential
    // mode; one that failed still counts. If none is left, the stream gets no entry at all.
    if (!consumer.finished) continue;
    // A sink's own time is its turns less what its producers took of them: 50 ms of turns with 30
    // ms in producers leaves 20 ms.
    sinks.push_back({consumer.sink->name, consumer.position, consumer.bytesRead.get(),
                     consumer.turnTime - consumer.producerTime, consumer.producerTime});
    reading += consumer.producerTime;
    ++ran;
  }
  if (ran == 0) return;
  std::vector<TransformStats> transforms;
  // The second bound covers a consume() that threw before the transforms' times were worked out,
  // when that list is still empty.
  for (std::size_t t = 0; t < transformCount_ && t < transformTimes_.size(); ++t) {
    const TransformConsumer& transform = transforms_[t];
    const auto& [served, upstream] = transformTimes_[t];
    // The two times are measured separately, so upstream may come out slightly larger. With 12
    // served and 13 upstream the result is 0 and not a negative time.
    transforms.push_back({transform.node->name, transform.position, transform.valuesRead,
                          transform.bytesRead.get(), transform.valuesOut,
                          served > upstream ? served - upstream : std::chrono::nanoseconds{},
                          upstream});
  }
  streams.push_back({name_, ran, wallTime_, reading, std::move(transforms), windowGrowth_});
}

// Tears the stream down, carrying on past each failure so that the remaining nodes are still
// destroyed. It may be called after a start() that threw halfway, hence the checks for null slots,
// and more than once, since each slot is null afterwards.
void Stream::finish(std::vector<StepFailure>* failures) {
  // Without `failures` nothing is described, so that this allocates nothing.
  const auto destroy = [&](const CVPNode_& node, Step step, const auto& said, auto call) {
    // stepName() gives a literal, so naming the step for a crash report needs no memory. The full
    // words come from `said`, which is called only once there is a failure to describe.
    const Activity activity{.node = &node, .step = stepName(step)};
    const Doing doing(activity);
    if (failures != nullptr) {
      if (auto failure = failureOf(call)) {
        failures->push_back(failureLine(node, step, said(), *failure));
      }
      return;
    }
    try {
      static_cast<void>(call());
    } catch (...) {  // ignored, as every failure here
    }
  };
  // Every input iterator still held, downstream first: the sinks', then
  // the transforms' from the last to run to the first.
  const auto releaseAll = [&](CVPNode_& consumer) {
    for (std::size_t input = 0; input < consumer.inputs.size(); ++input) {
      auto& iterator = consumer.inputs[input];
      if (iterator == nullptr || iterator->released) continue;
      destroy(
          *iterator->node, Step::DestroyingInput, [&] { return destroyingInput(consumer, input); },
          [&] { return releaseIterator(*iterator); });
    }
  };
  for (const auto& member : nodes_) {
    if (member != nullptr && member->type->sink) releaseAll(*member);
  }
  // The producers are in running order, so walking backwards reaches each transform before the
  // nodes that feed it. Testing before the decrement lets the unsigned index end after 0 without
  // wrapping: three producers give 2, 1, 0.
  for (std::size_t p = planned_.producers.size(); p-- > 0;) {
    const auto& member = nodes_[memberOf(planned_.producers[p])];
    if (member != nullptr) releaseAll(*member);
  }
  // Nodes are destroyed only after all iterators were released, because releasing one calls into
  // the node that produced it.
  for (auto& member : nodes_) {
    if (member == nullptr) continue;
    destroy(
        *member, Step::Destroy, [] { return std::string("destroy"); },
        [&] { return destroyNode(*member); });
    // With a list of retired iterators, these outlive their node and this stream. Whatever points
    // into the stream must be cut first, and assigning a new string gives the old text's memory
    // back.
    if (retired_ != nullptr) {
      for (auto& input : member->inputs) {
        if (input == nullptr) continue;
        input->text = std::string();  // its value's copy is of no use any more
        input->consumer = nullptr;    // its record goes with the stream
        try {
          retired_->push_back(std::move(input));
        } catch (const std::bad_alloc&) {  // freed with its node, as without a list
        }
      }
    }
    member->reads = nullptr;
    member.reset();
  }
}

}  // namespace Corvel::Host
