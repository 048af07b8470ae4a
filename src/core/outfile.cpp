#include "core/outfile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/frame.hpp"
#include "core/infile.hpp"
#include "core/message.hpp"
#include "core/runfiles.hpp"

namespace core {

namespace {

// Temporary files in the making, so that a fatal end removes them. A slot
// holds its name in fixed storage: the fatal end may run in a signal handler
// or on a worker, where nothing may be allocated or locked.
constexpr int kSlots = 64;
constexpr int kNameMax = PATH_MAX + 16;
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a live temporary file
  char name[kNameMax];
  // The stream being written and its writer, while it is open (usertext).
  std::atomic<FILE*> fp{nullptr};
  std::atomic<OutFile*> owner{nullptr};
};
Slot slots[kSlots];

int claim(const std::string& name) {
  if (name.size() >= static_cast<size_t>(kNameMax)) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (slots[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
      slots[i].state.store(2);
      return i;
    }
  }
  return -1;  // more files at once than slots: still written, only not cleaned
}

void release(int slot) {
  if (slot < 0) return;
  slots[slot].fp.store(nullptr);
  slots[slot].owner.store(nullptr);
  slots[slot].state.store(0);
}

std::string directoryof(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string resolvetarget(const char* path) {
  std::string cur = path;
  // A chain of links is followed to its end; a loop gives up at the limit
  // and the open fails on the loop itself.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX + 1];
    ssize_t len = readlink(cur.c_str(), buf, PATH_MAX);
    if (len < 0) return cur;
    buf[len] = 0;
    if (buf[0] == '/' || cur.find('/') == std::string::npos)
      cur = buf;
    else
      cur = directoryof(cur) + "/" + buf;
  }
  return cur;
}

bool notreplaceable(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;  // absent (or a dangling link): it is created
  if (!S_ISREG(st.st_mode)) return true;
  // Write protection is honoured also where the user could override it.
  if ((st.st_mode & 0222) == 0) return true;
  return access(path, W_OK) != 0;
}

OutFile::~OutFile() { discard(); }

bool OutFile::open(const char* path, bool binary) {
  discard();
  if (path == nullptr || path[0] == 0) return false;
  target_ = resolvetarget(path);
  // A file the run reads is never written over (the end, message -91).
  runwritecheck(target_);
  if (notreplaceable(target_.c_str())) return false;
  temp_ = directoryof(target_) + "/.tmpXXXXXX";
  int fd = mkstemp(temp_.data());
  if (fd < 0) return false;
  slot_ = claim(temp_);
  struct stat st;
  if (stat(target_.c_str(), &st) == 0) {
    fchmod(fd, st.st_mode & 07777);
    // Only the superuser may give the file back to its owner; for anybody
    // else the file is theirs already.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  checked_ = !binary;
  usertexts_.clear();
  fp_ = fdopen(fd, binary ? "wb" : "w");
  if (fp_ == nullptr) {
    close(fd);
    unlink(temp_.c_str());
    release(slot_);
    slot_ = -1;
    return false;
  }
  if (slot_ >= 0) {
    slots[slot_].owner.store(this);
    slots[slot_].fp.store(fp_);
  }
  return true;
}

bool OutFile::commit() {
  if (fp_ == nullptr) return false;
  bool ok = std::ferror(fp_) == 0;
  ok = std::fflush(fp_) == 0 && ok;
  int line = 0;
  std::string item;
  if (ok && checked_ && nonfiniteitem(temp_.c_str(), &line, &item, usertexts_))
    return refuse(line, item);
  if (sync_) ok = fsync(fileno(fp_)) == 0 && ok;
  ok = std::fclose(fp_) == 0 && ok;
  fp_ = nullptr;
  if (ok) ok = std::rename(temp_.c_str(), target_.c_str()) == 0;
  if (!ok) unlink(temp_.c_str());
  release(slot_);
  slot_ = -1;
  return ok;
}

bool OutFile::committext(const std::string& text) {
  if (fp_ == nullptr || !checktext(text)) return false;
#ifdef __linux__
  // Only a hint: a file system without it writes the text all the same.
  if (!sync_ && !text.empty() && fallocate(fileno(fp_), 0, 0, static_cast<off_t>(text.size())) != 0)
    errno = 0;
#endif
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), fp_) != text.size()) {
    discard();
    return false;
  }
  return commit();
}

bool OutFile::refuse(int line, const std::string& item) {
  message<320>(target_, line, item);
  std::fflush(stdout);
  discard();
  return false;
}

