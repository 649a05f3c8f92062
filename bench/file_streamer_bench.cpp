// "FileStreamer" through the real Primekit.so and the stand-in host, in
// process, against a plain std::ifstream loop reading the same warm file into
// one reused buffer of the block size, as a user writes it. After the runs it prints the
// plugin's bytes per second over the plain loop's, per block size.
//
//   file_streamer_bench [--file=PATH] [benchmark flags]
// Without --file a 64 MiB file of random bytes is made in /tmp and removed.
// The figures in the README come from
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//   --benchmark_report_aggregates_only=true
// which interleaves the runs of both loops against machine noise.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "AllocatorTuning.hpp"
#include "Builtins.hpp"
#include "Graph.hpp"
#include "Pipeline.hpp"
#include "PluginLibrary.hpp"

namespace {

std::string filePath;
std::uint64_t fileSize = 0;
constexpr std::int64_t kBlockSizes[] = {16, 256, 4096, 65536, 1 << 20};

void PlainIfstream(benchmark::State& state) {
  const auto blocksize = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::ifstream in(filePath, std::ios::in | std::ios::binary);
    const std::unique_ptr<char[]> block(new char[blocksize]);
    std::uint64_t bytes = 0;
    for (;;) {
      in.read(block.get(), static_cast<std::streamsize>(blocksize));
      bytes += static_cast<std::uint64_t>(in.gcount());
      benchmark::DoNotOptimize(block.get());
      if (!in) break;
    }
    if (bytes != fileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fileSize));
}

struct Host {
  Host() {
    Corvel::Host::registerBuiltins(registry);
    primekit = std::make_unique<Corvel::Host::PluginLibrary>(registry, PRIMEKIT_PLUGIN_PATH);
    primekit->load();
  }
  Corvel::Host::Registry registry;
  std::unique_ptr<Corvel::Host::PluginLibrary> primekit;
};

void FileStreamerPlugin(benchmark::State& state) {
  static Host host;
  const auto pipeline =
      Corvel::Host::parsePipeline("FileStreamer filename=\"" + filePath +
                                  "\" blocksize=" + std::to_string(state.range(0)) + " ! Discard");
  for (auto _ : state) {
    Corvel::Host::Graph graph(host.registry, pipeline);
    graph.run();
    if (graph.stats().front().bytes != fileSize) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fileSize));
}

// Keeps every row's bytes per second and, once all have run, prints the
// plugin's rate over the plain loop's per block size (medians when run with
// repetitions, else the single runs).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto bytes = run.counters.find("bytes_per_second");
      if (bytes == run.counters.end()) continue;
      if (!run.aggregate_name.empty() && run.aggregate_name != "median") continue;
      rates_[run.run_name.args][run.run_name.function_name] = bytes->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%12s %16s %16s %8s\n", "block size", "plain MB/s", "plugin MB/s", "ratio");
    for (const std::int64_t blocksize : kBlockSizes) {
      auto& rates = rates_[std::to_string(blocksize)];
      const double plain = rates["PlainIfstream"];
      const double plugin = rates["FileStreamerPlugin"];
      if (plain == 0 || plugin == 0) continue;
      std::printf("%12lld %16.1f %16.1f %8.3f\n", static_cast<long long>(blocksize), plain / 1e6,
                  plugin / 1e6, plugin / plain);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> rates_;  // [args][benchmark]
};

}  // namespace

int main(int argc, char** argv) {
  Corvel::Host::tuneAllocatorForStreaming();  // as corvel-run does, for both loops
  std::string made;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--file=", 7) == 0) {
      filePath = argv[i] + 7;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (filePath.empty()) {
    made = filePath = "/tmp/primekit-bench-" + std::to_string(getpid()) + ".bin";
    std::ofstream out(filePath, std::ios::binary);
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> chunk(1 << 16);
    for (int i = 0; i < 128; ++i) {  // 64 MiB
      for (auto& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size() * sizeof(std::uint64_t)));
    }
  }
  {
    std::ifstream in(filePath, std::ios::binary | std::ios::ate);
    fileSize = static_cast<std::uint64_t>(in.tellg());
  }
  for (const std::int64_t blocksize : kBlockSizes) {
    benchmark::RegisterBenchmark("PlainIfstream", PlainIfstream)
        ->Arg(blocksize)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FileStreamerPlugin", FileStreamerPlugin)
        ->Arg(blocksize)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!made.empty()) std::remove(made.c_str());
  return 0;
}
