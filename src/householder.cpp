#include "fp_exact.h"  // first: no contraction in anything below
#include "householder.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "products.h"

// LAPACK and the BLAS as R supplies them (no character arguments).
extern "C" {
void dlarfg_(const int* n, double* alpha, double* x, const int* incx, double* tau);
void dscal_(const int* n, const double* da, double* dx, const int* incx);
}

namespace tarvenix {
namespace householder_detail {

namespace {

// Rows per block of a pass: a block of rows stays in the first-level cache
// while each group of columns runs over it, its sums in registers.
constexpr std::size_t block_rows = 64;

// The rows [r0, r1) of one pass as the kernels below take them: `a` at row r0
// and the pass's first column, v's from row r0 on.
struct Rows {
  double* a;
  std::size_t ld, count;
  const double* update_v;
  const double* dot_v;
};

Rows rows_of(const Sweep& s, std::size_t r0, std::size_t r1) {
  Rows rows{s.A + r0 * s.ld + s.col_begin, s.ld, r1 - r0, nullptr, nullptr};
  if (s.update_row <= r0 && r1 <= s.update_row_end) rows.update_v = s.update_v + (r0 - s.update_row);
  if (s.dot_row <= r0 && r1 <= s.dot_row_end) rows.dot_v = s.dot_v + (r0 - s.dot_row);
  return rows;
}

// Column k of the pass (column col_begin + k of A).
template <bool Update, bool Dots, bool Masked>
TARVENIX_ALWAYS_INLINE void sweep_column(const Rows& rows, const Sweep& s, std::size_t k) {
  if (Update && Masked && s.keep[k] == 0) {
    if (Dots) sweep_column<false, true, false>(rows, s, k);
    return;
  }
  const double t = Update ? s.t[k] : 0.0;
  double w = Dots ? s.w[k] : 0.0;
  double* a = rows.a + k;
  const std::size_t ld = rows.ld;
  for (std::size_t r = 0; r < rows.count; ++r) {
    if (Update) a[r * ld] = a[r * ld] + rows.update_v[r] * t;
    if (Dots) w = w + a[r * ld] * rows.dot_v[r];
  }
  if (Dots) s.w[k] = w;
}

#ifdef TARVENIX_VECTOR_LANES
using products_detail::broadcast;
using products_detail::load4;
using products_detail::store4;
using simd::f64x4;
using simd::u64x4;

// Columns k .. k + 4 * Vectors of the pass, one column per lane, and the
// columns extra[0 .. extras) one at a time in the same sweep of the rows, so
// that their sums, each a chain of dependent additions, overlap the lanes'
// work. An extra column before the update's first one only takes products.
// The extra columns' count is a run-time value: as a template parameter it
// multiplied the instances of this body fivefold (megabytes of library for
// no measurable speed).
template <bool Wide, bool Update, bool Dots, bool Masked, int Vectors>
TARVENIX_ALWAYS_INLINE void sweep_lanes(const Rows& rows, const Sweep& s, std::size_t k,
                                        const std::size_t* extra, std::size_t extras) {
  const std::size_t first = Update ? s.update_col - s.col_begin : 0;
  f64x4 t[Vectors > 0 ? Vectors : 1], w[Vectors > 0 ? Vectors : 1];
  u64x4 keep[Vectors > 0 ? Vectors : 1];
  TARVENIX_UNROLL
  for (int j = 0; j < Vectors; ++j) {
    t[j] = f64x4{0.0, 0.0, 0.0, 0.0};
    w[j] = t[j];
    keep[j] = u64x4{0, 0, 0, 0};
    if (Update) load4(s.t + k + 4 * j, t[j]);
    if (Masked) std::memcpy(&keep[j], s.keep + k + 4 * j, sizeof keep[j]);
    if (Dots) load4(s.w + k + 4 * j, w[j]);
  }
  double extra_t[4], extra_w[4];
  bool extra_keep[4];
  for (std::size_t e = 0; e < extras; ++e) {
    const std::size_t c = extra[e];
    extra_keep[e] = Update && c >= first && (!Masked || s.keep[c] != 0);
    extra_t[e] = extra_keep[e] ? s.t[c] : 0.0;
    extra_w[e] = Dots ? s.w[c] : 0.0;
  }
  double* a = rows.a;
  const std::size_t ld = rows.ld, count = rows.count;
  const double* update_v = rows.update_v;
  const double* dot_v = rows.dot_v;
  for (std::size_t r = 0; r < count; ++r, a += ld) {
    f64x4 x = f64x4{0.0, 0.0, 0.0, 0.0}, y = x;
    if (Update) broadcast<Wide>(update_v + r, x);
    if (Dots) broadcast<Wide>(dot_v + r, y);
    TARVENIX_UNROLL
    for (int j = 0; j < Vectors; ++j) {
      f64x4 e;
      load4(a + k + 4 * j, e);
      if (Update) {
        f64x4 b = e + x * t[j];
        if (Masked) b = (f64x4)(((u64x4)b & keep[j]) | ((u64x4)e & ~keep[j]));
        e = b;
        store4(a + k + 4 * j, e);
      }
      if (Dots) w[j] = w[j] + e * y;
    }
    for (std::size_t e = 0; e < extras; ++e) {
      double* element = a + extra[e];
      if (Update && extra_keep[e]) *element = *element + update_v[r] * extra_t[e];
      if (Dots) extra_w[e] = extra_w[e] + *element * dot_v[r];
    }
  }
  if (Dots) {
    TARVENIX_UNROLL
    for (int j = 0; j < Vectors; ++j) store4(s.w + k + 4 * j, w[j]);
    for (std::size_t e = 0; e < extras; ++e) s.w[extra[e]] = extra_w[e];
  }
}

#endif

// Rows [r0, r1) in blocks, and in each block the columns in groups of up to
// four vectors (a last group of one only when there is no other), the last
// group with the columns left over: the products-only column before the
// update's first one, and the columns past the last full vector.
template <bool Wide, bool Update, bool Dots, bool Masked>
TARVENIX_ALWAYS_INLINE void sweep_rows(const Sweep& s, std::size_t r0, std::size_t r1) {
  const std::size_t width = s.col_end - s.col_begin;
  const std::size_t first = Update ? s.update_col - s.col_begin : 0;
#ifdef TARVENIX_VECTOR_LANES
  // The factorisation's passes have at most one column before the update's
  // first; any more take their products one column at a time.
  const std::size_t lead = std::min<std::size_t>(first, 1);
  const std::size_t vectors = (width - first) / 4;
  std::size_t extra[4];
  std::size_t extras = 0;
  for (std::size_t c = 0; c < lead; ++c) extra[extras++] = c;
  for (std::size_t c = first + 4 * vectors; c < width; ++c) extra[extras++] = c;
  for (std::size_t b0 = r0; b0 < r1; b0 += block_rows) {
    const Rows rows = rows_of(s, b0, std::min(r1, b0 + block_rows));
    for (std::size_t c = lead; c < first; ++c) sweep_column<false, Dots, false>(rows, s, c);
    std::size_t k = first, left = vectors;
    while (left > 4) {
      const std::size_t group = left == 5 ? 3 : 4;
      if (group == 4) {
        sweep_lanes<Wide, Update, Dots, Masked, 4>(rows, s, k, extra, 0);
      } else {
        sweep_lanes<Wide, Update, Dots, Masked, 3>(rows, s, k, extra, 0);
      }
      k += 4 * group;
      left -= group;
    }
    switch (left) {
      case 0: sweep_lanes<Wide, Update, Dots, Masked, 0>(rows, s, k, extra, extras); break;
      case 1: sweep_lanes<Wide, Update, Dots, Masked, 1>(rows, s, k, extra, extras); break;
      case 2: sweep_lanes<Wide, Update, Dots, Masked, 2>(rows, s, k, extra, extras); break;
      case 3: sweep_lanes<Wide, Update, Dots, Masked, 3>(rows, s, k, extra, extras); break;
      default: sweep_lanes<Wide, Update, Dots, Masked, 4>(rows, s, k, extra, extras); break;
    }
  }
#else
  for (std::size_t b0 = r0; b0 < r1; b0 += block_rows) {
    const Rows rows = rows_of(s, b0, std::min(r1, b0 + block_rows));
    for (std::size_t k = 0; k < first; ++k) sweep_column<false, Dots, false>(rows, s, k);
    for (std::size_t k = first; k < width; ++k) sweep_column<Update, Dots, Masked>(rows, s, k);
  }
#endif
}

// Splits the rows where the update and the products overlap from those where
// only one of them runs.
template <bool Wide>
TARVENIX_ALWAYS_INLINE void sweep_body(const Sweep& s) {
  const bool update = s.update_row < s.update_row_end;
  const bool dots = s.dot_row < s.dot_row_end;
  if (s.col_begin >= s.col_end || (!update && !dots)) return;
  std::size_t cuts[4] = {s.update_row, s.update_row_end, s.dot_row, s.dot_row_end};
  std::size_t count = 0;
  std::size_t points[4];
  if (update) {
    points[count++] = cuts[0];
    points[count++] = cuts[1];
  }
  if (dots) {
    points[count++] = cuts[2];
    points[count++] = cuts[3];
  }
  std::sort(points, points + count);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t r0 = points[i], r1 = points[i + 1];
    if (r0 == r1) continue;
    const bool up = update && s.update_row <= r0 && r1 <= s.update_row_end;
    const bool dn = dots && s.dot_row <= r0 && r1 <= s.dot_row_end;
    if (up && dn) {
      if (s.keep_all) {
        sweep_rows<Wide, true, true, false>(s, r0, r1);
      } else {
        sweep_rows<Wide, true, true, true>(s, r0, r1);
      }
    } else if (up) {
      if (s.keep_all) {
        sweep_rows<Wide, true, false, false>(s, r0, r1);
      } else {
        sweep_rows<Wide, true, false, true>(s, r0, r1);
      }
    } else if (dn) {
      sweep_rows<Wide, false, true, false>(s, r0, r1);
    }
  }
}

#if defined(TARVENIX_AVX2_DISPATCH)
__attribute__((target("avx2"))) void sweep_avx2(const Sweep& s) { sweep_body<true>(s); }
#endif

}  // namespace

void sweep_reference(const Sweep& s) {
  for (std::size_t c = s.col_begin; c < s.col_end; ++c) {
    const std::size_t k = c - s.col_begin;
    // dger's column, then dgemv's.
    if (c >= s.update_col && (s.keep_all || s.keep[k] != 0)) {
      for (std::size_t r = s.update_row; r < s.update_row_end; ++r) {
        s.A[r * s.ld + c] = s.A[r * s.ld + c] + s.update_v[r - s.update_row] * s.t[k];
      }
    }
    if (s.dot_row < s.dot_row_end) {
      double w = s.w[k];
      for (std::size_t r = s.dot_row; r < s.dot_row_end; ++r) {
        w = w + s.A[r * s.ld + c] * s.dot_v[r - s.dot_row];
      }
      s.w[k] = w;
    }
  }
}

void sweep_baseline(const Sweep& s) { sweep_body<false>(s); }

void sweep(const Sweep& s) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if (simd::cpu_has_avx2()) {
    sweep_avx2(s);
    return;
  }
#endif
  sweep_baseline(s);
}

}  // namespace householder_detail

