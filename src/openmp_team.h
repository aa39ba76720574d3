// Starting the OpenMP team of a call: from which thread, whether the system
// can give its threads, and what the runtime reports about the team.
#ifndef TARVENIX_OPENMP_TEAM_H
#define TARVENIX_OPENMP_TEAM_H

#include <cstdint>
#include <functional>

namespace tarvenix {

// Work of one team member, given its index and the size of the team that runs.
// It must not throw out of a member's thread unless through the team driver,
// which carries the first failure back to the caller after the join.
using MemberBody =
    std::function<void(std::uint32_t member, std::uint32_t team_size)>;

// Team size the runtime grants a region without a num_threads clause started
// now from the calling thread, leaving out the dynamic adjustment (which only
// the start of the region decides): the thread limit and the nesting limit.
std::uint32_t predictable_team_size(int n_threads);

// Stops with an R error when the system cannot create the threads that a team
// of n_threads would have to create, so that the OpenMP runtime never meets
// the refusal (it would end the process). Runs before any work of the call.
void check_team_can_start(int n_threads);

// Sets the calling thread's default team size to n_threads (left in force
// afterwards), runs `body` on every member of one parallel team and returns
// the size of the team that ran. A failure of a member is rethrown here.
std::uint32_t run_team(int n_threads, const MemberBody& body);

}  // namespace tarvenix

#endif
