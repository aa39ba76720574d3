// Static block partition of the replicates over the members of a team: the
// same split as an OpenMP work-sharing loop with a static schedule and no
// chunk size. It is computed by hand because which member (and so which
// random stream) computes which replicate is part of the reproducibility
// contract, and it must be the same when members run one after another.
#ifndef TARVENIX_REPLICATE_BLOCKS_H
#define TARVENIX_REPLICATE_BLOCKS_H

#include <cstdint>

namespace tarvenix {

struct ReplicateBlock {
  std::uint32_t start;
  std::uint32_t end;  // one past the last replicate; start == end when empty
};

// Block of member `member` (0 <= member < team_size) out of [0, nsim).
inline ReplicateBlock replicate_block(std::uint32_t nsim, std::uint32_t team_size,
                                      std::uint32_t member) {
  std::uint32_t quota = nsim / team_size;
  std::uint32_t remainder = nsim % team_size;
  if (member < remainder) {
    quota += 1;
    remainder = 0;
  }
  const std::uint32_t start = quota * member + remainder;
  return ReplicateBlock{start, start + quota};
}

}  // namespace tarvenix

#endif
