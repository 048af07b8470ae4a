// What a program says before it starts a run: its usage, asked for by a
// first argument that begins with "-" (--help, -h), and the folders of the
// installation the running program belongs to, for the messages that tell
// where the installation data and the manual are. Neither needs the
// installation directory KALVO: both are printed without the catalogue.
#pragma once

#include <string>

namespace core {

// The folder <prefix>/share/<sub> of the installation the running program
// belongs to (its executable lies in <prefix>/bin), or "" when there is no
// such folder (a program run from the build tree).
std::string installedfolder(const char* sub);

// True when the first argument asks for the usage (it begins with "-"): the
// usage of program (what it does, its command line, the keys, where the
// manual is) is then printed on standard output, and the caller ends the
// program with status 0 before it reads or writes anything. controlfile
// false: the program reads no control file (ordanix).
bool usage(int argc, char** argv, const char* program, const char* what, bool controlfile = true);

}  // namespace core
