// The package's core statistic as a replicate procedure: per replicate, the
// largest absolute externally studentized residual of a least-squares fit of
// standard normal responses on the design, computed by the batched kernels.
#ifndef TARVENIX_MAX_STATISTIC_H
#define TARVENIX_MAX_STATISTIC_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "products.h"
#include "thread_stream.h"

namespace tarvenix {

// Work buffers of one team member, sized once and reused by every batch:
// the variates as drawn (replicate after replicate), the panel of responses
// and then residuals (row after row), Q'Y, and per replicate the residual
// sum of squares and the statistic.
struct ReplicateWorkspace {
  std::vector<double> draws;
  std::vector<double> panel;
  std::vector<double> Qty;
  std::vector<double> rss;
  std::vector<double> maxima;
  ReplicateWorkspace(std::size_t n, std::size_t k)
      : draws(replicate_batch * n, 0.0), panel(n * replicate_batch, 0.0),
        Qty(k * replicate_batch, 0.0), rss(replicate_batch, 0.0),
        maxima(replicate_batch, 0.0) {}
  BatchBuffers buffers() {
    return BatchBuffers{panel.data(), Qty.data(), rss.data(), maxima.data(),
                        replicate_batch};
  }
};

class MaxStudentizedProcedure {
 public:
  MaxStudentizedProcedure(const DesignView& design, const BatchKernels& kernels)
      : design_(design), kernels_(kernels) {}
  std::size_t width() const { return 1; }
  std::size_t batch() const { return replicate_batch; }
  std::uint64_t work_per_replicate() const {
    return static_cast<std::uint64_t>(design_.n) * design_.p;
  }
  std::uint64_t variates_per_replicate() const { return design_.n; }
  std::size_t member_bytes() const {
    const std::size_t n = design_.n;
    const std::size_t k = design_.p;
    return sizeof(double) * (2 * replicate_batch * n + k * replicate_batch +
                             2 * replicate_batch);
  }

  class Member {
   public:
    explicit Member(const MaxStudentizedProcedure& procedure)
        : procedure_(procedure),
          work_(procedure.design_.n, procedure.design_.p) {}
    // The variates are drawn replicate after replicate, as one at a time
    // would draw them; count <= replicate_batch.
    void run(ThreadStream& stream, std::size_t count, double* out,
             std::size_t /* stride: one result per replicate */) {
      const DesignView& design = procedure_.design_;
      fill_normals(stream, work_.draws.data(), count * design.n);
      batch_maxima(procedure_.kernels_, design, work_.draws.data(), count,
                   work_.buffers());
      std::copy(work_.maxima.begin(), work_.maxima.begin() + count, out);
    }

   private:
    const MaxStudentizedProcedure& procedure_;
    ReplicateWorkspace work_;
  };

 private:
  DesignView design_;
  BatchKernels kernels_;
};

}  // namespace tarvenix

#endif
