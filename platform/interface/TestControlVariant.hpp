// Whether the code being compiled is the interface library's variant with
// the test control (CorvelTestControl.hpp), the one corvel-check and the
// tests link: only that variant's sources are built with
// CORVEL_HOST_TESTING. Everywhere else (the shipped library, the runner)
// every hook that tests it compiles to nothing.
#ifndef CORVEL_TEST_CONTROL_VARIANT_HPP
#define CORVEL_TEST_CONTROL_VARIANT_HPP

namespace Corvel::Host {

#ifdef CORVEL_HOST_TESTING
inline constexpr bool kTestControl = true;
#else
inline constexpr bool kTestControl = false;
#endif

}  // namespace Corvel::Host

#endif  // CORVEL_TEST_CONTROL_VARIANT_HPP
