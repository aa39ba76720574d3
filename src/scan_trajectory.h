// The outlier scan as a replicate procedure: per replicate, the whole deletion
// sequence on standard normal responses. Step 1 is the largest absolute
// externally studentized residual of the full design, from the batched kernels
// of the single statistic (so its values are those of MaxStudentizedProcedure,
// bit for bit, on the same variates); each later step deletes the observation
// with the largest |t| of the step before, refits the rows left and takes
// their largest |t|. Result j of a replicate is step j + 1's statistic.
//
// The refits follow the scan on the data (reduce_step() in R/outlier-scan.R):
// a column is dropped when the part of it not explained by the columns kept
// before it has a norm below 1e-7 times its own norm on those rows (the rule
// of R's qr(tol = 1e-7), column by column from the left), then every row with
// leverage above 1 - 1e-8 is dropped (it is fitted exactly by a column of its
// own), and both are repeated until neither applies.
//
// Precision: the refit is modified Gram-Schmidt, with a second
// orthogonalisation pass for a column (and for the residuals) whenever the
// first removed more than half of its norm ("twice is enough", with Kahan and
// Parlett's criterion), so Q is orthonormal and the residuals orthogonal to it
// to a few units of rounding whatever the conditioning of the kept columns; the statistics of later steps agree with a LAPACK refit (R's
// lm()) to about 1e-13 relative on ordinary designs, not bit for bit.
//
// Free of R so that the standalone C++ tests can include it.
#ifndef TARVENIX_SCAN_TRAJECTORY_H
#define TARVENIX_SCAN_TRAJECTORY_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "max_statistic.h"
#include "openmp_team.h"
#include "products.h"
#include "thread_stream.h"

namespace tarvenix {

// The rules of the scan's refits, as in R/outlier-scan.R.
constexpr double scan_rank_tolerance = 1e-7;
constexpr double scan_exact_leverage = 1.0 - 1e-8;

// Refits of one replicate's reduced designs; every buffer is sized once for
// the full design (n rows, p columns) and reused.
class ScanRefit {
 public:
  ScanRefit(const double* X, std::size_t n, std::size_t p)
      : X_(X), n_(n), p_(p), rows_(n, 0), Q_(n * p, 0.0), v_(n, 0.0),
        e_(n, 0.0), h_(n, 0.0) {}

  // Every row of the design but `deleted`, the row removed at step 1.
  void start_without(std::size_t deleted) {
    m_ = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (i != deleted) rows_[m_++] = i;
    }
  }

  // Refits y (all n responses) on the rows left and returns their largest
  // absolute studentized residual (NaN when none is defined), then deletes
  // the row where it lies, ready for the next step.
  double next_step(const double* y) {
    reduce();
    const std::size_t df = m_ - rank_;
    if (m_ == 0 || df < 2) return std::numeric_limits<double>::quiet_NaN();
    residuals(y);
    double rss = 0.0;
    for (std::size_t i = 0; i < m_; ++i) rss = rss + e_[i] * e_[i];
    const double inv_df = 1.0 / static_cast<double>(df - 1);
    const double c = rss * inv_df;
    // The largest t^2 = e^2 / (s2 (1 - h)), one square root at the end; a
    // negative variance (rounding in an exact fit) leaves t undefined.
    double largest = -1.0;
    std::size_t at = m_;
    for (std::size_t i = 0; i < m_; ++i) {
      const double one_minus_h = 1.0 - h_[i];
      const double square = e_[i] * e_[i];
      const double scale = (c - (square / one_minus_h) * inv_df) * one_minus_h;
      if (!(scale >= 0.0)) continue;
      const double t_squared = square / scale;
      if (t_squared > largest) {
        largest = t_squared;
        at = i;
      }
    }
    if (at == m_) return std::numeric_limits<double>::quiet_NaN();
    remove_row(at);
    return std::sqrt(largest);
  }

 private:
  // Orthonormal basis of the kept columns on the rows left, and the rows'
  // leverages; drops exactly fitted rows until none is left.
  void reduce() {
    for (;;) {
      factorise();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < m_; ++i) {
        if (!(h_[i] > scan_exact_leverage)) rows_[kept++] = rows_[i];
      }
      if (kept == m_) return;
      m_ = kept;
    }
  }

  void factorise() {
    rank_ = 0;
    for (std::size_t j = 0; j < p_; ++j) {
      const double* column = X_ + j * n_;
      for (std::size_t i = 0; i < m_; ++i) v_[i] = column[rows_[i]];
      const double original = norm(v_.data());
      const double left = orthogonalise(v_.data(), original);
      const double reference = original == 0.0 ? 1.0 : original;
      if (!(left >= reference * scan_rank_tolerance)) continue;
      double* q = Q_.data() + rank_ * m_;
      for (std::size_t i = 0; i < m_; ++i) q[i] = v_[i] / left;
      ++rank_;
    }
    for (std::size_t i = 0; i < m_; ++i) h_[i] = 0.0;
    for (std::size_t k = 0; k < rank_; ++k) {
      const double* q = Q_.data() + k * m_;
      for (std::size_t i = 0; i < m_; ++i) h_[i] = h_[i] + q[i] * q[i];
    }
  }

  // x minus its projection on the basis, with a second pass when the first
  // removed most of x (Kahan and Parlett's criterion: the norm fell below
  // half of what it was), which is when the first pass's rounding errors
  // could matter; returns the norm of what is left.
  double orthogonalise(double* x, double before) const {
    project_out(x);
    double after = norm(x);
    if (rank_ > 0 && !(after > 0.5 * before)) {
      project_out(x);
      after = norm(x);
    }
    return after;
  }

  // x minus its projection on the basis, one basis vector at a time.
  void project_out(double* x) const {
    for (std::size_t k = 0; k < rank_; ++k) {
      const double* q = Q_.data() + k * m_;
      double coefficient = 0.0;
      for (std::size_t i = 0; i < m_; ++i) coefficient = coefficient + q[i] * x[i];
      for (std::size_t i = 0; i < m_; ++i) x[i] = x[i] - coefficient * q[i];
    }
  }

  double norm(const double* x) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < m_; ++i) sum = sum + x[i] * x[i];
    return std::sqrt(sum);
  }

  void residuals(const double* y) {
    for (std::size_t i = 0; i < m_; ++i) e_[i] = y[rows_[i]];
    orthogonalise(e_.data(), norm(e_.data()));
  }

  void remove_row(std::size_t at) {
    for (std::size_t i = at; i + 1 < m_; ++i) rows_[i] = rows_[i + 1];
    --m_;
  }

  const double* X_;
  std::size_t n_;
  std::size_t p_;
  std::vector<std::size_t> rows_;  // rows left, in the design's order
  std::size_t m_ = 0;              // how many
  std::size_t rank_ = 0;           // columns kept
  std::vector<double> Q_;          // m_ x rank_, column after column
  std::vector<double> v_;
  std::vector<double> e_;
  std::vector<double> h_;
};

