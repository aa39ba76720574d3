// Checks the joint null procedure of the scan and the search: on a table of
// designs, its search trajectories equal the search procedure's own run on
// a stream of the same seed (which draws each replicate's responses, then
// its elemental subsets, as the joint one does), and its scan trajectories
// equal the scan procedure's own code on the responses that stream drew,
// bit for bit; and its values do not depend on the team or the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "design.h"
#include "joint_null.h"
#include "stream_blocks.h"
#include "test_support.h"

namespace joint_null_test {

using tarvenix::ForwardSearchProcedure;
using tarvenix::JointNullProcedure;
using tarvenix::RobustStart;
using tarvenix::ScanTrajectoryProcedure;
using tarvenix::ThreadStream;

struct DesignCase {
  std::string name;
  std::size_t n;
  std::size_t p;
  std::size_t steps;
  std::size_t nsamp;
  RobustStart kind;
  // Row 0's covariates moved far out: a high-leverage row.
  bool leverage_row;
};

// Both procedures on one design, as the glue builds them.
struct Procedures {
  std::vector<double> X;
  std::shared_ptr<const tarvenix::PreparedDesign> prepared;
  std::vector<double> Q;
  tarvenix::ScanDesign scan_design;
  tarvenix::SearchDesign search_design;
  ScanTrajectoryProcedure scan;
  ForwardSearchProcedure search;
  JointNullProcedure joint;

  Procedures(const DesignCase& c, std::vector<double> design)
      : X(std::move(design)),
        prepared(tarvenix::prepare_design(X.data(), static_cast<std::uint32_t>(c.n),
                                          static_cast<std::uint32_t>(c.p))),
        Q(tarvenix::orthonormal_factor(X.data(), static_cast<std::uint32_t>(c.n),
                                       static_cast<std::uint32_t>(c.p))),
        scan_design{prepared->view(), X.data(), c.steps},
        search_design(Q.data(), c.n, c.p, true),
        scan(scan_design, tarvenix::best_kernels()),
        search(search_design, c.nsamp, c.kind),
        joint(scan, search) {}
};

std::vector<double> case_design(const DesignCase& c, unsigned seed) {
  std::vector<double> X = test_support::random_design(c.n, c.p, seed);
  if (c.leverage_row) {
    for (std::size_t j = 1; j < c.p; ++j) X[j * c.n] = 12.0;
  }
  return X;
}

const std::vector<DesignCase>& design_cases() {
  static const std::vector<DesignCase> cases = {
      {"line, every elemental subset", 12, 2, 3, 500, RobustStart::lts, false},
      {"three columns, LTS", 30, 3, 5, 60, RobustStart::lts, false},
      {"high-leverage row, LTS", 24, 2, 4, 40, RobustStart::lts, true},
      {"four columns, LMS", 25, 4, 2, 40, RobustStart::lms, false},
      {"one step, high-leverage row, LMS", 20, 3, 1, 30, RobustStart::lms, true},
  };
  return cases;
}

// Two whole batches and a part of one.
constexpr std::size_t replicates = 2 * tarvenix::replicate_batch + 5;

TEST(JointNullProcedure, TrajectoriesAreEachProceduresOwnOnTheSameResponses) {
  unsigned seed = 40;
  for (const DesignCase& c : design_cases()) {
    SCOPED_TRACE(c.name);
    const Procedures procedures(c, case_design(c, ++seed));
    const std::size_t scan_width = procedures.scan.width();
    const std::size_t search_width = procedures.search.width();
    ASSERT_EQ(procedures.joint.width(), scan_width + search_width);

    // The joint procedure, batch by batch.
    std::vector<double> joint(replicates * procedures.joint.width());
    {
      JointNullProcedure::Member member(procedures.joint);
      ThreadStream stream = tarvenix::make_block_stream(seed, 0);
      for (std::size_t done = 0; done < replicates;) {
        const std::size_t now = std::min(procedures.joint.batch(), replicates - done);
        member.run(stream, now, joint.data() + done, replicates);
        done += now;
      }
    }

    // The search's own run on the same stream, one replicate at a time; the
    // responses each replicate drew, from a copy of the stream before it.
    std::vector<double> search(replicates * search_width);
    std::vector<double> responses(replicates * c.n);
    {
      ForwardSearchProcedure::Member member(procedures.search);
      ThreadStream stream = tarvenix::make_block_stream(seed, 0);
      for (std::size_t r = 0; r < replicates; ++r) {
        ThreadStream before = stream;
        tarvenix::fill_normals(before, responses.data() + r * c.n, c.n);
        member.run(stream, 1, search.data() + r, replicates);
      }
    }

    // The scan's own code on those responses, one at a time (so batching
    // in the joint procedure is checked too).
    std::vector<double> scan(replicates * scan_width);
    {
      ScanTrajectoryProcedure::Member member(procedures.scan);
      for (std::size_t r = 0; r < replicates; ++r) {
        member.trajectories(responses.data() + r * c.n, 1, scan.data() + r, replicates);
      }
    }

    EXPECT_TRUE(test_support::same_bits(joint.data(), scan.data(), scan.size()));
    EXPECT_TRUE(test_support::same_bits(joint.data() + scan.size(), search.data(),
                                        search.size()));
    // Not a table of NaN: every search and every step is defined here.
    for (double value : joint) EXPECT_TRUE(std::isfinite(value));
  }
}

TEST(JointNullProcedure, ValuesDependOnTheSeedAndIndexOnly) {
  const DesignCase& c = design_cases()[1];
  const Procedures procedures(c, case_design(c, 7));
  const std::uint32_t block = tarvenix::stream_block_size(procedures.joint);
  const std::uint32_t total = 2 * block + 9;
  const std::size_t width = procedures.joint.width();
  const tarvenix::StreamBlocks streams{123u, block};

  auto run = [&](const tarvenix::ReplicateRange& range, int threads) {
    std::vector<double> out(static_cast<std::size_t>(range.count) * width);
    tarvenix::run_stream_blocks(procedures.joint, streams, range, threads, out.data());
    return out;
  };
  const std::vector<double> whole = run({0, total}, 1);
  EXPECT_TRUE(test_support::same_bits(whole.data(), run({0, total}, 3).data(), whole.size()));
  // A range starting inside the first block, on two members.
  const std::uint32_t first = block / 2 + 1;
  const std::vector<double> part = run({first, total - first}, 2);
  for (std::size_t j = 0; j < width; ++j) {
    EXPECT_TRUE(test_support::same_bits(whole.data() + j * total + first,
                                        part.data() + j * (total - first), total - first));
  }
}

}  // namespace joint_null_test
