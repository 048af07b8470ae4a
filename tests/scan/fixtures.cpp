/*
 * Builds byte images of scan files for the reader's tests and runs the reader on lists of file
 * names. The put helpers write little-endian fields into a string and grow it as needed; raw1,
 * raw2 and rd use them to lay out headers and ranges. getscans and getval turn the names into a
 * linked list of ScanNameNode and can capture standard output around the reader call. They copy
 * what the reader returned into plain vectors and free the reader's memory, also when the reader
 * throws.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>

#include "core/data.hpp"
#include "core/velmora.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"
#include "testsupport.hpp"

namespace scanfix {
using namespace core;
using namespace scan;

// Writes the low byte first and pads a short string with zeros. The value is cut to 16 bits, so
// 0x1234 at offset 0 gives the bytes 0x34, 0x12.
void put16(std::string& b, size_t off, int v) {
  if (b.size() < off + 2) b.resize(off + 2, '\0');
  uint16_t u = static_cast<uint16_t>(v);
  for (int k = 0; k < 2; ++k) b[off + k] = static_cast<char>((u >> (8 * k)) & 0xff);
}

void put32(std::string& b, size_t off, int32_t v) {
  if (b.size() < off + 4) b.resize(off + 4, '\0');
  uint32_t u = static_cast<uint32_t>(v);
  for (int k = 0; k < 4; ++k) b[off + k] = static_cast<char>((u >> (8 * k)) & 0xff);
}

void putf32(std::string& b, size_t off, float v) {
  int32_t u;
  std::memcpy(&u, &v, 4);
  put32(b, off, u);
}

// Writes the low 32 bits of the bit pattern at off and the high 32 bits at off+4, so all eight
// bytes come out little-endian.
void putf64(std::string& b, size_t off, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  put32(b, off, static_cast<int32_t>(u & 0xffffffffu));
  put32(b, off + 4, static_cast<int32_t>(u >> 32));
}

std::string raw1(const std::string& anode, const std::vector<RawRange>& ranges) {
  // The header is 712 bytes with the range count at 12. Each range then adds a 304-byte header,
  // `extra` filler bytes and 4 bytes per count. For example, one range with extra 2 and 3 counts
  // takes 318 bytes, and its counts start at 712+306.
  std::string b(712, '\0');
  b.replace(0, 7, "RAW1.01");
  put32(b, 12, static_cast<int32_t>(ranges.size()));
  // Pads with blanks and cuts to four characters, so "Cu" becomes "Cu  ".
  std::string a = (anode + "    ").substr(0, 4);
  b.replace(608, 4, a);
  for (const RawRange& r : ranges) {
    size_t o = b.size();
    b.resize(o + 304 + r.extra + 4 * r.counts.size(), '\0');
    put32(b, o + 4, static_cast<int32_t>(r.counts.size()));
    putf64(b, o + 16, r.start);
    putf64(b, o + 176, r.step);
    putf32(b, o + 192, r.time);
    put32(b, o + 256, r.extra);
    for (int k = 0; k < r.extra; ++k) b[o + 304 + k] = 'x';
    for (size_t i = 0; i < r.counts.size(); ++i) putf32(b, o + 304 + r.extra + 4 * i, r.counts[i]);
  }
  return b;
}

std::string raw2(const std::string& anode, const std::vector<RawRange>& ranges) {
  // The header is 256 bytes with a 16-bit range count at 4; only the first two anode characters
  // are written, at 188.
  std::string b(256, '\0');
  b.replace(0, 4, "RAW2");
  put16(b, 4, static_cast<int>(ranges.size()));
  for (size_t k = 0; k < anode.size() && k < 2; ++k) b[188 + k] = anode[k];
  for (const RawRange& r : ranges) {
    size_t o = b.size();
    // Each range is r.header bytes followed by its counts, and its first 16 bits hold that header
    // length. Start and step are stored as float, so they lose double precision.
    b.resize(o + r.header + 4 * r.counts.size(), '\0');
    put16(b, o, r.header);
    put16(b, o + 2, static_cast<int>(r.counts.size()));
    putf32(b, o + 8, r.time);
    putf32(b, o + 12, static_cast<float>(r.step));
    putf32(b, o + 16, static_cast<float>(r.start));
    for (size_t i = 0; i < r.counts.size(); ++i) putf32(b, o + r.header + 4 * i, r.counts[i]);
  }
  return b;
}

std::string rd(const Rd& f) {
  std::string b(138, '\0');
  b[85] = static_cast<char>(f.anode);
  b[120] = static_cast<char>(f.stepsource);
  put16(b, 128, f.step);
  put16(b, 130, f.start);
  put16(b, 132, f.end);
  put16(b, 134, f.time);
  // Zero filler follows the 138-byte header, then each value is appended at the current end,
  // because put16 grows the string.
  b.resize(138 + f.gap, '\0');
  for (int16_t v : f.values) put16(b, b.size(), v);
  return b;
}

Read getscans(core::Radiation& radiation, const std::vector<std::string>& names,
              const std::string& lambda, int lamlen, bool capture) {
  // The vector owns the nodes, and each next points at the following owned node. The list
  // therefore stays valid for the whole reader call, and each name is cut to fit with a
  // terminating zero.
  std::vector<std::unique_ptr<ScanNameNode>> nodes;
  for (const std::string& n : names) {
    auto node = std::make_unique<ScanNameNode>();
    std::memset(node->name, 0, sizeof node->name);
    std::strncpy(node->name, n.c_str(), sizeof node->name - 1);
    node->next = nullptr;
    if (!nodes.empty()) nodes.back()->next = node.get();
    nodes.push_back(std::move(node));
  }
  // strncpy copies at most 8000 bytes, so the last of the 8001 bytes always stays zero.
  std::vector<char> lam(8001, '\0');
  std::strncpy(lam.data(), lambda.c_str(), 8000);
  ScanRecord* records = nullptr;
  // Flushing first keeps earlier buffered text out of the capture.
  std::fflush(stdout);
  if (capture) testing::internal::CaptureStdout();
  try {
    scan::getscans(nodes.empty() ? nullptr : nodes.front().get(), radiation, lamlen, lam.data(),
                   &records);
  } catch (...) {
    // A reading that fails leaves nothing captured or allocated behind.
    std::fflush(stdout);
    if (capture) testing::internal::GetCapturedStdout();
    scanfree(records);
    throw;
  }
  std::fflush(stdout);
  Read result;
  if (capture) result.out = testing::internal::GetCapturedStdout();
  result.lambda = lam.data();
  // Walks the records in list order. Every point's used flag must be zero, and a record without
  // points must have null points.
  for (ScanRecord* r = records; r != nullptr; r = r->next) {
    Rec rec{r->n, r->start, r->step, {}, {}};
    for (int i = 0; i < r->n; ++i) {
      rec.y.push_back(r->points[i].intensity);
      rec.w.push_back(r->points[i].weight);
      EXPECT_EQ(r->points[i].used, 0);
    }
    if (r->n < 1) {
      EXPECT_EQ(r->points, nullptr);
    }
    result.recs.push_back(std::move(rec));
  }
  scanfree(records);
  return result;
}

std::string val(const std::vector<ValRange>& ranges, const std::string& wavelength) {
  // The end angle written is start + step × count, e.g. start 10, step 0.5 and 4 values give 12.
  std::string s = "FilePar\nsample\nremark\n1\n2\nx\n" + wavelength + "\nremark\n3\n0\n" +
                  std::to_string(ranges.size()) + "\n";
  char num[100];
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ValRange& r = ranges[i];
    s += "BerPar" + std::to_string(i + 1) + "\nrange\n";
    std::snprintf(num, sizeof num, "%.17g\n%.17g\n%.17g\n", r.start,
                  r.start + r.step * static_cast<double>(r.values.size()), r.step);
    s += num;
    s += std::string(1, r.mode) + "\n";
    std::snprintf(num, sizeof num, "%.17g\n", r.time);
    s += num;
    s += "5\n" + std::to_string(r.values.size()) + "\nN\nN\n0\nIntens" + std::to_string(i + 1) +
         "\n";
    for (double v : r.values) {
      std::snprintf(num, sizeof num, "%.17g\n", v);
      s += num;
    }
  }
  return s;
}

Pattern getval(core::Radiation& radiation, scan::Derivative& ddm,
               const std::vector<std::string>& names, const scan::Reading& reading, bool capture,
               bool tubetails) {
  std::vector<std::unique_ptr<ScanNameNode>> nodes;
  for (const std::string& n : names) {
    auto node = std::make_unique<ScanNameNode>();
    std::memset(node->name, 0, sizeof node->name);
    std::strncpy(node->name, n.c_str(), sizeof node->name - 1);
    node->next = nullptr;
    if (!nodes.empty()) nodes.back()->next = node.get();
    nodes.push_back(std::move(node));
  }
  // The reader is told 7996 bytes of a 7997-byte zeroed buffer, so the name always keeps a
  // terminator.
  std::vector<char> lam(7997, '\0');
  Pattern p;
  // Old arrays given in are freed by the reader.
  float* sinx = static_cast<float*>(std::malloc(4 * sizeof(float)));
  float* y = static_cast<float*>(std::malloc(4 * sizeof(float)));
  float* w = static_cast<float*>(std::malloc(4 * sizeof(float)));
  int n = -1;
  std::fflush(stdout);
  if (capture) testing::internal::CaptureStdout();
  try {
    scan::getval(nodes.empty() ? nullptr : nodes.front().get(), reading, radiation, ddm, 7996,
                 lam.data(), &n, &sinx, &y, &w, tubetails);
  } catch (...) {
    std::fflush(stdout);
    if (capture) testing::internal::GetCapturedStdout();
    std::free(sinx);
    std::free(y);
    std::free(w);
    throw;
  }
  std::fflush(stdout);
  if (capture) p.out = testing::internal::GetCapturedStdout();
  p.npts = n;
  p.lambda = lam.data();
  // True only when all three arrays came back null.
  p.null = sinx == nullptr && y == nullptr && w == nullptr;
  if (sinx != nullptr) {
    // In derivative mode only n/2+4 sinx entries are copied, e.g. n = 10 gives 9; y and w always
    // give n.
    const int points = ddm.ifddm ? n / 2 + 4 : n;
    p.sinx.assign(sinx, sinx + points);
    p.y.assign(y, y + n);
    p.w.assign(w, w + n);
  }
  std::free(sinx);
  std::free(y);
  std::free(w);
  return p;
}

// Formats message n's text with the arguments; text beyond 2000 bytes is cut off.
std::string msg(int n, ...) {
  char buf[2000];
  va_list ap;
  va_start(ap, n);
  std::vsnprintf(buf, sizeof buf, errmsg(n), ap);
  va_end(ap);
  return buf;
}

// Frees everything, starts a new data list with lookup mode 2, and checks that a reading of no
// files gives zero points.
void fresh_store_without_radiation() {
  totalfree();
  newDATAlist();
  setrekart(2);
  core::Radiation radiation;
  scan::Derivative plain;  // derivative mode off
  Pattern none = getval(radiation, plain, {}, scan::Reading{});
  EXPECT_EQ(none.npts, 0);
}

void use_test_installation() {
  setinstalldir(ktest::process_install());
  nodesfree();
}

}  // namespace scanfix
