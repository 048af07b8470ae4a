// A failure that ends the run, as a value: the library throws it, the
// program frame (core::guarded, frame.hpp) catches it, prints its text and
// ends the process with its status. Nothing in between prints it, so a test
// can call the library in-process and look at what the run would have
// printed.
//
//   core::fail<-183>();                        message -183, status 183
//   throw core::failure<-184>(name).with<261>(i) << line;   several messages
//   core::failinternal("label", kModule, 12);  a broken invariant, status 250
//
// The text of a failure is formatted when it is thrown, by the same routine
// that prints the messages (message_text), so the bytes are those the
// program printed when it ended at the failing call itself. Destructors that
// run while a failure unwinds print nothing; code that catches everything
// (catch (...)) tidies up and throws it on.
#pragma once

#include <string>

#include "core/message.hpp"

namespace core {

struct Failure {
  // The catalogue message that the failure is (negative), or 0 for a text of
  // its own (an internal error, the store's pending records).
  int number = 0;
  // The exit status of the run.
  int status = 1;
  // Exactly what the program prints before it ends. Empty only for the lack
  // of memory (no allocation at the throw): the frame then prints message
  // number.
  std::string text;

  // Message N appended to the text: a failure told in several messages, in
  // the order of the calls.
  template <int N, class... A>
  Failure& with(const A&... args) {
    text += message_text<N>(args...);
    return *this;
  }
  // A text of its own appended (a line of a file, a store record).
  Failure& operator<<(const std::string& more) {
    text += more;
    return *this;
  }
};

// The failure of message N (a negative number) with its arguments, checked
// at compile time as message<N> is, with the status -N (fatal_status); not
// thrown yet, so that more can be added.
template <int N, class... A>
Failure failure(const A&... args) {
  static_assert(N < 0, "a failure has a negative message number");
  return Failure{N, fatal_status(-N), message_text<N>(args...)};
}

// Throws the failure of message N: what fatal<N> printed and ended the run
// with.
template <int N, class... A>
[[noreturn]] void fail(const A&... args) {
  throw failure<N>(args...);
}

// A broken invariant of the program itself: throws the failure with the
// text "*** internal error labeled <label> in file <module>, line <line>\n"
// and the status 250.
[[noreturn]] void failinternal(const char* label, const char* module, int line);

// What the frame prints for the failure: its text, or for the lack of
// memory the text of its message.
std::string failuretext(const Failure& f);

}  // namespace core
