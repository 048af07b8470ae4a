// libFuzzer target for the control-file format and the formula language: the
// input becomes a control file "<name>.sav", read by restore into a run scope
// over a scope of its own, as a program's start reads one. Every entry the
// file left is then read as a number and as a text, and every text function
// called with arguments 1, 2, ..., so that each formula is evaluated as a
// program would. Last the scope is saved, read back into a fresh store and
// saved again: a control file that a run writes must read back as the same
// keys, so the two saves must be byte-identical.
//
// A refused line, a formula that fails or a fatal message is not a finding; a
// crash, a read outside a buffer, an internal error, a leak, a formula that
// runs for seconds (libFuzzer's -timeout) or a save that does not read back
// as itself is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/velmora.hpp"
#include "fuzz_driver.hpp"

namespace fuzz {
using namespace core;

namespace {

std::string path;

// A fresh store with an empty base scope and the run scope on it, as a
// program's start leaves it (lookup mode 2).
void freshstore() {
  while (ondataLevel() > 0) dataerr_oldjmp();
  totalfree();
  nodesfree();
  newDATAlist();
  newDATAlist();
  setrekart(2);
}

// The top scope in the control-file format.
std::string saved() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) std::abort();
  dataerr_try([&] { save(f); });
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

// Reads text as a control file into the top scope; false when a line was
// refused.
bool restored(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (f == nullptr) return text.empty();
  const bool ok = dataerr_try([&] { restore(f); });
  std::fclose(f);
  return ok;
}

// Reads every entry of a saved scope: variables and array elements as a
// number and as a text, text functions called with as many arguments as
// their count rule asks (at least one).
void evaluateall(const std::string& text) {
  std::vector<char> buf(8001);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '%') continue;
    const size_t eq = line.find('=');
    const size_t paren = line.find('(');
    if (paren != std::string::npos && (eq == std::string::npos || paren < eq)) {
      // name(n):body
      const int rule = std::atoi(line.c_str() + paren + 1);
      const int count = rule < 0 ? -rule : rule;
      std::string call = line.substr(0, paren) + "(";
      for (int k = 1; k <= (count > 0 ? count : 1) && k <= 8; ++k)
        call += (k > 1 ? "," : "") + std::to_string(k);
      call += ")";
      dataerr_try([&] { Wert(call.c_str()); });
      continue;
    }
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    dataerr_try([&] { GetVar(name.c_str()); });
    dataerr_try([&] { GetStrVar(name.c_str(), 8000, buf.data()); });
  }
  ClearErr();
}

}  // namespace

std::vector<std::string> inputfiles(const std::string& base) {
  path = base + ".sav";
  return {path};
}

void one(const uint8_t* data, size_t size) {
  if (!writeinput(path, data, size)) return;
  freshstore();
  try {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    const bool ok = dataerr_try([&] { restore(f); });
    std::fclose(f);
    if (ok) {
      evaluateall(saved());
      // What the run writes back must read back as the same keys.
      const std::string first = saved();
      freshstore();
      if (!restored(first)) {
        std::fprintf(stderr,
                     "a saved control file is refused when read back:\n%s\n(E) %s\n    %s\n",
                     first.c_str(), GetErr(0) != nullptr ? GetErr(0) : "",
                     GetErr(1) != nullptr ? GetErr(1) : "");
        std::abort();
      }
      const std::string second = saved();
      if (second != first) {
        std::fprintf(stderr,
                     "a saved control file reads back as other keys:\n%s\n--- saved again:\n%s\n",
                     first.c_str(), second.c_str());
        std::abort();
      }
    }
  } catch (const FatalEnd&) {
  } catch (const Failure& f) {
    ended(f);
  }
  while (ondataLevel() > 0) dataerr_oldjmp();
  totalfree();
  nodesfree();
}

}  // namespace fuzz
