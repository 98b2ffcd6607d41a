#include "configuration_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora::thermal {
namespace {

// The walk's ranges are widened by this share of the energies' scale: far
// more than their rounding, far less than any energy that matters.
constexpr double kRelativeMargin = 1e-9;

// Nodes a point's walk may take for each configuration it may keep: each
// leaf costs at most one dead end per level; the rest is room for rounding.
constexpr std::uint64_t kNodesPerConfigurationAndLevel = 4;

}  // namespace

ConfigurationSearch::ConfigurationSearch(const SearchProblem& problem)
    : n_(problem.energies.rows),
      floor_(problem.floor),
      closed_(problem.closed),
      cutoff_(problem.cutoff_mev) {
    const ConstMatrix a = problem.energies;
    s_.assign(n_ * n_, 0.0);
    for (std::size_t i = 0; i < n_; ++i) {
        for (std::size_t j = 0; j < n_; ++j) {
            s_[i * n_ + j] = (a(i, j) + a(j, i)) * 0.5;
            scale_ += std::fabs(s_[i * n_ + j]);
        }
    }
    // The last closed dot follows from the others: its change is minus the
    // sum of theirs, so the fixed total holds at every configuration.
    dependent_ = n_;
    for (std::size_t d = 0; d < n_; ++d) {
        if (closed_[d]) dependent_ = d;
    }
    for (std::size_t d = 0; d < n_; ++d) {
        if (d != dependent_) dot_of_.push_back(d);
    }
    k_ = dot_of_.size();
    // S' = B^T S B over the searched coordinates, B mapping them to changes.
    std::vector<double> sp(k_ * k_, 0.0);
    for (std::size_t x = 0; x < k_; ++x) {
        const std::size_t i = dot_of_[x];
        const double bi = dependent_ < n_ && closed_[i] ? -1.0 : 0.0;
        for (std::size_t y = 0; y < k_; ++y) {
            const std::size_t j = dot_of_[y];
            const double bj = dependent_ < n_ && closed_[j] ? -1.0 : 0.0;
            double v = s_[i * n_ + j];
            if (dependent_ < n_) {
                const std::size_t r = dependent_;
                v += bi * s_[r * n_ + j] + bj * s_[i * n_ + r] + bi * bj * s_[r * n_ + r];
            }
            sp[x * k_ + y] = v;
        }
    }
    // Cholesky S' = R^T R, R upper triangular (row-major).
    r_.assign(k_ * k_, 0.0);
    for (std::size_t i = 0; i < k_; ++i) {
        double diagonal = sp[i * k_ + i];
        for (std::size_t p = 0; p < i; ++p) diagonal -= r_[p * k_ + i] * r_[p * k_ + i];
        if (!(diagonal > 0.0) || !std::isfinite(diagonal)) {
            throw std::invalid_argument("not positive definite");
        }
        const double rii = std::sqrt(diagonal);
        r_[i * k_ + i] = rii;
        for (std::size_t j = i + 1; j < k_; ++j) {
            double v = sp[i * k_ + j];
            for (std::size_t p = 0; p < i; ++p) v -= r_[p * k_ + i] * r_[p * k_ + j];
            r_[i * k_ + j] = v / rii;
        }
    }
    // The diagonal of S'^-1 = R^-1 R^-T: the squared norms of the rows of
    // R^-1, which bound each coordinate's reach (|y_i| <= sqrt(r^2 (S'^-1)_ii)),
    // widened by a share that covers their rounding.
    inverse_diagonal_.assign(k_, 0.0);
    std::vector<double> column(k_);
    for (std::size_t c = 0; c < k_; ++c) {
        // Column c of R^-1: solve R x = e_c.
        for (std::size_t i = k_; i-- > 0;) {
            double v = i == c ? 1.0 : 0.0;
            for (std::size_t j = i + 1; j < k_; ++j) v -= r_[i * k_ + j] * column[j];
            column[i] = v / r_[i * k_ + i];
        }
        for (std::size_t i = 0; i < k_; ++i) inverse_diagonal_[i] += column[i] * column[i];
    }
    for (double& v : inverse_diagonal_) v *= 1.0 + 1e-6;
}

double ConfigurationSearch::energy_of(const std::int32_t* d, const double* g) const noexcept {
    double linear = 0.0;
    double quadratic = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        if (d[i] == 0) continue;
        linear += d[i] * g[i];
        double row = 0.0;
        for (std::size_t j = 0; j < n_; ++j) row += s_[i * n_ + j] * d[j];
        quadratic += d[i] * row;
    }
    return linear + 0.5 * quadratic;
}

