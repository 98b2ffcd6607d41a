/*
 * Builds the texts that describe shape failures, from bare extents. The functions return strings
 * and throw nothing, so raising the failure is left to the caller.
 */
#include "linear_algebra.hpp"

namespace velmora {

std::string matmul_mismatch_message(std::size_t rows, std::size_t cols, std::size_t len) {
    return "inputs " + std::to_string(rows) + " x " + std::to_string(cols) + " and " +
           std::to_string(len) + " x 1 are not compatible for matrix multiplication";
}

// Argument order matters: from 3 and to 2 read "from shape [3] to [2]".
std::string broadcast_message(std::size_t from, std::size_t to) {
    return "could not broadcast array from shape [" + std::to_string(from) + "] to [" +
           std::to_string(to) + "]";
}

std::string incompatible_shapes_message(std::size_t a, std::size_t b) {
    return "incompatible shapes: [" + std::to_string(a) + "] and [" + std::to_string(b) +
           "] cannot be broadcast together";
}

}  // namespace velmora
