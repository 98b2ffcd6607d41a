// Working memory of the per-point solves, reused from point to point on the
// same thread so that a point allocates nothing once the vectors have grown.
// One workspace serves the points of one request.
#pragma once

#include <cstddef>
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
    CandidateStorage candidates;      // the odometer beyond 63 ambiguous dots
    SearchWorkspace search;
};

}  // namespace velmora