bool OutFile::checktext(const std::string& text) {
  if (!checked_) return true;
  int line = 0;
  std::string item;
  if (nonfiniteintext(text, &line, &item, usertexts_)) return refuse(line, item);
  checked_ = false;
  return true;
}

void OutFile::usertext(std::string_view text) {
  if (!checked_) return;
  userwords(text, &usertexts_);
}

const char* usertext(FILE* f, const char* text) {
  if (f == nullptr || text == nullptr) return text;
  for (Slot& slot : slots) {
    if (slot.fp.load() != f) continue;
    if (OutFile* owner = slot.owner.load()) owner->usertext(text);
    break;
  }
  return text;
}

const std::string& usertext(FILE* f, const std::string& text) {
  usertext(f, text.c_str());
  return text;
}

void OutFile::discard() {
  if (fp_ != nullptr) {
    std::fclose(fp_);
    fp_ = nullptr;
    unlink(temp_.c_str());
  }
  release(slot_);
  slot_ = -1;
}

bool writefile(const char* path, const std::function<bool(FILE*)>& fill, bool binary, bool checked,
               bool sync) {
  OutFile out;
  if (!out.open(path, binary)) return false;
  if (!checked) out.keepnonfinite();
  if (!sync) out.skipsync();
  if (!fill(out.file())) {
    out.discard();
    return false;
  }
  return out.commit();
}

Backup keepcopy(const char* path, const char* backup) {
  FILE* old = openquiet(path, true);
  if (old == nullptr) return errno == ENOENT ? Backup::None : Backup::Failed;
  std::string bytes;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, old)) > 0) bytes.append(buf, got);
  const bool complete = std::ferror(old) == 0;
  std::fclose(old);
  if (!complete) return Backup::Failed;
  const bool written = writefile(
      backup,
      [&](FILE* f) { return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); }, true,
      false);
  return written ? Backup::Kept : Backup::Failed;
}

namespace {

// An item that printf makes of a value that is not finite: nan or inf or
// infinity in either case, with a sign or without.
bool nonfinitetext(const char* t, size_t n) {
  if (n > 0 && (t[0] == '-' || t[0] == '+')) ++t, --n;
  if (n != 3 && n != 8) return false;
  char low[8];
  for (size_t i = 0; i < n; ++i)
    low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
  return std::memcmp(low, n == 3 ? "nan" : "infinity", n) == 0 ||
         (n == 3 && std::memcmp(low, "inf", 3) == 0);
}

// The characters that end an item, by their byte.
struct Delimiters {
  bool at[256] = {};
  constexpr Delimiters() {
    for (const char c : " \t\n\r\f\v=,:;()[]'\"") at[static_cast<unsigned char>(c)] = true;
    at[0] = false;
  }
};
constexpr Delimiters kDelimiters;

}  // namespace

namespace {

// Items longer than any text of a value that is not finite are passed over.
constexpr size_t kLongest = 9;
// Bytes read at a time: a diagram file of some thousand points is scanned at
// every cycle.
constexpr size_t kBlock = size_t{1} << 16;

// Each such text holds an n: only the items around an n or N are looked at,
// the rest of the text is passed over by memchr.
class Letters {
 public:
  Letters(const char* p, const char* e) : e_(e), n_(find(p, 'n')), N_(find(p, 'N')) {}
  // The first n or N at or after p, or the end.
  const char* next(const char* p) {
    if (n_ < p) n_ = find(p, 'n');
    if (N_ < p) N_ = find(p, 'N');
    return std::min(n_, N_);
  }

