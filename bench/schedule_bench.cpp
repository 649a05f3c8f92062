// The cost of one hand-over between consumers that run together: each of N
// consumers steps on its own stack, and every step reaches its limit (a
// window of one byte keeps them in step), so every step is a switch to the
// scheduler, a pick from the heap of waiting consumers and a switch into the
// next one. Time is per hand-over, the making and freeing of the stacks
// included but spread over 1024 steps of each consumer; with many consumers
// the heap is deep and each switch lands on a stack of its own.
// StartAndFinish is the cost of a consumer that takes no step: its stack
// made, entered once and freed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Consumer.hpp"
#include "HostObjects.hpp"
#include "StreamSchedule.hpp"

namespace {

// Runs `count` consumers of `steps` steps each, as often as `state` asks.
void runConsumers(benchmark::State& state, std::size_t count, std::uint64_t steps) {
  CVPNodeType_ type{};
  type.name = "Bench";
  type.sink = true;
  std::vector<std::unique_ptr<CVPNode_>> sinks;
  for (std::size_t k = 0; k < count; ++k) {
    sinks.push_back(std::make_unique<CVPNode_>());
    sinks.back()->type = &type;
    sinks.back()->name = "b" + std::to_string(k);
  }
  for (auto _ : state) {
    auto consumers = std::make_unique<Corvel::Host::Consumer[]>(count);
    for (std::size_t k = 0; k < count; ++k) consumers[k].sink = sinks[k].get();
    Corvel::Host::StreamSchedule schedule({consumers.get(), count}, 1);
    schedule.run([&](std::size_t k) {
      Corvel::Host::Consumer& consumer = consumers[k];
      // As the host's advance does after the producer's increment.
      for (std::uint64_t step = 0; step < steps; ++step) {
        if (++consumer.position >= consumer.limit) consumer.scheduler->handOver(consumer);
      }
    });
  }
}

void HandOver(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  constexpr std::uint64_t kSteps = 1024;
  runConsumers(state, count, kSteps);
  state.SetItemsProcessed(
      static_cast<std::int64_t>(static_cast<std::uint64_t>(state.iterations()) * kSteps * count));
  state.SetLabel("items are hand-overs");
}
BENCHMARK(HandOver)->Arg(2)->Arg(16)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

void StartAndFinish(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  runConsumers(state, count, 0);
  state.SetItemsProcessed(
      static_cast<std::int64_t>(static_cast<std::uint64_t>(state.iterations()) * count));
  state.SetLabel("items are consumers");
}
BENCHMARK(StartAndFinish)->Arg(2)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
