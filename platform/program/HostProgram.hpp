// What joins the host's parts in both programs (corvel-run, corvel-check):
// messages on standard error, the command line's plugin and size options,
// and the program as plugin loading sees it, so that both take a command
// line and report the same way.
#ifndef CORVEL_HOST_PROGRAM_HPP
#define CORVEL_HOST_PROGRAM_HPP

#include <cstdint>
#include <string>
#include <string_view>

#include "PluginSearch.hpp"

namespace Corvel::Host {

// Every line of `text` on standard error, each after "PROGRAM: " and
// `label`, with nothing in it that a terminal would act on.
void report(std::string_view program, const std::string& text, const char* label = "");
void warn(std::string_view program, const std::string& text);

// `program` for plugin loading, its warnings shown by warn().
LoadingProgram loadingProgram(std::string_view program);

// The path of a --plugin option. Throws UsageError for an empty one.
std::string pluginOption(const char* path);

// A size in bytes: digits with an optional K, M or G (binary multiples), at
// least 1. Throws UsageError naming `option`.
std::uint64_t parseSize(const char* option, std::string_view text);

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_PROGRAM_HPP
