// "FileStreamer" through the real Primekit.so and the stand-in host, in
// process, against a plain std::ifstream loop reading the same warm file into
// freshly allocated blocks of the same size. Each plugin run also reports
// "ratio": its bytes per second over the plain loop's at that block size,
// measured just before it in the same run.
//
//   file_streamer_bench [--file=PATH] [benchmark flags]
// Without --file a 64 MiB file of random bytes is made in /tmp and removed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "Graph.hpp"
#include "Pipeline.hpp"
#include "PluginLibrary.hpp"

namespace {

std::string filePath;
std::uint64_t fileSize = 0;
std::map<std::int64_t, double> plainBytesPerSecond;

void PlainIfstream(benchmark::State& state) {
  const auto blocksize = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::ifstream in(filePath, std::ios::in | std::ios::binary);
    std::uint64_t bytes = 0;
    for (;;) {
      std::unique_ptr<char[]> block(new char[blocksize]);
      in.read(block.get(), static_cast<std::streamsize>(blocksize));
      bytes += static_cast<std::uint64_t>(in.gcount());
      benchmark::DoNotOptimize(block.get());
      if (!in) break;
    }
    if (bytes != fileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fileSize));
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
  const auto pipeline = Corvel::Host::parsePipeline(
      "FileStreamer filename=\"" + filePath + "\" blocksize=" + std::to_string(state.range(0)) +
      " ! Discard");
  for (auto _ : state) {
    Corvel::Host::Graph graph(host.registry, pipeline);
    graph.run();
    if (graph.stats().front().bytes != fileSize) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fileSize));
}

// Google Benchmark computes rates after a run; this reporter keeps the plain
// loop's rate per block size and adds the ratio to the plugin's rows.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> withRatio = runs;
    for (Run& run : withRatio) {
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const std::int64_t blocksize = std::stoll(name.substr(slash + 1));
      const auto bytes = run.counters.find("bytes_per_second");
      if (bytes == run.counters.end()) continue;
      if (name.rfind("PlainIfstream", 0) == 0) {
        plainBytesPerSecond[blocksize] = bytes->second;
        run.counters["ratio"] = 1.0;  // keeps one table layout
      } else if (plainBytesPerSecond.count(blocksize) != 0) {
        run.counters["ratio"] = bytes->second / plainBytesPerSecond[blocksize];
      }
    }
    ConsoleReporter::ReportRuns(withRatio);
  }
};

}  // namespace

int main(int argc, char** argv) {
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
  for (const std::int64_t blocksize : {16, 256, 4096, 65536, 1 << 20}) {
    benchmark::RegisterBenchmark("PlainIfstream", PlainIfstream)->Arg(blocksize)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FileStreamerPlugin", FileStreamerPlugin)->Arg(blocksize)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!made.empty()) std::remove(made.c_str());
  return 0;
}