namespace {

using householder_detail::Sweep;

// A reflection H = I - tau v v' as dlarf applies it from the left to the rows
// from `row` and the columns from `col` of the matrix.
struct Reflection {
  const double* v = nullptr;  // v[0] = 1, v[i] for row `row` + i
  double tau = 0.0;
  std::size_t row = 0, col = 0;
  std::size_t rows = 0;  // lastv: 0 when tau is zero (nothing to apply)
  std::size_t cols = 0;  // lastc
  double* w = nullptr;   // C'v for the columns from `col`
};

// dlarf's lastv: v up to its last nonzero, none when tau is zero (NaN is not).
std::size_t reflected_rows(const double* v, std::size_t length, double tau) {
  if (tau == 0.0) return 0;
  std::size_t last = length;
  while (last > 0 && v[last - 1] == 0.0) --last;
  return last;
}

// iladlc: the last column of the rows x cols block at (row, col) with a
// nonzero (NaN counts) element, 1-based; 0 if none.
std::size_t reflected_cols(const double* A, std::size_t ld, std::size_t row, std::size_t rows,
                           std::size_t col, std::size_t cols) {
  if (cols == 0) return 0;
  const std::size_t last = col + cols - 1;
  if (A[row * ld + last] != 0.0 || A[(row + rows - 1) * ld + last] != 0.0) return cols;
  for (std::size_t c = cols; c > 0; --c) {
    for (std::size_t i = 0; i < rows; ++i) {
      if (A[(row + i) * ld + col + c - 1] != 0.0) return c;
    }
  }
  return 0;
}

// Scratch of one factorisation: the products of two reflections, the update's
// scalars and column masks.
struct Workspace {
  explicit Workspace(std::size_t n) : w(2 * n), t(n), keep(n) {}
  std::vector<double> w;
  std::vector<double> t;
  std::vector<std::uint64_t> keep;
};

// The scalars of h's update for the columns [update_col, col_end) of a pass
// from col_begin: dgemv leaves +0.0 + w_c, dger skips the columns where that
// is zero and multiplies the others by alpha = -tau. Returns whether every
// column is updated.
bool plan_update(const Reflection& h, std::size_t col_begin, std::size_t update_col,
                 std::size_t col_end, Workspace& ws) {
  bool all = true;
  for (std::size_t c = update_col; c < col_end; ++c) {
    const bool reflected = c >= h.col && c < h.col + h.cols;
    const double y = reflected ? 0.0 + h.w[c - h.col] : 0.0;
    const bool keep = reflected && y != 0.0;
    ws.t[c - col_begin] = keep ? (-h.tau) * y : 0.0;
    ws.keep[c - col_begin] = keep ? ~std::uint64_t{0} : 0;
    all = all && keep;
  }
  return all;
}

// One pass up to column col_end: h's update from column update_col (none
// when h is null or reflects nothing), then next's products from its first
// column, which is update_col or the one before.
void reflect_and_multiply(double* A, std::size_t ld, std::size_t update_col,
                          std::size_t col_end, const Reflection* h, const Reflection& next,
                          Workspace& ws) {
  Sweep s;
  s.A = A;
  s.ld = ld;
  s.col_begin = next.rows > 0 ? std::min(next.col, update_col) : update_col;
  s.update_col = update_col;
  s.col_end = col_end;
  if (h != nullptr && h->rows > 0 && h->cols > 0) {
    s.keep_all = plan_update(*h, s.col_begin, update_col, col_end, ws);
    s.update_row = h->row;
    s.update_row_end = h->row + h->rows;
    s.update_v = h->v;
    s.t = ws.t.data();
    s.keep = ws.keep.data();
  }
  if (next.rows > 0) {
    std::fill(next.w, next.w + (col_end - s.col_begin), 0.0);
    s.dot_row = next.row;
    s.dot_row_end = next.row + next.rows;
    s.dot_v = next.v;
    s.w = next.w;
  }
  householder_detail::sweep(s);
}

}  // namespace

