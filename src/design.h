// Design preparation: the economy QR of the design, the rank and leverage
// tests, and what every replicate reads (Q, Q by rows, 1 - h, 1/df). Free of
// R; a design the statistic is not defined for is a DesignError.
#ifndef TARVENIX_DESIGN_H
#define TARVENIX_DESIGN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "products.h"

namespace tarvenix {

// A design for which externally studentized residuals are not defined: its
// columns are linearly dependent, or an observation has a leverage of about 1.
class DesignError : public std::runtime_error {
 public:
  enum class Kind { rank_deficient, leverage_one };
  DesignError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Leaves the doubles of a resized buffer uninitialised: every element is
// written before it is read, and a first touch of fresh pages is the cost
// worth saving, not a second pass of zeros.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using DesignBuffer = std::vector<double, UninitialisedAllocator<double>>;

struct PreparedDesign {
  std::size_t n = 0;  // rows of Q (of X)
  std::size_t k = 0;  // columns of Q
  DesignBuffer Q;          // n x k, column-major
  DesignBuffer Q_by_rows;  // the same by rows: fitted values read each row of
                           // Q in one sweep
  DesignBuffer one_minus_h;
  double inv_df = 0.0;
  DesignView view() const {
    return DesignView{Q.data(), Q_by_rows.data(), one_minus_h.data(), n, k, inv_df};
  }
};

// Prepares the n_rows x n_cols column-major design X (read only): unpivoted
// economy QR with the values of LAPACK's dgeqrf and dorgqr (the calls and
// workspace sizes of the matrix library's qr_econ), then the tests, in this
// order: an empty factor (no rows, no columns, or a failed factorisation) is
// std::logic_error("Mat::min(): object has no elements"); d_min <= (d_max *
// eps) * n_rows on the diagonal of R is rank deficiency; a smallest 1 - h
// below 1e-10 a leverage of about 1.
std::shared_ptr<const PreparedDesign> prepare_design(const double* X,
                                                     std::uint32_t n_rows,
                                                     std::uint32_t n_cols);

// Whether a design of these dimensions is factorised by householder.h rather
// than by LAPACK itself: a tall one on which LAPACK (as ilaenv sets its block
// size and crossover) takes its unblocked path, in a process whose LAPACK and
// BLAS gave the same bits as householder.h on a test matrix (the reference
// ones do; a BLAS with other kernels does not, and keeps its own values).
bool factorised_by_rows(std::uint32_t n_rows, std::uint32_t n_cols);

// Q of the economy QR of X (column-major, n_rows x columns of Q) after the
// rank test, without the leverage test: for procedures that only need an
// orthonormal basis of the design's column space. Fails as prepare_design().
std::vector<double> orthonormal_factor(const double* X, std::uint32_t n_rows,
                                       std::uint32_t n_cols);

// The same, reusing the last design prepared this way when X has the same
// dimensions and the same bytes: a run of many chunks, or of many calls on one
// design, factorises it once. Designs too large to keep are prepared anew. A
// new design of the same dimensions takes over the buffers of the kept one
// when nothing else holds it.
std::shared_ptr<const PreparedDesign> prepared_design(const double* X,
                                                      std::uint32_t n_rows,
                                                      std::uint32_t n_cols);

// Bytes of a design that prepared_design() keeps (the copy of X, Q and Q by
// rows); larger designs are not kept.
constexpr std::size_t kept_design_bytes = std::size_t{128} << 20;

// Forgets the kept design (its memory goes back).
void forget_prepared_design();

}  // namespace tarvenix

#endif
