// Background model: Lagrange polynomial in ln(sin theta) plus an optional
// scaled and an optional fixed measured curve.
#include "model/unt.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/data.hpp"
#include "core/failure.hpp"
#include "core/fatal.hpp"
#include "core/message.hpp"
#include "core/runfiles.hpp"
#include "core/velmora.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"

namespace model {
using namespace core;
using namespace scan;

namespace {

// The most floats the products of the set-up's points may take to be kept.
constexpr size_t kMostKept = size_t{4} << 20;

void* allocate(size_t bytes) {
  void* p = std::calloc(bytes > 0 ? bytes : 1, 1);
  if (p == nullptr) outofmemory();
  return p;
}

// The curve list: names separated by commas, optionally wrapped as
// TDS(names), which asks for the thermal-diffuse correction.
ScanNameNode* parselist(const char* text, bool* tds) {
  const size_t len = std::strlen(text);
  *tds = len >= 5 && std::strncmp(text, "TDS", 3) == 0 && text[3] == '(' && text[len - 1] == ')';
  const char* p = std::strchr(text, '(');
  p = p != nullptr ? p + 1 : text;
  ScanNameNode* head = nullptr;
  ScanNameNode** tail = &head;
  for (;;) {
    const char* end = p;
    while (*end != '\0' && *end != ',' && *end != ')') ++end;
    size_t itemlen = static_cast<size_t>(end - p);
    if (itemlen > 0) {
      if (itemlen > 7996) itemlen = 7996;
      auto* node = static_cast<ScanNameNode*>(allocate(sizeof(ScanNameNode)));
      std::memcpy(node->name, p, itemlen);
      node->name[itemlen] = '\0';
      node->next = nullptr;
      *tail = node;
      tail = &node->next;
    }
    if (*end != ',') break;
    p = end + 1;
  }
  return head;
}

void freelist(ScanNameNode* list) {
  while (list != nullptr) {
    ScanNameNode* next = list->next;
    std::free(list);
    list = next;
  }
}

// Ascending heap sort of a curve by its x values, the intensities along.
void siftcurve(float* s, float* v, int root, int end) {
  for (;;) {
    int child = 2 * root + 1;
    if (child > end) return;
    if (child + 1 <= end && s[child + 1] > s[child]) ++child;
    if (!(s[child] > s[root])) return;
    std::swap(s[root], s[child]);
    std::swap(v[root], v[child]);
    root = child;
  }
}

void heapsort(int count, float* s, float* v) {
  if (count < 2) return;
  for (int start = (count - 2) / 2; start >= 0; --start) siftcurve(s, v, start, count - 1);
  for (int end = count - 1; end > 0; --end) {
    std::swap(s[0], s[end]);
    std::swap(v[0], v[end]);
    siftcurve(s, v, 0, end - 1);
  }
}

// Thermal-diffuse correction of a curve (s ascending): each point receives
// the logarithmic-kernel sum over the interior points; fewer than 4 points
// give zeros.
float* tdskorr(int count, const float* s, const float* v) {
  auto* out = static_cast<float*>(allocate(sizeof(float) * static_cast<size_t>(count)));
  if (count < 4) return out;
  const float range = s[count - 1] - s[0];
  if (!(range > 0.0f)) return out;
  const float delta = range / static_cast<float>(count);
  const float range2 = range * range;
  const float delta2 = delta * delta;
  for (int j = 2; j <= count - 2; ++j) {
    const float weight = (s[j + 1] - s[j - 1]) * v[j];
    for (int i = 0; i < count; ++i) {
      const float dist = s[j] - s[i];
      const float denom = dist * dist + delta2;
      out[i] = static_cast<float>(out[i] + std::log(static_cast<double>(range2 / denom)) * weight);
    }
  }
  return out;
}

// Reads one curve list through the scan reader and keeps the points inside
// [xmin, xmax], sorted. The pattern's derivative-mode state is not touched:
// the curve is read as plain intensities.
void readcurve(const char* text, float xmin, float xmax, int* count, float** s, float** v,
               const scan::Reading& reading, core::Radiation& radiation) {
  bool tds = false;
  ScanNameNode* list = parselist(text, &tds);
  // The radiation or wavelength name of the curve's files, which is not kept.
  std::string lambda(8001, '\0');
  int npts = 0;
  float* sin = nullptr;
  float* inten = nullptr;
  float* weights = nullptr;
  scan::Derivative plain;  // derivative mode off
  // The curve's weights are not kept, so the instrument profile's tube
  // tails, which only change the weights, do not matter here.
  getval(list, reading, radiation, plain, 8000, lambda.data(), &npts, &sin, &inten, &weights,
         false);
  freelist(list);
  std::free(weights);
  int kept = 0;
  for (int i = 0; i < npts; ++i) {
    if (sin[i] >= xmin && sin[i] <= xmax) {
      sin[kept] = sin[i];
      inten[kept] = inten[i];
      ++kept;
    }
  }
  if (kept == 0) {
    std::free(sin);
    std::free(inten);
    *count = 0;
    *s = nullptr;
    *v = nullptr;
    return;
  }
  heapsort(kept, sin, inten);
  if (tds) {
    float* corrected = tdskorr(kept, sin, inten);
    std::free(inten);
    inten = corrected;
  }
  *count = kept;
  *s = sin;
  *v = inten;
}

// Linear interpolation in a curve, extended beyond its ends by the end
// segments. Coinciding abscissae (a curve of one point, or a repeated angle)
// give the mean of their intensities in place of a division by zero.
double interpolate(int count, const float* s, const float* v, double x) {
  int lo = 0, hi = count - 1;
  while (hi - lo >= 2) {
    const int mid = (hi + lo) / 2;
    if (x > s[mid])
      lo = mid;
    else
      hi = mid;
  }
  const float span = s[hi] - s[lo];
  if (span == 0.0f) return 0.5 * (static_cast<double>(v[lo]) + v[hi]);
  return (v[hi] * (x - s[lo]) + v[lo] * (s[hi] - x)) / span;
}

// The numerator of Lagrange basis value k at L (single precision, products
// in ascending j).
inline float numerator(const Background& bg, int k, float lnx) {
  const float* xi = bg.xi;
  float prod = 1.0f;
  for (int j = 0; j < k; ++j) prod *= lnx - xi[j];
  for (int j = k + 1; j < bg.ru; ++j) prod *= lnx - xi[j];
  return prod;
}

// Lagrange basis value k at L.
inline float basis(const Background& bg, int k, float lnx) {
  return numerator(bg, k, lnx) / bg.ui[k];
}

// The products of point i when they are kept and x is its sin(theta), else
// null.
const float* keptproducts(const Background& bg, int i, double x) {
  if (bg.xi == nullptr || i < 0 || static_cast<size_t>(i) >= bg.pointx.size() ||
      !(static_cast<double>(bg.pointx[static_cast<size_t>(i)]) == x))
    return nullptr;
  return bg.pointprods.data() + static_cast<size_t>(i) * static_cast<size_t>(bg.ru);
}

// The background at x from the polynomial's products prod (null: none), and
// the curves.
float background(const Background& bg, const float* p, const float* prod, double x) {
  const int ru = bg.ru;
  float b = 0.0f;
  if (prod != nullptr)
    for (int k = 0; k < ru; ++k) b += prod[k] * p[k] / bg.ui[k];
  if (bg.muntv > 0 && bg.untvsin != nullptr)
    b = static_cast<float>(b +
                           (interpolate(bg.muntv, bg.untvsin, bg.untvint, x) - bg.untvmin) * p[ru]);
  if (bg.muntc > 0 && bg.untcsin != nullptr)
    return static_cast<float>(b + interpolate(bg.muntc, bg.untcsin, bg.untcint, x));
  return b;
}

void curvederivative(const Background& bg, float* d, double x) {
  if (bg.muntv > 0 && bg.untvsin != nullptr)
    d[bg.ru] = static_cast<float>(interpolate(bg.muntv, bg.untvsin, bg.untvint, x) - bg.untvmin);
}

// Frees what a set-up holds and leaves it empty.
void release(Background& bg) {
  std::free(bg.xi);
  std::free(bg.ui);
  std::free(bg.untvsin);
  std::free(bg.untvint);
  std::free(bg.untcsin);
  std::free(bg.untcint);
  bg.xi = bg.ui = bg.untvsin = bg.untvint = bg.untcsin = bg.untcint = nullptr;
  std::vector<float>().swap(bg.pointx);
  std::vector<float>().swap(bg.pointprods);
}

}  // namespace

Background::~Background() { release(*this); }

unsigned untsetups(const Background& bg) { return bg.setups; }

std::vector<std::string> curvefiles(const char* list) {
  std::vector<std::string> files;
  bool tds = false;
  ScanNameNode* names = parselist(list, &tds);
  for (const ScanNameNode* node = names; node != nullptr; node = node->next)
    files.push_back(scanpath(node->name));
  freelist(names);
  return files;
}

void declarecurves() {
  for (const char* key : {"UNT", "UNTC"}) {
    std::vector<char> list(8001);
    if (!dataerr_try([&] { GetStrVar(key, 8000, list.data()); })) continue;
    for (const std::string& file : curvefiles(list.data())) runinput(key, file);
  }
}

void unt2(Background& bg) {
  ++bg.setups;
  release(bg);
}

void unt1(Background& bg, int count, const float* x, int nx, const char* scaled, const char* fixed,
          const scan::Reading* reading) {
  const scan::Reading whole;
  // What the curve's keys and anode say of the radiation is not the run's.
  core::Radiation dropped;
  if (count > kMostBackground) fail<-117>(count, kMostBackground);
  unt2(bg);
  bg.muntv = 0;
  bg.muntc = 0;
  bg.untvmin = 0.0f;
  bg.ru = count > 0 ? count : 0;
  if (bg.ru == 0) return;
  float xmin = x[0], xmax = x[0];
  for (int i = 1; i < nx; ++i) {
    if (x[i] < xmin) xmin = x[i];
    if (x[i] > xmax) xmax = x[i];
  }
  if (fixed != nullptr)
    readcurve(fixed, xmin, xmax, &bg.muntc, &bg.untcsin, &bg.untcint,
              reading != nullptr ? *reading : whole, dropped);
  if (scaled != nullptr && bg.ru >= 1) {
    readcurve(scaled, xmin, xmax, &bg.muntv, &bg.untvsin, &bg.untvint,
              reading != nullptr ? *reading : whole, dropped);
    if (bg.muntv > 0) bg.ru -= 1;
    if (bg.ru >= 1 && bg.muntv >= 2) {
      // The lowest-angle point is left out of the minimum.
      bg.untvmin = bg.untvint[1];
      for (int i = 2; i < bg.muntv; ++i)
        if (bg.untvint[i] < bg.untvmin) bg.untvmin = bg.untvint[i];
    } else {
      bg.untvmin = 0.0f;
    }
  }
  const int ru = bg.ru;
  if (ru == 0) return;
  bg.xi = static_cast<float*>(allocate(sizeof(float) * static_cast<size_t>(ru)));
  bg.ui = static_cast<float*>(allocate(sizeof(float) * static_cast<size_t>(ru)));
  float* xi = bg.xi;
  double lo = std::log(static_cast<double>(xmin));
  double hi = std::log(static_cast<double>(xmax));
  // Data at a single angle leave the polynomial's nodes on one spot, where
  // the Lagrange denominators vanish: the nodes are then spread over one
  // percent in sin(theta) around it.
  if (ru > 1 && !(hi > lo)) {
    lo -= 0.005;
    hi += 0.005;
  }
  for (int k = 0; k < ru; ++k) xi[k] = static_cast<float>(lo + (hi - lo) * (k + 0.5) / ru);
  for (int k = 0; k < ru; ++k) {
    float prod = 1.0f;
    for (int j = 0; j < k; ++j) prod *= xi[k] - xi[j];
    for (int j = k + 1; j < ru; ++j) prod *= xi[k] - xi[j];
    bg.ui[k] = prod;
  }
  // The products of every point the set-up was made over, worked out once:
  // every model pass asks for the background at these points again.
  const auto nk = static_cast<size_t>(ru);
  if (nx > 0 && static_cast<size_t>(nx) * (nk + 1) <= kMostKept) {
    bg.pointx.assign(x, x + nx);
    bg.pointprods.resize(static_cast<size_t>(nx) * nk);
    for (size_t i = 0; i < bg.pointx.size(); ++i) {
      const auto lnx = static_cast<float>(std::log(static_cast<double>(bg.pointx[i])));
      for (int k = 0; k < ru; ++k)
        bg.pointprods[i * nk + static_cast<size_t>(k)] = numerator(bg, k, lnx);
    }
  }
}

float unt(const Background& bg, const float* p, double x) {
  if (bg.xi == nullptr) return background(bg, p, nullptr, x);
  const auto lnx = static_cast<float>(std::log(x));
  float prod[kMostBackground];
  for (int k = 0; k < bg.ru; ++k) prod[k] = numerator(bg, k, lnx);
  return background(bg, p, prod, x);
}

float untpoint(const Background& bg, const float* p, int i, double x) {
  if (const float* prod = keptproducts(bg, i, x)) return background(bg, p, prod, x);
  return unt(bg, p, x);
}

void unta(const Background& bg, const float*, float* d, double x) {
  if (bg.xi != nullptr) {
    const auto lnx = static_cast<float>(std::log(x));
    for (int k = 0; k < bg.ru; ++k) d[k] = basis(bg, k, lnx);
  }
  curvederivative(bg, d, x);
}

void untapoint(const Background& bg, const float* p, float* d, int i, double x) {
  const float* prod = keptproducts(bg, i, x);
  if (prod == nullptr) {
    unta(bg, p, d, x);
    return;
  }
  for (int k = 0; k < bg.ru; ++k) d[k] = prod[k] / bg.ui[k];
  curvederivative(bg, d, x);
}

int untx0(const Background& bg, float* p) {
  if (p != nullptr && bg.ru >= 1 && bg.xi != nullptr)
    for (int k = 0; k < bg.ru; ++k)
      p[k] = static_cast<float>(std::exp(static_cast<double>(bg.xi[k])));
  return bg.ru;
}

}  // namespace model
