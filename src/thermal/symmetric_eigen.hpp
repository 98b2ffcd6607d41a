// Eigenvalues and eigenvectors of a small dense symmetric matrix: LAPACK's
// dsyevr (relatively robust representations, the fastest of its drivers for
// every eigenpair), from the OpenBLAS build that NumPy and SciPy ship
// (scipy-openblas32, its symbols prefixed so that it never clashes with
// theirs).
//
// The library's own threads are held at one: the expectations already run
// one point per worker of the pool, and a threaded BLAS called from many
// threads at once oversubscribes the machine (one 290 x 290 matrix took 5 s
// instead of 7.5 ms on a loaded machine).
#pragma once

#include <cstddef>
#include <vector>

namespace velmora::thermal {

// Per-thread workspace, grown to the largest matrix met and then reused.
class SymmetricEigen {
public:
    // Diagonalises the m x m symmetric matrix held column-major in `matrix`
    // (its upper triangle is read; the array is overwritten): eigenvalues
    // ascending in values(), eigenvectors the columns of vectors() (m x m,
    // column-major). Throws std::runtime_error when LAPACK reports a failure.
    void solve(std::size_t m, double* matrix);
    const double* values() const noexcept { return values_.data(); }
    const double* vectors() const noexcept { return vectors_.data(); }

private:
    void grow(std::size_t m);
    std::size_t capacity_ = 0;
    std::vector<double> values_, vectors_, work_;
    std::vector<int> support_, iwork_;
};

// Holds the library's thread count at one; called once per process before
// the first diagonalisation (further calls do nothing).
void hold_lapack_threads_at_one() noexcept;

}  // namespace velmora::thermal
