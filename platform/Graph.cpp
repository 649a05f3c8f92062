/*
 * Checks a pipeline description and runs it. The constructor resolves types, settings and links
 * and groups linked nodes into streams, without creating a node. run() creates all nodes, then
 * takes the streams in turn: producers run, their begin iterators are copied to the consumers'
 * inputs, the sinks consume, and the stream's nodes are destroyed. Plans, links, streams and nodes
 * share one index per pipeline element. Failures are gathered as text so that cleanup can go on,
 * and run() throws them joined. The settings move out of the plans, so a graph is run once.
 */
#include "Graph.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "Quote.hpp"

namespace Corvel::Host {
namespace {

std::string describeType(const std::string& name, const CVPNodeType_& type) {
  return "node " + quote(name) + " (" + type.name + ")";
}

// Runs one call into a plugin; returns what went wrong ("failed with code
// N (description): message", "threw: text"), or nothing.
template <class Call>
std::optional<std::string> failureOf(Call call) {
  CVPError code;
  try {
    code = call();
  } catch (const std::exception& error) {
    return std::string("threw: ") + error.what();
  } catch (...) {
    return std::string("threw an unknown exception");
  }
  if (code == CVP_SUCCESS) return std::nullopt;
  return "failed with " + describeFailure(code);
}

// Runs one call into a plugin for `node`; a failure becomes a RunError that
// names the node, the step and the code or the exception's text.
template <class Call>
void checked(const CVPNode_& node, const std::string& step, Call call) {
  if (auto failure = failureOf(call)) {
    throw RunError(describeNode(node) + ": " + step + " " + *failure);
  }
}

// Runs a sink's run callback. A failure names the producing node when one of
// its iterator callbacks failed under the sink, else the sink.
std::optional<std::string> runSink(CVPNode_& sink) {
  auto failure = failureOf([&] { return runNode(sink); });
  if (!failure) return std::nullopt;
  for (std::size_t i = 0; i < sink.inputs.size(); ++i) {
    const CVPIterator_* input = sink.inputs[i].get();
    if (input != nullptr && input->producerFailed) {
      return describeNode(*input->node) + ": reading its output for " + describeNode(sink) + " " +
             *failure;
    }
  }
  return describeNode(sink) + ": run " + *failure;
}

// "destroying the iterator of node "P" (Printer)'s input 0"
std::string destroyingInput(const CVPNode_& consumer, std::size_t input) {
  return "destroying the iterator of " + describeNode(consumer) + "'s input " +
         std::to_string(input);
}

// Once a sink's run is over, its inputs' iterators are released, so that a
// sink that stopped early holds no element of the stream while the others
// go on. Appends the failures to `failures`.
void releaseInputs(CVPNode_& sink, std::vector<std::string>& failures) {
  for (std::size_t input = 0; input < sink.inputs.size(); ++input) {
    CVPIterator_* iterator = sink.inputs[input].get();
    // An iterator that is already released is passed over. Releasing leaves the iterator object in
    // place, so its counters can still be read; destroyNodes() destroys it later.
    if (iterator == nullptr || iterator->released) continue;
    if (auto failure = failureOf([&] { return releaseIterator(*iterator); })) {
      failures.push_back(describeNode(*iterator->node) + ": " + destroyingInput(sink, input) + " " +
                         *failure);
    }
  }
}

// Totals over all inputs of the sink; the time is measured by the caller.
SinkStats statsOf(const CVPNode_& sink, std::chrono::nanoseconds time) {
  SinkStats stats{sink.name, 0, 0, time};
  for (const auto& input : sink.inputs) {
    if (input == nullptr) continue;
    stats.elements += input->valuesRead;
    stats.bytes += input->bytesRead.get();
  }
  return stats;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::int32_t parseInt(const std::string& where, const std::string& value) {
  std::int64_t number = 0;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  const auto [end, error] = std::from_chars(first, last, number);
  // from_chars takes no leading blank or plus sign, and a number followed by other characters
  // leaves `end` short of `last`, so " 4", "+4" and "4x" are all refused here. A number too long
  // for 64 bits passes this test if it is digits to the end, so that it gets the range message
  // below.
  if (value.empty() || end != last ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    throw UsageError(where + " is not an integer");
  }
  // Parsing in 64 bits lets 3000000000 be recognised as a number that is merely out of range.
  if (error == std::errc::result_out_of_range || number < INT32_MIN || number > INT32_MAX) {
    throw UsageError(where + " is out of 32-bit range");
  }
  return static_cast<std::int32_t>(number);
}

// The first loop refuses unknown, repeated and malformed settings, and the second finds the
// missing ones. What is returned therefore holds each declared setting, with a value of the
// declared kind, and nothing else.
CVPSettings_ checkSettings(const ElementSpec& element, const CVPNodeType_& type) {
  const std::string node = describeType(element.name, type);
  CVPSettings_ settings;
  for (const auto& [key, value] : element.settings) {
    const std::string where = node + ": setting " + quote(key) + " = " + quote(value);
    const SettingDeclaration* declared = nullptr;
    for (const auto& declaration : type.schema.settings) {
      if (declaration.name == key) declared = &declaration;
    }
    if (declared == nullptr) throw UsageError(where + " is unknown to " + type.name);
    if (settings.values.contains(key)) throw UsageError(where + " is given twice");
    if (declared->kind == SettingKind::String) {
      settings.values.emplace(key, value);
      continue;
    }
    const std::int32_t number = parseInt(where, value);
    // The minimum itself is allowed: with a minimum of 1, the value 1 passes and 0 is refused.
    if (declared->minimum && number < *declared->minimum) {
      throw UsageError(where + " is below the minimum " + std::to_string(*declared->minimum));
    }
    settings.values.emplace(key, number);
  }
  for (const auto& declaration : type.schema.settings) {
    if (!settings.values.contains(declaration.name)) {
      throw UsageError(node + ": setting " + quote(declaration.name) + " is missing");
    }
  }
  return settings;
}

}  // namespace

std::string describeNode(const CVPNode_& node) {
  return describeType(node.name, *node.type);
}

// Every error about the pipeline ends with its hints.
Graph::Graph(Registry& registry, const PipelineSpec& pipeline) try {
  // One plan is added per element, in order, so that the element numbers in the links serve
  // directly as indices into plans_.
  for (const ElementSpec& element : pipeline.elements) {
    CVPNodeType_* type = registry.find(element.typeName);
    if (type == nullptr) {
      throw UsageError("node " + quote(element.name) + ": unknown node type " +
                       quote(element.typeName));
    }
    plans_.push_back({type, element.name, checkSettings(element, *type)});
  }

  // Counts the links that have arrived at each node so far, which is also the number of its next
  // free input. With the links A to C and then B to C, A feeds input 0 of C and B feeds input 1.
  std::vector<std::uint32_t> inputsUsed(plans_.size(), 0);
  for (const LinkSpec& link : pipeline.links) {
    const Plan& from = plans_[link.from];
    const Plan& to = plans_[link.to];
    if (link.output >= from.type->producers.size()) {
      throw UsageError(describeType(from.name, *from.type) + " has no output " +
                       std::to_string(link.output));
    }
    const std::uint32_t input = inputsUsed[link.to]++;
    if (input >= to.type->consumers.size()) {
      throw UsageError(describeType(to.name, *to.type) + " has no free input for " +
                       describeType(from.name, *from.type));
    }
    const std::string& produced = from.type->producers[link.output]->valueType;
    const std::string& consumed = to.type->consumers[input]->valueType;
    // An empty result means that the consumer cannot take the produced type. Otherwise the view is
    // kept with the link, and startStream() passes it on when it copies the iterator.
    const auto view = viewFor(produced, consumed);
    if (!view) {
      throw UsageError(describeType(to.name, *to.type) + ": input " + std::to_string(input) +
                       " takes " + quote(consumed) + ", but output " + std::to_string(link.output) +
                       " of " + describeType(from.name, *from.type) + " gives " + quote(produced));
    }
    links_.push_back({link.from, link.output, link.to, input, *view});
  }
  // Inputs fill from 0 without gaps, so the count is the index of the first one left open. Outputs
  // are not checked: one without a link is accepted.
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    const std::uint32_t firstFree = inputsUsed[i];
    if (firstFree < plans_[i].type->consumers.size()) {
      throw UsageError(
          describeType(plans_[i].name, *plans_[i].type) + ": input " + std::to_string(firstFree) +
          " (" + quote(plans_[i].type->consumers[firstFree]->valueType) + ") is not connected");
    }
  }
  groupStreams();
  // Every entry is null until createNodes() fills it.
  nodes_.resize(plans_.size());
} catch (const UsageError& error) {
  // In the handler of a constructor's try block the members are already destroyed, so only the
  // caught error and the parameter may be used.
  throw UsageError(withHints(error.what(), pipeline));
}

void Graph::groupStreams() {
  // Union-find over the links; each stream is named by its first node.
  std::vector<std::size_t> root(plans_.size());
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = i;
  // On the way to the root, each visited entry is pointed at its grandparent, which shortens later
  // walks.
  const auto find = [&](std::size_t i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  for (const Link& link : links_) {
    const std::size_t a = find(link.from);
    const std::size_t b = find(link.to);
    // The smaller index becomes the root, so a root is the lowest node of its stream. With the
    // links 0 to 2 and 1 to 2, root[2] becomes 0, then root[1] becomes 0, and all three nodes form
    // one stream.
    root[std::max(a, b)] = std::min(a, b);
  }
  std::vector<std::size_t> streamOf(plans_.size(), 0);
  // Going upwards, a root is met before the other nodes of its stream, so streamOf[first] is
  // already set when they need it. Streams are thus ordered by their first node, and members by
  // index.
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    const std::size_t first = find(i);
    if (first == i) {
      streamOf[i] = streams_.size();
      streams_.emplace_back();
    } else {
      streamOf[i] = streamOf[first];
    }
    streams_[streamOf[i]].push_back(i);
  }
}

Graph::~Graph() {
  // A destructor has nobody to report to, so no list is passed and failures are dropped. Nodes
  // that run() has destroyed are null by now and are skipped.
  destroyNodes(nullptr, nullptr);
}

CVPNode_* Graph::node(std::string_view name) {
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    // The result is also null for a known name whose node is not yet created or is already
    // destroyed.
    if (plans_[i].name == name) return nodes_[i].get();
  }
  return nullptr;
}

