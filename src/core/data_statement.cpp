// Statements (name=text, name==formula, functions, array elements), the
// item readers of data files and the quoting of blanks inside items.
#include "core/data_internal.hpp"

#include "core/failure.hpp"
#include "core/message.hpp"
#include "core/velmora.hpp"

namespace core {
using namespace store;

// ---------------------------------------------------------------------------
// Statements

namespace {

// Set once an item read from stdin meets a line end outside brackets; from then on readitem
// returns empty items from stdin until GetData clears it. Other streams get the newline pushed
// back instead.
bool stdin_eoln = false;

}  // namespace

// Left side of a statement: a name and at most one bracketed group.
void varspn(DataContext* c, const char* text, int len, int* L, int* n) {
  // The name must begin with a letter, else n stays 0. For "a[1]=5" this gives n = 1 and L = 4.
  int p = 0;
  if (p < len && isletter(text[p])) {
    ++p;
    while (p < len && isnamechar(text[p])) ++p;
  }
  *n = p;
  // depth counts open brackets and kind keeps the first opening one. A closing bracket at depth 0,
  // or any other character at depth 0, ends the scan, so "f(x)(y)" stops after the first group
  // with L = 4.
  int depth = 0;
  char kind = 0;
  while (p < len) {
    char ch = text[p];
    if (ch == '(' || ch == '[') {
      if (kind == 0) kind = ch;
      ++depth;
      ++p;
    } else if (ch == ')' || ch == ']') {
      if (depth == 0) break;
      --depth;
      ++p;
      if (depth == 0) {
        // Only the outermost pair is checked for a match: a mismatch inside the group, as in
        // "a[(1]]", passes.
        if ((kind == '(' && ch == ']') || (kind == '[' && ch == ')'))
          pusherr(c, text, len, "wrong brackets");
        break;
      }
    } else {
      if (depth == 0) break;
      ++p;
    }
  }
  // A group still open at the end of the text is an error, and L is then len.
  if (p >= len && depth > 0) pusherr(c, text, len, "wrong brackets");
  *L = p;
}

namespace {

// A zero-terminated copy in the context's scratch memory (salloc), as the Set and Del calls
// receive.
char* scratchcopy(DataContext* c, const char* s, int len) {
  char* t = static_cast<char*>(salloc(c, static_cast<size_t>(len) + 1));
  if (len > 0) std::memcpy(t, s, static_cast<size_t>(len));
  t[len] = 0;
  return t;
}

}  // namespace

// A right side without a leading '=' is plain text. With k leading '=' signs, a formula or
// function call gives a number, and a lone name is followed through at most k entry texts. For
// example, "==a" where a holds text "b" and b = 3: the first lookup gives "b" (1 < 2), the second
// gives 3. "=a" returns the text "b" instead.
bool ersetzen(const char* right, int len, DataContext* c, int slot, double* x, const char** text,
              int* textlen) {
  if (len == 0 || right[0] != '=') {
    *text = right;
    *textlen = len;
    return false;
  }
  int k = 0;
  while (k < len && right[k] == '=') ++k;
  const char* t = right + k;
  int tl = len - k;
  *text = t;
  *textlen = tl;
  // With no scope, nothing can be looked up, so the text after the '=' signs is returned as text.
  if (c->top == nullptr) return false;
  int steps = 0;
  for (;;) {
    *text = t;
    *textlen = tl;
    int before = c->nerr;
    uint8_t savedinformula = c->informula;
    // Text that does not start with a letter is a formula. On any error, the records raised by it
    // are dropped and the text itself is returned.
    if (tl == 0 || !isletter(t[0])) {
      c->informula = 1;
      double v = Wertid(t, tl, c, slot);
      c->informula = savedinformula;
      if (c->nerr == before) {
        *x = v;
        return true;
      }
      dropto(c, before);
      return false;
    }
    ParsedToken tok;
    if (!Parameter(c, t, t + tl, &tok)) {
      dropto(c, before);
      return false;
    }
    // A name followed by more characters, as in "a+1", is evaluated as a formula as a whole.
    if (tok.toklen < tl) {
      c->informula = 1;
      double v = Wertid(t, tl, c, slot);
      c->informula = savedinformula;
      if (c->nerr == before) {
        *x = v;
        return true;
      }
      dropto(c, before);
      return false;
    }
    DataVar* v = nullptr;
    if (tok.bracket == '(') {
      c->informula = 1;
      double r = funktionsruf(tok.name, tok.nlen, tok.args, tok.nargs, c, slot);
      c->informula = savedinformula;
      if (c->nerr == before) {
        *x = r;
        return true;
      }
      dropto(c, before);
      return false;
    }
    if (tok.bracket == '[') {
      int* idx = static_cast<int*>(salloc(c, sizeof(int) * static_cast<size_t>(tok.nargs)));
      int bad = makeindex(idx, tok.args, tok.nargs, c, slot);
      if (bad != 0 || c->nerr != before) {
        dropto(c, before);
        return false;
      }
      v = SuchIndex(c, slot, tok.name, tok.nlen, tok.nargs, idx);
    } else {
      v = Such(c, slot, tok.name, tok.nlen);
    }
    // An unknown name returns false with the name itself as the text.
    if (v == nullptr) return false;
    if (v->text == nullptr) {
      *x = v->value;
      return true;
    }
    // A copy in the caller's working memory: running the text in the next
    // step (a function call or a formula) may redefine the entry and release
    // its text, and the caller stores the text after this returns.
    tl = static_cast<int>(std::strlen(v->text));
    t = scratchcopy(c, v->text, tl);
    ++steps;
    // After k lookups, the latest entry text is returned unevaluated.
    if (steps >= k) {
      *text = t;
      *textlen = tl;
      return false;
    }
  }
}

// Returns 1 when text is a statement and has been executed, and 0 when it is no statement or its
// function statement failed. lhs, when given, supplies L and n so that varspn is skipped.
int ergibtid(const char* text, int len, const int* lhs, DataContext* c, int slot) {
  ScratchScope scratch(c);
  int L, n;
  if (lhs != nullptr) {
    L = lhs[0];
    n = lhs[1];
  } else {
    varspn(c, text, len, &L, &n);
  }
  // Not a statement: no name, or nothing after the left side.
  if (L == 0 || n == 0 || L >= len) return 0;
  char* name = scratchcopy(c, text, n);
  // "f(1+1):x*y" gives n = 1 and L = 6; the bracket content "1+1" has length L - n - 2 = 3 and
  // rounds to 2 arguments. A count outside the int range becomes 0, and an empty body deletes the
  // function.
  if (text[L] == ':' && text[n] == '(') {
    int before = c->nerr;
    double x = Wertid(text + n + 1, L - n - 2, c, slot);
    if (c->nerr == before) {
      double r = std::floor(x + 0.5);
      int count = (r <= 2147483647.0 && r >= -2147483648.0) ? static_cast<int>(r) : 0;
      const char* body = text + L + 1;
      int blen = len - L - 1;
      if (blen > 0)
        SetStrFktid(name, count, scratchcopy(c, body, blen), c, slot);
      else
        DelFktid(name, count, c, slot);
    }
    if (c->nerr != before) {
      dropto(c, before);
      return 0;
    }
    return 1;
  }
  // The target keeps its bracket group, e.g. "a[2]", and an empty right side deletes it.
  if (text[L] == '=') {
    char* target = scratchcopy(c, text, L);
    const char* right = text + L + 1;
    int rlen = len - L - 1;
    if (rlen == 0) {
      DelVarid(target, c, slot);
      return 1;
    }
    double x = 0;
    const char* t = nullptr;
    int tl = 0;
    if (ersetzen(right, rlen, c, slot, &x, &t, &tl))
      SetVarid(target, x, c, slot);
    else
      SetStrVarid(target, scratchcopy(c, t, tl), c, slot);
    return 1;
  }
  return 0;
}

int ergibt(const char* text) {
  PublicCall pc;
  int r = ergibtid(text, static_cast<int>(std::strlen(text)), nullptr, pc.c, pc.slot);
  pc.finish(3121);
  return r;
}

// The comment waits in the top scope until the next setnumber, settext or new plain variable takes
// it. The returned pointer is the stored copy.
const char* SetComment(const char* text) {
  ensureinit();
  DataContext* c = ctxof();
  DATAlist* s = writescope(c);
  dfree(c, s->comment);
  s->comment = dstrdup(c, text);
  return s->comment;
}

// The input is copied and read from its start by readitem when the stream is null.
void SetStrInput(const char* text) {
  ensureinit();
  DataContext* c = ctxof();
  dfree(c, c->input);
  c->input = text ? dstrdup(c, text) : nullptr;
  c->cursor = 0;
}

// ---------------------------------------------------------------------------
// Item readers

namespace {

// Reads one item of at most limit characters into item (limit + 1 bytes).
// Returns false after "insufficient string length" (the item is then empty).
bool readitem(DataContext* c, FILE* stream, int limit, char* item) {
  // Items are separated by blanks. From a stream, a newline inside brackets is skipped and does
  // not end the item. Characters beyond limit only mark the overflow.
  item[0] = 0;
  int n = 0;
  bool overflow = false;
  auto put = [&](char ch) {
    if (n < limit)
      item[n++] = ch;
    else
      overflow = true;
  };
  if (stream == nullptr) {
    if (c->input == nullptr) internal_error("data-string-NULL", kModule, 3153);
    const char* p = c->input + c->cursor;
    while (*p == ' ') ++p;
    while (*p != 0 && *p != ' ') put(*p++);
    c->cursor = static_cast<int>(p - c->input);
  } else {
    // After a line end on stdin, every read gives an empty item.
    if (stream == stdin && stdin_eoln) return true;
    int ch = getcharlf(stream);
    while (ch == ' ') ch = getcharlf(stream);
    int depth = 0;
    while (ch != EOF) {
      if (ch == ' ') break;
      if (ch == '\n') {
        // For a file, the newline is pushed back, so every later read gives an empty item at once
        // until GetData consumes that character.
        if (depth < 1) {
          if (stream == stdin)
            stdin_eoln = true;
          else
            std::ungetc(ch, stream);
          break;
        }
        ch = getcharlf(stream);
        continue;
      }
      if (ch == '(' || ch == '[')
        ++depth;
      else if (ch == ')' || ch == ']')
        --depth;
      put(static_cast<char>(ch));
      ch = getcharlf(stream);
    }
  }
  // An overlong item is returned empty, which callers treat as an end of line.
  if (overflow) {
    item[0] = 0;
    pusherr(c, "GetItem", "insufficient string length");
    return false;
  }
  item[n] = 0;
  return true;
}

constexpr int kItemLimit = 8001;

// The value item of GetList and GetData: statements before it are executed.
// True for a number (in *x), else the text (possibly empty) is in *text.
bool readvalue(DataContext* c, int slot, FILE* stream, char* item, double* x, const char** text,
               int* textlen) {
  // Leading items that are statements are executed; the first empty or non-statement item is the
  // value.
  for (;;) {
    readitem(c, stream, kItemLimit, item);
    int len = static_cast<int>(std::strlen(item));
    if (len == 0 || ergibtid(item, len, nullptr, c, slot) == 0) break;
  }
  int len = static_cast<int>(std::strlen(item));
  return ersetzen(item, len, c, slot, x, text, textlen);
}

}  // namespace

void GetItem(FILE* stream, int maxlen, char* buf) {
  PublicCall pc;
  {
    ScratchScope scratch(pc.c);
    // A maxlen of 0 or less allows no character, so any non-empty item overflows. buf needs maxlen
    // + 1 bytes.
    char* item = static_cast<char*>(salloc(pc.c, static_cast<size_t>(maxlen > 0 ? maxlen : 0) + 1));
    readitem(pc.c, stream, maxlen > 0 ? maxlen : 0, item);
    if (buf) std::memcpy(buf, item, std::strlen(item) + 1);
  }
  pc.finish(3191);
}

void GetList(FILE* stream, int maxlen, char* buf) {
  PublicCall pc;
  DataContext* c = pc.c;
  clearbuf(buf);
  {
    ScratchScope scratch(c);
    char* item = static_cast<char*>(salloc(c, kItemLimit + 1));
    double x = 0;
    const char* t = nullptr;
    int tl = 0;
    if (readvalue(c, threadid(), stream, item, &x, &t, &tl)) {
      if (!putnumber(x, maxlen, buf)) {
        clearbuf(buf);
        pusherr(c, "GetItem", "insufficient string length");
      }
    } else if (tl > maxlen) {
      pusherr(c, "GetList", "insufficient string length");
    } else if (buf) {
      std::memcpy(buf, t, static_cast<size_t>(tl));
      buf[tl] = 0;
    }
  }
  pc.finish(3282);
}

void GetData(FILE* stream, const char* name) {
  PublicCall pc;
  DataContext* c = pc.c;
  int slot = threadid();
  // Reading from the input string restarts at its beginning.
  if (stream == nullptr) c->cursor = 0;
  {
    ScratchScope scratch(c);
    char* item = static_cast<char*>(salloc(c, kItemLimit + 1));
    int k = 0;
    for (;;) {
      double x = 0;
      const char* t = nullptr;
      int tl = 0;
      bool number = readvalue(c, slot, stream, item, &x, &t, &tl);
      // Only an empty item ends the line: an item such as "=" stands for the
      // empty text.
      if (item[0] == 0) break;
      if (!number && tl > kItemLimit - 1) {
        pusherr(c, "GetList", "insufficient string length");
        break;
      }
      // The values go to name[0], name[1], and so on, in reading order.
      int idx[1] = {k};
      if (number) {
        if (name[0] == 0)
          pusherr(c, "", "empty variable name");
        else
          SetIndexVarid(name, 1, idx, x, c, slot);
      } else {
        SetIndexStrVarid(name, 1, idx, scratchcopy(c, t, tl), c, slot);
      }
      ++k;
      if (pending(c)) break;
    }
    // Only the element just past the last one read is deleted; elements further on are left as
    // they are.
    int idx[1] = {k};
    if (name[0] != 0) DelIndexVarid(name, 1, idx, c, slot);
  }
  // For a file, this getc takes the newline that readitem pushed back, or the next character at
  // the end of the line.
  if (stream == stdin) {
    stdin_eoln = false;
  } else if (stream != nullptr) {
    int ch = std::getc(stream);
    (void)ch;
  }
  pc.finish(3274);
}

// ---------------------------------------------------------------------------
// Quoting of blanks inside items

const char* unwhite(const char* text) {
  thread_local std::string buffer;
  buffer.clear();
  for (const char* p = text; *p != 0; ++p) {
    if (*p == ' ')
      buffer += "?!";
    else if (*p == '?')
      buffer += "??";
    else
      buffer += *p;
  }
  // The buffer is the thread's own and lives on after the return.
  return buffer.c_str();  // NOLINT(clang-analyzer-cplusplus.InnerPointer)
}

// The input is decoded in place, since the output is never longer. A '?' followed by anything
// else, including the end of the text, fails with the original text.
void white(char* text) {
  std::string original = text;
  char* o = text;
  for (const char* p = text; *p != 0; ++p) {
    if (*p != '?') {
      *o++ = *p;
      continue;
    }
    if (p[1] == '!')
      *o++ = ' ';
    else if (p[1] == '?')
      *o++ = '?';
    else {
      fail<-66>(original.c_str());
    }
    ++p;
  }
  *o = 0;
}

}  // namespace core
