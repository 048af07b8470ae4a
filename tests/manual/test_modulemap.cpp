// Keeps the module map of docs/development.md true to the tree: every file
// under src/ has a line there, and no line names a file that is gone.
//
// The map is the section "## Module map": a heading "### `src/<folder>/`"
// per folder, then one bullet per module, "- `a.hpp`, `a.cpp`, `a.def`: what
// they hold", the files named in code type before the first ": ".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kTree = KALVO_SOURCE_TREE;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a module map says against the files of a tree, each list in the
// form of a line of the test's message.
struct MapCheck {
  std::vector<std::string> missing;    // files without a line
  std::vector<std::string> gone;       // named, but not in the tree
  std::vector<std::string> twice;      // named on more than one line
  std::vector<std::string> malformed;  // lines the map cannot have
  size_t named = 0;                    // files named
};

// The text of the first code span of s at or after from ("" when none), and
// the position after it.
std::string codespan(const std::string& s, size_t& from) {
  const size_t open = s.find('`', from);
  if (open == std::string::npos) {
    from = s.size();
    return "";
  }
  const size_t close = s.find('`', open + 1);
  if (close == std::string::npos) {
    from = s.size();
    return "";
  }
  from = close + 1;
  return s.substr(open + 1, close - open - 1);
}

// Checks the module map of doc against files (paths below src/, such as
// "core/data.hpp").
MapCheck checkmap(const std::string& doc, const std::set<std::string>& files) {
  MapCheck c;
  std::map<std::string, int> lines;  // file -> line of the map that names it
  std::istringstream in(doc);
  std::string line, folder;
  bool inmap = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("## ", 0) == 0) {
      inmap = line == "## Module map";
      folder.clear();
      continue;
    }
    if (!inmap) continue;
    const std::string where = "docs/development.md:" + std::to_string(number);
    if (line.rfind("### ", 0) == 0) {
      size_t at = 0;
      folder = codespan(line, at);
      if (folder.rfind("src/", 0) != 0 || folder.back() != '/') {
        c.malformed.push_back(where + ": a folder heading is \"### `src/<folder>/`\": " + line);
        folder.clear();
        continue;
      }
      folder = folder.substr(4);
      continue;
    }
    if (line.rfind("- ", 0) != 0) continue;
    const size_t colon = line.find(": ");
    if (folder.empty() || colon == std::string::npos || line.find('`') > colon ||
        line.find_first_not_of(' ', colon + 1) == std::string::npos) {
      c.malformed.push_back(where +
                            ": a module line is \"- `<file>`, `<file>`: <what they hold>\" "
                            "under a folder heading: " +
                            line);
      continue;
    }
    const std::string head = line.substr(0, colon);
    for (size_t at = 0; at < head.size();) {
      const std::string name = codespan(head, at);
      if (name.empty()) break;
      const std::string file = folder + name;
      ++c.named;
      auto [it, fresh] = lines.emplace(file, number);
      if (!fresh)
        c.twice.push_back("src/" + file + " (lines " + std::to_string(it->second) + " and " +
                          std::to_string(number) + ")");
      if (files.count(file) == 0) c.gone.push_back("src/" + file + " (" + where + ")");
    }
  }
  for (const std::string& f : files) {
    if (lines.count(f) != 0) continue;
    const size_t slash = f.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : f.substr(0, slash + 1);
    c.missing.push_back("src/" + f + " (under ### `src/" + dir + "`)");
  }
  return c;
}

// Every file under src/ as a path below it.
std::set<std::string> sourcefiles() {
  std::set<std::string> files;
  const fs::path src = kTree + "/src";
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), src).generic_string());
  return files;
}

std::string listed(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += "\n  " + x;
  return s;
}

TEST(Manual, ModuleMapNamesEveryFile) {
  const std::set<std::string> files = sourcefiles();
  ASSERT_GT(files.size(), 100u) << "src/ was not found under " << kTree;
  const MapCheck c = checkmap(slurp(kTree + "/docs/development.md"), files);
  ASSERT_GT(c.named, 100u) << "docs/development.md has no module map (## Module map) or it "
                              "names almost no file";
  EXPECT_TRUE(c.missing.empty())
      << "files under src/ without a line in the module map of docs/development.md (add "
         "\"- `<file>`: <what it holds>\" under the folder's heading, or name it on the line of "
         "its module):"
      << listed(c.missing);
  EXPECT_TRUE(c.gone.empty())
      << "the module map of docs/development.md names files that are not under src/ (remove "
         "them from their lines, or correct the name):"
      << listed(c.gone);
  EXPECT_TRUE(c.twice.empty()) << "files named on more than one line of the module map:"
                               << listed(c.twice);
  EXPECT_TRUE(c.malformed.empty())
      << "lines of the module map that the check cannot read:" << listed(c.malformed);
}

// The check itself on small maps: what it must report, and what it must let
// pass.
TEST(Manual, ModuleMapCheckFindsWhatIsWrong) {
  const std::set<std::string> files = {"core/a.hpp", "core/a.cpp", "core/b.cpp",
                                       "programs/x/x.cpp"};
  const std::string head = "# Development\n\n## Layout\n\n- `a.hpp`: not in the map\n\n";
  struct Case {
    const char* what;
    std::string map;
    std::vector<std::string> missing, gone, twice;
    size_t malformed;
  };
  const Case cases[] = {
      {"complete",
       "## Module map\n\n### `src/core/`\n\n- `a.hpp`, `a.cpp`: a\n  and more of a.\n"
       "- `b.cpp`: b\n\n### `src/programs/x/`\n\n- `x.cpp`: the program\n\n## Next\n"
       "- `gone.cpp`: after the map\n",
       {},
       {},
       {},
       0},
      {"a file without a line, one gone, one twice",
       "## Module map\n### `src/core/`\n- `a.hpp`, `a.cpp`: a\n- `a.cpp`, `c.cpp`: c\n",
       {"src/core/b.cpp (under ### `src/core/`)",
        "src/programs/x/x.cpp (under ### "
        "`src/programs/x/`)"},
       {"src/core/c.cpp (docs/development.md:10)"},
       {"src/core/a.cpp (lines 9 and 10)"},
       0},
      {"a name under the wrong folder",
       "## Module map\n### `src/programs/x/`\n- `a.hpp`, `a.cpp`, `b.cpp`, `x.cpp`: all\n",
       {"src/core/a.cpp (under ### `src/core/`)", "src/core/a.hpp (under ### `src/core/`)",
        "src/core/b.cpp (under ### `src/core/`)"},
       {"src/programs/x/a.hpp (docs/development.md:9)",
        "src/programs/x/a.cpp (docs/development.md:9)",
        "src/programs/x/b.cpp (docs/development.md:9)"},
       {},
       0},
      {"lines the check cannot read",
       "## Module map\n- `a.hpp`: before any folder\n### src/core/\n### `src/core/`\n"
       "- `a.hpp`, `a.cpp`, `b.cpp` without a description\n- `x.cpp`:   \n",
       {"src/core/a.cpp (under ### `src/core/`)", "src/core/a.hpp (under ### `src/core/`)",
        "src/core/b.cpp (under ### `src/core/`)",
        "src/programs/x/x.cpp (under ### "
        "`src/programs/x/`)"},
       {},
       {},
       4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const MapCheck c = checkmap(head + k.map, files);
    EXPECT_EQ(c.missing, k.missing);
    EXPECT_EQ(c.gone, k.gone);
    EXPECT_EQ(c.twice, k.twice);
    EXPECT_EQ(c.malformed.size(), k.malformed) << listed(c.malformed);
  }
}

}  // namespace
