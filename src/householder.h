// The unblocked Householder QR of a tall matrix held by rows, with exactly
// the floating-point operations of LAPACK's dgeqr2 and dorg2r over the
// reference BLAS, in their order, so that Q and R equal theirs bit for bit,
// NaNs apart: where both operands are NaN, which one an operation passes on
// follows the compiled code's operand order, so a NaN may differ in its sign
// or payload (design.cpp leaves any design that meets a NaN to LAPACK).
// LAPACK's own dlarfg makes each reflector and the BLAS's dscal scales Q's
// columns; what this file does itself is dlarf (the reflections), which is
// where the O(n p^2) work is:
//  - w = C'v (dgemv 'T', beta 0): per column w_c = +0.0 + (t = t + C(i,c) v_i
//    from +0.0, strictly in order of i);
//  - C = C - tau v w' (dger): per column with w_c != 0, C(i,c) = C(i,c) +
//    v_i ((-tau) w_c);
//  - over the rows up to the last nonzero of v and the columns up to the last
//    one with a nonzero in those rows (dlarf's lastv, iladlc).
// Held by rows, a row of C is contiguous, so vector lanes take one column
// each and no sum is reassociated; a reflection's update and the next
// reflection's products share one pass over the rows. No fused multiply-add
// (fp_exact.h).
//
// LAPACK takes this unblocked path only while ilaenv's crossover says so
// (fewer than 128 columns in the reference LAPACK); the caller decides.
//
// Free of R so that the standalone C++ tests can include it.
#ifndef TARVENIX_HOUSEHOLDER_H
#define TARVENIX_HOUSEHOLDER_H

#include <cstddef>
#include <cstdint>

namespace tarvenix {

// Factorises the m x n matrix A held by rows (element (i, j) at A[i * n + j]),
// m > n >= 1, as dgeqr2 does: the reflectors go to V (column-major m x n,
// column j holding v_j from row j on, V(j, j) = 1; above it untouched), their
// scalars to tau[0..n), the diagonal of R to r_diagonal[0..n). A is left
// holding the rest of R and scratch.
void householder_factorise_by_rows(double* A, std::size_t m, std::size_t n,
                                   double* V, double* tau, double* r_diagonal);

// Forms Q (m x n, by rows, into A) from the reflectors of
// householder_factorise_by_rows(), as dorg2r does with k = n. Every element
// of A is written before it is read, so A's previous contents do not matter.
void householder_form_q_by_rows(double* A, std::size_t m, std::size_t n,
                                const double* V, const double* tau);

namespace householder_detail {

// One pass over rows of the matrix held by rows (row stride ld), columns
// [col_begin, col_end): first the rank-one update of a reflection over rows
// [update_row, update_row_end) and columns [update_col, col_end), A(r, c) =
// A(r, c) + update_v[r - update_row] * t[c - col_begin] where keep[c -
// col_begin] is all ones (all of them when keep_all), then the next
// reflection's products over rows [dot_row, dot_row_end), w[c - col_begin] =
// w[c - col_begin] + A(r, c) * dot_v[r - dot_row], with the updated A. An
// empty row range turns its part off.
struct Sweep {
  double* A = nullptr;
  std::size_t ld = 0;
  std::size_t col_begin = 0, col_end = 0;
  std::size_t update_col = 0;
  std::size_t update_row = 0, update_row_end = 0;
  const double* update_v = nullptr;
  const double* t = nullptr;
  const std::uint64_t* keep = nullptr;
  bool keep_all = false;
  std::size_t dot_row = 0, dot_row_end = 0;
  const double* dot_v = nullptr;
  double* w = nullptr;
};

// The pass, a column at a time in the order of the BLAS loops: the
// reference the vector builds are tested against.
void sweep_reference(const Sweep& sweep);

// The pass as the factorisation runs it: the widest build the processor runs.
void sweep(const Sweep& sweep);

// The baseline build (SSE2 lanes on x86-64, or the scalar loops), for tests.
void sweep_baseline(const Sweep& sweep);

}  // namespace householder_detail
}  // namespace tarvenix

#endif