void householder_factorise_by_rows(double* A, std::size_t m, std::size_t n, double* V,
                                   double* tau, double* r_diagonal) {
  const int one = 1;
  Workspace ws(n);
  Reflection current, next;
  current.w = ws.w.data();
  next.w = ws.w.data() + n;
  // v_j and tau_j from column j (rows j..m-1) of V: dlarfg, then V(j, j) = 1
  // as dgeqr2 sets it for dlarf.
  auto generate = [&](std::size_t j, Reflection& h) {
    double* column = V + j * m + j;
    const int length = static_cast<int>(m - j);
    dlarfg_(&length, column, column + 1, &one, &tau[j]);
    r_diagonal[j] = column[0];
    column[0] = 1.0;
    h.v = column;
    h.tau = tau[j];
    h.row = j;
    h.col = j + 1;
    h.rows = j + 1 < n ? reflected_rows(column, m - j, tau[j]) : 0;
    h.cols = 0;  // read from the block once it is up to date
  };
  for (std::size_t i = 0; i < m; ++i) V[i] = A[i * n];
  generate(0, current);
  if (current.rows > 0) {
    current.cols = reflected_cols(A, n, 0, current.rows, 1, n - 1);
    reflect_and_multiply(A, n, 1, n, nullptr, current, ws);
  }
  for (std::size_t j = 0; j + 1 < n; ++j) {
    // Column j + 1 first, into V: the next reflector is made from it.
    const std::size_t c = j + 1;
    double* column = V + c * m;
    double t = 0.0;
    bool keep = false;
    if (current.rows > 0 && current.cols > 0) {
      const double y = 0.0 + current.w[0];
      keep = y != 0.0;
      t = (-current.tau) * y;
    }
    for (std::size_t i = j; i < m; ++i) {
      double a = A[i * n + c];
      if (keep && i < j + current.rows) a = a + current.v[i - j] * t;
      if (i == j) {
        A[i * n + c] = a;
      } else {
        column[i] = a;
      }
    }
    generate(c, next);
    if (c + 1 < n) {
      // The rest of this update, with the next reflection's products.
      reflect_and_multiply(A, n, c + 1, n, &current, next, ws);
      if (next.rows > 0) next.cols = reflected_cols(A, n, c, next.rows, c + 1, n - c - 1);
    }
    std::swap(current, next);
  }
}

