#include "normal_variates.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace velmora::signal {
namespace {

// xoshiro256++ (Blackman and Vigna): period 2^256 - 1, one addition, a few
// shifts and rotations a word.
class Xoshiro256 {
public:
    // Each seed word is spread by SplitMix64's finaliser, a bijection, with
    // an increment of its own for each word and lane, so that seeds differing
    // in one bit, and the lanes of one seed, start far apart; an all-zero
    // state (the one the generator never leaves) is replaced.
    Xoshiro256(const GeneratorSeed& seed, std::uint64_t lane) noexcept {
        bool any = false;
        for (std::size_t k = 0; k < 4; ++k) {
            state_[k] = mix(seed[k] + 0x9e3779b97f4a7c15ULL * (4 * lane + k + 1));
            any = any || state_[k] != 0;
        }
        if (!any) state_[0] = 1;
    }

    std::uint64_t next() noexcept {
        const std::uint64_t result = std::rotl(state_[0] + state_[3], 23) + state_[0];
        const std::uint64_t shifted = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= shifted;
        state_[3] = std::rotl(state_[3], 45);
        return result;
    }

    // Uniform on (0, 1]: 53 bits, never 0, for the logarithms of the tail.
    double open_unit() noexcept {
        return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53;
    }

private:
    static std::uint64_t mix(std::uint64_t z) noexcept {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::uint64_t state_[4];
};

constexpr std::size_t kLayers = 256;
// The base layer's edge: with it every layer, the base with the tail beyond
// it included, has the same area.
constexpr double kTailStart = 3.6541528853610088;

double density(double x) noexcept { return std::exp(-0.5 * x * x); }

// The ziggurat's layers under the density exp(-x²/2): layer i spans
// 0 <= x < edge[i] at heights from height[i] to height[i + 1]; edge[0] is the
// base's width, the area of the tail put on top of it as a rectangle.
struct Ziggurat {
    double edge[kLayers + 1];
    double height[kLayers + 1];

    Ziggurat() noexcept {
        const double area = kTailStart * density(kTailStart) +
                            std::sqrt(0.5 * std::numbers::pi) * std::erfc(kTailStart / std::sqrt(2.0));
        edge[0] = area / density(kTailStart);
        edge[1] = kTailStart;
        for (std::size_t i = 1; i + 1 < kLayers; ++i) {
            const double top = area / edge[i] + density(edge[i]);
            // Rounding can put the last layers' tops a hair above 1.
            edge[i + 1] = top < 1.0 ? std::sqrt(-2.0 * std::log(top)) : 0.0;
        }
        edge[kLayers] = 0.0;
        height[0] = 0.0;
        for (std::size_t i = 1; i <= kLayers; ++i) height[i] = density(edge[i]);
    }
};

const Ziggurat& ziggurat() noexcept {
    static const Ziggurat tables;
    return tables;
}

// A candidate outside its layer's inner rectangle, decided in the tail or the
// wedge with further words of `bits`; out of line, for about one word in a
// hundred.
[[gnu::noinline]] bool accepted_outside(double x, std::size_t layer, std::uint64_t sign,
                                        Xoshiro256& bits, const Ziggurat& z,
                                        double& value) noexcept {
    if (layer == 0) {
        // Beyond the base's edge: the tail, by Marsaglia's method.
        for (;;) {
            const double beyond = -std::log(bits.open_unit()) / kTailStart;
            const double y = -std::log(bits.open_unit());
            if (y + y > beyond * beyond) {
                value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kTailStart + beyond) |
                                              sign);
                return true;
            }
        }
    }
    // The wedge between the layer's rectangle and the curve.
    const double y = z.height[layer] + bits.open_unit() * (z.height[layer + 1] - z.height[layer]);
    if (!(y < density(x))) return false;
    value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) | sign);
    return true;
}

// Whether a word's candidate is accepted, and then its variate: the layer,
// sign and position come from disjoint bits of the word.
inline bool accepted(std::uint64_t word, Xoshiro256& bits, const Ziggurat& z,
                     double& value) noexcept {
    const std::size_t layer = word & (kLayers - 1);
    // The sign as a bit of the result: a branch on it would be mispredicted
    // on every other variate.
    const std::uint64_t sign = (word << 55) & 0x8000000000000000ULL;
    const double x = static_cast<double>(word >> 11) * 0x1.0p-53 * z.edge[layer];
    if (x < z.edge[layer + 1]) [[likely]] {
        value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) | sign);
        return true;
    }
    return accepted_outside(x, layer, sign, bits, z, value);
}

double standard_normal(Xoshiro256& bits, const Ziggurat& z) noexcept {
    double value = 0.0;
    while (!accepted(bits.next(), bits, z, value)) {
    }
    return value;
}

template <class Real>
void fill(Real* out, std::size_t count, const GeneratorSeed& seed) noexcept {
    const Ziggurat& z = ziggurat();
    // The words of the candidates come from two generators in turn, a block
    // at a time: each step of one waits on its last, so two in flight
    // nearly halve the time per word. Rejected candidates draw afresh from
    // the first.
    Xoshiro256 first(seed, 0);
    Xoshiro256 second(seed, 1);
    constexpr std::size_t kBlock = 256;
    std::uint64_t words[kBlock];
    std::size_t i = 0;
    while (i < count) {
        for (std::size_t k = 0; k < kBlock; k += 2) {
            words[k] = first.next();
            words[k + 1] = second.next();
        }
        const std::size_t end = count - i < kBlock ? count : i + kBlock;
        for (std::size_t k = 0; i < end; ++k, ++i) {
            double value = 0.0;
            if (!accepted(words[k], first, z, value)) value = standard_normal(first, z);
            out[i] = static_cast<Real>(value);
        }
    }
}

}  // namespace

void fill_standard_normal(double* out, std::size_t count, const GeneratorSeed& seed) noexcept {
    fill(out, count, seed);
}

void fill_standard_normal(float* out, std::size_t count, const GeneratorSeed& seed) noexcept {
    fill(out, count, seed);
}

}  // namespace velmora::signal
