/*
 * Prints a program's usage when its first argument begins with "-", and finds installation folders
 * from the running executable. programfolder reads the /proc/self/exe link and drops the file
 * name. installedfolder accepts that folder only when it ends in /bin and the sibling share/<sub>
 * exists as a directory. usage then points to the installed manual, or to the source tree when no
 * installed one exists.
 */
#include "core/usage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace core {

namespace {

// The folder of the running program's executable, or "".
std::string programfolder() {
  std::string path(4096, '\0');
  // readlink writes no terminating zero and returns the byte count, so the string is cut to n;
  // failure or an empty link gives "".
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return "";
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool isfolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string installedfolder(const char* sub) {
  const std::string bin = programfolder();
  const size_t slash = bin.rfind('/');
  // /usr/local/bin/kalvo gives folder /usr/local/bin, prefix /usr/local and
  // /usr/local/share/doc/kalvo; a folder not ending in exactly "/bin" gives "".
  if (slash == std::string::npos || bin.compare(slash, std::string::npos, "/bin") != 0) return "";
  const std::string folder = bin.substr(0, slash) + "/share/" + sub;
  return isfolder(folder) ? folder : "";
}

bool usage(int argc, char** argv, const char* program, const char* what, bool controlfile) {
  // argv[1] is read only when it exists; any first argument beginning with "-" prints the usage.
  if (argc < 2 || argv[1][0] != '-') return false;
  std::printf("%s: %s\n\n", program, what);
  if (controlfile) {
    std::printf("usage: %s [<control file> [KEY=text | KEY==formula] ...]\n\n", program);
    std::printf(
        "  <control file>  the keys of the run: <name>.sav (.sav added when the name has no\n"
        "                  extension), taken from the current directory like every file name\n"
        "                  of the run (CHDIR=<folder> changes to another folder first); the\n"
        "                  run writes it back at the end with its keys and results (SAVE=N\n"
        "                  keeps it as it was); without one, the last control file is run\n"
        "  KEY=text        sets the key for this run (a numeric key reads the text as a\n"
        "                  formula), over the control file's\n"
        "  KEY==formula    sets the key to the number the formula gives\n\n");
    std::printf(
        "The keys are read from $KALVO/%s.cfg, then the control file, then the command line.\n",
        std::string(program) == "vistal" ? "plot" : program);
  } else {
    std::printf("usage: %s\n\n", program);
    std::printf(
        "It reads no control file (a first argument is passed over; statements from the\n"
        "second argument on are read as KEY=text) and writes nothing.\n");
  }
  std::printf(
      "KALVO names the installation folder (message catalogue, configuration files, data):\n"
      "the environment variable of that name, or KALVO=<folder> on the command line.\n\n");
  const std::string doc = installedfolder("doc/kalvo");
  if (!doc.empty()) {
    std::printf("The manual: %s/README.md and %s/docs/ (keys.md: every key,\n", doc.c_str(),
                doc.c_str());
    std::printf("messages.md: every message and what to do); the worked example: %s/examples/\n",
                doc.c_str());
  } else {
    std::printf(
        "The manual: README.md and docs/ of the source tree (keys.md: every key, messages.md:\n"
        "every message and what to do), installed by make install into\n"
        "<prefix>/share/doc/kalvo\n");
  }
  // Flushed before returning, since the caller ends the program right after.
  std::fflush(stdout);
  return true;
}

}  // namespace core
