// Where a point's candidate energies are computed without any rounding, and
// so lie on a lattice: the condition under which the search may prune exact
// ties.
//
// Every entry of c_dd_inv is a multiple of 2^qc and every offset of a point
// (the fixed dots' and both of each searched dot's) a multiple of 2^qz, the
// exponents of their lowest set bits (qz <= 0, offsets being at most 1).
// Each product c_de z_e of the energy sum (candidate_energy.hpp) is then a
// multiple of 2^(qc + qz), and so is every partial sum of a row; each z_d
// times its row sum, and every partial sum of the energy, a multiple of
// 2^(qc + 2 qz). A multiple of 2^q of magnitude below 2^(q + 53) is a double
// (subnormals too, for q >= -1074), so where the row sums stay below
// 2^(qc + qz + 53) and the energy's terms below 2^(qc + 2 qz + 53) in
// magnitude (bounded through sum |c| and the largest offset), no operation
// rounds: every candidate's computed energy is its exact energy.
//
// Two candidates then differ by a multiple of Q = 2^(qc + qz): a searched
// dot's ceiling offset is its floor offset plus exactly 1, so moving from
// one candidate z to another z + t (t_i in {-1, 0, 1}) changes the energy by
// t.C.z + z.C.t + t.C.t, sums of products of an entry with an offset or
// with 1. A subtree whose leaves provably score above best - Q therefore
// scores at least the best, and where none of its leaves comes before the
// best in production order, none can win: the tie rule may skip it. The
// test asks for bits to spare: one for the rounding of the bounds it
// computes, and offsets of at most 50 bits, which keep best - Q exact.
//
// Dyadic inputs (an identity c_dd_inv, entries in sixteenths, dots at exact
// halves and quarters, a power-of-two scale down to the subnormals) meet the
// condition; measured devices, whose entries use every bit, never do, and
// their points pay one comparison.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace velmora {

// Exponent of the lowest set bit of a finite, non-zero x (x an odd
// multiple of 2^lowest_bit) and the exponent e with 2^(e - 1) <= |x| < 2^e.
inline int lowest_bit(double x, int& exponent) noexcept {
    const double mantissa = std::frexp(std::fabs(x), &exponent);  // in [0.5, 1)
    const auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    return exponent - 53 + std::countr_zero(bits);
}

// The facts of c_dd_inv that the lattice needs, gathered with its scale.
// An entry of magnitude 2^(lowest + 51) or more rules the lattice out for
// every point (the row sums must stay below that), so that a measured
// matrix, whose first entry already uses every bit, costs one look.
struct MatrixLattice {
    int lowest = 0;          // least lowest_bit over the non-zero entries
    bool any = false;        // some entry is non-zero
    bool ruled_out = false;  // no point's energies can be exact
    double row_abs = 0.0;    // largest sum of |c_de| over a row

    void add_row(const double* begin, std::size_t count, std::ptrdiff_t stride) noexcept {
        if (ruled_out) return;
        double row = 0.0;
        for (std::size_t e = 0; e < count && !ruled_out; ++e) {
            const double x = begin[static_cast<std::ptrdiff_t>(e) * stride];
            row += std::fabs(x);
            if (x == 0.0) continue;
            if (!std::isfinite(x)) {
                ruled_out = true;
                break;
            }
            int exponent = 0;
            const int b = lowest_bit(x, exponent);
            lowest = any && lowest < b ? lowest : b;
            any = true;
            ruled_out = exponent - 1 >= lowest + 51;
        }
        row_abs = row_abs > row ? row_abs : row;
    }

    // Whether some point's offsets, all at most 1 in magnitude, could meet
    // the condition: the row sums need rows below 2^(lowest + 51).
    bool possible() const noexcept {
        return !ruled_out && any && row_abs < std::ldexp(1.0, lowest + 51);
    }
};

// Accumulates a point's offsets (every one that some candidate takes).
struct OffsetLattice {
    int lowest = 0;
    bool any = false;
    double largest = 0.0;

    void add(double z) noexcept {
        if (z == 0.0) return;
        int exponent = 0;
        const int b = lowest_bit(z, exponent);
        lowest = any && lowest < b ? lowest : b;
        any = true;
        const double a = std::fabs(z);
        largest = largest > a ? largest : a;
    }
};

// Q, the spacing of the lattice that the differences of the point's exact
// candidate energies lie on, or 0 where the energies may round. `scale` is
// sum |c_ij|.
inline double energy_quantum(const MatrixLattice& c, double scale,
                             const OffsetLattice& z) noexcept {
    if (!c.any || !z.any || z.lowest < -50) return 0.0;
    const int row_exponent = c.lowest + z.lowest;
    const int exponent = row_exponent + z.lowest;
    if (exponent < -1074) return 0.0;
    if (!(c.row_abs * z.largest < std::ldexp(1.0, row_exponent + 51))) return 0.0;
    if (!(scale * z.largest * z.largest < std::ldexp(1.0, exponent + 51))) return 0.0;
    return std::ldexp(1.0, row_exponent);
}

}  // namespace velmora
