// The former name of CorvelHostClasses.hpp, kept so that a plugin written
// against the kit's first 1.0.0 headers builds unchanged within major
// version 1; removed in 2.0. Include CorvelHostClasses.hpp instead.
//
// Each include says so, as a diagnostic that never fails a build made with
// -Werror: with GCC a note (#pragma message, which no warning option turns
// into an error), with clang a #warning held at warning level here and
// shown from a system include folder too (CMake's imported targets give
// one), which -Werror=#warnings makes an error for a build that asks to be
// stopped by it.
#ifndef CORVEL_PLUGIN_HPP
#define CORVEL_PLUGIN_HPP

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic warning "-W#warnings"
#pragma clang diagnostic ignored "-Wpedantic"
#warning "CorvelPlugin.hpp is deprecated, to be removed in 2.0: include CorvelHostClasses.hpp"
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma message( \
    "CorvelPlugin.hpp is deprecated, to be removed in 2.0: include CorvelHostClasses.hpp")
#endif

#include "CorvelHostClasses.hpp"

#endif  // CORVEL_PLUGIN_HPP
