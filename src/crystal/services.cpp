// Structure-file items, the time of day and the text of symmetry operators.
#include "crystal/services.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/fatal.hpp"
#include "core/message.hpp"
#include "core/velmora.hpp"
#include "crystal/phase_work.hpp"

namespace crystal {
using namespace core;

namespace {

// Skips the rest of the current line, its line feed included.
void skipline(FILE* f) {
  int ch;
  while ((ch = std::getc(f)) != EOF && ch != '\n') {
  }
}

// Drops the carriage return of a CRLF line end from an item that reaches it.
void dropcarriagereturn(FILE* f, char* item) {
  size_t n = std::strlen(item);
  if (n == 0 || item[n - 1] != '\r') return;
  // Peeks at the next character and pushes it back, so the carriage return is dropped only when
  // the item ends at a line feed or at the end of the file; a carriage return followed by anything
  // else stays part of the item.
  int ch = std::getc(f);
  if (ch != EOF) std::ungetc(ch, f);
  if (ch == '\n' || ch == EOF) item[n - 1] = 0;
}

std::string upper(const std::string& s) {
  std::string u = s;
  // The cast to unsigned char keeps std::toupper defined for characters above 127, which a plain
  // char may hold as negative values.
  for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

bool digit(char ch) { return ch >= '0' && ch <= '9'; }

[[noreturn]] void malformed(const char* component) {
  message<-129>(component);
  std::fflush(stdout);
  ClearErr();
  // dataerr_jmp is expected to leave through the error frame; the internal_error call below is
  // reached only if it returns.
  dataerr_jmp();
  internal_error("no error frame", "obj/tamrel", __LINE__);
}

}  // namespace

namespace {

using ItemPlace = PhaseWork::ItemPlace;
using PhaseFile = PhaseWork::PhaseFile;

PhaseFile* phasefile(Refinement& refinement, int phase) {
  // Phase numbers start at 1. The table grows on demand: for phase 3 with one entry it is resized
  // to three, and entry index 2 is returned.
  if (phase < 1) return nullptr;
  std::vector<PhaseFile>& phasefiles = phasework(refinement).phasefiles;
  if (phasefiles.size() < static_cast<size_t>(phase)) phasefiles.resize(static_cast<size_t>(phase));
  return &phasefiles[static_cast<size_t>(phase) - 1];
}

// The line of a file that holds the byte before the offset: 1 + the line
// feeds before it; 0 when the file cannot be read again.
int lineof(const char* file, long offset) {
  FILE* f = std::fopen(file, "r");
  if (f == nullptr) return 0;
  int line = 1;
  for (long k = 0; k + 1 < offset; ++k) {
    const int c = std::fgetc(f);
    if (c == EOF) break;
    if (c == '\n') ++line;
  }
  std::fclose(f);
  return line;
}

}  // namespace

void setphasefile(Refinement& refinement, int phase, const char* file) {
  // Resets the phase's entry to the file name, with no items and no fault key.
  if (PhaseFile* p = phasefile(refinement, phase)) *p = PhaseFile{file, {}, {}};
}

void setphaseitem(Refinement& refinement, int phase, const char* key, long end, const char* item) {
  // A later item with the same key replaces the earlier place.
  if (PhaseFile* p = phasefile(refinement, phase)) p->items[key] = ItemPlace{end, item};
}

void clearphasefiles(Refinement& refinement) {
  if (!refinement.phasework) return;
  std::vector<PhaseFile>& phasefiles = refinement.phasework->phasefiles;
  phasefiles.clear();
  // Releases the storage of the emptied table as well as its entries.
  phasefiles.shrink_to_fit();
}

void phasefault(Refinement& refinement, int phase, const char* key) {
  if (PhaseFile* p = phasefile(refinement, phase)) p->fault = key;
}

std::string phasefiletext(const Refinement& refinement, int phase) {
  if (!refinement.phasework) return "";
  const std::vector<PhaseFile>& phasefiles = refinement.phasework->phasefiles;
  if (phase < 1 || static_cast<size_t>(phase) > phasefiles.size()) return "";
  const PhaseFile& p = phasefiles[static_cast<size_t>(phase) - 1];
  if (p.file.empty()) return "";
  // Without a recorded fault key, or when that key has no stored item, the text names only the
  // file.
  auto at = p.fault.empty() ? p.items.end() : p.items.find(p.fault);
  if (at != p.items.end())
    return placetext(p.file.c_str(), at->second.end, at->second.item.c_str());
  return message_text<366>(p.file);
}

void namephasefile(const Refinement& refinement, int phase) {
  const std::string text = phasefiletext(refinement, phase);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string placetext(const char* file, long end, const char* item) {
  const int line = end >= 0 ? lineof(file, end) : 0;
  if (line > 0) return message_text<365>(file, line, item);
  return message_text<366>(file);
}

void nameplace(const char* file, long end, const char* item) {
  const std::string text = placetext(file, end, item);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

StructureReader::~StructureReader() { close(); }

void StructureReader::close() {
  std::free(backbuffer);
  backbuffer = nullptr;
  if (bufferfile != nullptr) std::fclose(bufferfile);
  bufferfile = nullptr;
}

int readbufferfile(StructureReader& reader, char* out) {
  // An item pushed back into backbuffer is returned first, with the newline flag it was read with;
  // the buffer is freed here.
  if (reader.backbuffer != nullptr) {
    std::strcpy(out, reader.backbuffer);
    std::free(reader.backbuffer);
    reader.backbuffer = nullptr;
    return reader.newline;
  }
  FILE* f = reader.bufferfile;
  // newline becomes 1 only when at least one line was skipped before the returned item, so the
  // caller learns that this item begins a new line.
  reader.newline = 0;
  for (;;) {
    GetItem(f, 8000, out);
    dropcarriagereturn(f, out);
    // Empty items and the comment marker "//" are not returned: the marker drops the rest of its
    // line.
    if (out[0] != 0 && std::strcmp(out, "//") != 0) return reader.newline;
    // A read error ends the items as the end of the file does (the reader
    // of the file reports it).
    if (std::feof(f) || std::ferror(f)) {
      // At the end of the file the caller gets an empty item with the flag set.
      out[0] = 0;
      return 1;
    }
    skipline(f);
    reader.newline = 1;
  }
}

void settime(char* out) {
  std::time_t now = std::time(nullptr);
  char buf[64] = "";
  // ctime_r needs at least 26 bytes; its text ends in a line feed, which is cut off before
  // copying.
  if (ctime_r(&now, buf) == nullptr) buf[0] = 0;
  char* lf = std::strchr(buf, '\n');
  if (lf != nullptr) *lf = 0;
  std::strcpy(out, buf);
}

char* symmout(const char* component, char* out) {
  // Writes the upper-cased operator with its first fraction as a decimal: "x+1/2" gives n 1 and d
  // 2, "0.50000" is trimmed to "0.5", and the result is "X+0.5".
  const char* slash = std::strchr(component, '/');
  if (slash == nullptr) {
    std::strcpy(out, upper(component).c_str());
    return out;
  }
  const char* num = slash;
  while (num > component && digit(num[-1])) --num;
  const char* end = slash + 1;
  while (digit(*end)) ++end;
  // A fraction needs digits on both sides of the slash, and a zero denominator is rejected as
  // well.
  if (num == slash || end == slash + 1) malformed(component);
  long long n = std::strtoll(num, nullptr, 10);
  long long d = std::strtoll(slash + 1, nullptr, 10);
  if (d == 0) malformed(component);
  char decimal[64];
  std::snprintf(decimal, sizeof decimal, "%.5f", static_cast<double>(n) / static_cast<double>(d));
  size_t len = std::strlen(decimal);
  while (len > 0 && decimal[len - 1] == '0') decimal[--len] = 0;
  std::string text = std::string(component, num) + decimal + end;
  std::strcpy(out, upper(text).c_str());
  return out;
}

}  // namespace crystal
