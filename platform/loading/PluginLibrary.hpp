// Loads one plugin the way the Corvel host does: dlopen, the two exports by
// name, _CorvelPluginInfo, CorvelLoadPlugin with a fresh context, then the
// load callback the plugin handed over. Unloading calls the plugin's second
// callback, drops the context with its node types and closes the library.
#ifndef CORVEL_PLUGIN_LIBRARY_HPP
#define CORVEL_PLUGIN_LIBRARY_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "HostObjects.hpp"

namespace Corvel::Host {

// A plugin that cannot be opened, lacks an export or fails to load; with
// the code its entry point or load callback returned, when one did.
class LoadError : public std::runtime_error {
 public:
  explicit LoadError(const std::string& what, std::optional<CVPError> code = std::nullopt)
      : std::runtime_error(what), code_(code) {}
  std::optional<CVPError> code() const { return code_; }

 private:
  std::optional<CVPError> code_;
};

struct PluginInfo {
  std::string name;
  std::array<std::int32_t, 3> first{};   // the plugin's own version
  std::array<std::int32_t, 3> second{};  // the interface version it was built for
};

// "major.minor.patch".
std::string versionText(const std::array<std::int32_t, 3>& version);

class PluginLibrary {
 public:
  // Opens `path` and reads its info; registers nothing yet. Throws LoadError,
  // also for a plugin built for an interface version this host does not
  // implement (another major one, or a newer minor one).
  PluginLibrary(Registry& registry, std::string path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // CorvelLoadPlugin, then the load callback. Throws LoadError with the code
  // and its description, or the text of the exception the plugin threw.
  void load();

  // CorvelLoadPlugin alone, for tests that then drive the load callback
  // themselves; returns its result.
  CVPError callEntryPoint() { return loadPlugin_(nullptr, context_); }

  const PluginInfo& info() const { return info_; }
  const std::string& path() const { return path_; }
  CVPContext_& context() { return *context_; }

 private:
  Registry& registry_;
  std::string path_;
  void* handle_ = nullptr;
  CVPContext_* context_ = nullptr;
  CVPLoadPluginFunction loadPlugin_ = nullptr;
  PluginInfo info_;
};

// Makes a PluginLibrary of `path`, as its constructor does. An exception a
// plugin's static constructor throws out of dlopen, which unwinds through
// the dynamic loader in some builds and ends the program in others, ends the
// program here in every build, through the terminate handler, which names
// the plugin being loaded. Throws LoadError and std::bad_alloc as the
// constructor does.
std::unique_ptr<PluginLibrary> openPluginLibrary(Registry& registry, const std::string& path);

}  // namespace Corvel::Host

#endif  // CORVEL_PLUGIN_LIBRARY_HPP
