// The scan reader: measured powder patterns from every supported file format,
// turned into one pattern sorted by angle with the angle window, the excluded
// ranges, the counting statistics and the sigma correction near strong lines;
// and the tube-tail table measured from one scan of a single strong line.
//
// Formats, chosen by the file extension: binary "raw" (magics "RAW1.01" and
// "RAW2") and "rd", GSAS text "gsa" (STD and ESD), the parameter text "val",
// and plain text columns for every other extension.
#pragma once

#include <cstdint>
#include <string>

#include "core/velmora.hpp"
#include "scan/ddm.hpp"

namespace scan {

// One scan-file name of the caller's list; the list is read in order.
struct ScanNameNode {
  char name[8008];
  ScanNameNode* next;
};

// One measured point: intensity (counts per unit time, or as given) and
// weight 1/sigma. A point without a usable weight carries weight 0.
struct ScanPoint {
  float intensity;
  float weight;
  uint8_t used;  // set and read by getval; getscans leaves it 0
};

// One measured range: an equidistant run of points in 2theta.
struct ScanRecord {
  ScanRecord* next;
  int32_t n;          // number of points
  double start;       // 2theta of the first point, degrees
  double step;        // 2theta increment, degrees (0 for a one-point record)
  ScanPoint* points;  // n points (malloc'd), null when n < 1
};

// One excluded range, as sin theta.
struct CutInterval {
  float lower;
  float upper;
  CutInterval* next;
};

// The reading settings of a run: the angle window and the excluded ranges
// that getval keeps the points to, and whether the sigma correction near
// strong lines is left out. It owns its excluded ranges (freed by cutfree
// or when it ends); it moves but is not copied.
struct Reading {
  // Angle window of getval as sin theta; set by the programs before cutinit
  // and getval.
  float sinxmin = 0.0f;
  float sinxmax = 1.0f;
  // Excluded ranges, built by cutinit, dropped by cutfree.
  CutInterval* cut = nullptr;
  // Set by the instrument-profile program: no sigma correction near lines.
  bool iflintor = false;

  Reading() = default;
  Reading(Reading&& other) noexcept;
  Reading& operator=(Reading&& other) noexcept;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading();
};

// The tube-tail table of a run, measured by tubetailinit from the scan of
// one strong line. It owns its table (freed by tubetailfree or when it
// ends); it moves but is not copied.
struct TubeTails {
  float tubetails = 0.0f;          // fraction of the intensity outside the line; 0 without table
  float* tubetailarray = nullptr;  // cumulative tail distribution, tubetailm + 1 entries
  int tubetailm = 0;               // last index of the table
  float tubetailmax = 0.0f;        // fractional table index of the line's centroid
  float tubetailstep = 0.0f;       // table step in degrees 2theta

  TubeTails() = default;
  TubeTails(TubeTails&& other) noexcept;
  TubeTails& operator=(TubeTails&& other) noexcept;
  TubeTails(const TubeTails&) = delete;
  TubeTails& operator=(const TubeTails&) = delete;
  ~TubeTails();
};

// Reads every file of the list and pushes its measured ranges at the head of
// *records (so files, and the ranges of one file, come out in reverse
// reading order). lambda holds the wavelength name, at most lamlen
// characters and a terminating zero: without a radiation key (radiation
// neither synchrotron nor neutrons; LAMBDA is not looked at here) the anode
// of the first file is adopted into it, which makes radiation X-ray, and
// files with another anode are refused.
// Damaged files are refused with a warning and leave no record behind.
// The file a scan name reads: the name, with the extension "val" added when
// it has none.
std::string scanpath(const char* name);

void getscans(ScanNameNode* list, core::Radiation& radiation, int lamlen, char* lambda,
              ScanRecord** records);

// The most measured points all the scans of one reading may hold together:
// more end the run with message -116 before they are stored.
constexpr int kMostScanPoints = 50000000;
// Frees a list of records with their points.
void scanfree(ScanRecord* records);

// Reads all scans of the list into one pattern sorted by sin theta: the
// points inside the angle window and outside the excluded ranges of
// reading, as three
// malloc'd arrays of *npts entries (old arrays given in are freed; none when
// no point is left). Settles the radiation kind into radiation from the keys
// SYNCHROTRON, NEUTRONS and LAMBDA (and, without them, the scans' anodes)
// and writes the radiation or wavelength name into lambda (lamlen
// characters at most). In derivative mode (ddm.ifddm) the pattern is
// transformed (korrddm into ddm) and *npts is the number of residual rows; otherwise,
// for X-ray tubes and unless reading.iflintor is set, korrw raises the sigma of
// points near strong lines (iftubetails: the run's instrument profile
// includes the tube tails).
void getval(ScanNameNode* list, const Reading& reading, core::Radiation& radiation, Derivative& ddm,
            int lamlen, char* lambda, int* npts, float** sinx, float** intens, float** w,
            bool iftubetails);

// Reads the excluded ranges CUT[1], CUT[2], ... (text "a:b", 2theta in
// degrees, each a formula) up to the first missing one, into reading.cut:
// those that meet its angle window.
void cutinit(Reading& reading);
void cutfree(Reading& reading);

// Raises sigma (lowers w) of each point to a fraction of the largest rise of
// a neighbour within 2.5 degrees 2theta, weighted by a Gaussian of 0.5
// degrees; n points sorted by sin theta. The fraction is 0.007 when the
// instrument profile includes the tube tails (iftubetails), else 0.02.
void korrw(int n, const float* sinx, const float* intens, float* w, bool iftubetails);

// Derivative-mode transform of n points (at least 5): two rows per interior
// point, the smoothed first and half second derivative. *intens and *w are
// replaced by malloc'd arrays of 2(n - 4) entries; the old intensities become
// ddm.ddmoriintensitaet, and the windows ddm.ddmrange and ddm.ddm_mmax (the
// previous arrays of ddm are freed). sinx is not used.
void korrddm(Derivative& ddm, int* n, const float* sinx, float** intens, float** w);

// Measures the tube-tail table into t from the scan named by the key
// TubeTails (without the key, or from a scan that gives none, t is left
// without a table). The scan is read as getscans reads it, with radiation.
void tubetailinit(TubeTails& t, core::Radiation& radiation);
// Drops the table of t; its tubetails becomes 0.
void tubetailfree(TubeTails& t);

}  // namespace scan
