// The failure that ends a run: the internal error's text, and the text the
// frame prints.
#include "core/failure.hpp"

#include <cstdio>

namespace core {

void failinternal(const char* label, const char* module, int line) {
  Failure f{0, 250, {}};
  const int len = std::snprintf(nullptr, 0, "*** internal error labeled %s in file %s, line %d\n",
                                label, module, line);
  f.text.resize(static_cast<size_t>(len > 0 ? len : 0) + 1);
  std::snprintf(f.text.data(), f.text.size(), "*** internal error labeled %s in file %s, line %d\n",
                label, module, line);
  f.text.pop_back();
  throw f;
}

std::string failuretext(const Failure& f) {
  if (!f.text.empty() || f.number == 0) return f.text;
  return msgdetail::format(f.number, nullptr, 0);
}

}  // namespace core
