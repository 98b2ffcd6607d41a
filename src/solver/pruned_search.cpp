#include "pruned_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancellation.hpp"
#include "candidate_energy.hpp"
#include "charge_rules.hpp"
#include "energy_lattice.hpp"

namespace velmora {

namespace {


// Lists the dots to search in ws.search_dots, their offsets in ws.low and
// ws.high and their positions in ws.position, and returns how many there
// are. Dots whose floor and ceiling coincide (integral occupations under a
// tolerance above one half) are fixed instead: the candidates that give them
// their ceiling repeat, later in production order, the ones that give them
// their floor, and never win.
std::size_t select_searched(const AmbiguousDots& ambiguous, std::size_t n, double* offset,
                            SearchWorkspace& ws) {
    ws.low.resize(n);
    ws.high.resize(n);
    ws.position.assign(n, kNotSearched);
    std::vector<std::size_t>& searched_dots = ws.search_dots;
    searched_dots.clear();
    for (std::size_t j = 0; j < ambiguous.count; ++j) {
        const std::size_t dot = ambiguous.dots[j];
        if (ambiguous.low[j] == ambiguous.high[j]) {
            offset[dot] = ambiguous.low[j];
            continue;
        }
        ws.position[dot] = searched_dots.size();
        ws.low[searched_dots.size()] = ambiguous.low[j];
        ws.high[searched_dots.size()] = ambiguous.high[j];
        searched_dots.push_back(dot);
    }
    return searched_dots.size();
}

// The best candidate so far, as the full enumeration would hold it after
// seeing every candidate the walk has scored: the least energy among the
// accepted ones, the first in production order among equal energies.
template <class Rule>
struct Best {
    const double* occupation;
    std::size_t n;
    const Rule& rule;
    const double* offset;
    double* best;
    // The candidate's choice at each position (the searched dots in
    // ascending order, as candidates.hpp numbers the choices) and the best's.
    // Dots left out of the search take their floor in every candidate, so
    // leaving them out changes no comparison of the order.
    const unsigned char* choice;
    unsigned char* best_choice;
    std::size_t k;
    double energy = std::numeric_limits<double>::max();
    bool held = false;

    // Offers the candidate in `offset`, of energy `e`.
    void offer(double e) {
        if (!(e < energy || (held && e == energy && comes_before(choice, best_choice, k)))) return;
        if constexpr (Rule::kChecksTotal) {
            if (!rule.accepts(candidate_total(occupation, offset, n))) return;
        }
        energy = e;
        held = true;
        std::copy(offset, offset + n, best);
        std::copy(choice, choice + k, best_choice);
    }
};

}  // namespace

double SearchWorkspace::matrix_scale(ConstMatrix c) {
    if (scale_known_ && c.data == scale_of_.data && c.rows == scale_of_.rows &&
        c.cols == scale_of_.cols && c.row_stride == scale_of_.row_stride &&
        c.col_stride == scale_of_.col_stride) {
        return scale_;
    }
    // Another matrix: the bounds of the old one are of no use.
    cache_.clear();
    scale_of_ = c;
    scale_known_ = true;
    double total = 0.0;
    bool finite = true;
    for (std::size_t i = 0; i < c.rows; ++i) {
        for (std::size_t j = 0; j < c.cols; ++j) {
            const double x = c(i, j);
            finite = finite && std::isfinite(x);
            total += std::fabs(x);
        }
    }
    scale_ = finite && std::isfinite(total) ? total : -1.0;
    lattice_ = MatrixLattice{};
    for (std::size_t i = 0; i < c.rows && scale_ >= 0.0; ++i) {
        lattice_.add_row(c.data + static_cast<std::ptrdiff_t>(i) * c.row_stride, c.cols,
                         c.col_stride);
    }
    return scale_;
}

void SearchWorkspace::fill_symmetric(ConstMatrix c, const std::size_t* dots, std::size_t k) {
    scratch_.sym.resize(k * k);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) scratch_.sym[i * k + j] = symmetric(c, dots[i], dots[j]);
    }
}

