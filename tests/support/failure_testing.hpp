// The failure a call of the library ends with, for tests that call the
// library in-process instead of in a child process (header only: the tests
// that include it link the core library).
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "core/failure.hpp"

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

}  // namespace ktest
