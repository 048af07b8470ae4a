// Packed symmetric matrices in double precision: the same storage and
// arithmetic as the single-precision kernels of dreieck.hpp.
#pragma once

#include <cstddef>

namespace numeric {

double dskapro(const double* a, const double* b, int n);
void dma(const double* x, const double* A, double* y, int n);
double datma(const double* x, const double* A, int n);
void dbau(const double* g, double* A, int n);
// A := A + g_0 g_0' + ... + g_(rows-1) g_(rows-1)', the vectors at g + r
// stride: the same sums as dbau of each vector in turn, faster. The vectors
// must not overlap A.
void dbaurows(const double* g, int rows, size_t stride, double* A, int n);
// The same for the rows first .. end-1 of A only, each element summed as
// dbaurows sums it: a matrix shared out by rows among workers is the same to
// the bit.
void dbaurows(const double* g, int rows, size_t stride, double* A, int first, int end);

// Cholesky factorisation A = L L' in place. *status: 0, or k > 0 for a small
// pivot in (1-based) row k (the last such row), or -1 for n < 1 and for a
// zero or negative pivot in any row (the columns before it are factored).
void dmfsp(double* A, int n, int* status, double eps);

// Inversion in place (dmfsp, then the inverse of L and the product L^-T L^-1).
// Status as dmfsp; on -1 the array is not an inverse.
void dmsin(double* A, int n, int* status, double eps);

// L L' in place for a packed lower-triangular factor L.
void ddquad(double* L, int n);

}  // namespace numeric
