// Working vectors of one per-point solve, reused from point to point on the
// same thread so that a point allocates nothing once the vectors have grown.
#pragma once

#include <cstddef>
#include <vector>

#include "candidates.hpp"

namespace velmora {

struct PointWorkspace {
    std::vector<double> occupation;   // clamped continuous occupation
    std::vector<double> induced;      // isolated system: c_gd . v before correction
    std::vector<double> offset;       // candidate under evaluation
    std::vector<double> best_offset;  // best accepted candidate so far
    std::vector<double> offset_low;   // floor offsets of the ambiguous dots
    std::vector<double> offset_high;  // ceiling offsets of the ambiguous dots
    std::vector<double> lanes;        // offsets of a batch of candidates, dot-major
    CandidateStorage candidates;

    void reserve(std::size_t n) {
        if (occupation.size() < n) {
            occupation.resize(n);
            induced.resize(n);
            offset.resize(n);
            best_offset.resize(n);
        }
    }
};

}  // namespace velmora
