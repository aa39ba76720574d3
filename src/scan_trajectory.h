// The outlier scan as a replicate procedure: per replicate, the whole deletion
// sequence on standard normal responses. Step 1 is the largest absolute
// externally studentized residual of the full design, from the batched kernels
// of the single statistic (so its values are those of MaxStudentizedProcedure,
// bit for bit, on the same variates); each later step deletes the observation
// with the largest |t| of the step before, refits the rows left and takes
// their largest |t|. Result j of a replicate is step j + 1's statistic. While
// no deletion comes near an exact fit, a later step updates the fit of the
// step before instead of refitting (DeletionUpdate), which makes the later
// steps of a trajectory about as cheap as its first.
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
// lm()) to about 1e-13 relative on ordinary designs, not bit for bit. The
// updates lose at most a factor 2 of that per step (see DeletionUpdate).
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

// The largest squared studentized residual t^2 = e^2 / (s2 (1 - h)), s2 the
// variance without the row from `rss` on `df` residual degrees of freedom,
// over the rows i < count for which row(i, e, one_minus_h) is true, and the
// first row where it lies (count when none is defined: a negative variance,
// rounding in an exact fit, leaves t undefined). The caller takes the one
// square root.
struct LargestSquare {
  double t_squared;
  std::size_t at;
};

