// What the refinement keeps of its phases from one use to the next outside
// the cycle's work: the structure files the phases were read from with the
// places of their header items, for the messages that name them
// (services.cpp), and the stamps of the phases' structure inputs, by which
// the structure factors of a line pass take again what the last pass worked
// out (fcalc.cpp). The refinement owns it (Refinement::phasework); it is made at
// its first use on the main thread, and the workers of a line pass read what
// the main thread set before it handed the pass to the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crystal/refinement.hpp"

namespace crystal {

struct FRecord;

struct PhaseWork {
  // The place of a header item: the offset in the file just past it, and
  // the item.
  struct ItemPlace {
    long end;
    std::string item;
  };

  // The structure file of a phase and the places of its header items by
  // key.
  struct PhaseFile {
    std::string file;
    std::map<std::string, ItemPlace> items;
    std::string fault;  // the header key at fault, or empty
  };

  // The structure files of the phases (phase numbers from 1).
  std::vector<PhaseFile> phasefiles;

  // The inputs of a phase's atoms as the last stamping found them, and the
  // stamps they got.
  struct PhaseStamps {
    const PhaseRecord* ph = nullptr;
    std::vector<const AtomRecord*> atoms;
    std::vector<uint64_t> stamps;
    std::vector<size_t> ends;    // end of each atom's inputs in inputs
    std::vector<double> inputs;  // the atoms' inputs one after the other
    uint64_t stamp = 0;          // of the whole structure
    // The blocks of the reflections' own records, shared by the threads of
    // the line passes: a pass computes each reflection on one thread, and
    // the passes follow one another, so that a reflection finds what the
    // last pass worked out whichever thread computes it. Laid out by the
    // main thread when the records or the atoms' layout changed.
    std::vector<const FRecord*> records;  // of each reflection, in order
    std::vector<double> layoutwords;      // the atoms' layout words of the blocks
    std::vector<uint32_t> table;          // open addressing: 1 + the record's index, 0 free
    std::vector<double> blocks;           // need doubles per record
    size_t need = 0;
    uint64_t made = 0;    // frecordsmade when laid out
    bool shared = false;  // the blocks serve the passes
  };

  // The structure stamps. A stamp is unique within the refinement; the
  // per-thread memos that hold terms under a stamp are emptied whenever
  // structure records are made (frecordsmade), so that the stamps of two
  // refinements never meet on one record.
  std::vector<PhaseStamps> phasestamps;
  PhaseStamps freshstamps;  // the inputs being collected, swapped in afterwards
  uint64_t laststamp = 0;
  std::vector<double> freshwords;  // the atoms' layout words being collected

  // The phase whose stamps hold while its line pass runs, and the stamps of
  // its atoms in list order; set by the main thread before the pass.
  const PhaseRecord* stampedphase = nullptr;
  const uint64_t* atomstamps = nullptr;
  // The stamp of the whole structure; 0 when a reflection's sums cannot be
  // taken again as a whole (an atom reads its TDS per reflection).
  uint64_t structurestamp = 0;
  // The phase's shared blocks while they serve the pass, else null.
  PhaseStamps* sharedstamps = nullptr;
};

// The refinement's phase work, made at the first call (main thread).
PhaseWork& phasework(Refinement& refinement);

}  // namespace crystal
