// libFuzzer target for the structure file: the input becomes "<name>.str",
// named by STRUC[1] and read by the refinement program's reader into a phase
// (header keywords, statements, GOAL and PARAM items, atoms with their
// elements and Wyckoff positions), then set up and given its reflections as
// the refinement does before its first stage: cell, space group from the
// database, sites, occupancies, displacements and the structure factor of
// every reflection up to 1/d^2 = 100 nm^-2 (d = 0.1 nm), for copper X-rays
// without measured points.
//
// A refusal (a message and the end of the run) is not a finding; a crash, a
// read outside a buffer, an internal error, a leak or a set-up that runs for
// seconds (libFuzzer's -timeout) is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/velmora.hpp"
#include "crystal/tamrel.hpp"
#include "fuzz_driver.hpp"
#include "tamrel.hpp"
#include "tamrel_run.hpp"

namespace fuzz {
using namespace core;
using namespace crystal;

namespace {

std::string path;

// The lattice constants the refinement program gives its formulas.
void latticeconstants() {
  SetVar("Cubic", 0);
  SetVar("Hexagonal", 1);
  SetVar("Trigonal", 1);
  SetVar("Tetragonal", 2);
  SetVar("Orthorhombic", 3);
  SetVar("Monoclinic", 4);
  SetVar("Triclinic", 5);
}

}  // namespace

std::vector<std::string> inputfiles(const std::string& base) {
  path = base + ".str";
  return {path};
}

void one(const uint8_t* data, size_t size) {
  if (!writeinput(path, data, size)) return;

  // A fresh store as the refinement program's start leaves it: the
  // constants below, the run scope with STRUC[1] on top.
  while (ondataLevel() > 0) dataerr_oldjmp();
  totalfree();
  nodesfree();
  newDATAlist();
  latticeconstants();
  newDATAlist();
  setrekart(2);
  int one = 1;
  SetIndexStrVar("STRUC", 1, &one, path.c_str());
  // The run's objects, fresh for every input.
  const std::unique_ptr<tamrel::Run> run = std::make_unique<tamrel::Run>();
  tamrel::Run& r = *run;
  r.pattern.radiation.setxray(true);
  tamrel::RunState& runstate = r.runstate;
  runstate.skmin = 0.0025;
  runstate.skmax = 100.0;
  try {
    r.scattering = afainit("CU");
    dataerr_try([&] {
      tamrel::readphases(r.refinement, r.pattern, r.scattering);
      for (PhaseRecord* phase = r.refinement.phase1; phase != nullptr; phase = phase->next)
        tamrel::phasereflections(r.refinement, r.pattern, r.lines, runstate, phase);
    });
  } catch (const FatalEnd&) {
  } catch (const Failure& f) {
    ended(f);
  }
  while (ondataLevel() > 0) dataerr_oldjmp();
  tamrel::freerun(r.refinement, r.pattern, r.profile, r.lines, r.scattering, runstate);
  totalfree();
  nodesfree();
}

}  // namespace fuzz
