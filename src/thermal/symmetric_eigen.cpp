/*
 * Wraps LAPACK's dsyevr in two steps: solve first has grow size the buffers by a workspace query,
 * then runs the real call into them. Both calls pass the same job, range and triangle options, so
 * the sizes queried fit the work done.
 */
#include "symmetric_eigen.hpp"

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

// The library's Fortran interface: arguments by address, then the hidden
// lengths of the three character arguments.
extern "C" {
void scipy_dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n,
                   double* a, const int* lda, const double* vl, const double* vu, const int* il,
                   const int* iu, const double* abstol, int* m, double* w, double* z,
                   const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork,
                   const int* liwork, int* info, std::size_t, std::size_t, std::size_t);
void scipy_openblas_set_num_threads(int threads);
}

namespace velmora::thermal {

void hold_lapack_threads_at_one() noexcept {
    static std::once_flag once;
    // Threads that arrive together wait here until the setting has been made.
    std::call_once(once, [] { scipy_openblas_set_num_threads(1); });
}

void SymmetricEigen::grow(std::size_t m) {
    if (m <= capacity_) return;
    const int n = static_cast<int>(m);
    // The library's own answer for the workspace of an m x m matrix.
    double work_size = 0.0;
    int iwork_size = 0, found = 0, info = 0;
    // A length of -1 makes dsyevr report its workspace sizes only, so the dummies are never used
    // as arrays.
    const int query = -1, none = 0;
    const double zero = 0.0;
    double dummy = 0.0;
    int support_dummy[2];
    scipy_dsyevr_("V", "A", "U", &n, &dummy, &n, &zero, &zero, &none, &none, &zero, &found,
                  &dummy, &dummy, &n, support_dummy, &work_size, &query, &iwork_size, &query,
                  &info, 1, 1, 1);
    if (info != 0) throw std::runtime_error("dsyevr workspace query failed");
    values_.resize(m);
    vectors_.resize(m * m);
    support_.resize(2 * m);
    work_.resize(static_cast<std::size_t>(work_size) + 1);
    iwork_.resize(static_cast<std::size_t>(iwork_size) + 1);
    // Set last, so that after a throw above the next call grows again.
    capacity_ = m;
}

void SymmetricEigen::solve(std::size_t m, double* matrix) {
    grow(m);
    const int n = static_cast<int>(m);
    const int lwork = static_cast<int>(work_.size());
    const int liwork = static_cast<int>(iwork_.size());
    const int none = 0;
    const double zero = 0.0;
    int found = 0, info = 0;
    // The leading dimension is n, not the capacity: after a 10 x 10 matrix, a 3 x 3 one fills only
    // the first 9 entries of vectors_.
    scipy_dsyevr_("V", "A", "U", &n, matrix, &n, &zero, &zero, &none, &none, &zero, &found,
                  values_.data(), vectors_.data(), &n, support_.data(), work_.data(), &lwork,
                  iwork_.data(), &liwork, &info, 1, 1, 1);
    // Range "A" asks for all n eigenvalues, so a smaller count is a failure even when info is 0.
    if (info != 0 || found != n) {
        throw std::runtime_error("dsyevr failed (info " + std::to_string(info) + ")");
    }
}

}  // namespace velmora::thermal
