// The chain rule of the derivative rows: the derivatives of a data row with
// respect to the structural parameters from its derivatives with respect to
// the peak parameters (the peak-model row) and d peak parameter / d
// structural parameter (kettenregel, within each parameter's matrixmultdim
// band). Each value is its float products summed in double, in four
// interleaved partial sums, the same operations in the same order for every
// row whatever the rows beside it and the threads.
#pragma once

#include <cstddef>

namespace crystal {

struct Refinement;

// Data rows the chain rule takes side by side.
constexpr int kChainRows = 8;

// Finds the non-zero entries of every structural parameter's kettenregel
// row (once per pass, after kettenregel is filled) and makes room for the
// rows side by side of each of nthreads workers.
void chainlists(Refinement& refinement);

// Room for the rows side by side of workers workers (it only grows; after
// chainlists).
void chainroom(const Refinement& refinement, size_t workers);

// The structural columns of n <= kChainRows data rows from their peak-model
// rows p[0 .. n-1], in the room of worker slot: row r's value of structural
// parameter s goes to out[r * stride + s], or unrounded to dout[r * stride +
// s] when dout is given.
void chainrows(const Refinement& refinement, const float* const* p, int n, float* out, double* dout,
               size_t stride, int slot);

// The forms of the chain rule: plain C++ (built for AVX2 as well where the
// processor has it), and the AVX2 form written with its own instructions,
// chosen at load where the processor has AVX2; chainform chooses another
// (between passes; tests compare the forms), false when this processor or
// build does not run it.
enum class ChainForm { plain, avx2 };
bool chainform(ChainForm form);

}  // namespace crystal