std::uint64_t SearchWorkspace::band_trial_limit(const SearchBound& b) const noexcept {
    const std::uint64_t table =
        (tuning.band_after_nodes_per_state << b.band_width) + 4 * b.dots.size();
    const std::uint64_t allowed = b.nodes_before_band / tuning.band_must_cut_cost_by;
    return allowed > table ? allowed - table : 0;
}

void SearchWorkspace::drop_band(ConstMatrix c, SearchBound& b, const double* low,
                                const double* high) {
    fill_symmetric(c, b.dots.data(), b.dots.size());
    b.band_width = 0;
    b.band_refused = true;
    b.band_on_trial = false;
    set_band(b, false, low, high, scratch_);
}

SearchBound* SearchWorkspace::bound(ConstMatrix c, const std::size_t* dots, std::size_t k,
                                    const double* low, const double* high, const double* offset,
                                    const std::size_t* position, std::size_t n) {
    ++clock_;
    const auto fill_symmetric = [&] { this->fill_symmetric(c, dots, k); };
    // The fixed dots' linear term on the set, position order; false when it
    // is zero (every fixed dot at a whole number, as at a tolerance of a
    // half and above).
    const auto find_linear = [&] {
        linear_.assign(k, 0.0);
        bool any = false;
        for (std::size_t f = 0; f < n; ++f) {
            if (position[f] != kNotSearched || offset[f] == 0.0) continue;
            any = true;
            for (std::size_t p = 0; p < k; ++p) linear_[p] += symmetric(c, dots[p], f) * offset[f];
        }
        return any;
    };
    // Whether the ascended shift serves this point better than the scaled
    // one: always without a linear term, else by the two root bounds.
    const auto ascended_serves = [&](SearchBound& b) {
        if (!find_linear()) return true;
        fill_symmetric();
        return ascended_serves_better(b, linear_.data(), low, high, scratch_);
    };
    SearchBound* slot = nullptr;
    for (SearchBound& cached : cache_) {
        if (cached.dots.size() == k && std::equal(dots, dots + k, cached.dots.begin())) {
            cached.last_use = clock_;
            if (!cached.trusted) return nullptr;
            if (!cached.ascended && !cached.ascent_refused && !cached.banded &&
                cached.nodes >= tuning.ascend_after_nodes_per_dot_squared * k * k) {
                slot = &cached;  // worth the ascent now
                break;
            }
            // The band's bound takes no shift of its own (the chosen one
            // only starts its split's ascent).
            if (cached.ascended && !cached.banded) {
                const bool ascended = ascended_serves(cached);
                if (ascended != cached.ascended_in_use) {
                    fill_symmetric();
                    choose_shift(cached, ascended, low, high, scratch_);
                    return cached.trusted ? &cached : nullptr;
                }
            }
            if (cached.band_width > 0 && !cached.banded &&
                cached.last_nodes >= (tuning.band_after_nodes_per_state << cached.band_width) &&
                cached.nodes >= tuning.band_after_set_nodes_per_dot_squared * k * k) {
                fill_symmetric();
                set_band(cached, true, low, high, scratch_);
                cached.band_on_trial = cached.banded;
                cached.nodes_before_band = cached.last_nodes;
            } else if (cached.band_on_trial) {
                cached.band_on_trial = false;
                if (cached.last_nodes > band_trial_limit(cached)) {
                    cached.band_width = 0;  // not worth its table here
                    cached.band_refused = true;
                    fill_symmetric();
                    set_band(cached, false, low, high, scratch_);
                }
            } else if (cached.last_nodes >= tuning.reorder_after_nodes_per_dot_squared * k * k &&
                       cached.last_nodes >= tuning.reorder_after_nodes_at_least &&
                       order_differs(cached, low, high, scratch_)) {
                fill_symmetric();
                reorder_bound(cached, low, high, scratch_);
            }
            return cached.trusted ? &cached : nullptr;
        }
    }
    const bool band = slot != nullptr ? slot->banded
                                      : tuning.band_after_nodes_per_state == 0 ||
                                            k >= tuning.band_at_once_from;
    const bool ascend = slot != nullptr || k >= tuning.ascend_at_once_from;
    const bool slot_is_new = slot == nullptr;
    if (slot == nullptr) {
        if (cache_.size() < kCached) {
            slot = &cache_.emplace_back();
        } else {
            slot = &*std::min_element(cache_.begin(), cache_.end(),
                                      [](const SearchBound& a, const SearchBound& b) {
                                          return a.last_use < b.last_use;
                                      });
        }
        slot->dots.assign(dots, dots + k);
        slot->nodes = 0;
        slot->last_nodes = 0;
        slot->band_on_trial = false;
        slot->ascent_refused = false;
        slot->band_refused = false;
    }
    SearchBound& b = *slot;
    b.last_use = clock_;
    const bool linear = ascend && find_linear();
    fill_symmetric();
    build_bound(b, k, low, high, ascend, linear ? linear_.data() : nullptr, band,
                tuning.band_width, tuning.band_from, tuning.lattice_diagonal_from, scratch_);
    if (b.trusted && b.ascended && !ascended_serves(b)) {
        // The point that earned the ascent is better served without it: a
        // linear term that the ascended shift magnifies, as the set's other
        // points will mostly have too. The set keeps the scaled shift.
        b.ascended = false;
        b.ascent_refused = true;
        b.scaled_inverse.clear();
        b.ascended_inverse.clear();
        choose_shift(b, false, low, high, scratch_);
    }
    if (b.banded && slot_is_new && tuning.band_after_nodes_per_state != 0) {
        // Taken on at once, it is on trial against a budget of its own.
        b.band_on_trial = true;
        b.nodes_before_band = tuning.band_at_once_nodes_per_dot_squared * k * k *
                              tuning.band_must_cut_cost_by;
    }
    return b.trusted ? &b : nullptr;
}

