#include "PluginLibrary.hpp"

#include <dlfcn.h>
#include <link.h>

#include <utility>

#include "Failure.hpp"
#include "Quote.hpp"
#include "ScopeExit.hpp"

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

}  // namespace

PluginLibrary::PluginLibrary(Registry& registry, std::string path)
    : registry_(registry), path_(std::move(path)) {
  // dlopen("") would open the host program itself.
  if (path_.empty()) throw LoadError("a plugin path is empty; name the plugin's file");
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    throw LoadError("cannot open plugin " + quote(path_) + ": " + printable(dlerrorText()));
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

}  // namespace Corvel::Host