void Graph::run(const RunOptions& options) {
  std::vector<std::string> failures;
  try {
    createNodes();
    for (std::size_t stream = 0; stream < streams_.size(); ++stream) {
      // Looked at between streams: a stop request keeps further streams from starting, while the
      // nodes already created are still destroyed below.
      if (options.stop != nullptr && options.stop->load()) break;
      try {
        startStream(stream);
        consume(stream, options);
      } catch (const RunError& error) {
        failures.emplace_back(error.what());
      }
      // Done after success and failure alike, so a stream's nodes are gone before the next stream
      // starts. A failure while destroying also ends the run.
      finishStream(stream, failures);
      if (!failures.empty()) break;
    }
  } catch (const RunError& error) {
    failures.emplace_back(error.what());
  }
  // Takes the nodes that no finishStream() reached: those of streams not started, or those created
  // before a later create failed. An exception other than RunError skips this step and leaves them
  // to the destructor.
  destroyNodes(nullptr, &failures);
  if (!failures.empty()) throw RunError(joined(failures));
}

void Graph::createNodes() {
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    Plan& plan = plans_[i];
    // The node is stored before its create callback runs, so that a node whose creation failed is
    // still destroyed with the others.
    nodes_[i] = newNode(*plan.type, plan.name, std::move(plan.settings));  // used once
    CVPNode_& created = *nodes_[i];
    checked(created, "create", [&] { return createNode(created); });
  }
}

