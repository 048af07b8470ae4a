// Reflection lists and equivalent reflections.
#include "crystal/hkl.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/data.hpp"
#include "core/velmora.hpp"
#include "crystal/records.hpp"

namespace crystal {
using namespace core;

namespace {

// The largest point group has 48 operations.
constexpr int kMaxEquivalents = 48;

}  // namespace

bool refvergleich(int i, int j, void* phase) {
  const PhaseRecord* ph = static_cast<const PhaseRecord*>(phase);
  const ReflectionRecord* a = ph->refl[i];
  const ReflectionRecord* b = ph->refl[j];
  if (b->sk > 1.0000000001 * a->sk) return true;
  if (a->sk * 0.9999999999 > b->sk) return false;
  if (a->iref != b->iref) return a->iref < b->iref;
  const int32_t* ha = a->fr1->hkl[0];
  const int32_t* hb = b->fr1->hkl[0];
  for (int c = 0; c < 2; ++c)
    if (ha[c] != hb[c]) return ha[c] > hb[c];
  return ha[2] > hb[2];
}

void reftausch(int i, int j, void* phase) {
  ReflectionRecord** refl = static_cast<PhaseRecord*>(phase)->refl;
  ReflectionRecord* t = refl[i];
  refl[i] = refl[j];
  refl[j] = t;
}

// Example: (2,-1,0) against (-2,1,0): |h| ties at 2, then 2 > -2, so the first one gets true.
bool hklvergleich(int i, int j, void* triples) {
  const int32_t* a = static_cast<const int32_t*>(triples) + 3 * i;
  const int32_t* b = static_cast<const int32_t*>(triples) + 3 * j;
  for (int c = 0; c < 2; ++c) {
    if (std::abs(a[c]) != std::abs(b[c])) return std::abs(a[c]) > std::abs(b[c]);
    if (a[c] != b[c]) return a[c] > b[c];
  }
  if (std::abs(a[2]) != std::abs(b[2])) return std::abs(a[2]) > std::abs(b[2]);
  return a[2] > b[2];
}

void hkltausch(int i, int j, void* triples) {
  int32_t* a = static_cast<int32_t*>(triples) + 3 * i;
  int32_t* b = static_cast<int32_t*>(triples) + 3 * j;
  for (int c = 0; c < 3; ++c) {
    int32_t t = a[c];
    a[c] = b[c];
    b[c] = t;
  }
}

HklTable::HklTable(const PhaseRecord* ph, int32_t prime)
    : phase(ph), hkltable(kcalloc<HklNode*>(static_cast<size_t>(prime))), hklprime(prime) {}

HklTable::~HklTable() {
  // Frees the equivalents that the generation never met, bucket by bucket.
  for (int32_t b = 0; b < hklprime; ++b)
    while (hkltable[b] != nullptr) {
      HklNode* next = hkltable[b]->next;
      std::free(hkltable[b]);
      hkltable[b] = next;
    }
  std::free(hkltable);
}

bool HklTable::empty() const {
  for (int32_t b = 0; b < hklprime; ++b)
    if (hkltable[b] != nullptr) return false;
  return true;
}

int32_t hklbucket(const HklTable& table, int32_t h, int32_t k, int32_t l) {
  // The unsigned cast and the masks keep the low byte of each index even when it is negative: h =
  // -1 fills the top byte with 0xFF. Example: (1,2,3) packs to 0x010203 = 66051; with hklprime 101
  // that is bucket 98. Triples whose indices differ by multiples of 256 share a bucket and are
  // told apart only by the full compare in isintable.
  const uint32_t key = ((static_cast<uint32_t>(h) << 16) & 0xFF0000u) |
                       ((static_cast<uint32_t>(k) << 8) & 0xFF00u) |
                       (static_cast<uint32_t>(l) & 0xFFu);
  return static_cast<int32_t>(key % static_cast<uint32_t>(table.hklprime));
}

int32_t hklequivalents(const double* ops, int32_t nops, int32_t h, int32_t k, int32_t l,
                       int32_t* out) {
  const float in[3] = {static_cast<float>(h), static_cast<float>(k), static_cast<float>(l)};
  int32_t count = 0;
  for (int32_t r = 0; r < nops; ++r) {
    // Operator r starts at 13 r; R[3 i + c] is row i, column c of its rotation.
    const double* R = ops + 13 * static_cast<size_t>(r) + 3;
    int32_t t[3];
    for (int c = 0; c < 3; ++c) {
      // Column c of the rotation: the transposed rotation acts on indices.
      float s = 0.0f;
      for (int i = 0; i < 3; ++i)
        s = static_cast<float>(static_cast<double>(s) + R[3 * i + c] * static_cast<double>(in[i]));
      // floor(s + 0.5) rounds to the nearest integer, with halves going up, which absorbs the
      // float rounding of the sum.
      t[c] = static_cast<int32_t>(std::floor(static_cast<double>(s) + 0.5));
    }
    // The linear search keeps only the first image of each triple, so the output stays in operator
    // order.
    bool seen = false;
    for (int32_t e = 0; e < count && !seen; ++e)
      seen = out[3 * e] == t[0] && out[3 * e + 1] == t[1] && out[3 * e + 2] == t[2];
    if (seen) continue;
    std::memcpy(out + 3 * count, t, sizeof t);
    ++count;
  }
  return count;
}

void hklbau(HklTable& table, FRecord* F, int32_t h, int32_t k, int32_t l) {
  int32_t found[3 * kMaxEquivalents];
  const PhaseRecord* ph = table.phase;
  const int32_t nops = ph->group->general->count;
  // A group with no operators gives no equivalents; an F-record then gets an empty set with nequiv
  // 0.
  const int32_t count = nops <= 0 ? 0 : hklequivalents(ph->operators, nops, h, k, l, found);
  for (int32_t e = 0; e < count; ++e) {
    const int32_t* t = found + 3 * e;
    // Only the triples other than (h, k, l) are entered in the table.
    if (t[0] == h && t[1] == k && t[2] == l) continue;
    auto* node = kcalloc<HklNode>(1);
    node->h = t[0];
    node->k = t[1];
    node->l = t[2];
    HklNode*& head = table.hkltable[hklbucket(table, t[0], t[1], t[2])];
    node->next = head;
    head = node;
  }
  if (F == nullptr) return;
  // The F-record owns this new array; it is sorted in place after the copy.
  auto* set = kcalloc<int32_t[3]>(static_cast<size_t>(count));
  std::memcpy(set, found, sizeof(int32_t) * 3 * static_cast<size_t>(count));
  F->hkl = set;
  F->nequiv = count;
  heapsortid(count, set[0], hklvergleich, hkltausch);
}

int32_t isintable(HklTable& table, int32_t h, int32_t k, int32_t l) {
  // Walking the link pointers lets the same code unlink a head node or an inner node; only the
  // first match is removed.
  for (HklNode** p = &table.hkltable[hklbucket(table, h, k, l)]; *p != nullptr; p = &(*p)->next) {
    HklNode* node = *p;
    if (node->h == h && node->k == k && node->l == l) {
      *p = node->next;
      std::free(node);
      return 1;
    }
  }
  return 0;
}

}  // namespace crystal
