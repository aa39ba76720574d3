// The scan and the forward search on the same null responses, as one
// replicate procedure: a replicate draws its n standard normal responses,
// the search's robust start draws its elemental subsets from the same stream
// after them, and both procedures' own members turn those responses into
// their trajectories. Results 0 .. K - 1 of a replicate are the scan's K
// steps (scan_trajectory.h), results K .. K + n - p - 2 the search's r_min(m),
// m = p + 1, ..., n - 1 (search/procedure.h). A statistic combining the two
// (the smaller of two p-values, each ranked among the same N + 1 responses)
// is then an exact Monte-Carlo test, which two separate simulations would
// not give.
//
// Free of R so that the standalone C++ tests can include it.
#ifndef TARVENIX_JOINT_NULL_H
#define TARVENIX_JOINT_NULL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scan_trajectory.h"
#include "search/procedure.h"
#include "thread_stream.h"

namespace tarvenix {

class JointNullProcedure {
 public:
  // Both procedures on the same design (the scan's prepared from X, the
  // search's on an orthonormal basis of X's column space); they must outlive
  // this one.
  JointNullProcedure(const ScanTrajectoryProcedure& scan,
                     const ForwardSearchProcedure& search)
      : scan_(scan), search_(search), n_(search.variates_per_replicate()) {}
  std::size_t width() const { return scan_.width() + search_.width(); }
  std::size_t scan_width() const { return scan_.width(); }
  // The scan's batch, so that step 1 runs on its batched kernels.
  std::size_t batch() const { return scan_.batch(); }
  std::uint64_t variates_per_replicate() const { return n_; }
  std::uint64_t work_per_replicate() const {
    const std::uint64_t scan = scan_.work_per_replicate();
    const std::uint64_t search = search_.work_per_replicate();
    return scan > unknown_work - search ? unknown_work : scan + search;
  }

  class Member {
   public:
    explicit Member(const JointNullProcedure& procedure)
        : scan_(procedure.scan_), search_(procedure.search_), n_(procedure.n_),
          scan_width_(procedure.scan_width()),
          draws_(procedure.batch() * procedure.n_, 0.0) {}
    // Replicate after replicate: its responses, then its search (whose start
    // draws on); then the scan of the batch's responses. count <= batch().
    void run(ThreadStream& stream, std::size_t count, double* out,
             std::size_t stride) {
      for (std::size_t b = 0; b < count; ++b) {
        double* y = draws_.data() + b * n_;
        fill_normals(stream, y, n_);
        search_.trajectory(stream, y, out + b + scan_width_ * stride, stride);
      }
      scan_.trajectories(draws_.data(), count, out, stride);
    }

   private:
    ScanTrajectoryProcedure::Member scan_;
    ForwardSearchProcedure::Member search_;
    std::size_t n_;
    std::size_t scan_width_;
    std::vector<double> draws_;
  };

 private:
  const ScanTrajectoryProcedure& scan_;
  const ForwardSearchProcedure& search_;
  std::size_t n_;
};

}  // namespace tarvenix

#endif
