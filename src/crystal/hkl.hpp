// Reflection lists and equivalent reflections: the orders of a phase's
// reflections and of the equivalent triples of one reflection (comparison and
// exchange callbacks of the store's heap sort, which hands them the sorted
// array as its base), the set of equivalents of a triple under the phase's
// space group, and the table of equivalents that the reflection generation of
// a phase has still to meet.
#pragma once

#include <cstdint>

namespace crystal {

struct FRecord;
struct PhaseRecord;

// ---------------------------------------------------------------------------
// Sorting (for heapsortid: base is the array being sorted)

// Reflections i and j of the reflection array of the phase that base points
// at: by ascending 1/d^2 (keys within a relative 1e-10 count as equal), then
// ascending reflection kind, then by descending h, k, l of the
// representatives.
bool refvergleich(int i, int j, void* phase);
// Swaps the two reflection pointers.
void reftausch(int i, int j, void* phase);

// Triples i and j of the triple array that base points at (h, k, l
// consecutive): larger |h| first, then larger h, then larger |k|, larger k,
// larger |l|, larger l.
bool hklvergleich(int i, int j, void* triples);
void hkltausch(int i, int j, void* triples);

// ---------------------------------------------------------------------------
// Equivalents still to be met

// One equivalent triple entered by hklbau and not yet met by the generation.
struct HklNode {
  HklNode* next;
  int32_t h;
  int32_t k;
  int32_t l;
};

// The table of equivalents of one reflection kind of one phase being
// generated: hklprime bucket heads, allocated empty; hklprime is a prime the
// generation chooses from the size of the reflection range. The entries left
// in it are freed with it.
struct HklTable {
  HklTable(const PhaseRecord* phase, int32_t prime);
  ~HklTable();
  HklTable(const HklTable&) = delete;
  HklTable& operator=(const HklTable&) = delete;

  // True when every entered equivalent has been met.
  bool empty() const;

  const PhaseRecord* phase;  // whose operators make the equivalents
  HklNode** hkltable;
  int32_t hklprime;
};

// Bucket of a triple: the low 8 bits of h, k and l packed into 24 bits,
// modulo hklprime.
int32_t hklbucket(const HklTable& table, int32_t h, int32_t k, int32_t l);

// The equivalents of (h, k, l) under the general-position operators of the
// table's phase (its operator table, transposed rotations), each distinct
// triple once. Every one that differs from (h, k, l) is entered in the table.
// With an F-record, the triples are also stored in it (a new array, sorted
// by hklvergleich, the representative first) with their count; without one
// only the table is filled.
void hklbau(HklTable& table, FRecord* F, int32_t h, int32_t k, int32_t l);

// 1, and the entry is removed, when (h, k, l) is in the table; else 0.
int32_t isintable(HklTable& table, int32_t h, int32_t k, int32_t l);

// The distinct images of (h, k, l) under the transposed rotations of nops
// operator rows (13 doubles each, the rotation row by row at elements 3 to
// 11), in operator order, into out (3 x 48 ints); the number of triples.
// Each image is summed in single precision and rounded to the nearest
// integer. nops must not exceed 48.
int32_t hklequivalents(const double* ops, int32_t nops, int32_t h, int32_t k, int32_t l,
                       int32_t* out);

}  // namespace crystal
