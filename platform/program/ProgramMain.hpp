// The frame the host's programs (corvel-run, corvel-check) share: one reader
// of their options with --help and --version, and the end of their main,
// with the exit status both keep: 0 for success, 1 for a failure, 2 for a
// command line that is wrong.
#ifndef CORVEL_PROGRAM_MAIN_HPP
#define CORVEL_PROGRAM_MAIN_HPP

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "StandardOutput.hpp"

namespace Corvel::Host {

// A program as its messages, --help and --version show it.
struct ProgramInfo {
  std::string_view name;     // "corvel-run"
  std::string_view version;  // the program's own
  std::string_view usage;    // the whole text of --help
};

// One long option of a program, besides --help and --version.
struct OptionSpec {
  const char* name;  // without "--"
  bool takesValue;
  int id;  // what the handler is called with
};

// Called for each option, in the order given, with its id and its value
// (null for an option that takes none).
using OptionHandler = std::function<void(int id, const char* value)>;

// Reads the options of argv by GNU's rules (options and words may mix, a
// unique prefix names an option, "--" ends the options). --help (or -h)
// writes `usage` to standard output, --version the program's and the
// plugin interface's versions, and either ends the reading: then it
// returns nullopt, and the program exits with 0. Otherwise it returns the
// words that are not options, in order. Throws UsageError for an unknown
// option or one without its value, and lets what `handle` throws pass.
// Not thread-safe: getopt's state is the process's.
std::optional<std::vector<std::string>> readCommandLine(const ProgramInfo& program, int argc,
                                                        char** argv,
                                                        std::span<const OptionSpec> options,
                                                        const OptionHandler& handle);

// A program's main once its own set-up is done (which opens no file): takes
// over the process (ProcessStart.hpp: placeholders on closed descriptors 0
// to 2, the stop signals inherited as ignored), then runs `run` with
// std::cout going through a StandardOutput on file descriptor 1, so that everything
// written to it, by the program and by plugins, goes out whole or the
// program fails. Returns the exit status: `run`'s; 2 when it threw a
// UsageError, 1 for any other std::exception (either reported on standard
// error); 1 too when standard output could not take everything (saying
// why) or standard error failed, and when a closed descriptor could not be
// given its placeholder (nothing is run then).
//
// Started with the plugin scanner's private option as its first argument
// (`argv`: PROGRAM --scan-plugin-internal FD PATH, PluginScanner.hpp), the
// program takes over the process as above, and then is the scanner's child
// and nothing else: `run` is not called. That option in any other form is
// a UsageError (2), as it is anywhere else (readCommandLine knows no such
// option). Otherwise the program's scans start their children as fresh
// processes of it.
int programMain(std::string_view program, int argc, char** argv,
                const std::function<int(StandardOutput&)>& run);

}  // namespace Corvel::Host

#endif  // CORVEL_PROGRAM_MAIN_HPP