void Graph::startStream(std::size_t stream) {
  // Nodes are taken in index order. The copies are made straight after a producer has run, so a
  // producer further on that has inputs of its own finds them set.
  for (const std::size_t i : streams_.at(stream)) {
    CVPNode_& producer = *nodes_[i];
    if (producer.type->sink) continue;
    checked(producer, "run", [&] { return runNode(producer); });
    // Each link gets its own copy, so one output can feed several consumers, each with its own
    // position.
    for (const Link& link : links_) {
      if (link.from != i) continue;
      const CVPIterator_* begin = producer.beginIterators[link.output].get();
      if (begin == nullptr) {
        throw RunError(describeNode(producer) + ": run did not set up output " +
                       std::to_string(link.output));
      }
      CVPNode_& consumer = *nodes_[link.to];
      checked(producer, "copying the begin iterator",
              [&] { return copyIterator(*begin, link.view, consumer.inputs[link.input]); });
    }
    // The originals go once the copies exist, leaving the stream to its consumers' iterators. This
    // covers outputs that no link uses as well.
    for (auto& begin : producer.beginIterators) {
      checked(producer, "destroying the begin iterator", [&] { return destroyIterator(begin); });
    }
  }
}

void Graph::consume(std::size_t stream, const RunOptions& options) {
  std::vector<CVPNode_*> sinks;
  for (const std::size_t i : streams_.at(stream)) {
    if (!nodes_[i]->type->sink) continue;
    sinks.push_back(nodes_[i].get());
    for (auto& input : nodes_[i]->inputs) {
      if (input != nullptr) input->stop = options.stop;
    }
  }
  // The stream is announced under its producers' names, joined by ", ", together with the
  // iterators that its sinks read.
  if (options.observer != nullptr) {
    std::string name;
    std::vector<const CVPIterator_*> inputs;
    for (const std::size_t i : streams_[stream]) {
      if (nodes_[i]->type->sink) {
        for (const auto& input : nodes_[i]->inputs) inputs.push_back(input.get());
      } else {
        name += (name.empty() ? "" : ", ") + nodes_[i]->name;
      }
    }
    options.observer->streamStarted(std::move(name), std::move(inputs));
  }
  // The destructor reports the end on every way out, exceptions included. It runs before
  // finishStream() destroys the iterators, whose addresses the observer was given.
  struct Finished {
    RunObserver* observer;
    ~Finished() {
      if (observer != nullptr) observer->streamFinished();
    }
  } const finished{options.observer};
  // A lone sink has no other to keep pace with, so it needs no schedule.
  if (sinks.size() > 1 && !options.sequential) {
    consumeTogether(sinks, options);
    return;
  }
  for (CVPNode_* sink : sinks) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> failures;
    if (auto failure = runSink(*sink)) failures.push_back(std::move(*failure));
    // Statistics are stored and inputs released before the throw, so a failed sink is accounted
    // for too. The sinks after it are not run.
    stats_.push_back(statsOf(*sink, std::chrono::steady_clock::now() - start));
    releaseInputs(*sink, failures);
    if (!failures.empty()) throw RunError(joined(failures));
  }
}

