// A plugin that tells each time it is loaded into a process: its static
// constructor appends "PID PARENT-PID FIRST-ARGUMENT\n" to the file that
// CORVEL_TEST_LOAD_WITNESS names, if it names one, so that a test sees
// whether the scanner (a child of the program) or the program itself (a
// child of the test) loaded it, how often, and with which command line
// (the first argument of its process, "-" for none, "?" for one with a
// space in it). With CORVEL_TEST_WITNESS_HANGS set, its load callback then
// never returns.
// It registers
//   "WitnessSource"  output "CppString": the one value "witnessed"
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"
#include "StringSource.hpp"

namespace {

// The process's first argument, from /proc/self/cmdline.
std::string firstArgument() {
  std::string line;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "-";
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  const std::size_t start = line.find('\0');
  if (start == std::string::npos || start + 1 >= line.size()) return "-";
  const std::string first = line.substr(start + 1, line.find('\0', start + 1) - start - 1);
  return first.empty() || first.find_first_of(" \t\n") != std::string::npos ? "?" : first;
}

struct Witness {
  Witness() {
    const char* path = std::getenv("CORVEL_TEST_LOAD_WITNESS");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line =
        std::to_string(getpid()) + " " + std::to_string(getppid()) + " " + firstArgument() + "\n";
    static_cast<void>(write(fd, line.data(), line.size()));  // one write: lines never mix
    close(fd);
  }
};
const Witness witness;

struct Witnessed {
  explicit Witnessed(const Corvel::Plugin::Settings& /*settings*/) {}
  static void declare(Corvel::Plugin::Schema& /*schema*/) {}
  static std::int64_t count() { return 1; }
  static std::string value(std::int64_t /*index*/) { return "witnessed"; }
};

CVPError load(CVPContext context) {
  if (std::getenv("CORVEL_TEST_WITNESS_HANGS") != nullptr) {
    for (;;) pause();
  }
  Corvel::Testing::StringSource<Witnessed>::add(context, "witness plugin", "WitnessSource");
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"Witness", {1, 0, 0}, {1, 0, 0}}), &load)
