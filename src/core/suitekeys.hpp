// The keys of the suite: every name a program of the suite reads from the
// store (keys of the configuration file, the control file and the command
// line, the keywords of the structure file, the variables the programs set
// for the formulas), so that a key no program knows can be named. The list
// is the union over all nine programs: a control file shared by several
// programs holds keys that only another one reads. The manual's test keeps
// it complete (every key the sources read is in it) and documented (every
// name of it is in docs/keys.md).
#pragma once

#include <string>

namespace core {

// Whether a program of the suite reads a key of that name (without its
// indices).
bool suitekey(const char* name);

// The key of the suite nearest to name (a letter dropped, added, changed or
// two swapped: one such edit, two for a name of eight letters or more; or
// the same name in other case), or "" when none is that near.
std::string nearestkey(const char* name);

// The notes at the end of a run: every key of the control file or the
// command line (the run scope, watched since the start: core::WatchReads)
// that no program of the suite reads and no read of this run found (a
// formula using it, say) is named, with the nearest key of the suite when
// there is one. A misspelt key does nothing, and the run does not say so
// otherwise.
void unknownkeynotes();

}  // namespace core
