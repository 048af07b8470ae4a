// The failure a call of the library ends with, for tests that call the
// library in-process instead of in a child process (header only: the tests
// that include it link the core library).
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "core/failure.hpp"
#include "core/frame.hpp"
#include "testsupport.hpp"

namespace ktest {

// Runs body and returns the core::Failure it ended with. A body that
// returns instead is a test failure, and gives a failure of status -1.
inline core::Failure failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const core::Failure& f) {
    return f;
  }
  ADD_FAILURE() << "the call ended without a failure";
  return core::Failure{0, -1, "<no failure>"};
}

// Runs fn in a forked child (run_in_child) as a program runs its body, under
// core::guarded: a failure ends the child as it ends a program, its text on
// standard output and its status. For tests of that end itself, and of work
// that needs a pool of workers of its own.
inline RunResult run_guarded(const std::function<void()>& fn, int timeout_seconds = 60) {
  return run_in_child([&] { core::guarded(fn); }, timeout_seconds);
}

}  // namespace ktest
