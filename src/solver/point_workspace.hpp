// Working memory of the per-point solves, reused from point to point on the
// same thread so that a point allocates nothing once the vectors have grown,
// and from request to request, so that the factorisations of the search are
// made once per thread and request rather than once per chunk of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "candidates.hpp"
#include "pruned_search.hpp"

namespace velmora {

struct PointWorkspace {
    std::vector<double> occupation;   // clamped continuous occupation
    std::vector<double> induced;      // c_gd . v
    std::vector<double> offset;       // candidate under evaluation
    std::vector<double> best_offset;  // best accepted candidate so far
    std::vector<std::size_t> ambiguous;  // the ambiguous dots, with
    std::vector<double> offset_low;   // their floor offsets
    std::vector<double> offset_high;  // and their ceiling offsets
    std::vector<double> lanes;        // offsets of a batch of candidates, dot-major
    std::vector<unsigned char> ceiling;  // the choices beyond 63 ambiguous dots
    SearchWorkspace search;
    std::uint64_t request = 0;  // whose matrices `search` has seen
};

// A number for a new request, different from every earlier one.
std::uint64_t new_request_id() noexcept;

// The calling thread's workspace, ready for the points of request `id`:
// what the search knew of another request's matrices is dropped.
PointWorkspace& thread_workspace(std::uint64_t id);

}  // namespace velmora