void Graph::consumeTogether(const std::vector<CVPNode_*>& sinks, const RunOptions& options) {
  struct Outcome {
    std::vector<std::string> failures;  // of the run, then of the release
    bool failed = false;                // set even when the text could not be kept
    std::chrono::nanoseconds time{};
  };
  const std::size_t count = sinks.size();
  StreamSchedule schedule(count, options.window, options.choose);
  std::vector<Outcome> outcomes(count);
  std::vector<std::size_t> failureOrder;
  failureOrder.reserve(count);
  // Each input knows its schedule only while the schedule exists.
  const auto scheduleInputs = [&](StreamSchedule* scheduled) {
    for (std::size_t k = 0; k < count; ++k) {
      for (auto& input : sinks[k]->inputs) {
        if (input == nullptr) continue;
        input->advanced = scheduled != nullptr ? &StreamSchedule::advancedOn : nullptr;
        input->schedule = scheduled;
        input->consumer = k;
      }
    }
  };
  scheduleInputs(&schedule);
  // Declared after the schedule and so destroyed before it: the inputs lose their pointers while
  // the schedule still exists, even when run() throws.
  struct Unscheduled {
    const decltype(scheduleInputs)& unschedule;
    ~Unscheduled() { unschedule(nullptr); }
  } const unscheduled{scheduleInputs};
  try {
    schedule.run([&](std::size_t k) {
      const auto start = std::chrono::steady_clock::now();
      Outcome& outcome = outcomes[k];
      // A failure whose text could not be built still counts.
      try {
        if (auto failure = runSink(*sinks[k])) outcome.failures.push_back(std::move(*failure));
      } catch (...) {
        outcome.failed = true;
      }
      // Taken before the release, so that the time covers the sink's run alone.
      outcome.time = std::chrono::steady_clock::now() - start;
      try {
        releaseInputs(*sinks[k], outcome.failures);
      } catch (...) {
        outcome.failed = true;
      }
      outcome.failed = outcome.failed || !outcome.failures.empty();
      if (outcome.failed) failureOrder.push_back(k);  // reserved: does not throw
    });
  } catch (const std::system_error& error) {
    // What a sink throws is caught inside the callback, so a system_error arriving here comes from
    // the scheduling itself. The message names the producer behind the first sink's first input.
    throw RunError(describeNode(*sinks.front()->inputs.front()->node) +
                   ": cannot run its consumers together: " + error.what());
  }
  // Statistics follow the order of the sinks, while the messages below follow the order in which
  // the sinks failed.
  for (std::size_t k = 0; k < count; ++k) {
    stats_.push_back(statsOf(*sinks[k], outcomes[k].time));
  }
  if (failureOrder.empty()) return;
  std::vector<std::string> failures;
  failures.reserve(failureOrder.size());
  for (const std::size_t k : failureOrder) {
    // A sink can be marked as failed without any text, when building the text threw; it still gets
    // a line, so the failure is not lost.
    if (outcomes[k].failures.empty()) {
      failures.push_back(describeNode(*sinks[k]) + ": run failed");
    } else {
      failures.insert(failures.end(), outcomes[k].failures.begin(), outcomes[k].failures.end());
    }
  }
  throw RunError(joined(failures));
}