template <class Rule>
bool search_point(const double* occupation, std::size_t n, ConstMatrix c,
                  [[maybe_unused]] const Rule& rule, const AmbiguousDots& ambiguous,
                  double* offset, double* best, SearchWorkspace& ws) {
    const double scale = ws.matrix_scale(c);
    if (scale < 0.0) {
        return false;
    }
    const std::vector<std::size_t>& searched_dots = ws.search_dots;
    const std::size_t k = select_searched(ambiguous, n, offset, ws);
    for (std::size_t d = 0; d < n; ++d) best[d] = 0.0;
    ws.choice.assign(k, 0);
    ws.best_choice.assign(k, 0);
    Best<Rule> winner{occupation, n, rule, offset, best, ws.choice.data(), ws.best_choice.data(),
                      k};
    if (k == 0) {
        winner.offer(energy_of<0>(c, offset, n));
        return true;
    }

    SearchBound* bound = ws.bound(c, searched_dots.data(), k, ws.low.data(), ws.high.data(),
                                  offset, ws.position.data(), n);
    if (bound == nullptr) {
        return false;
    }
    const double* l = bound->l.data();
    const double* d = bound->d.data();
    const double* shift = bound->shift.data();
    const std::size_t* order = bound->order.data();
    const std::size_t* level_of = bound->level_of.data();
    // Each level's dot and its two offsets.
    ws.level_low.resize(k);
    ws.level_high.resize(k);
    double* low = ws.level_low.data();
    double* high = ws.level_high.data();
    for (std::size_t m = 0; m < k; ++m) {
        low[m] = ws.low[order[m]];
        high[m] = ws.high[order[m]];
    }

    PointBound point;
    if (!point_bound(*bound, c, n, offset, ws.position.data(), low, high, scale, ws.point,
                     point)) {
        return false;
    }
    const double c0 = point.c0;
    const double margin = point.margin;
    const bool banded = bound->banded;
    const double band_margin = point.band_margin;
    const std::size_t width = bound->band_width;
    const std::size_t stride = width + 1;
    const double* near = bound->near.data();
    const double* g = ws.point.g.data();
    const double* rest = ws.point.rest.data();
    const std::size_t states_mask = banded ? (std::size_t{1} << width) - 1 : 0;
    const std::size_t states = states_mask + 1;
    const double* h = ws.point.h.data();
    const double* suffix = ws.point.suffix.data();
    unsigned char* choice = ws.choice.data();

    ws.z.resize(k);
    ws.partial.resize(k + 1);
    ws.base.resize(k + 1);
    ws.child.resize(k + 1);
    ws.seed.resize(k);
    ws.assigned.resize(k + 1);
    ws.state.resize(k + 1);
    double* z = ws.z.data();
    double* base = ws.base.data();
    const auto base_of = [&](std::size_t m) {
        double s = h[m];
        for (std::size_t j = 0; j < m; ++j) s += l[m * k + j] * z[j];
        return s;
    };
    // Level m's term of the bound for the offset zm, its base b (from the
    // levels before it): the one expression the seed and the walk share.
    const auto level_term = [d, shift](std::size_t m, double b, double zm) {
        const double q = b + zm;
        return d[m] * q * q + shift[m] * zm * zm;
    };
    // The band's terms of A for level m at the offset zm, given the levels
    // before it: the one expression the seed and the walk share.
    const auto band_terms = [&](std::size_t m, double zm) {
        double cross = 0.0;
        const std::size_t reach = std::min(width, m);
        for (std::size_t t = 1; t <= reach; ++t) cross += near[m * stride + t] * z[m - t];
        return (near[m * stride] * zm * zm + 2.0 * g[m] * zm) + 2.0 * zm * cross;
    };
    const auto set_level = [&](std::size_t m, unsigned char ceiling) {
        z[m] = ceiling != 0 ? high[m] : low[m];
        choice[order[m]] = ceiling;
        offset[searched_dots[order[m]]] = z[m];
    };
    // Total of the completion that gives every level after `m` its floor and
    // level m the offset `zm`: the least total of the subtree, since the
    // rounded sum grows with every summand.
    const auto least_total = [&](std::size_t m, double zm) {
        return candidate_total_of(occupation, n, [&](std::size_t e) {
            const std::size_t p = ws.position[e];
            if (p == kNotSearched) return offset[e];
            const std::size_t v = level_of[p];
            return v < m ? z[v] : v == m ? zm : low[v];
        });
    };

    // The seed, a first candidate to beat: at every level the choice with
    // the smaller term, the point that rounding the relaxed optimum level by
    // level gives.
    // With the band, the choice whose terms and the program's least for the
    // rest are smaller.
    std::size_t seed_state = 0;
    for (std::size_t m = 0; m < k; ++m) {
        const double b = base_of(m);
        double t_low = level_term(m, b, low[m]);
        double t_high = level_term(m, b, high[m]);
        if (banded) {
            const double* next = rest + (m + 1) * states;
            const std::size_t shifted = (seed_state << 1) & states_mask;
            t_low += band_terms(m, low[m]) + next[shifted];
            t_high += band_terms(m, high[m]) + next[shifted | 1];
        }
        bool ceiling = t_high < t_low;
        if constexpr (Rule::kChecksTotal) {
            ceiling = ceiling && rule.accepts(least_total(m, high[m]));
        }
        ws.seed[m] = ceiling ? 1 : 0;
        seed_state = ((seed_state << 1) | ws.seed[m]) & states_mask;
        set_level(m, ws.seed[m]);
    }
    winner.offer(energy_of<0>(c, offset, n));

    // Where every candidate energy is exact (energy_lattice.hpp), any two
    // differ by a multiple of `quantum`: then a subtree whose bound less the
    // margin exceeds the best energy less the quantum holds no lower energy,
    // and the tie rule decides it. Otherwise 0, and only the bound above the
    // best prunes.
    double quantum = 0.0;
    if (ws.lattice().possible()) {
        OffsetLattice z;
        for (std::size_t e = 0; e < n; ++e) {
            if (ws.position[e] == kNotSearched) z.add(offset[e]);
        }
        for (std::size_t v = 0; v < k; ++v) {
            z.add(low[v]);
            z.add(high[v]);
        }
        quantum = energy_quantum(ws.lattice(), scale, z);
    }

    // The walk, depth first. Level m decides dot order[m]; the node at depth
    // m has decided levels 0 ... m - 1, whose terms sum to partial[m]. Every
    // leaf below a node scores at least its bound less the margin: a subtree
    // is skipped when that exceeds the best energy, or, on the lattice, when
    // it exceeds the best less the quantum and the subtree's first candidate
    // in production order (every undecided dot at its floor) does not come
    // before the best, whose ties it could not win. Otherwise every leaf of
    // the best energy is scored and the tie rule sees it. The choices of the
    // undecided levels are held at 0 (floor) for that test.
    // The walk is compiled twice: points off the lattice (every measured
    // device) keep the loop without the tie rule's bookkeeping.
    std::uint64_t nodes = 0;
    const std::uint64_t node_limit = bound->band_on_trial
                                         ? ws.band_trial_limit(*bound)
                                         : std::numeric_limits<std::uint64_t>::max();
    const auto walk = [&]<bool kTies>() __attribute__((always_inline)) {
        if constexpr (kTies) std::fill(choice, choice + k, 0);
        std::size_t m = 0;
        ws.partial[0] = 0.0;
        ws.assigned[0] = point.e0;
        ws.state[0] = 0;
        ws.child[0] = 0;
        base[0] = h[0];
        while (true) {
            if (ws.child[m] == 2) {
                if constexpr (kTies) choice[order[m]] = 0;
                if (m == 0) break;
                --m;
                continue;
            }
            const unsigned char ceiling = ws.child[m]++;
            if ((++nodes & 0xfff) == 0) stop_if_requested();
            if (nodes > node_limit) break;
            const double zv = ceiling != 0 ? high[m] : low[m];
            const double partial = ws.partial[m] + level_term(m, base[m], zv);
            // With the band: A's terms of the decided dots, exact, the
            // program's least for the rest given the last `width` choices,
            // and the decided terms of the remainder (partial, whose shift
            // is zero).
            double least;
            double assigned = 0.0;
            std::size_t state = 0;
            if (banded) {
                assigned = ws.assigned[m] + band_terms(m, zv);
                state = ((ws.state[m] << 1) | ceiling) & states_mask;
                least = ((partial + assigned) + rest[(m + 1) * states + state]) - band_margin;
            } else {
                least = ((c0 + partial) + suffix[m + 1]) - margin;
            }
            if (least > winner.energy) continue;
            if constexpr (kTies) {
                if (winner.held && least > winner.energy - quantum) {
                    unsigned char& here = choice[order[m]];
                    const unsigned char kept = here;
                    here = ceiling;
                    const bool before = comes_before(choice, winner.best_choice, k);
                    here = kept;
                    if (!before) {
                        ++ws.tie_skips;
                        continue;
                    }
                }
            }
            if constexpr (Rule::kChecksTotal) {
                if (ceiling != 0 && !rule.accepts(least_total(m, zv))) continue;
            }
            set_level(m, ceiling);
            if (m + 1 < k) {
                ws.partial[m + 1] = partial;
                ws.assigned[m + 1] = assigned;
                ws.state[m + 1] = state;
                ws.child[m + 1] = 0;
                ++m;
                base[m] = base_of(m);
                continue;
            }
            // A leaf, scored as the full enumeration scores it.
            winner.offer(energy_of<0>(c, offset, n));
        }
    };
    if (quantum > 0.0) {
        walk.template operator()<true>();
    } else {
        walk.template operator()<false>();
    }
    ws.nodes += nodes;
    bound->nodes += nodes;
    if (nodes > node_limit) {
        // The band on trial has taken more nodes than it may to be kept: it
        // is dropped, and the point searched again without it.
        ws.drop_band(c, *bound, ws.low.data(), ws.high.data());
        ++ws.restarts;
        return search_point(occupation, n, c, rule, ambiguous, offset, best, ws);
    }
    bound->last_nodes = nodes;
    return true;
}

template bool search_point<OpenRule>(const double*, std::size_t, ConstMatrix, const OpenRule&,
                                     const AmbiguousDots&, double*, double*, SearchWorkspace&);
template bool search_point<IsolatedRule>(const double*, std::size_t, ConstMatrix,
                                         const IsolatedRule&, const AmbiguousDots&, double*,
                                         double*, SearchWorkspace&);

}  // namespace velmora