 private:
  const char* find(const char* p, char c) const {
    const void* at = p < e_ ? std::memchr(p, c, static_cast<size_t>(e_ - p)) : nullptr;
    return at != nullptr ? static_cast<const char*>(at) : e_;
  }
  const char* e_;
  const char* n_;
  const char* N_;
};

// The number of line ends in the first count bytes of f, read from its start.
int lineends(FILE* f, long count) {
  if (std::fseek(f, 0, SEEK_SET) != 0) return 0;
  char buf[16384];
  int ends = 0;
  while (count > 0) {
    const size_t want = std::min(sizeof buf, static_cast<size_t>(count));
    const size_t n = std::fread(buf, 1, want, f);
    for (size_t i = 0; i < n; ++i) ends += buf[i] == '\n' ? 1 : 0;
    if (n < want) break;
    count -= static_cast<long>(n);
  }
  return ends;
}

// Takes item out of the user's words when it is one of them (once).
bool userword(const char* s, size_t n, std::vector<std::string>* words) {
  for (auto it = words->begin(); it != words->end(); ++it)
    if (it->size() == n && std::memcmp(it->data(), s, n) == 0) {
      words->erase(it);
      return true;
    }
  return false;
}

// The first item of f, read from its start, that a number not finite was
// printed as, but the user's words (each taken once); f is left open.
bool nonfiniteitemof(FILE* f, int* line, std::string* item, std::vector<std::string> words) {
  // The block is read behind room for the item the previous block ended
  // in, which is put back before it (or marked too long), so that every
  // item is whole in the buffer when it is judged.
  const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kLongest + kBlock);
  char* const data = buf.get() + kLongest;
  size_t carried = 0;     // bytes of the previous block's last item before data
  bool headlong = false;  // that item was too long already
  long offset = 0;        // position of data in the file
  const char* found = nullptr;
  size_t foundlen = 0;
  for (bool more = true; more && found == nullptr;) {
    const size_t n = std::fread(data, 1, kBlock, f);
    more = n == kBlock;
    const char* const lo = data - carried;
    const char* const e = data + n;
    // The start of the item that ends before `to`; null when it is too long.
    auto itemstart = [&](const char* to) -> const char* {
      const char* s = to;
      while (s > lo && !kDelimiters.at[static_cast<unsigned char>(s[-1])]) {
        --s;
        if (static_cast<size_t>(to - s) > kLongest) return nullptr;
      }
      return s == lo && headlong ? nullptr : s;
    };
    Letters letters(lo, e);
    const char* p = lo;
    for (const char* q; (q = letters.next(p)) < e;) {
      const char* t = q;
      while (t < e && !kDelimiters.at[static_cast<unsigned char>(*t)]) ++t;
      // An item that may go on in the next block is judged there.
      if (t == e && more) break;
      const char* s = itemstart(q);
      if (s != nullptr && static_cast<size_t>(t - s) <= kLongest &&
          nonfinitetext(s, static_cast<size_t>(t - s)) &&
          !userword(s, static_cast<size_t>(t - s), &words)) {
        found = s;
        foundlen = static_cast<size_t>(t - s);
        break;
      }
      p = t;
    }
    if (found != nullptr) {
      offset += found - data;
      break;
    }
    // The item the block ends in goes on in the next one.
    const char* tail = itemstart(e);
    headlong = tail == nullptr;
    carried = headlong ? 0 : static_cast<size_t>(e - tail);
    if (carried > 0) std::memmove(data - carried, tail, carried);
    offset += static_cast<long>(n);
  }
  if (found != nullptr) {
    item->assign(found, foundlen);
    *line = lineends(f, offset) + 1;
  }
  return found != nullptr;
}

}  // namespace

bool nonfiniteitem(const char* path, int* line, std::string* item,
                   const std::vector<std::string>& words) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  const bool found = nonfiniteitemof(f, line, item, words);
  std::fclose(f);
  return found;
}

bool nonfiniteintext(const std::string& text, int* line, std::string* item,
                     const std::vector<std::string>& words) {
  if (text.empty()) return false;
  // The text is read as the file would be, through a stream over it.
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (f == nullptr) return false;
  const bool found = nonfiniteitemof(f, line, item, words);
  std::fclose(f);
  return found;
}

void userwords(std::string_view text, std::vector<std::string>* words) {
  // Each such word holds an n.
  if (text.find_first_of("nN") == std::string_view::npos) return;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && kDelimiters.at[static_cast<unsigned char>(text[i])]) ++i;
    size_t j = i;
    while (j < text.size() && !kDelimiters.at[static_cast<unsigned char>(text[j])]) ++j;
    if (j > i && nonfinitetext(text.data() + i, j - i)) words->emplace_back(text.substr(i, j - i));
    i = j;
  }
}

// ---------------------------------------------------------------------------
// Files written behind the run
//
// One thread of its own puts them in place, one file at a time; the state
// lives for the whole process (the thread may still wait on it while the
// process ends). A file handed over while the writer is busy waits for it;
// a newer one of the same name handed over before the writer took it
// replaces it (the older text would stand only until the newer one is in
// place).

