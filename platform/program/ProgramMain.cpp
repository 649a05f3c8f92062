#include "ProgramMain.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "HostProgram.hpp"
#include "Pipeline.hpp"
#include "PluginScanner.hpp"
#include "ProcessStart.hpp"
#include "Quote.hpp"

namespace Corvel::Host {
namespace {

// getopt_long's values: 'h' for --help and -h; the program's options by
// their place in its list, from kFirstOption.
constexpr int kHelp = 'h';
constexpr int kVersion = 256;
constexpr int kFirstOption = 257;

// What getopt_long's `option` (':' for a missing value, anything else for
// an unknown option) says of the argument `given`.
UsageError optionError(int option, const char* given) {
  return UsageError{option == ':' ? quote(given) + " needs a value (see --help)"
                                  : "unknown option " + quote(given) + " (see --help)"};
}

std::string versionLine(std::string_view program, std::string_view version) {
  return std::string(program) + " " + std::string(version) + ", plugin interface " +
         std::to_string(CVP_INTERFACE_VERSION_MAJOR) + "." +
         std::to_string(CVP_INTERFACE_VERSION_MINOR) + "." +
         std::to_string(CVP_INTERFACE_VERSION_PATCH) + "\n";
}

// Finishes `output` (standard output), and turns a `status` of 0 into 1
// when standard output could not take everything (saying why on standard
// error) or standard error failed.
int finishProgram(std::string_view program, StandardOutput& output, int status) {
  if (const int error = output.finish(); error != 0 && status == 0) {
    const std::string& writer = output.failedWriter();
    std::cerr << program << ": " << (writer.empty() ? "" : writer + ": ")
              << "cannot write to standard output: " << std::strerror(error) << "\n";
    status = 1;
  }
  // Plugins may write with C's stdio too, through a buffer of its own,
  // written out at the end of each stream too.
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && status == 0) {
    const int error = errno != 0 ? errno : output.cStdioError();
    std::cerr << program << ": cannot write to standard output: "
              << (error != 0 ? std::strerror(error) : "a write failed") << "\n";
    status = 1;
  }
  // What could not be said on standard error (a statistic, a warning) is a
  // failure too.
  std::cerr.flush();
  if (std::cerr.fail() && status == 0) status = 1;
  return status;
}

// Started as the plugin scanner's child (PluginScanner.hpp): does its work
// and ends the process, or throws UsageError for the private option in
// another form than its own.
void runAsScannersChild(int argc, char** argv) {
  const std::optional<int> fd =
      argc == 4 ? parseNumber<int>(argv[2], 0, INT_MAX) : std::optional<int>();
  if (!fd || *argv[3] == '\0' || fcntl(*fd, F_GETFD) == -1) {
    throw UsageError(std::string(kScanOption) +
                     " is the plugin scanner's own, given only as the first argument and as " +
                     std::string(kScanOption) +
                     " FD PATH, with FD an open file descriptor (see --help for the options)");
  }
  scanInThisProcess(*fd, argv[3]);
}

}  // namespace

std::optional<std::vector<std::string>> readCommandLine(const ProgramInfo& program, int argc,
                                                        char** argv,
                                                        std::span<const OptionSpec> options,
                                                        const OptionHandler& handle) {
  std::vector<option> table;
  table.reserve(options.size() + 3);
  table.push_back({"help", no_argument, nullptr, kHelp});
  table.push_back({"version", no_argument, nullptr, kVersion});
  for (std::size_t i = 0; i < options.size(); ++i) {
    table.push_back({options[i].name, options[i].takesValue ? required_argument : no_argument,
                     nullptr, kFirstOption + static_cast<int>(i)});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;  // errors are reported as UsageErrors, in the program's words
  optind = 0;  // from the start, with getopt's state made anew
  for (int found; (found = getopt_long(argc, argv, ":h", table.data(), nullptr)) != -1;) {
    if (found == kHelp) {
      std::cout << program.usage;
      return std::nullopt;
    }
    if (found == kVersion) {
      std::cout << versionLine(program.name, program.version);
      return std::nullopt;
    }
    const int index = found - kFirstOption;
    if (index < 0 || static_cast<std::size_t>(index) >= options.size()) {
      throw optionError(found, argv[optind - 1]);
    }
    handle(options[static_cast<std::size_t>(index)].id, optarg);
  }
  return std::vector<std::string>(argv + optind, argv + argc);
}

int programMain(std::string_view program, int argc, char** argv,
                const std::function<int(StandardOutput&)>& run) {
  // The scanner's child too: a file its plugin opens must not land on a
  // standard descriptor either.
  if (!takeOverProcess()) {
    report(program, std::string("cannot put a placeholder on a closed standard descriptor: ") +
                        std::strerror(errno));
    return 1;
  }
  if (argc > 1 && argv[1] == kScanOption) {
    try {
      runAsScannersChild(argc, argv);
    } catch (const UsageError& error) {
      report(program, error.what());
      return 2;
    }
  }
  scanInFreshProcesses(true);
  StandardOutput output(STDOUT_FILENO);
  std::streambuf* const previous = std::cout.rdbuf(&output);
  int status = 0;
  try {
    status = run(output);
  } catch (const UsageError& error) {
    report(program, error.what());
    status = 2;
  } catch (const std::exception& error) {
    report(program, error.what());
    status = 1;
  }
  status = finishProgram(program, output, status);
  std::cout.rdbuf(previous);
  return status;
}

}  // namespace Corvel::Host