void householder_form_q_by_rows(double* A, std::size_t m, std::size_t n, const double* V,
                                const double* tau) {
  Workspace ws(n);
  const int ld = static_cast<int>(n);
  // dorg2r's work on column j after its reflection: dscal of v_j below the
  // diagonal by -tau_j (here on its copy in A, a row apart), 1 - tau_j on the
  // diagonal, zeros above.
  auto finish_column = [&](std::size_t j) {
    const int length = static_cast<int>(m - j - 1);
    const double alpha = -tau[j];
    for (std::size_t i = j + 1; i < m; ++i) A[i * n + j] = V[j * m + i];
    dscal_(&length, &alpha, A + (j + 1) * n + j, &ld);
    A[j * n + j] = 1.0 - tau[j];
    for (std::size_t i = 0; i < j; ++i) A[i * n + j] = 0.0;
  };
  // The reflection of column j, applied to the columns after it.
  auto reflection = [&](std::size_t j, Reflection& h) {
    h.v = V + j * m + j;
    h.tau = tau[j];
    h.row = j;
    h.col = j + 1;
    h.rows = reflected_rows(h.v, m - j, tau[j]);
    h.cols = 0;
  };
  Reflection current, next;
  current.w = ws.w.data();
  next.w = ws.w.data() + n;
  finish_column(n - 1);
  if (n == 1) return;
  reflection(n - 2, current);
  if (current.rows > 0) {
    current.cols = reflected_cols(A, n, n - 2, current.rows, n - 1, 1);
    reflect_and_multiply(A, n, n, n, nullptr, current, ws);
  }
  for (std::size_t j = n - 1; j-- > 0;) {
    // Column j is final before the pass: the next reflection's products read
    // it, this one's update does not.
    finish_column(j);
    next.rows = 0;
    if (j > 0) reflection(j - 1, next);
    reflect_and_multiply(A, n, j + 1, n, &current, next, ws);
    if (next.rows > 0) next.cols = reflected_cols(A, n, j - 1, next.rows, j, n - j);
    std::swap(current, next);
  }
}

}  // namespace tarvenix
