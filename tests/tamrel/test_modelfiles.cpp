// What the texture and structure-factor files say is what the model used,
// by the built program: the texture file of a refined texture rebuilds the
// model's weights (trigonal, hexagonal and, as a control, tetragonal
// phases); the exports of a structure whose temperature factor is a formula
// in h, k, l read it as the reflection's line does; a texture that nothing
// of the pattern can see is dropped with a warning; an anisotropic
// displacement starts from the isotropic one and is listed symmetrised.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tamrelrun.hpp"

namespace {

using ktest::message;
using trun::lines;

using Hkl = std::array<int, 3>;

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// The pattern the program computes from a structure (truth.str), nothing
// refined and without background, written with a flat background of 1000
// counts added as the scan of counts sim.xy.
void simulate(const trun::Workplace& wp, const std::string& structure) {
  wp.write("flat.xy", trun::siliconscan(1000, 0));
  wp.write("truth.str", structure);
  const ktest::RunResult r = wp.run({"LINTOR=inst", "LAMBDA=CU", "VAL[1]=flat.xy", "STRUC[1]=truth",
                                     "DIAGRAMM=truth", "RU=0", "ITMAX=0"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string scan;
  const std::vector<std::string> dl = lines(wp.read("truth.dia"));
  for (size_t i = 1; i < dl.size(); ++i) {
    const std::vector<std::string> f = fields(dl[i]);
    scan += f[0] + " " + std::to_string(std::lround(std::stod(f[2])) + 1000) + "\n";
  }
  wp.write("sim.xy", scan);
}

// A listed value "name=value+-error" (or "name=value") of a list file: the
// value and half a unit of its last decimal.
struct Listed {
  double value = NAN;
  double rounding = NAN;
};
Listed listed(const std::string& list, const std::string& name) {
  const size_t at = list.find("\n" + name + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 2;
  const std::string text = list.substr(from, list.find_first_of("+\n", from) - from);
  const size_t point = text.find('.');
  const int decimals = point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
  return {std::stod(text), 0.5 * std::pow(10.0, -decimals)};
}

// The texture function a texture file describes: the cell of its header and
// the coefficient lines, weight(h, k, l) = exp(sum count c h^i k^j l^m /
// Q^(n/2)) with Q = 1/d^2 in nm^-2 of the file's cell.
struct TextureFile {
  double rmetric[3][3] = {};
  int order = 0;
  std::vector<std::array<int, 3>> exponents;
  std::vector<double> terms;  // count x coefficient

  explicit TextureFile(const std::string& text) {
    const std::vector<std::string> fl = lines(text);
    if (fl.empty()) return;
    std::map<std::string, double> head;
    for (const std::string& item : fields(fl[0])) {
      const size_t eq = item.find('=');
      head[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
    }
    const double deg = 3.14159265358979323846 / 180;
    const double a = head["A"], b = head["B"], c = head["C"];
    const double ca = std::cos(head["ALPHA"] * deg), cb = std::cos(head["BETA"] * deg),
                 cg = std::cos(head["GAMMA"] * deg);
    const double G[3][3] = {{a * a, a * b * cg, a * c * cb},
                            {a * b * cg, b * b, b * c * ca},
                            {a * c * cb, b * c * ca, c * c}};
    const double det = G[0][0] * (G[1][1] * G[2][2] - G[1][2] * G[2][1]) -
                       G[0][1] * (G[1][0] * G[2][2] - G[1][2] * G[2][0]) +
                       G[0][2] * (G[1][0] * G[2][1] - G[1][1] * G[2][0]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
        rmetric[i][j] = (G[i1][j1] * G[i2][j2] - G[i1][j2] * G[i2][j1]) / det;
      }
    order = static_cast<int>(head["SPHAR"]);
    for (size_t k = 1; k < fl.size(); ++k) {
      const std::vector<std::string> f = fields(fl[k]);
      if (f.size() != 5) continue;
      exponents.push_back({std::stoi(f[0]), std::stoi(f[1]), std::stoi(f[2])});
      terms.push_back(std::stod(f[3]) * std::stod(f[4]));
    }
  }

  double Q(const Hkl& hkl) const {
    double q = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) q += hkl[i] * rmetric[i][j] * hkl[j];
    return q;
  }

  double weight(const Hkl& hkl) const {
    double x = 0;
    for (size_t t = 0; t < terms.size(); ++t)
      x += terms[t] * std::pow(hkl[0], exponents[t][0]) * std::pow(hkl[1], exponents[t][1]) *
           std::pow(hkl[2], exponents[t][2]);
    return std::exp(x / std::pow(Q(hkl), order / 2));
  }
};

// Index operations of Laue groups, as maps of (h, k, l).
using Operation = Hkl (*)(const Hkl&);
Hkl inversion(const Hkl& v) { return {-v[0], -v[1], -v[2]}; }
Hkl threefold(const Hkl& v) { return {v[1], -v[0] - v[1], v[2]}; }
Hkl fourfold(const Hkl& v) { return {-v[1], v[0], v[2]}; }
Hkl swapped(const Hkl& v) { return {v[1], v[0], v[2]}; }
Hkl swappedflipped(const Hkl& v) { return {v[1], v[0], -v[2]}; }
Hkl flipped(const Hkl& v) { return {v[0], v[1], -v[2]}; }

// The equivalents of a reflection under the group the operations generate.
std::set<Hkl> equivalents(const Hkl& hkl, const std::vector<Operation>& ops) {
  std::set<Hkl> found{hkl};
  std::vector<Hkl> open{hkl};
  while (!open.empty()) {
    const Hkl v = open.back();
    open.pop_back();
    for (Operation op : ops)
      if (found.insert(op(v)).second) open.push_back(op(v));
  }
  return found;
}

std::string name(const Hkl& v) {
  return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]);
}

// A texture refined from a pattern with a known texture: the weights that
// the texture file's lines give equal the model's (its goals GEWICHT(h,k,l))
// within 1e-4 and the true ones within 1e-3, and they are the same for all
// Laue equivalents of a reflection. In hexagonal axes the operators of the
// group are not orthogonal: the refined coefficients may hold a part that
// the group averages away, which the model never evaluates.
TEST(TamrelModelFiles, TextureFileLinesRebuildTheModelsWeights) {
  struct Case {
    const char* what;
    const char* header;  // group and cell of the phase (angstrom)
    const char* atoms;
    double c;             // the c edge (angstrom)
    double alpha;         // the truth: weight exp(alpha (l c*)^2 / Q)
    const char* texture;  // the texture refined, of order n
    int n;
    std::vector<Operation> laue;
    std::vector<Hkl> reflections;
  };
  const std::vector<Case> cases = {
      {"trigonal, P-3m1",
       "SpacegroupNo=164 A=3.142 C=4.766",
       "E=Mg Wyckoff=a TDS=0.5\nE=O Wyckoff=d z=0.22 TDS=0.6\n",
       4.766,
       1.2,
       "GEWICHT=SPHAR2 LIMIT2=0",
       2,
       {threefold, inversion, swappedflipped},
       {{1, 0, 1}, {1, 1, 0}, {0, 0, 1}, {1, 0, 2}, {2, 1, 1}, {2, 0, 3}}},
      {"trigonal, R-3 in hexagonal axes",
       "SpacegroupNo=148 A=4.81 C=16.01",
       "E=Ca Wyckoff=a TDS=0.5\nE=Mg Wyckoff=b TDS=0.5\nE=C Wyckoff=c z=0.243 TDS=0.6\n",
       16.01,
       0.8,
       "GEWICHT=SPHAR6 LIMIT2=0 LIMIT4=0 LIMIT6=0",
       6,
       {threefold, inversion},
       {{1, -1, -4}, {2, -1, 0}, {1, -1, 2}, {1, -1, 8}, {2, -2, 4}, {0, 0, 6}}},
      {"hexagonal, P6/mmm",
       "SpacegroupNo=191 A=3.086 C=3.524",
       "E=Mg Wyckoff=a TDS=0.5\nE=B Wyckoff=d TDS=0.6\n",
       3.524,
       -0.9,
       "GEWICHT=SPHAR4 LIMIT2=0 LIMIT4=0",
       4,
       {threefold, inversion, swapped, flipped},
       {{1, 0, 1}, {1, 1, 1}, {2, 1, 1}, {1, 0, 2}, {3, 1, 2}, {2, 0, 1}}},
      {"tetragonal, P4/mmm (control)",
       "SpacegroupNo=123 A=2.80 C=3.67",
       "E=Cu Wyckoff=a TDS=0.5\nE=Au Wyckoff=d TDS=0.6\n",
       3.67,
       0.7,
       "GEWICHT=SPHAR4 LIMIT2=0 LIMIT4=0",
       4,
       {fourfold, inversion, swapped, flipped},
       {{1, 0, 1}, {1, 1, 1}, {2, 1, 1}, {1, 0, 2}, {3, 1, 2}, {2, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trun::Workplace wp;
    char truth[160];
    std::snprintf(truth, sizeof truth, "GEWICHT=exp(%g*l*l/(%g*%g*sk*sk))", c.alpha, c.c, c.c);
    simulate(wp,
             std::string("PHASE=p UNIT=ANGSTROEM RP=2 ") + c.header + " " + truth + "\n" + c.atoms);
    if (HasFatalFailure()) return;
    // The fit starts from the cell 0.01 % off; the model's weight of each
    // reflection and of one equivalent as goals.
    std::string goals;
    for (const Hkl& v : c.reflections)
      goals += " GOAL=GEWICHT(" + name(v) + ") GOAL=GEWICHT(" + name(c.laue[0](v)) + ")";
    std::string header = c.header;
    header.replace(header.find(" A="), 3, " PARAM=A=");
    header.replace(header.find(" C="), 3, " PARAM=C=");
    wp.write("fit.str",
             "PHASE=p UNIT=ANGSTROEM RP=2 " + header + " " + c.texture + goals + "\n" + c.atoms);
    const ktest::RunResult r = wp.run({"LINTOR=inst", "LAMBDA=CU", "VAL[1]=sim.xy", "STRUC[1]=fit",
                                       "LIST=fit", "RU=3", "PO[1]=fit"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string list = wp.read("fit.lst");
    const TextureFile po(wp.read("fit.po"));
    ASSERT_EQ(po.order, c.n) << wp.read("fit.po");
    ASSERT_EQ(po.terms.size(), static_cast<size_t>((po.order + 1) * (po.order + 2) / 2));
    for (const Hkl& v : c.reflections) {
      SCOPED_TRACE(name(v));
      const Listed model = listed(list, "GEWICHT(" + name(v) + ")");
      const Listed image = listed(list, "GEWICHT(" + name(c.laue[0](v)) + ")");
      ASSERT_TRUE(model.value > 0) << list;
      // The listing carries enough decimals for the comparison.
      ASSERT_LT(model.rounding, 1e-4 * model.value) << list;
      EXPECT_EQ(image.value, model.value) << list;
      // The truth in the refined cell (Q in nm^-2, c in angstrom).
      const double truth = std::exp(c.alpha * v[2] * v[2] / (c.c * c.c * 0.01 * po.Q(v)));
      EXPECT_NEAR(po.weight(v), truth, 1e-3 * truth);
      for (const Hkl& e : equivalents(v, c.laue)) {
        const double w = po.weight(e);
        EXPECT_NEAR(w, model.value, 1e-4 * model.value + model.rounding) << name(e);
      }
    }
  }
}

// The lines of a structure-factor file of the reflections whose h^2 + k^2 +
// l^2 is n: h, k, l and the rest of the line (F_calc and the phase angle).
std::map<Hkl, std::string> fcflines(const std::string& text, int n) {
  std::map<Hkl, std::string> out;
  for (const std::string& line : lines(text)) {
    const Hkl v{std::stoi(line.substr(0, 4)), std::stoi(line.substr(4, 4)),
                std::stoi(line.substr(8, 4))};
    if (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] == n) out[v] = line.substr(22);
  }
  return out;
}

// A structure whose temperature factor is a formula in h, k, l, the atom's
// own or the phase's: zinc blende, ZnS without a centre of symmetry, so that
// the phase angle of F depends on the temperature factor of S against that
// of Zn. Every export computes it as the reflection's line does: each
// reflection and equivalent of the structure-factor file has the phase angle
// and F that the same structure with the formula's value at that reflection
// as a number gives, and F is the model's; the instruction and coordinate
// files write the mean of the formula over the reflections the model uses.
TEST(TamrelModelFiles, ExportsReadATemperatureFactorInTheIndicesAsTheLineDoes) {
  struct Case {
    const char* what;
    const char* header;  // items of the phase's header
    const char* sulfur;  // the temperature factor of S
  };
  const Case cases[] = {
      {"the atom's TDS", "", "TDS=0.3+0.05*(h*h+k*k+l*l)"},
      {"the phase's TDS", "TDS=0.3+0.05*(h*h+k*k+l*l)", ""},
  };
  auto structure = [](const std::string& header, const std::string& sulfur) {
    return "PHASE=ZnS SpacegroupNo=216 UNIT=ANGSTROEM RP=2 GEWICHT=0.002 A=5.431 " + header +
           "\nE=Zn Wyckoff=a TDS=0.4\nE=S Wyckoff=c " + sulfur + "\n";
  };
  auto run = [](const trun::Workplace& wp, const std::string& name) {
    return wp.run({"LINTOR=inst", "LAMBDA=CU", "VAL[1]=si.xy", "STRUC[1]=" + name, "ITMAX=0",
                   "OUTPUT=" + name, "FCFOUT[1]=" + name, "RESOUT[1]=" + name,
                   "PDBOUT[1]=" + name});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trun::Workplace wp;
    wp.write("zns.str", structure(c.header, c.sulfur));
    ktest::RunResult r = run(wp, "zns");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string fcf = wp.read("zns.fcf");

    // The reflections the model uses, with |F| of each F-record.
    std::map<Hkl, double> modelF;
    double sum = 0;
    int count = 0;
    for (const std::string& line : lines(wp.read("zns.par"))) {
      const std::vector<std::string> f = fields(line);
      for (size_t i = 0; i + 4 < f.size(); ++i) {
        if (f[i].rfind("F=", 0) != 0) continue;
        const Hkl v{std::stoi(f[i + 2]), std::stoi(f[i + 3]), std::stoi(f[i + 4])};
        modelF[v] = std::stod(f[i].substr(2));
        if (i == 5) {
          sum += 0.3 + 0.05 * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
          ++count;
        }
      }
    }
    ASSERT_GE(count, 6) << wp.read("zns.par");

    // 111 and 311 and their equivalents, each family against the structure
    // with the formula's value there as a number.
    for (const auto& [n, B] : std::vector<std::pair<int, const char*>>{{3, "0.45"}, {11, "0.85"}}) {
      SCOPED_TRACE(n);
      const std::map<Hkl, std::string> got = fcflines(fcf, n);
      const std::string sulfur = std::string("TDS=") + B;
      wp.write("fixed.str", c.header[0] != 0 ? structure(sulfur, "") : structure("", sulfur));
      r = run(wp, "fixed");
      ASSERT_EQ(r.status, 0) << r.out;
      const std::map<Hkl, std::string> want = fcflines(wp.read("fixed.fcf"), n);
      // Every equivalent of both F-records of the reflection: 4 + 4 of 111,
      // 12 + 12 of 311.
      ASSERT_EQ(want.size(), n == 3 ? 8u : 24u) << wp.read("fixed.fcf");
      EXPECT_EQ(got, want) << fcf;
      // F_calc is the model's |F| of the F-record that holds the triple: in
      // this group 111 (311) holds the triples whose product h k l is
      // positive, -1-1-1 (-3-1-1) the others.
      const Hkl first = n == 3 ? Hkl{1, 1, 1} : Hkl{3, 1, 1};
      ASSERT_EQ(modelF.count(first), 1u);
      ASSERT_EQ(modelF.count({-first[0], -first[1], -first[2]}), 1u);
      for (const auto& [v, rest] : got) {
        const double F =
            v[0] * v[1] * v[2] > 0 ? modelF[first] : modelF[{-first[0], -first[1], -first[2]}];
        EXPECT_NEAR(std::stod(rest.substr(0, 10)), F, 0.0051) << name(v);
      }
    }

    // The mean over the reflections, B in square angstrom: U = B / (8 pi^2)
    // in the instruction file, B in the coordinate file.
    const double B = sum / count;
    char u[16], b[16];
    std::snprintf(u, sizeof u, "%10.5f", B / 78.95683520871487);
    std::snprintf(b, sizeof b, "%6.2f", B);
    const std::string res = wp.read("zns.res");
    EXPECT_NE(res.find(std::string("S1      2   0.25000   0.25000   0.25000  10.04167") + u + "\n"),
              std::string::npos)
        << res;
    const std::string pdb = wp.read("zns.pdb");
    int atoms = 0;
    for (const std::string& line : lines(pdb)) {
      if (line.rfind("ATOM", 0) != 0 || line.find(" S1 ") == std::string::npos) continue;
      EXPECT_EQ(line.substr(60, 6), b) << line;
      ++atoms;
    }
    EXPECT_EQ(atoms, 4) << pdb;
  }
}

// A texture that nothing of the pattern can see, because the pattern does
// not depend on the phase's weight at all, is dropped with warning 460 that
// names the phase and the order given: the phase keeps a weight, listed as
// undetermined, and gets no texture file.
TEST(TamrelModelFiles, TextureThePatternCannotSeeIsDroppedWithAWarning) {
  struct Case {
    const char* what;
    std::vector<std::string> structures;  // phase 1, phase 2, ...
    int phase;                            // the phase whose texture is dropped
    const char* order;
  };
  const char* silicon =
      "PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM RP=2 GEWICHT=SPHAR0 PARAM=A=5.4315\n"
      "E=Si Wyckoff=a TDS=0.5\n";
  const Case cases[] = {
      {"no line in the measured range",
       {silicon,
        "PHASE=small SpacegroupNo=221 UNIT=ANGSTROEM RP=2 GEWICHT=SPHAR4 A=1.0\n"
        "E=Cu Wyckoff=a TDS=0.5\n"},
       2,
       "SPHAR4"},
      {"only a Le Bail set",
       {"PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM RP=2 GEWICHT=SPHAR2 PARAM=A=5.4315 LeBail=1\n"
        "E=Si Wyckoff=a TDS=0.5\n"},
       1,
       "SPHAR2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trun::Workplace wp;
    std::vector<std::string> keys = {"LINTOR=inst", "LAMBDA=CU", "VAL[1]=si.xy", "LIST=p"};
    for (size_t i = 0; i < c.structures.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      wp.write("p" + n + ".str", c.structures[i]);
      keys.push_back("STRUC[" + n + "]=p" + n);
      keys.push_back("PO[" + n + "]=p" + n);
    }
    const ktest::RunResult r = wp.run(keys);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(message(460, c.phase, c.order)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(message(51, c.phase, c.order, "SPHAR0")), std::string::npos) << r.out;
    const std::string list = wp.read("p.lst");
    EXPECT_NE(list.find("\nGEWICHT=UNDEF\n"), std::string::npos) << list;
    EXPECT_FALSE(ktest::file_exists(wp.file("p" + std::to_string(c.phase) + ".po")));
  }
}

// An anisotropic displacement starts from the isotropic one: silicon
// refined with TDS=ANISO against the pattern of an isotropic B of 0.5 square
// angstrom lists the tensor of that B, symmetrised on 8a (cubic site
// symmetry: U11 = U22 = U33 = B / (8 pi^2), nothing off the diagonal), and
// without standard uncertainties. Where the data leave B at 0 (Gaussian
// lines of no structure) the tensor starts on its bound and the run goes on.
TEST(TamrelModelFiles, AnisotropicDisplacementStartsFromTheIsotropicOne) {
  const char* fit =
      "PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM RP=2 GEWICHT=SPHAR0 PARAM=A=5.4315\n"
      "E=Si Wyckoff=a TDS=ANISO\n";
  trun::Workplace wp;
  simulate(wp,
           "PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM RP=2 A=5.431 GEWICHT=0.5\n"
           "E=Si Wyckoff=a TDS=0.5\n");
  if (HasFatalFailure()) return;
  wp.write("fit.str", fit);
  ktest::RunResult r =
      wp.run({"LINTOR=inst", "LAMBDA=CU", "VAL[1]=sim.xy", "STRUC[1]=fit", "LIST=fit", "RU=3"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(message(361, 2, 11)), std::string::npos) << r.out;
  const std::string list = wp.read("fit.lst");
  const size_t at = list.find(" beta[i,j]=(");
  ASSERT_NE(at, std::string::npos) << list;
  const std::vector<std::string> tensor = lines(list.substr(at));
  ASSERT_GE(tensor.size(), 3u);
  // Three rows of beta and U, six numbers each.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(tensor[i]);
    EXPECT_EQ(tensor[i].find("+-"), std::string::npos);
    std::string row = tensor[i].substr(tensor[i].find_first_of("-0123456789"));
    for (char& ch : row)
      if (ch == ',' || ch == '(' || ch == ')' || ch == '=' || std::isalpha(ch) || ch == '[' ||
          ch == ']')
        ch = ' ';
    const std::vector<std::string> f = fields(row);
    ASSERT_EQ(f.size(), 6u);
    for (int j = 0; j < 3; ++j) {
      const double U = std::stod(f[3 + j]);
      if (i == j)
        EXPECT_NEAR(U, 0.5 / 78.95683520871487, 2e-5);
      else
        EXPECT_EQ(std::fabs(U), 0.0);
    }
  }

  r = wp.run({"LINTOR=inst", "LAMBDA=CU", "VAL[1]=si.xy", "STRUC[1]=fit", "LIST=fit"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(wp.read("fit.lst").find(" beta[i,j]=("), std::string::npos);
}

}  // namespace
