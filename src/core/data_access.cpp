// Reading and writing variables, array elements and functions: the internal
// twins on a context and the public calls around them.
#include "core/data_internal.hpp"

namespace core {
using namespace store;

// ---------------------------------------------------------------------------
// Accessors (internal twins and public calls)

namespace store {

// A name as passed to an accessor: its token, and whether characters follow it.
struct AccessName {
  ParsedToken t;
  // Set when the token ends before the end of the string: for "VAL[2] x" the token is "VAL[2]" and
  // the " x" makes this true.
  bool trailing;
  bool valid;  // the name part is a valid name
};

// Parameter parses the whole string into a token. Validity is judged on the name part alone, so "A
// B" gives a valid name "A" with trailing characters.
void parsename(DataContext* c, const char* name, AccessName* a) {
  int len = static_cast<int>(std::strlen(name));
  Parameter(c, name, name + len, &a->t);
  a->trailing = a->t.toklen < len;
  a->valid = validname(a->t.name, a->t.nlen);
}

// Evaluates the index texts of a token for an accessor; false after pushing
// the accessor's message.
bool accessindex(DataContext* c, int slot, const char* name, const ParsedToken& t, int* idx) {
  // makeindex reports a failed evaluation only by the records it pushes, so a change in nerr is
  // the test. Its return value is a separate range result.
  int before = c->nerr;
  int k = makeindex(idx, t.args, t.nargs, c, slot);
  if (c->nerr != before) {
    pusherr(c, name, "array index can't be evaluated");
    return false;
  }
  // A nonzero k is the number of the index out of range, as the message reports it.
  if (k != 0) {
    pusherrf(c, name, "Index no. %d out of range", k);
    return false;
  }
  return true;
}

double readentry(DataContext* c, int slot, DataVar* v, const char* obj, int objlen, bool* failed) {
  // A number entry is returned without evaluation and failed is left as it was, so every caller
  // must start it at false.
  if (v->text == nullptr) return v->value;
  int before = c->nerr;
  double x = evalentry(c, slot, v, obj, objlen);
  *failed = c->nerr != before;
  return x;
}

int tointeger(DataContext* c, double x, const char* name) {
  // Written as a negated range test so that NaN, for which every comparison is false, also lands
  // here. The accepted range is ±2^63, wider than int.
  if (!(x <= 9223372036854775808.0 && x >= -9223372036854775808.0)) {
    pusherr(c, name, "out of integer range");
    return 1;
  }
  // Rounds half up: 2.5 gives 3, -2.5 gives floor(-2.0) = -2.
  double r = std::floor(x + 0.5);
  // A value inside ±2^63 but beyond int is clamped, not reported: 3e9 gives 2147483647.
  if (r > 2147483647.0) return 2147483647;
  if (r < -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(r);
}

// Writes a number into a caller's buffer with "%23.16E" when it fits.
bool putnumber(double x, int maxlen, char* buf) {
  char tmp[64];
  // "%23.16E" pads to at least 23 characters. A negative number with a three-digit exponent, such
  // as -1e100, needs 24, so maxlen 23 rejects it.
  int n = std::snprintf(tmp, sizeof tmp, "%23.16E", x);
  // Any maxlen below 23 rejects every number. With a null buf the call only reports whether the
  // number fits.
  if (maxlen < 23 || n > maxlen) return false;
  if (buf) std::memcpy(buf, tmp, static_cast<size_t>(n) + 1);
  return true;
}

bool puttext(const char* text, int maxlen, char* buf) {
  size_t n = std::strlen(text);
  // A negative maxlen fits nothing, not even an empty text. The terminating zero is copied but not
  // counted against maxlen.
  if (maxlen < 0 || n > static_cast<size_t>(maxlen)) return false;
  if (buf) std::memcpy(buf, text, n + 1);
  return true;
}

void clearbuf(char* buf) {
  if (buf) buf[0] = 0;
}

}  // namespace store

namespace {

// GetVar of the entry found for name (or none), named obj in its records.
[[gnu::noinline]] double readfound(DataContext* c, int slot, DataVar* v, const char* obj,
                                   int objlen, const char* name) {
  // No entry: the record names obj, which is only the name part when the caller has one, and the
  // read yields 1.0.
  if (v == nullptr) {
    pusherr(c, obj, objlen, "undefined variable");
    return 1.0;
  }
  bool failed = false;
  double x = readentry(c, slot, v, obj, objlen, &failed);
  // An evaluation failure adds this record for the full name on top of the evaluation's own
  // records, and the result is forced to 1.0.
  if (failed) {
    pusherr(c, name, "variable can't be evaluated");
    return 1.0;
  }
  return x;
}

// Every other name: with indices, invalid or followed by other characters.
[[gnu::noinline]] double readnamed(const char* name, DataContext* c, int slot);

// GetVarid, with the read of a plain name (the common case) looked up while
// it is scanned, in the caller.
[[gnu::always_inline]] inline double getvar(const char* name, DataContext* c, int slot) {
  // Hashes as the name is scanned, as a sum of bytes, the same rule PlainName applies at compile
  // time. For "AB", 65 + 66 = 131 lands in bucket 131.
  if (isletter(name[0])) {
    uint32_t h = static_cast<unsigned char>(name[0]);
    int n = 1;
    while (isnamechar(name[n])) h += static_cast<unsigned char>(name[n++]);
    // Only a name that ends right after its letters and digits takes this path. Indices, blanks,
    // trailing characters or a non-letter start go to readnamed.
    if (name[n] == 0) {
      DataVar* v = SuchAt(c, slot, name, n, h % DATA_BUCKETS);
      // A number entry is returned here without any further call, the cheapest read.
      if (v != nullptr && v->text == nullptr) return v->value;
      return readfound(c, slot, v, name, n, name);
    }
  }
  return readnamed(name, c, slot);
}

}  // namespace

// Out-of-line entry for callers inside the store. The public GetVar inlines getvar itself.
double GetVarid(const char* name, DataContext* c, int slot) { return getvar(name, c, slot); }

namespace {

double readnamed(const char* name, DataContext* c, int slot) {
  // The index array below comes from salloc and is tied to this scope.
  ScratchScope scratch(c);
  // An empty name is recorded without returning, so parsing still runs and may add its own record.
  if (name[0] == 0) pusherr(c, "", "empty variable name");
  AccessName a;
  parsename(c, name, &a);
  if (a.trailing || !a.valid) pusherr(c, name, "wrong variable name");
  if (a.t.bracket == '(') {
    pusherr(c, name, "function call can't be evaluated by GetVar");
    return 1.0;
  }
  DataVar* v = nullptr;
  // The whole name names the record by default; a plain valid name narrows it to the name part.
  const char* obj = name;
  int objlen = static_cast<int>(std::strlen(name));
  if (a.t.bracket == '[') {
    // One int per index formula of the token.
    int* idx = static_cast<int*>(salloc(c, sizeof(int) * static_cast<size_t>(a.t.nargs)));
    if (!accessindex(c, slot, name, a.t, idx)) return 1.0;
    v = SuchIndex(c, slot, a.t.name, a.t.nlen, a.t.nargs, idx);
  } else {
    v = Such(c, slot, a.t.name, a.t.nlen);
    if (a.valid) {
      obj = a.t.name;
      objlen = a.t.nlen;
    }
  }
  double x = readfound(c, slot, v, obj, objlen, name);
  // Trailing characters make the read count as failed: their record is pending and the result is
  // 1.0, whatever was found.
  return a.trailing ? 1.0 : x;
}

}  // namespace

namespace {

// The name and indices of an array element: false, with its error record,
// for an empty name or no index.
bool elementaccess(DataContext* c, const char* name, int nidx, const int* idx) {
  if (name[0] == 0) {
    pusherr(c, "", "empty variable name");
    return false;
  }
  // A null index array or a count of zero or less is rejected before any lookup.
  if (idx == nullptr || nidx <= 0) {
    pusherr(c, name, "empty array index");
    return false;
  }
  return true;
}

// An array element to write: the length of its name, or -1 after an error
// record.
int elementwrite(DataContext* c, const char* name, int nidx, const int* idx) {
  if (!elementaccess(c, name, nidx, idx)) return -1;
  int nlen = static_cast<int>(std::strlen(name));
  // Only writes check the name. Index values are given as ints, so nothing needs evaluating.
  if (!validname(name, nlen)) {
    pusherr(c, name, "wrong variable name");
    return -1;
  }
  return nlen;
}

}  // namespace

double GetIndexVarid(const char* name, int nidx, const int* idx, DataContext* c, int slot) {
  // The name is used as given. The element's indices come from the caller and are not evaluated.
  if (!elementaccess(c, name, nidx, idx)) return 1.0;
  int nlen = static_cast<int>(std::strlen(name));
  DataVar* v = SuchIndex(c, slot, name, nlen, nidx, idx);
  if (v == nullptr) {
    pusherr(c, elementtext(name, nlen, nidx, idx), "undefined array element");
    return 1.0;
  }
  bool failed = false;
  double x = readentry(c, slot, v, name, nlen, &failed);
  // An evaluation failure adds a record naming the element with its indices. The value is returned
  // as evaluation left it.
  if (failed) pusherr(c, elementtext(name, nlen, nidx, idx), "array element can't be evaluated");
  return x;
}

namespace {

// Common part of SetVar and SetStrVar: the entry to write, or null after an error.
DataVar* settarget(DataContext* c, int slot, const char* name, const char* fktmsg) {
  AccessName a;
  parsename(c, name, &a);
  // Counts records from after parsing, so any record pushed below stops the write even when the
  // code goes on checking.
  int before = c->nerr;
  if (a.trailing) pusherr(c, name, "wrong variable name");
  // fktmsg lets SetVar and SetStrVar each name itself in the record.
  if (a.t.bracket == '(') {
    pusherr(c, name, fktmsg);
    return nullptr;
  }
  if (!a.valid) {
    // Skips a second "wrong variable name" when the trailing check already pushed one.
    if (!a.trailing) pusherr(c, name, "wrong variable name");
    return nullptr;
  }
  if (a.t.bracket == '[') {
    int* idx = static_cast<int*>(salloc(c, sizeof(int) * static_cast<size_t>(a.t.nargs)));
    // Index formulas are evaluated before the entry is looked up or created, so a bad index
    // creates nothing.
    if (!accessindex(c, slot, name, a.t, idx)) return nullptr;
    if (c->nerr != before) return nullptr;
    return writeentry(c, a.t.name, a.t.nlen, Kind::Elem, a.t.nargs, idx);
  }
  if (c->nerr != before) return nullptr;
  return writeentry(c, a.t.name, a.t.nlen, Kind::Var, 0, nullptr);
}

// Every other name than a plain one: with indices, invalid or followed by
// other characters.
[[gnu::noinline]] void setnamed(const char* name, double x, DataContext* c, int slot) {
  ScratchScope scratch(c);
  // The scratch scope holds the index array that settarget allocates for an indexed name.
  DataVar* v = settarget(c, slot, name, "function can't be set by SetVar");
  if (v) setnumber(c, v, x);
}

// SetVarid, with a plain name (the common case) written while it is
// scanned, in the caller.
[[gnu::always_inline]] inline void setvar(const char* name, double x, DataContext* c, int slot) {
  if (isletter(name[0])) {
    uint32_t h = static_cast<unsigned char>(name[0]);
    int n = 1;
    while (isnamechar(name[n])) h += static_cast<unsigned char>(name[n++]);
    if (name[n] == 0) {
      // Plain names are written through the bucket computed while scanning. SetVars takes the same
      // route with PlainName's compile-time bucket.
      setplainvar(c, name, n, h % DATA_BUCKETS, x);
      return;
    }
  }
  setnamed(name, x, c, slot);
}

}  // namespace

void SetVarid(const char* name, double x, DataContext* c, int slot) { setvar(name, x, c, slot); }

void SetStrVarid(const char* name, const char* text, DataContext* c, int slot) {
  ScratchScope scratch(c);
  // Empty names are rejected here directly. The number path leaves them to settarget's name
  // checks.
  if (name[0] == 0) {
    pusherr(c, "", "empty variable name");
    return;
  }
  DataVar* v = settarget(c, slot, name, "function can't be set by SetStrVar");
  // The text length is measured once and passed on.
  if (v) settext(c, v, text, static_cast<int>(std::strlen(text)));
}

void SetIndexVarid(const char* name, int nidx, const int* idx, double x, DataContext* c, int) {
  int nlen = elementwrite(c, name, nidx, idx);
  if (nlen < 0) return;
  // The slot is unused: the indices are already ints, so nothing is evaluated.
  setnumber(c, writeentry(c, name, nlen, Kind::Elem, nidx, idx), x);
}

void SetIndexStrVarid(const char* name, int nidx, const int* idx, const char* text, DataContext* c,
                      int) {
  int nlen = elementwrite(c, name, nidx, idx);
  if (nlen < 0) return;
  settext(c, writeentry(c, name, nlen, Kind::Elem, nidx, idx), text,
          static_cast<int>(std::strlen(text)));
}

void DelVarid(const char* name, DataContext* c, int slot) {
  // With no scope there is nothing to delete, and no record is made.
  if (c->top == nullptr) return;
  ScratchScope scratch(c);
  AccessName a;
  parsename(c, name, &a);
  int before = c->nerr;
  // An invalid name returns at once, before the trailing and bracket checks, with a message of its
  // own.
  if (!a.valid) {
    pusherr(c, name, "wrong variable name in DelVar");
    return;
  }
  if (a.trailing) pusherr(c, name, "wrong variable name");
  if (a.t.bracket == '(') {
    pusherr(c, name, "function can't be deleted by DelVar");
    return;
  }
  if (a.t.bracket == '[') {
    int* idx = static_cast<int*>(salloc(c, sizeof(int) * static_cast<size_t>(a.t.nargs)));
    if (!accessindex(c, slot, name, a.t, idx)) return;
    // Only deletes when neither the index evaluation nor an earlier check added a record.
    if (c->nerr == before) deleteentry(c, a.t.name, a.t.nlen, Kind::Elem, a.t.nargs, idx);
    return;
  }
  if (c->nerr == before) deleteentry(c, a.t.name, a.t.nlen, Kind::Var, 0, nullptr);
}

void DelIndexVarid(const char* name, int nidx, const int* idx, DataContext* c, int) {
  // The index is checked before the scope test, so an empty index is reported even with no scope.
  if (idx == nullptr || nidx <= 0) {
    pusherr(c, name, "empty array index");
    return;
  }
  if (c->top == nullptr) return;
  int nlen = static_cast<int>(std::strlen(name));
  if (!validname(name, nlen)) {
    pusherr(c, name, "wrong variable name in function DelIndexVar");
    return;
  }
  deleteentry(c, name, nlen, Kind::Elem, nidx, idx);
}

void SetStrFktid(const char* name, int n, const char* body, DataContext* c, int) {
  if (name[0] == 0) {
    pusherr(c, "", "user funktion with empty name can't be defined");
    return;
  }
  // Zero is no count rule: n > 0 means exactly n arguments, -n at least n.
  if (n == 0) {
    pusherr(c, name, "user function with void parameters can't be defined");
    return;
  }
  int nlen = static_cast<int>(std::strlen(name));
  if (!validname(name, nlen)) {
    pusherr(c, name, "wrong variable name");
    return;
  }
  DataVar* v = writeentry(c, name, nlen, Kind::Fkt, n, nullptr);
  // Clearing the C function fields turns an existing C function entry of this name and count into
  // a text function.
  v->cfunc = nullptr;
  v->ccontext = nullptr;
  settext(c, v, body, static_cast<int>(std::strlen(body)));
}

void DelFktid(const char* name, int n, DataContext* c, int) {
  if (name[0] == 0) {
    pusherr(c, "", "function with empty name can't be deleted");
    return;
  }
  if (n == 0) {
    pusherr(c, name, "function with void parameters can't be deleted");
    return;
  }
  int nlen = static_cast<int>(std::strlen(name));
  // An invalid name is ignored here without a record, unlike in SetStrFktid.
  if (!validname(name, nlen)) return;
  deleteentry(c, name, nlen, Kind::Fkt, n, nullptr);
}

double GetVar(const char* name) {
  // PublicCall drops records left by earlier calls. finish jumps to the innermost frame when this
  // call left records pending.
  PublicCall pc;
  double x = getvar(name, pc.c, pc.slot);
  pc.finish(2535);
  return x;
}

bool TryGetVar(const char* name, double* value) {
  PublicCall pc;
  const double x = getvar(name, pc.c, pc.slot);
  if (pc.c->floor == nullptr && !sempty(pc.c)) internal_error("dclear", kModule, 2535);
  // No finish and so no jump: pending records mean false, with *value untouched and the records
  // left pending.
  if (pending(pc.c)) return false;
  *value = x;
  return true;
}

int GetIntVar(const char* name) {
  PublicCall pc;
  int before = pc.c->nerr;
  double x = GetVarid(name, pc.c, pc.slot);
  // A failed read gives 1 without rounding its 1.0. Only a good value goes through tointeger,
  // which may add "out of integer range".
  int r = pc.c->nerr != before ? 1 : tointeger(pc.c, x, name);
  pc.finish(2549);
  return r;
}

void SetVar(const char* name, double x) {
  PublicCall pc;
  setvar(name, x, pc.c, pc.slot);
  pc.finish(2627);
}

void SetVars(const PlainName* names, const double* values, int count) {
  PublicCall pc;
  // No name scanning or validation at run time: each PlainName arrives with its length and bucket.
  // All writes share one final error check.
  for (int i = 0; i < count; ++i)
    setplainvar(pc.c, names[i].name, names[i].nlen, names[i].bucket, values[i]);
  pc.finish(2628);
}

void DelVar(const char* name) {
  PublicCall pc;
  DelVarid(name, pc.c, pc.slot);
  pc.finish(2722);
}

void GetStrVar(const char* name, int maxlen, char* buf) {
  PublicCall pc;
  DataContext* c = pc.c;
  int slot = threadid();
  // The buffer is emptied first, so every failure path leaves it empty.
  clearbuf(buf);
  {
    ScratchScope scratch(c);
    if (name[0] == 0) {
      pusherr(c, "", "empty variable name");
    } else {
      AccessName a;
      parsename(c, name, &a);
      int before = c->nerr;
      // The lookup still runs, but the output is skipped because nerr has changed since the parse.
      if (a.trailing) pusherr(c, name, "ungueltiger Variablenname");
      DataVar* v = nullptr;
      const char* obj = name;
      int objlen = static_cast<int>(std::strlen(name));
      bool ok = true;
      if (a.t.bracket == '(') {
        pusherr(c, name, "function can't be evaluated by GetStrVar");
        ok = false;
      } else if (a.t.bracket == '[') {
        int* idx = static_cast<int*>(salloc(c, sizeof(int) * static_cast<size_t>(a.t.nargs)));
        ok = accessindex(c, slot, name, a.t, idx);
        if (ok) v = SuchIndex(c, slot, a.t.name, a.t.nlen, a.t.nargs, idx);
      } else {
        v = Such(c, slot, a.t.name, a.t.nlen);
        if (a.valid) {
          obj = a.t.name;
          objlen = a.t.nlen;
        }
      }
      if (ok && v == nullptr) {
        pusherr(c, obj, objlen, "undefined variable");
      } else if (ok && c->nerr == before) {
        bool fits =
            v->text != nullptr ? puttext(v->text, maxlen, buf) : putnumber(v->value, maxlen, buf);
        // An entry too long for maxlen leaves an empty buffer and a record.
        if (!fits) {
          clearbuf(buf);
          pusherr(c, name, "insufficient string length");
        }
      }
    }
  }
  pc.finish(2852);
}

std::string GetStrVar(const char* name, int maxlen) {
  // maxlen + 1 zero bytes give GetStrVar its full room. A failed read leaves the first byte zero,
  // so the resize yields "".
  std::string text(static_cast<size_t>(maxlen) + 1, '\0');
  GetStrVar(name, maxlen, text.data());
  text.resize(std::strlen(text.c_str()));
  return text;
}

void SetStrVar(const char* name, const char* text) {
  PublicCall pc;
  SetStrVarid(name, text, pc.c, pc.slot);
  pc.finish(2934);
}

double GetIndexVar(const char* name, int nidx, const int* idx) {
  PublicCall pc;
  double x = GetIndexVarid(name, nidx, idx, pc.c, pc.slot);
  pc.finish(2135);
  return x;
}

int GetIndexIntVar(const char* name, int nidx, const int* idx) {
  PublicCall pc;
  int before = pc.c->nerr;
  double x = GetIndexVarid(name, nidx, idx, pc.c, pc.slot);
  int r = pc.c->nerr != before ? 1 : tointeger(pc.c, x, name);
  pc.finish(2148);
  return r;
}

void SetIndexVar(const char* name, int nidx, const int* idx, double x) {
  PublicCall pc;
  SetIndexVarid(name, nidx, idx, x, pc.c, pc.slot);
  pc.finish(2184);
}

void DelIndexVar(const char* name, int nidx, const int* idx) {
  PublicCall pc;
  DelIndexVarid(name, nidx, idx, pc.c, pc.slot);
  pc.finish(2225);
}

void GetIndexStrVar(const char* name, int nidx, const int* idx, int maxlen, char* buf) {
  PublicCall pc;
  DataContext* c = pc.c;
  clearbuf(buf);
  // An element read copies the stored text without evaluating it, as GetStrVar does.
  if (elementaccess(c, name, nidx, idx)) {
    int nlen = static_cast<int>(std::strlen(name));
    DataVar* v = SuchIndex(c, threadid(), name, nlen, nidx, idx);
    if (v == nullptr) {
      pusherr(c, elementtext(name, nlen, nidx, idx), "undefined array element");
    } else {
      bool fits =
          v->text != nullptr ? puttext(v->text, maxlen, buf) : putnumber(v->value, maxlen, buf);
      if (!fits) {
        clearbuf(buf);
        pusherr(c, name, "insufficient string length");
      }
    }
  }
  pc.finish(2291);
}

std::string GetIndexStrVar(const char* name, int nidx, const int* idx, int maxlen) {
  // Same buffer rule as the GetStrVar overload: a failed read gives "".
  std::string text(static_cast<size_t>(maxlen) + 1, '\0');
  GetIndexStrVar(name, nidx, idx, maxlen, text.data());
  text.resize(std::strlen(text.c_str()));
  return text;
}

void SetIndexStrVar(const char* name, int nidx, const int* idx, const char* text) {
  PublicCall pc;
  SetIndexStrVarid(name, nidx, idx, text, pc.c, pc.slot);
  pc.finish(2324);
}

void SetUserFkt(const char* name, int n, DataCallback callback, void* context) {
  PublicCall pc;
  DataContext* c = pc.c;
  if (name[0] == 0) {
    pusherr(c, "", "C-funktion with empty name can't be defined");
  } else if (n == 0) {
    pusherr(c, name, "C-funktion with void parameters can't be defined");
  } else {
    int nlen = static_cast<int>(std::strlen(name));
    // An invalid name is an internal error here, not a pending record.
    if (!validname(name, nlen)) internal_error("SetUserFkt", kModule, 2347);
    DataVar* v = writeentry(c, name, nlen, Kind::Fkt, n, nullptr);
    // Dropping the text makes the entry a C function entry (text null). A former text function of
    // the same name and count is replaced.
    releasetext(c, v);
    v->cfunc = callback;
    v->ccontext = context;
  }
  pc.finish(2351);
}

void SetStrFkt(const char* name, int n, const char* body) {
  PublicCall pc;
  SetStrFktid(name, n, body, pc.c, pc.slot);
  pc.finish(2386);
}

void DelFkt(const char* name, int n) {
  PublicCall pc;
  DelFktid(name, n, pc.c, pc.slot);
  pc.finish(2423);
}

double Wert(const char* text) {
  PublicCall pc;
  // The whole text, with its measured length, is evaluated on the calling thread's context.
  double x = Wertid(text, static_cast<int>(std::strlen(text)), pc.c, pc.slot);
  pc.finish(1608);
  return x;
}

}  // namespace core
