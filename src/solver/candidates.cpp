/*
 * Sorts the dots of an occupation vector into ambiguous and fixed ones, then hands out
 * floor/ceiling candidates one per call. Both constructors run classify(), which resets the lists
 * and choices in the storage; next() steps those choices and turns them into offsets. Once next()
 * has returned false, it keeps doing so.
 */
#include "candidates.hpp"

namespace velmora {

ChargeCandidates::ChargeCandidates(ConstVector n_cont, double tolerance)
    : storage_(&owned_), n_cont_(n_cont) {
    classify(tolerance);
}

ChargeCandidates::ChargeCandidates(ConstVector n_cont, double tolerance,
                                   CandidateStorage& storage)
    : storage_(&storage), n_cont_(n_cont) {
    classify(tolerance);
}

void ChargeCandidates::classify(double tolerance) {
    auto& s = *storage_;
    s.ambiguous.clear();
    s.fixed.clear();
    for (std::size_t i = 0; i < n_cont_.size(); ++i) {
        const double x = n_cont_[i];
        if (is_ambiguous(x, tolerance)) {
            s.ambiguous.push_back(i);
        } else if (is_fixed(x, tolerance)) {
            s.fixed.push_back(i);
        }
    }
    s.ceiling.assign(s.ambiguous.size(), 0);
}

bool ChargeCandidates::next(MutVector offset) {
    auto& s = *storage_;
    const std::size_t k = s.ambiguous.size();
    if (ended_) {
        return false;
    }
    if (!started_) {
        started_ = true;
        // With no ambiguous dot there is no candidate: offset stays unwritten, even for fixed
        // dots.
        if (k == 0) {
            ended_ = true;
            return false;
        }
        // First candidate: every ambiguous dot at its floor (cursors are 0).
    } else {
        // Odometer step from the last ambiguous dot towards the first.
        std::size_t position = k;
        // A ceiling drops to floor and carries to the dot before it, so choices 0 1 1 become 1 0
        // 0.
        while (true) {
            if (position == 0) {
                ended_ = true;
                return false;
            }
            --position;
            if (s.ceiling[position] == 0) {
                s.ceiling[position] = 1;
                break;
            }
            s.ceiling[position] = 0;
        }
    }
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t dot = s.ambiguous[j];
        const double x = n_cont_[dot];
        offset[dot] = s.ceiling[j] != 0 ? ceil_offset(x) : floor_offset(x);
    }
    // Dots in neither list, such as NaN entries, keep whatever offset already held.
    for (const std::size_t dot : s.fixed) {
        offset[dot] = round_offset(n_cont_[dot]);
    }
    return true;
}

}  // namespace velmora