// The design of a scan: the prepared full design of step 1 (as for the single
// statistic), the design itself (n x p, column-major) for the refits, and the
// number of steps.
struct ScanDesign {
  DesignView full;
  const double* X;
  std::size_t steps;
};

class ScanTrajectoryProcedure {
 public:
  ScanTrajectoryProcedure(const ScanDesign& design, const BatchKernels& kernels)
      : design_(design), kernels_(kernels) {}
  std::size_t width() const { return design_.steps; }
  std::size_t batch() const { return replicate_batch; }
  // In the single statistic's units (n * p per replicate): step 1 costs one
  // of those, each later refit about p of them. Small scans (a scan's null
  // law for a small fit, called in loops) then run their members in turn
  // rather than wake a team for a few milliseconds of work.
  std::uint64_t work_per_replicate() const {
    const double n_p = static_cast<double>(design_.full.n) * design_.full.p;
    const double work =
        n_p * (1.0 + static_cast<double>(design_.steps - 1) * design_.full.p);
    return work < static_cast<double>(unknown_work)
               ? static_cast<std::uint64_t>(work)
               : unknown_work;
  }
  std::uint64_t variates_per_replicate() const { return design_.full.n; }

  class Member {
   public:
    explicit Member(const ScanTrajectoryProcedure& procedure)
        : procedure_(procedure),
          work_(procedure.design_.full.n, procedure.design_.full.p),
          refit_(procedure.design_.X, procedure.design_.full.n,
                 procedure.design_.full.p) {}
    // As MaxStudentizedProcedure: count * n variates, replicate after
    // replicate, then step 1 of the batch by the batched kernels; the later
    // steps replicate by replicate. count <= replicate_batch.
    void run(ThreadStream& stream, std::size_t count, double* out,
             std::size_t stride) {
      fill_normals(stream, work_.draws.data(),
                   count * procedure_.design_.full.n);
      trajectories(work_.draws.data(), count, out, stride);
    }

    // The trajectories of `count` responses given, n after n in `draws`
    // (as run() draws them), for procedures that draw the responses
    // themselves; count <= replicate_batch.
    void trajectories(const double* draws, std::size_t count, double* out,
                      std::size_t stride) {
      const ScanDesign& design = procedure_.design_;
      const DesignView& full = design.full;
      batch_maxima(procedure_.kernels_, full, draws, count, work_.buffers());
      for (std::size_t b = 0; b < count; ++b) {
        out[b] = work_.maxima[b];
        if (design.steps < 2) continue;
        const std::size_t first = largest_at(b);
        const double* y = draws + b * full.n;
        bool defined = first < full.n;
        if (defined) refit_.start_without(first);
        for (std::size_t j = 1; j < design.steps; ++j) {
          const double statistic = defined
              ? refit_.next_step(y)
              : std::numeric_limits<double>::quiet_NaN();
          defined = defined && !std::isnan(statistic);
          out[b + j * stride] = statistic;
        }
      }
    }

   private:
    // Row of replicate b's largest |t| at step 1: the first row where the
    // scalar formula of the kernels (which the vector builds follow operation
    // for operation) reaches its largest value; n when none is defined.
    std::size_t largest_at(std::size_t b) const {
      const DesignView& full = procedure_.design_.full;
      const std::size_t width = replicate_batch;
      const double c = work_.rss[b] * full.inv_df;
      double largest = -std::numeric_limits<double>::infinity();
      std::size_t at = full.n;
      for (std::size_t i = 0; i < full.n; ++i) {
        const double e = work_.panel[i * width + b];
        const double variance = c - ((e * e) / full.one_minus_h[i]) * full.inv_df;
        const double magnitude =
            std::fabs(e / std::sqrt(variance * full.one_minus_h[i]));
        if (magnitude > largest) {
          largest = magnitude;
          at = i;
        }
      }
      return at;
    }

    const ScanTrajectoryProcedure& procedure_;
    ReplicateWorkspace work_;
    ScanRefit refit_;
  };

 private:
  ScanDesign design_;
  BatchKernels kernels_;
};

}  // namespace tarvenix

#endif