void Graph::finishStream(std::size_t stream, std::vector<std::string>& failures) {
  destroyNodes(&streams_.at(stream), &failures);
}

// Works in two passes over the chosen nodes, or over all of them when `members` is null: first
// every input iterator, then every node. An iterator refers to its producing node, so with node 0
// feeding sink 1, node 0 must outlive the input of sink 1.
void Graph::destroyNodes(const std::vector<std::size_t>* members,
                         std::vector<std::string>* failures) {
  // Without `failures` nothing is described, so that this allocates nothing.
  const auto destroy = [&](const CVPNode_& node, const auto& step, auto call) {
    if (failures != nullptr) {
      if (auto failure = failureOf(call)) {
        failures->push_back(describeNode(node) + ": " + step() + " " + *failure);
      }
      return;
    }
    // This path serves the destructor, where an escaping exception would end the program.
    try {
      static_cast<void>(call());
    } catch (...) {  // ignored, as every failure here
    }
  };
  const auto forEach = [&](const auto& action) {
    if (members == nullptr) {
      for (std::size_t i = 0; i < nodes_.size(); ++i) action(i);
    } else {
      for (const std::size_t i : *members) action(i);
    }
  };
  forEach([&](std::size_t i) {
    // Null marks a node that was not created or is already destroyed, so calling this again for
    // the same nodes does nothing.
    if (nodes_[i] == nullptr) return;
    CVPNode_& consumer = *nodes_[i];
    for (std::size_t input = 0; input < consumer.inputs.size(); ++input) {
      auto& iterator = consumer.inputs[input];
      if (iterator == nullptr) continue;
      // The text is built after the call, when the iterator may be gone. It therefore uses the
      // producer reference taken beforehand and the consumer with the input's number.
      destroy(
          *iterator->node, [&] { return destroyingInput(consumer, input); },
          [&] { return destroyIterator(iterator); });
    }
  });
  forEach([&](std::size_t i) {
    if (nodes_[i] == nullptr) return;
    destroy(
        *nodes_[i], [] { return std::string("destroy"); }, [&] { return destroyNode(*nodes_[i]); });
    // Cleared even when the destroy callback failed, so that no later call destroys the node a
    // second time.
    nodes_[i].reset();
  });
}

}  // namespace Corvel::Host