template <class Row>
LargestSquare largest_t_squared(std::size_t count, std::size_t df, double rss, Row row) {
  const double inv_df = 1.0 / static_cast<double>(df - 1);
  const double c = rss * inv_df;
  LargestSquare largest{-1.0, count};
  double e = 0.0;
  double one_minus_h = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!row(i, e, one_minus_h)) continue;
    const double square = e * e;
    const double scale = (c - (square / one_minus_h) * inv_df) * one_minus_h;
    if (!(scale >= 0.0)) continue;
    const double t_squared = square / scale;
    if (t_squared > largest.t_squared) largest = {t_squared, i};
  }
  return largest;
}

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

  // The rows whose flag is set, in the design's order.
  void start_with(const unsigned char* alive) {
    m_ = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (alive[i]) rows_[m_++] = i;
    }
  }

  // The smallest share of a column's norm left after projecting out the
  // columns before it, on every row, or 0 when a column is dropped: how far
  // the full design is from the rank rule.
  double weakest_column() {
    m_ = n_;
    for (std::size_t i = 0; i < n_; ++i) rows_[i] = i;
    factorise();
    return rank_ == p_ ? weakest_ : 0.0;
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
    const LargestSquare largest =
        largest_t_squared(m_, df, rss, [this](std::size_t i, double& e, double& one_minus_h) {
          e = e_[i];
          one_minus_h = 1.0 - h_[i];
          return true;
        });
    if (largest.at == m_) return std::numeric_limits<double>::quiet_NaN();
    remove_row(largest.at);
    return std::sqrt(largest.t_squared);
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
    weakest_ = 1.0;
    for (std::size_t j = 0; j < p_; ++j) {
      const double* column = X_ + j * n_;
      for (std::size_t i = 0; i < m_; ++i) v_[i] = column[rows_[i]];
      const double original = norm(v_.data());
      const double left = orthogonalise(v_.data(), original);
      const double reference = original == 0.0 ? 1.0 : original;
      if (!(left >= reference * scan_rank_tolerance)) continue;
      if (left / reference < weakest_) weakest_ = left / reference;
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
  double weakest_ = 1.0;           // their smallest share of norm left
  std::vector<double> Q_;          // m_ x rank_, column after column
  std::vector<double> v_;
  std::vector<double> e_;
  std::vector<double> h_;
};

// A later step by updating the fit instead of refitting: deleting row k
// from a least-squares fit changes each residual and leverage by
//   e_i += h_ik e_k / (1 - h_kk),  1 - h_ii -= h_ik^2 / (1 - h_kk),
// with h_ik = q_i' M q_k, q_i row i of the full design's orthonormal basis and
// M = (sum of q_i q_i' over the rows left)^-1, itself updated by
//   M += (M q_k)(M q_k)' / (1 - h_kk)
// (Sherman and Morrison): p + 4 operations per row and step against a
// refit's factorisation. An update divides by 1 - h_kk, so it is taken only
// while that stays at least update_floor and every row left keeps
// 1 - h_ii of at least leverage_floor: then no row is near an exact fit, no
// column near losing its information (the Gram matrix of the rows left has
// determinant at least update_floor^steps), rounding grows by at most
// 1 / update_floor per step, and the refit's rules would drop nothing. Past
// either, the replicate continues by refits (ScanRefit) from the rows left.
class DeletionUpdate {
 public:
  static constexpr double update_floor = 0.5;
  static constexpr double leverage_floor = 0.1;

  DeletionUpdate(std::size_t n, std::size_t p)
      : n_(n), p_(p), e_(n, 0.0), one_minus_h_(n, 0.0), alive_(n, 0), M_(p * p, 0.0),
        u_(p, 0.0) {}

  // Step 1's residuals (column `b` of the batch panel, `width` wide) and
  // leverages of the full design, then the deletion of row `first`. False
  // when that deletion is not taken by an update (the row is kept deleted).
  bool start(const DesignView& full, const double* panel, std::size_t width, std::size_t b,
             std::size_t first) {
    Qt_ = full.Qt;
    for (std::size_t i = 0; i < n_; ++i) {
      e_[i] = panel[i * width + b];
      one_minus_h_[i] = full.one_minus_h[i];
      alive_[i] = 1;
    }
    for (std::size_t j = 0; j < p_ * p_; ++j) M_[j] = 0.0;
    for (std::size_t j = 0; j < p_; ++j) M_[j * p_ + j] = 1.0;
    m_ = n_;
    return remove(first);
  }

  // The largest absolute studentized residual of the rows left (NaN when
  // none is defined), by the refit's rule and in the design's order, and
  // unless it is the last step, the deletion of its row; `updated` says
  // whether that deletion was taken by an update, else the replicate goes on
  // by refits from alive().
  double next_step(bool last, bool& updated) {
    updated = false;
    const std::size_t df = m_ - p_;
    if (m_ <= p_ || df < 2) return std::numeric_limits<double>::quiet_NaN();
    double rss = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (alive_[i]) rss = rss + e_[i] * e_[i];
    }
    const LargestSquare largest =
        largest_t_squared(n_, df, rss, [this](std::size_t i, double& e, double& one_minus_h) {
          e = e_[i];
          one_minus_h = one_minus_h_[i];
          return alive_[i] != 0;
        });
    if (largest.at == n_) return std::numeric_limits<double>::quiet_NaN();
    updated = last || remove(largest.at);
    return std::sqrt(largest.t_squared);
  }

  const unsigned char* alive() const { return alive_.data(); }

 private:
  // Deletes row k; by an update when it is safe (see the class comment),
  // returning whether it was.
  bool remove(std::size_t k) {
    alive_[k] = 0;
    --m_;
    const double one_minus = one_minus_h_[k];
    if (!(one_minus >= update_floor)) return false;
    const double* qk = Qt_ + k * p_;
    for (std::size_t r = 0; r < p_; ++r) {
      double sum = 0.0;
      for (std::size_t s = 0; s < p_; ++s) sum = sum + M_[r * p_ + s] * qk[s];
      u_[r] = sum;
    }
    const double inverse = 1.0 / one_minus;
    const double shift = e_[k] * inverse;
    bool safe = true;
    for (std::size_t i = 0; i < n_; ++i) {
      if (!alive_[i]) continue;
      const double* qi = Qt_ + i * p_;
      double h_ik = 0.0;
      for (std::size_t r = 0; r < p_; ++r) h_ik = h_ik + qi[r] * u_[r];
      e_[i] = e_[i] + h_ik * shift;
      one_minus_h_[i] = one_minus_h_[i] - (h_ik * h_ik) * inverse;
      safe = safe && one_minus_h_[i] >= leverage_floor;
    }
    for (std::size_t r = 0; r < p_; ++r) {
      for (std::size_t s = 0; s < p_; ++s) {
        M_[r * p_ + s] = M_[r * p_ + s] + (u_[r] * u_[s]) * inverse;
      }
    }
    return safe;
  }

  std::size_t n_;
  std::size_t p_;
  const double* Qt_ = nullptr;       // the full design's basis, row-major
  std::vector<double> e_;            // residuals of the rows left
  std::vector<double> one_minus_h_;  // 1 - their leverages
  std::vector<unsigned char> alive_;
  std::size_t m_ = 0;                // rows left
  std::vector<double> M_;            // p x p, row-major
  std::vector<double> u_;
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
      : design_(design), kernels_(kernels), updates_(updates_hold(design)) {}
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
                 procedure.design_.full.p),
          update_(procedure.design_.full.n, procedure.design_.full.p) {}
    // As MaxStudentizedProcedure: count * n variates, replicate after
    // replicate, then step 1 of the batch by the batched kernels; the later
    // steps replicate by replicate, by updates of step 1's fit while they are
    // safe, then by refits. count <= replicate_batch.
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
        bool updating = defined && procedure_.updates_ &&
                        update_.start(full, work_.panel.data(), replicate_batch, b, first);
        if (defined && !updating) {
          if (procedure_.updates_) {
            refit_.start_with(update_.alive());
          } else {
            refit_.start_without(first);
          }
        }
        for (std::size_t j = 1; j < design.steps; ++j) {
          double statistic = std::numeric_limits<double>::quiet_NaN();
          if (defined && updating) {
            statistic = update_.next_step(j + 1 == design.steps, updating);
            if (!updating) refit_.start_with(update_.alive());
          } else if (defined) {
            statistic = refit_.next_step(y);
          }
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
    DeletionUpdate update_;
  };

 private:
  // Updates stand in for refits only on a design well inside the rank rule,
  // whose columns keep at least a thousandth of their norm once the columns
  // before them are projected out, so that deletions taken by updates (which
  // keep the Gram matrix of the rows left well conditioned) cannot bring a
  // column to the rule's 1e-7.
  static bool updates_hold(const ScanDesign& design) {
    if (design.steps < 2) return false;
    ScanRefit probe(design.X, design.full.n, design.full.p);
    return probe.weakest_column() >= 1e-3;
  }

  ScanDesign design_;
  BatchKernels kernels_;
  bool updates_;
};

}  // namespace tarvenix

#endif
