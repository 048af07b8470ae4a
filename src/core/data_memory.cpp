// The store's memory, contexts, error records and jump frames: the per-thread
// size-class allocator, the context of each thread, the error stack with its
// public calls and the frames that a failing call jumps to.
#include "core/data_internal.hpp"

#include "core/failure.hpp"
#include "core/message.hpp"
#include "core/velmora.hpp"

namespace core {
using namespace store;

namespace store {

DataContext thread0;
DataContext* threadarray = nullptr;
int nworkers = 0;
bool threadphase = false;
DATAlist* unthreadHashTable = nullptr;
// Starts true so the first call to testinit enters the built-ins; testinit sets it false once,
// under initmutex.
std::atomic<bool> ifinit{true};

// ---------------------------------------------------------------------------
// Size-class allocator

[[noreturn]] void nomemory() { outofmemory(); }

// A zero size and an oversized request report different internal errors.
void badsize(size_t n) {
  if (n == 0) internal_error("memle0", kModule, 294);
  internal_error("membig", kModule, 299);
}

void wrongfree() { internal_error("wrongfree", kModule, 332); }

// A block of class k holds 16 << k bytes, so k = 3 gives 128; a failed malloc goes to nomemory,
// which does not return, so callers never see null.
void* freshblock(int k) {
  void* b = std::malloc(size_t(16) << k);
  if (b == nullptr) nomemory();
  return b;
}

char* dstrdup(DataContext* c, const char* s, int len) {
  // The extra byte holds the terminating zero; with len 0 the copy is skipped and the result is a
  // one-byte empty string.
  char* t = static_cast<char*>(dalloc(c, static_cast<size_t>(len) + 1));
  if (len > 0) std::memcpy(t, s, static_cast<size_t>(len));
  t[len] = 0;
  return t;
}
char* dstrdup(DataContext* c, const char* s) {
  return dstrdup(c, s, static_cast<int>(std::strlen(s)));
}

// ---------------------------------------------------------------------------
// Error records

void pusherr(DataContext* c, const char* obj, int objlen, const char* msg) {
  // The record and both of its strings are allocated from the context, and the record goes on the
  // head of the list, so errtop is always the newest.
  DataError* e = static_cast<DataError*>(dalloc(c, sizeof(DataError)));
  e->object = dstrdup(c, obj, objlen);
  e->message = dstrdup(c, msg);
  e->next = c->errtop;
  c->errtop = e;
  ++c->nerr;
  // A formula that has left the most records stops (see kMostRecords).
  if (c->nerr - c->outerrecords > kMostRecords && c->steps <= kMostSteps) {
    // Pushing steps past kMostSteps sets the stop once; the steps <= kMostSteps test keeps later
    // records from redoing it.
    c->steps = kMostSteps + 1;
    c->recordsfull = true;
  }
}
void pusherr(DataContext* c, const char* obj, const char* msg) {
  pusherr(c, obj, static_cast<int>(std::strlen(obj)), msg);
}
void pusherr(DataContext* c, const std::string& obj, const char* msg) {
  pusherr(c, obj.data(), static_cast<int>(obj.size()), msg);
}

void droptop(DataContext* c) {
  // Callers must make sure a record is pending, since errtop is dereferenced unchecked.
  DataError* e = c->errtop;
  c->errtop = e->next;
  --c->nerr;
  // The overflow flag clears once the count falls back to overflowmark or below.
  if (c->overflow && c->nerr <= c->overflowmark) c->overflow = false;
  dfree(c, e->object);
  dfree(c, e->message);
  dfree(c, e);
}

void dropto(DataContext* c, int mark) {
  // Records below the floor survive: with errfloor 2, dropto(c, 0) stops at two records.
  if (mark < c->errfloor) mark = c->errfloor;
  // The records of a formula stopped at its most work stay until it is over:
  // no ifdef, failed argument or statement inside it passes over them.
  if (mark < c->stopmark && (c->depth != 0 || c->wdepth != 0)) mark = c->stopmark;
  while (c->nerr > mark) droptop(c);
}

// ---------------------------------------------------------------------------
// Frames and jumps

void pushframe(DataContext* c, void (*handler)()) {
  // Frames form a stack linked through next, with nframes as its depth; a null handler marks a
  // frame that is left by throwing.
  DataFrame* f = static_cast<DataFrame*>(dalloc(c, sizeof(DataFrame)));
  f->next = c->frames;
  f->handler = handler;
  c->frames = f;
  ++c->nframes;
}

void popframe(DataContext* c) {
  DataFrame* f = c->frames;
  // Popping with no frame pushed is an internal error, not a silent no-op.
  if (f == nullptr) internal_error("revertdataerrempty", kModule, 957);
  c->frames = f->next;
  --c->nframes;
  dfree(c, f);
}

void jump(DataContext* c) {
  // With no frame pushed, the jump does nothing and control returns to the caller.
  if (c->frames == nullptr) return;
  if (c->frames->handler != nullptr) {
    c->frames->handler();
    // The handler must not return; if it does, that is reported as an internal error.
    internal_error("outermost handler returned", kModule, 960);
  }
  throw DataJump{};
}

}  // namespace store

// ---------------------------------------------------------------------------
// Error stack

bool ifErr() {
  ensureinit();
  return pending(ctxof());
}

const char* GetErr(int k) {
  ensureinit();
  DataContext* c = ctxof();
  if (!pending(c)) return nullptr;
  // Selector 0 gives the newest record's object and 1 its message; any other selector, or no
  // pending record, gives null.
  if (k == 0) return c->errtop->object;
  if (k == 1) return c->errtop->message;
  return nullptr;
}

void NextErr() {
  ensureinit();
  DataContext* c = ctxof();
  if (pending(c)) droptop(c);
}

void ClearErr() {
  ensureinit();
  DataContext* c = ctxof();
  // This clears down to the floor, but dropto may keep more records while a stopped formula is
  // still running.
  dropto(c, c->errfloor);
}

bool DelErrid(DataContext* c) {
  // Drops the newest record and reports whether another one is still pending.
  if (!pending(c)) return false;
  droptop(c);
  return pending(c);
}

void SetErr(DataContext* c, const char* object, int objlen, const char* message) {
  pusherr(c, object, objlen, message);
}

int errcount(DataContext* c) { return c->nerr; }
void droperrors(DataContext* c, int mark) { dropto(c, mark); }
int errfloorof(DataContext* c) { return c->errfloor; }
void seterrfloor(DataContext* c, int mark) { c->errfloor = mark; }

// ---------------------------------------------------------------------------
// Frames

void dataerr_newjmp() {
  ensureinit();
  pushframe(ctxof(), nullptr);
}

void dataerr_newhandler(void (*handler)()) {
  ensureinit();
  pushframe(ctxof(), handler);
}

void dataerr_oldjmp() {
  ensureinit();
  popframe(ctxof());
}

void dataerr_jmp() {
  ensureinit();
  jump(ctxof());
}

int ondataLevel() {
  ensureinit();
  return ctxof()->nframes;
}

void dataerr_printexit() {
  Failure f{0, 1, {}};
  // Records are written newest first, and each is dropped once it is printed, so the stack is
  // empty when the Failure is thrown.
  while (ifErr()) {
    f << "(E) " << GetErr(0) << "\n    " << GetErr(1) << "\n";
    NextErr();
  }
  throw f;
}

// ---------------------------------------------------------------------------
// Context services for the built-in functions

DataContext* datacontext() {
  ensureinit();
  return ctxof();
}

int getlevel(DataContext* c) { return c->level; }
void setlevel(DataContext* c, int level) { c->level = level; }

void* scratchalloc(DataContext* c, size_t n) { return salloc(c, n); }
ScratchPos scratchmark(DataContext* c) {
  // The internal mark and the public ScratchPos carry the same block and offset, so scratchrelease
  // can rebuild the mark from the position.
  ScratchMark m = smark(c);
  return {m.block, m.used};
}
void scratchrelease(DataContext* c, ScratchPos pos) {
  srelease(c, {static_cast<ScratchBlock*>(pos.block), pos.used});
}

int newDATAlistctx(DataContext* c) { return newDATAlistid(c); }
void DelAllctx(DataContext* c) { DelAllid(c); }
int freeDATAlistctx(DataContext* c) { return freeDATAlistid(c); }

// ---------------------------------------------------------------------------
// Tables

void testinit() {
  MutexHold hold(initmutex);
  // The flag is tested again under the lock, so two threads that both find it true enter the
  // built-ins only once.
  if (!ifinit.load(std::memory_order_relaxed)) return;
  enterbuiltins();
  ifinit.store(false, std::memory_order_release);
}

bool validformulaname(const char* name, int nlen) { return validname(name, nlen); }

}  // namespace core