namespace {

struct Behind {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool writing = false;                    // the writer has a file in hand
  std::unique_ptr<OutFile> file;           // the file handed over and not yet taken, or null
  std::string text;                        // its contents, or their first part
  std::function<void(std::string&)> rest;  // what appends the rest, or empty
  std::string name;                        // the name it was asked for under
  std::function<void(const std::string&)> failed;  // what reports it, or empty
  std::vector<std::pair<std::function<void(const std::string&)>, std::string>> failures;
};

Behind* behindstate = nullptr;

// A child process made by fork has no writer thread: it starts afresh, with
// its own lock, and leaves a file the parent had in hand to the parent.
void behindafterfork() {
  Behind& b = *behindstate;
  new (&b.mu) std::mutex;
  new (&b.cv) std::condition_variable;
  (void)b.file.release();
  new (&b.rest) std::function<void(std::string&)>;
  b.started = false;
  b.writing = false;
  b.failures.clear();
}

Behind& behind() {
  static const bool made = [] {
    behindstate = new Behind;  // never destroyed, see above
    pthread_atfork(nullptr, nullptr, behindafterfork);
    return true;
  }();
  (void)made;
  return *behindstate;
}

void behindloop() {
  Behind& b = behind();
  std::string text;  // what the writer has in hand; its storage goes back to the callers
  std::unique_lock<std::mutex> lock(b.mu);
  for (;;) {
    b.cv.wait(lock, [&] { return b.file != nullptr; });
    std::unique_ptr<OutFile> file = std::move(b.file);
    text.swap(b.text);
    std::function<void(std::string&)> rest = std::move(b.rest);
    b.rest = nullptr;
    const std::string name = b.name;
    std::function<void(const std::string&)> failed = b.failed;
    b.writing = true;
    lock.unlock();
    bool ok = false;
    try {
      if (rest) rest(text);
      ok = file->committext(text);
    } catch (const Failure& f) {
      // A failure of the run (the lack of memory, a broken invariant) has
      // no caller on this thread to go back to: the run ends here, as the
      // program's frame ends it (the temporary file removed with the
      // others).
      failend(f);
    }
    file.reset();
    rest = nullptr;
    lock.lock();
    if (!ok && failed != nullptr) b.failures.emplace_back(failed, name);
    b.writing = false;
    b.cv.notify_all();
  }
}

// Reports the files that could not be put in place so far, on the caller's
// thread.
void reportbehind(std::unique_lock<std::mutex>& lock) {
  Behind& b = behind();
  std::vector<std::pair<std::function<void(const std::string&)>, std::string>> failures;
  failures.swap(b.failures);
  lock.unlock();
  for (const auto& f : failures) f.first(f.second);
}

}  // namespace

void writebehind(std::unique_ptr<OutFile> file, std::string& text, const std::string& name,
                 std::function<void(const std::string& name)> failed) {
  writebehind(std::move(file), text, nullptr, name, std::move(failed));
}

void writebehind(std::unique_ptr<OutFile> file, std::string& text,
                 std::function<void(std::string&)> rest, const std::string& name,
                 std::function<void(const std::string& name)> failed) {
  Behind& b = behind();
  {
    std::unique_lock<std::mutex> lock(b.mu);
    reportbehind(lock);
  }
  if (!file->checktext(text)) {
    if (failed != nullptr) failed(name);
    return;
  }
  std::unique_lock<std::mutex> lock(b.mu);
  if (!b.started) {
    try {
      std::thread(behindloop).detach();
      b.started = true;
    } catch (const std::system_error&) {
      // No thread to be had: the file is written here and now.
      lock.unlock();
      if (rest) rest(text);
      if (!file->committext(text) && failed != nullptr) failed(name);
      return;
    }
  }
  // A file of the same name that the writer has not taken yet is replaced:
  // its temporary file goes (OutFile's destructor, after the lock) and its
  // text's storage comes back to the caller. One of another name is left
  // to the writer first.
  if (b.file != nullptr && b.name != name) b.cv.wait(lock, [&] { return b.file == nullptr; });
  std::unique_ptr<OutFile> replaced = std::move(b.file);
  std::function<void(std::string&)> replacedrest = std::move(b.rest);
  b.file = std::move(file);
  b.text.swap(text);
  b.rest = std::move(rest);
  b.name = name;
  b.failed = std::move(failed);
  b.cv.notify_all();
  lock.unlock();
  replaced.reset();
  replacedrest = nullptr;
}

void writebehindwait() {
  Behind& b = behind();
  std::unique_lock<std::mutex> lock(b.mu);
  if (!b.started) return;
  b.cv.wait(lock, [&] { return b.file == nullptr && !b.writing; });
  reportbehind(lock);
}

void outfile_abandon_all() {
  for (Slot& s : slots)
    if (s.state.load() == 2) unlink(s.name);
}

}  // namespace core
