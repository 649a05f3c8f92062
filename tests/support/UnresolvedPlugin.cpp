// A plugin that links, but needs a symbol the host does not define. Built
// with -D_GLIBCXX_USE_CXX11_ABI=0, it calls the host's Schema::addString
// through the C++ library's old std::string, as a plugin built for the
// other C++ library ABI does; otherwise it calls a function nothing
// defines.
#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"

#if _GLIBCXX_USE_CXX11_ABI
void definedNowhere(int times);
#endif

namespace {

CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  if (CVPError code = CVPaddSinkNodeType(context, &type, "Unresolved", Corvel::Boundary::noAction,
                                         Corvel::Boundary::noAction, Corvel::Boundary::noAction,
                                         Corvel::Boundary::noAction, Corvel::Boundary::noAction)) {
    return code;
  }
#if _GLIBCXX_USE_CXX11_ABI
  definedNowhere(1);
#else
  CVPSchema schema = nullptr;
  if (CVPError code = CVPgetSchema(type, &schema)) return code;
  Corvel::Plugin::Schema(schema).addString("name");
#endif
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"Unresolved", {1, 0, 0}}), &load)
