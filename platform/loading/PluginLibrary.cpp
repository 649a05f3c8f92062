#include "PluginLibrary.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "Quote.hpp"
#include "ScopeExit.hpp"
#include "StepFailure.hpp"

namespace Corvel::Host {
namespace {

std::string dlerrorText() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// Whether `address` is where a function symbol of a loaded object starts.
bool isFunction(void* address) {
  Dl_info info{};
  void* entry = nullptr;  // the symbol's ElfW(Sym)
  if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return false;
  const unsigned type = ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(entry)->st_info);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// Why dlopen refused `path`. When the plugin needs a symbol that nothing
// loaded defines, the symbol is named demangled, and one that holds the C++
// library's copy-on-write std::string or std::list (no "__cxx11" in it) is
// put down to what it is: the plugin was built for the other C++ library
// ABI (-D_GLIBCXX_USE_CXX11_ABI=0), whose names no host of this one's
// defines.
std::string openFailure(const std::string& path, const std::string& text) {
  const std::string failed = "cannot open plugin " + quote(path) + ": ";
  static constexpr std::string_view marker = "undefined symbol: ";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return failed + printable(text);
  const std::size_t start = at + marker.size();
  const std::string symbol = text.substr(start, text.find_first_of(" \t(,", start) - start);
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  if (demangled == nullptr) {
    return failed + "it needs the symbol " + printable(symbol) +
           ", which neither the host nor a library it loaded defines";
  }
  const std::string_view name = demangled.get();
  std::string said = failed + "it needs " + printable(name) + " (" + printable(symbol) +
                     "), which neither the host nor a library it loaded defines";
  const bool oldAbi = name.find("__cxx11") == std::string_view::npos &&
                      (name.find("std::string") != std::string_view::npos ||
                       name.find("std::basic_string<") != std::string_view::npos ||
                       name.find("std::list<") != std::string_view::npos);
  if (oldAbi) {
    said +=
        "; it names the C++ library's old std::string or std::list: the plugin was built "
        "with another C++ library ABI (-D_GLIBCXX_USE_CXX11_ABI=0) than this host's; "
        "rebuild it without that";
  }
  return said;
}

// Refuses a plugin built for an interface this host does not implement:
// another major version, or a newer minor one, whose additions this host
// lacks. A patch version changes no contract.
void checkInterfaceVersion(const PluginInfo& info, const std::string& path) {
  const auto [major, minor, patch] = info.second;
  if (major == CVP_INTERFACE_VERSION_MAJOR && minor >= 0 && minor <= CVP_INTERFACE_VERSION_MINOR &&
      patch >= 0) {
    return;
  }
  const std::array<std::int32_t, 3> host{CVP_INTERFACE_VERSION_MAJOR, CVP_INTERFACE_VERSION_MINOR,
                                         CVP_INTERFACE_VERSION_PATCH};
  throw LoadError(
      "plugin " + quote(info.name) + " (" + quote(path) + ") was built for plugin interface " +
      versionText(info.second) + ", which this host does not implement: it implements " +
      versionText(host) + " and loads plugins built for " + std::to_string(host[0]) + ".0.x" +
      (host[1] == 0 ? ""
                    : " to " + std::to_string(host[0]) + "." + std::to_string(host[1]) + ".x"));
}

}  // namespace

std::string versionText(const std::array<std::int32_t, 3>& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
         std::to_string(version[2]);
}

PluginLibrary::PluginLibrary(Registry& registry, std::string path)
    : registry_(registry), path_(std::move(path)) {
  // dlopen("") would open the host program itself.
  if (path_.empty()) throw LoadError("a plugin path is empty; name the plugin's file");
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    throw LoadError(openFailure(path_, dlerrorText()));
  }

  // dlsym yields a data pointer; copying its bits into the function pointer
  // gives the export its own type, so every call is through that type. An
  // export that is not a function is refused rather than called.
  // Until the library is made, a failure closes the handle again.
  Util::ScopeExit close([&] { dlclose(handle_); });
  auto symbol = [&]<class Function>(const char* name, Function& function) {
    void* address = dlsym(handle_, name);
    if (address == nullptr || !isFunction(address)) {
      throw LoadError(
          "plugin " + quote(path_) +
          (address == nullptr ? " does not export " : " exports, but not as a function, ") + name);
    }
    function = reinterpret_cast<Function>(address);
  };
  CVPPluginInfoFunction pluginInfo = nullptr;
  symbol(CVP_PLUGIN_INFO_SYMBOL, pluginInfo);
  symbol(CVP_LOAD_PLUGIN_SYMBOL, loadPlugin_);

  const char* name = nullptr;
  pluginInfo(&name, &info_.first[0], &info_.first[1], &info_.first[2], &info_.second[0],
             &info_.second[1], &info_.second[2]);
  info_.name = name != nullptr ? name : "";
  checkInterfaceVersion(info_, path_);
  context_ = &registry_.newContext(path_);
  close.dismiss();
}

PluginLibrary::~PluginLibrary() {
  // Unloading goes on whatever the plugin's second callback does.
  try {
    if (context_->unload != nullptr) context_->unload(context_, nullptr, nullptr);
  } catch (...) {
  }
  registry_.removeContext(*context_);
  dlclose(handle_);
}

void PluginLibrary::load() {
  const std::string who = "plugin " + quote(info_.name) + " (" + quote(path_) + ")";
  try {
    if (CVPError code = callEntryPoint()) {
      throw LoadError(who + ": " CVP_LOAD_PLUGIN_SYMBOL " failed with " + describeFailure(code),
                      code);
    }
    if (context_->load == nullptr) return;
    if (CVPError code = context_->load(context_, nullptr, nullptr)) {
      throw LoadError(who + ": loading failed with " + describeFailure(code), code);
    }
  } catch (const LoadError&) {
    throw;
  } catch (const std::exception& error) {
    throw LoadError(who + ": loading threw: " + printable(error.what()));
  } catch (...) {
    throw LoadError(who + ": loading threw an unknown exception");
  }
}

std::unique_ptr<PluginLibrary> openPluginLibrary(Registry& registry, const std::string& path) {
  try {
    return std::make_unique<PluginLibrary>(registry, path);
  } catch (const LoadError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    std::terminate();
  }
}

}  // namespace Corvel::Host
