#pragma once
// Work that waits on the network, spread over a few threads so that the waits overlap: bootstrap's installer
// manifests and its online catalogs each cost about one time limit in all on a silent network, not one per request.

#include <cstddef>
#include <functional>

namespace castwell::app {

// Runs job(0) to job(count - 1), taken in index order, at most `at_most` (at least one) at a time: on helper threads
// and on the calling thread, which returns once every job has ended. A helper that cannot be started leaves its
// share to the others (to the calling thread alone when none can). What a job throws is kept; once every job has
// ended, the exception of the lowest index is rethrown on the calling thread, as running them in turn would have
// thrown it first.
void run_side_by_side(std::size_t count, std::size_t at_most, const std::function<void(std::size_t)>& job);

}  // namespace castwell::app
