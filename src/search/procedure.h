// The forward search as a replicate procedure of the driver
// (replicate_driver.h): its null law on standard normal responses.
#ifndef TARVENIX_SEARCH_PROCEDURE_H
#define TARVENIX_SEARCH_PROCEDURE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "../thread_stream.h"
#include "forward_search.h"

namespace tarvenix {

// The whole search, robust start included, on standard normal responses: one
// replicate draws its n responses (fill_normals), then its elemental subsets
// from the same stream, and gives r_min(m) for m = p + 1, ..., n - 1 (all NaN
// when no elemental subset drawn is nonsingular).
class ForwardSearchProcedure {
 public:
  ForwardSearchProcedure(const SearchDesign& design, std::size_t nsamp, RobustStart kind)
      : design_(design), nsamp_(nsamp), kind_(kind) {}
  std::size_t width() const { return design_.n - design_.p - 1; }
  std::size_t batch() const { return 1; }
  // What a replicate costs, for the stream block size: its n responses, and
  // the multiply-adds of its start (three fits of all n rows per elemental
  // subset: the subset's, its residuals and, for LTS, two concentration
  // steps) and of its forward steps (all n rows at each of n - p steps).
  // Sorting and rank tests are left out, which errs towards larger blocks.
  std::uint64_t variates_per_replicate() const { return design_.n; }
  std::uint64_t work_per_replicate() const {
    const double subsets =
        capped_binomial(design_.n, design_.p, static_cast<double>(nsamp_));
    const std::uint64_t drawn = subsets < static_cast<double>(nsamp_)
                                    ? static_cast<std::uint64_t>(subsets)
                                    : static_cast<std::uint64_t>(nsamp_);
    const std::uint64_t n = design_.n;
    const std::uint64_t p = design_.p;
    return (3 * drawn + (n - p)) * n * p;
  }

  class Member {
   public:
    explicit Member(const ForwardSearchProcedure& procedure)
        : search_(procedure.design_, procedure.nsamp_, procedure.kind_),
          y_(procedure.design_.n), width_(procedure.width()) {}
    void run(ThreadStream& stream, std::size_t count, double* out, std::size_t stride) {
      for (std::size_t r = 0; r < count; ++r) {
        fill_normals(stream, y_.data(), y_.size());
        trajectory(stream, y_.data(), out + r, stride);
      }
    }

    // The search on the n responses y given, its elemental subsets drawn
    // from `stream`: result j at out[j * stride].
    void trajectory(ThreadStream& stream, const double* y, double* out, std::size_t stride) {
      const StartResult start = search_.robust_start(stream, y);
      if (!start.found) {
        for (std::size_t j = 0; j < width_; ++j) {
          out[j * stride] = std::numeric_limits<double>::quiet_NaN();
        }
        return;
      }
      search_.search(y, search_.start_rows().data(), out, stride);
    }

   private:
    ForwardSearch search_;
    std::vector<double> y_;
    std::size_t width_;
  };

 private:
  const SearchDesign& design_;
  std::size_t nsamp_;
  RobustStart kind_;
};

}  // namespace tarvenix

#endif
