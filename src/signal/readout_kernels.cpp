/*
 * Fills caller-owned buffers with three curves, walking each in ascending order because later
 * points build on earlier ones; nothing is allocated or kept between calls.
 */
#include "readout_kernels.hpp"

#include <cmath>

namespace velmora::signal {

void first_order_dwell_averages(const double* x, std::size_t n, double a, double b,
                                double* out) noexcept {
    if (n == 0) return;
    // Starting settled makes the first lag zero, so out[0] is x[0]; for x = {0, 1}, out[1] is 1 -
    // b and y ends at 1 - a.
    double y = x[0];
    for (std::size_t i = 0; i < n; ++i) {
        // Read once: out may be x itself.
        const double input = x[i];
        const double lag = y - input;
        out[i] = input + b * lag;
        y = input + a * lag;
    }
}

void repeating_decay(std::size_t n, std::size_t period, double scale, double a,
                     double* out) noexcept {
    // One period, then copies of it.
    const std::size_t length = period < n ? period : n;
    double value = scale;
    for (std::size_t k = 0; k < length; ++k) {
        if (k % kAnchor == 0) value = scale * std::pow(a, static_cast<double>(k));
        out[k] = value;
        value *= a;
    }
    // Reads only entries already written: with n = 5 and period = 2, out[4] copies out[2], itself
    // a copy of out[0].
    for (std::size_t i = length; i < n; ++i) out[i] = out[i - length];
}

void sampled_sine(std::size_t n, double step, double start, double scale, double* out) noexcept {
    // A rotation by the step between exact anchors.
    const double c = std::cos(step);
    const double s = std::sin(step);
    double sine = 0.0;
    double cosine = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kAnchor == 0) {
            const double angle = step * static_cast<double>(i) + start;
            sine = std::sin(angle);
            cosine = std::cos(angle);
        }
        out[i] = scale * sine;
        // Angle-addition step; the cosine update still needs the old sine, so the new one waits in
        // next.
        const double next = sine * c + cosine * s;
        cosine = cosine * c - sine * s;
        sine = next;
    }
}

}  // namespace velmora::signal