std::size_t ConfigurationSearch::find(const double* ground, const double* continuous,
                                      std::ptrdiff_t stride, std::vector<std::int32_t>& changes,
                                      std::vector<double>& energy, Scratch& w) const {
    const std::size_t n = n_, k = k_;
    w.g.resize(n);
    w.ground.resize(n);
    for (std::size_t i = 0; i < n; ++i) w.ground[i] = ground[static_cast<std::ptrdiff_t>(i) * stride];
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            v += s_[i * n + j] * (w.ground[j] - continuous[static_cast<std::ptrdiff_t>(j) * stride]);
        }
        w.g[i] = v;
    }
    changes.assign(n, 0);  // the ground state first
    energy.assign(1, 0.0);
    std::size_t m = 1;
    if (k == 0) return m;
    // g' = B^T g and the centre u* of the ellipsoid: S' u* = -g'.
    w.gu.resize(k);
    w.centre.resize(k);
    for (std::size_t x = 0; x < k; ++x) {
        const std::size_t i = dot_of_[x];
        w.gu[x] = w.g[i] - (dependent_ < n && closed_[i] ? w.g[dependent_] : 0.0);
    }
    // R^T z = -g', then R u* = z.
    for (std::size_t i = 0; i < k; ++i) {
        double v = -w.gu[i];
        for (std::size_t p = 0; p < i; ++p) v -= r_[p * k + i] * w.centre[p];
        w.centre[i] = v / r_[i * k + i];
    }
    for (std::size_t i = k; i-- > 0;) {
        double v = w.centre[i];
        for (std::size_t j = i + 1; j < k; ++j) v -= r_[i * k + j] * w.centre[j];
        w.centre[i] = v / r_[i * k + i];
    }
    double centre_term = 0.0;
    for (std::size_t x = 0; x < k; ++x) centre_term -= w.gu[x] * w.centre[x];
    double radius = 2.0 * cutoff_ + centre_term;
    double scale = scale_ * (1.0 + std::fabs(radius));
    for (std::size_t x = 0; x < k; ++x) scale += std::fabs(w.gu[x] * w.centre[x]);
    const double margin = kRelativeMargin * scale;
    if (!std::isfinite(radius) || !std::isfinite(margin)) return m;  // nothing to measure from
    radius += margin;

    // Lowest change of each searched coordinate that its floor allows.
    w.ground_floor.resize(k);
    for (std::size_t x = 0; x < k; ++x) {
        const std::size_t i = dot_of_[x];
        w.ground_floor[x] = floor_[i] ? static_cast<std::int64_t>(std::ceil(-w.ground[i]))
                                      : std::numeric_limits<std::int32_t>::min() / 2;
    }
    // A point whose ellipsoid's bounding box holds one whole number per
    // coordinate holds the ground state alone: no walk.
    bool alone = true;
    for (std::size_t x = 0; x < k && alone; ++x) {
        const double half = std::sqrt(radius * inverse_diagonal_[x]);
        const double slack = kRelativeMargin * (1.0 + std::fabs(w.centre[x]));
        alone = std::floor(w.centre[x] + half + slack) - std::ceil(w.centre[x] - half - slack) <
                1.0;
    }
    if (alone) return m;
    w.u.resize(k);
    w.offset.resize(k);
    w.partial.resize(k);
    w.level_room.resize(k);
    w.low_bound.resize(k);  // holds each level's upper end
    std::vector<double>& high = w.low_bound;
    const std::uint64_t budget =
        kNodesPerConfigurationAndLevel * (kMaxConfigurations + 1) * (k + 1);
    std::uint64_t nodes = 0;
    std::vector<std::int32_t>& change = w.change;
    change.resize(n);

    // Enters level i with the energy room `room`: its coordinate's range.
    auto enter = [&](std::size_t i, double room) {
        double s = 0.0;
        const double* row = r_.data() + i * k;
        for (std::size_t j = i + 1; j < k; ++j) s += row[j] * w.offset[j];
        w.partial[i] = s;
        w.level_room[i] = room;
        const double half = std::sqrt(room > 0.0 ? room : 0.0) / r_[i * k + i];
        const double mid = w.centre[i] - s / r_[i * k + i];
        const double slack = kRelativeMargin * (1.0 + std::fabs(mid));
        double lo = std::ceil(mid - half - slack);
        const double hi = std::floor(mid + half + slack);
        lo = std::max(lo, static_cast<double>(w.ground_floor[i]));
        w.u[i] = static_cast<std::int64_t>(lo);
        w.offset[i] = lo - w.centre[i];
        high[i] = hi;
    };
    std::size_t level = k - 1;
    enter(level, radius);
    for (;;) {
        if (static_cast<double>(w.u[level]) > high[level]) {
            if (++level == k) break;
            ++w.u[level];
            w.offset[level] += 1.0;
            continue;
        }
        if (++nodes > budget) throw ConfigurationLimit{};
        const double t = r_[level * k + level] * w.offset[level] + w.partial[level];
        const double room = w.level_room[level] - t * t;
        if (level > 0) {
            --level;
            enter(level, room);
            continue;
        }
        // A leaf: the change it stands for, scored directly.
        bool zero = true;
        std::int64_t moved = 0;
        for (std::size_t x = 0; x < k; ++x) {
            const std::int64_t v = w.u[x];
            zero = zero && v == 0;
            change[dot_of_[x]] = static_cast<std::int32_t>(v);
            if (dependent_ < n && closed_[dot_of_[x]]) moved += v;
        }
        bool valid = !zero;
        if (dependent_ < n) {
            change[dependent_] = static_cast<std::int32_t>(-moved);
            valid = valid && (!floor_[dependent_] || w.ground[dependent_] - moved >= 0.0);
        }
        if (valid) {
            const double e = energy_of(change.data(), w.g.data());
            if (e <= cutoff_) {
                if (m == kMaxConfigurations) throw ConfigurationLimit{};
                changes.insert(changes.end(), change.begin(), change.end());
                energy.push_back(e);
                ++m;
            }
        }
        ++w.u[0];
        w.offset[0] += 1.0;
    }
    return m;
}

}  // namespace velmora::thermal
