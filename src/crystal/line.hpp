// Reflection line computation: turns one reflection of the current phase into
// one line of the pattern model. The reflection's 1/d comes from the current
// cell; its structure factor, texture weight, intensity, position shifts and
// line breadths from the current parameters and from the formulas the user
// attached to the phase. Every quantity is stored in the reflection record and
// published as a formula variable of the calling thread ("sk", "zweiTheta",
// the anisotropy objects, "iref", "h", "k", "l", "F", "Finv", "H",
// "GEWICHT"), so that the user's formulas of later quantities can use the
// earlier ones; the variables are deleted again when the line is done. The
// line goes as one peak into its slot of the peak set param.
//
// Which of the user's quantities a reflection kind reads ("F", "GEWICHT",
// "DELTAsk", "DELTAzweiTheta", "B1", and "B2" or "k1", "k2", "k3"; each in the
// per-kind form NAME[iref] or plain) and in which order they can be
// evaluated is found once per kind, at its first line, and kept in the
// phase's line probes.
#pragma once

#include <cstdint>

#include "crystal/records.hpp"

namespace crystal {

// Computes reflection refl of the refinement's current phase (phasei) in the
// calling thread's top scope, with the refinement's stage, peak slots (param),
// pattern, profile and wavelength lines. Runs on any thread, one reflection
// per call; the reflections of a phase are independent. A failing formula, an
// item that gives different values for a reflection and its inverse (-221), a
// kind whose breadths or weight cannot be found (-141, -142) and a vanished
// variable (-9) leave through the caller's error frame. Out-of-range
// quantities end the run (a thrown core::Failure, on a worker too): 2theta out
// of range (-62), B1 or B2 negative (-35), k2 < 0 (-37), k1 < 0 (-43), k1 > 1
// (-45), a negative weight (-46).
void computeline(const Refinement& refinement, ReflectionRecord* refl);
// Sets in the calling thread's top scope the variables that the line of
// reflection refl of the refinement's phasei sets before its structure
// factor, for the index triple hkl (the reflection's own or one of its
// equivalents): "sk" and "zweiTheta" of the reflection's 1/d^2 as its last
// line computed it, the anisotropy objects' variables, "iref", "h", "k", "l".
// A structure factor or a temperature factor computed afterwards (an atom's
// TDS formula in h, k, l) takes them as the line did; the reflection record
// is left alone.
void reflectionvariables(const Refinement& refinement, const ReflectionRecord* refl,
                         const int32_t hkl[3]);
// Asks the processor ahead for what the next lines of a worker's group
// (running down to refl[low]) read first: the F-record and the kept
// structure-factor sums of refl[next], the record of refl[next - 1]. A line
// costs 0.90 against 0.97 us with it on 8 threads, 0.56 against 0.58 on one
// (full-range PbSO4, medians).
void prefetchline(const Refinement& refinement, ReflectionRecord* const* refl, int64_t next,
                  int64_t low);

}  // namespace crystal
