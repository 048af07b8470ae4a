// The state of one refinement that the driver sets and the crystal model
// reads: phases, stage, refinable parameters, goals, penalty rows, derivative
// buffers, texts of the run and the restraints. One object holds it; the
// records it points at are declared in records.hpp and ks.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace numeric {
struct QminParam;
}
namespace model {
struct PeakSet;
struct Pattern;
class Profile;
struct Wavelengths;
}  // namespace model
namespace crystal {

struct ScatteringTables;

struct PhaseRecord;
struct AtomRecord;
struct ParamRecord;
struct PenaltyRow;
struct PairPotential;
struct PairTerm;
struct PenaltyTerm;
struct CycleWork;
struct PhaseWork;

// Frees the cycle's work state (cycle_work.cpp), whose type this header
// leaves incomplete.
struct CycleWorkDelete {
  void operator()(CycleWork* work) const;
};

// The restraints of the refinement (ks.hpp): the recorded declarations, the
// atom pairs of the last rebuild, the residuals they give and the state of
// the current pass over the formulas.
struct Restraints {
  PairPotential* wwargfirst = nullptr;  // the potentials of all phases
  PairTerm* wwarray = nullptr;          // the pairs of the last rebuild
  int nww = 0;                          // used entries of wwarray
  int maxww = 0;                        // allocated entries
  PenaltyTerm* straffirst = nullptr;    // the penalty terms of all phases
  int nstraf = 0;

  double* fxplus = nullptr;  // [mplus] residuals: pair terms, then penalty terms
  int mplus = 0;             // nww + nstraf
  double qplus = 0.0;        // constant part of the weighted energy

  // Where the next declaration of the current pass is expected; null outside a
  // pass.
  PairPotential** wwaktuell = nullptr;
  PenaltyTerm** strafaktuell = nullptr;

  // The bond lists are still to be built.
  std::atomic<bool> ifksinit{true};

  Restraints() = default;
  Restraints(const Restraints&) = delete;
  Restraints& operator=(const Restraints&) = delete;
};

// The shared state of one refinement. Its arrays and records are allocated
// and freed by the driver and the crystal model (freephases, the stages'
// release), not by the object; not copyable.
struct Refinement {
  PhaseRecord* phase1 = nullptr;  // first phase
  PhaseRecord* phasei = nullptr;  // phase being worked on
  AtomRecord* pa = nullptr;       // atom being worked on

  int32_t durchlauf = 0;  // refinement stage 0..3
  // EPS1..EPS4 the instrument function was built with
  double eps10 = 0.0, eps20 = 0.0, eps30 = 0.0, eps40 = 0.0;
  double eps1 = 0.0, eps2 = 0.0, eps3 = 0.0, eps4 = 0.0;  // EPS1..EPS4 of the current evaluation

  numeric::QminParam* qminparam = nullptr;  // rqmin records: structural parameters first
  int rqmin = 0;
  int noequiv = 0;  // number of structural parameters

  model::PeakSet* param = nullptr;  // one peak per reflection, the background coefficients
  int rp2 = 0, rp3 = 0, rp4 = 0;    // peaks of kind 2, 3, 4
  int rpeaks = 0;                   // columns of a peak-model derivative row
  double** tpeaks = nullptr;        // [rpeaks] the double behind each column
  double* tu = nullptr;             // background coefficients refined by the driver

  float* kettenregel = nullptr;      // noequiv rows of kettenregeldim
  int kettenregeldim = 0;            // rpeaks minus the background count
  int32_t* matrixmultdim = nullptr;  // per structural parameter: first column, column count
  float* strafableitung = nullptr;   // istraf rows of noequiv
  float* ksableitung = nullptr;      // mplus rows of noequiv

  PhaseRecord* localphase = nullptr;  // phase of the parameter being varied
  PhaseRecord* lastphase = nullptr;   // phase varied in the previous evaluation
  uint8_t linstrafinit = 1;  // kind-1 penalty derivatives still to be measured (1 at start)
  double ermodfaktor = 0.0;  // stage factor of the model-error estimate
  double ermod = 0.0;        // model-error estimate handed to the minimiser
  double moderror = 0.0;

  ParamRecord* paramglobal = nullptr;  // global GOAL records, then PARAM records
  int globalgoals = 0;
  int globalparams = 0;
  int goalzahl = 0;            // goal count
  double* goalwert = nullptr;  // [goalzahl]
  uint8_t ifgoal = 0;          // goals are evaluated in this stage
  double** a = nullptr;        // [goalzahl] rows of rqmin goal derivatives

  PenaltyRow* straferst = nullptr;  // penalty rows, newest first
  int istraf = 0;                   // their count

  int anisochange = 0;       // parametrisation of anisoinit: 0, 1, 2
  uint8_t ifmaxgewicht = 0;  // gewicht also tracks the maximum

  std::string diagramm;           // diagram file name, or empty
  std::string titel;              // run title
  std::string atom_name_default;  // default atom name left by the coordinate functions

  Restraints ks;  // the restraints

  // What the refinement is fitted against, owned by the run: the measured
  // pattern, the instrument profile, the wavelength lines and the scattering
  // tables. Whoever makes the refinement points these at its own.
  model::Pattern* pattern = nullptr;
  model::Profile* profile = nullptr;
  const model::Wavelengths* lines = nullptr;
  const ScatteringTables* scattering = nullptr;

  std::unique_ptr<CycleWork, CycleWorkDelete> cyclework;  // the cycle's work state (cycle_work.hpp)
  std::shared_ptr<PhaseWork> phasework;  // what is kept of the phases (phase_work.hpp)

  Refinement() = default;
  Refinement(const Refinement&) = delete;
  Refinement& operator=(const Refinement&) = delete;
};

}  // namespace crystal
