#include "result_matrix.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "failure.hpp"

namespace velmora {

namespace {

// Every buffer starts with this header, so that free_result_buffer() knows
// how it was obtained; the elements follow at a 64-byte boundary.
struct BufferHeader {
    std::size_t mapping_bytes;  // 0: from calloc
    std::size_t reserved[7];
};
static_assert(sizeof(BufferHeader) == 64);

// Results of at least this size are mapped directly, starting on a huge-page
// boundary and marked for transparent huge pages: the first write to each
// 2 MiB then costs one fault instead of 512, and fresh anonymous pages are
// zero already, so no page is touched twice. The mapping ends at the page
// after the last element, so the tail short of 2 MiB keeps small pages and
// no memory is taken beyond the result.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapThreshold = kHugePage;

void* map_zeroed(std::size_t bytes, std::size_t& mapping_bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = (bytes + page - 1) / page * page;
    void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    const std::uintptr_t tail = aligned + length;
    const std::uintptr_t end = start + length + kHugePage;
    if (end > tail) {
        munmap(reinterpret_cast<void*>(tail), end - tail);
    }
    void* base = reinterpret_cast<void*>(aligned);
    madvise(base, length, MADV_HUGEPAGE);  // advice only: fine if refused
    mapping_bytes = length;
    return base;
}

}  // namespace

ResultMatrix::ResultMatrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols) {
    std::size_t elements = 0;
    if (__builtin_mul_overflow(rows, cols, &elements) ||
        elements > (static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) -
                    sizeof(BufferHeader)) /
                       sizeof(double)) {
        throw AllocationFailure::capacity_overflow();
    }
    capacity_ = elements;
    if (elements == 0) {
        return;  // no buffer: an empty matrix owns nothing
    }
    const std::size_t bytes = elements * sizeof(double);
    const std::size_t total = bytes + sizeof(BufferHeader);
    void* base = nullptr;
    std::size_t mapping_bytes = 0;
    if (total >= kMapThreshold) {
        base = map_zeroed(total, mapping_bytes);
    } else {
        base = std::calloc(1, total);
    }
    if (base == nullptr) {
        throw AllocationFailure(bytes);
    }
    auto* header = static_cast<BufferHeader*>(base);
    header->mapping_bytes = mapping_bytes;
    data_ = reinterpret_cast<double*>(header + 1);
}

ResultMatrix::ResultMatrix(ResultMatrix&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      rows_(other.rows_),
      cols_(other.cols_),
      capacity_(std::exchange(other.capacity_, 0)) {}

ResultMatrix& ResultMatrix::operator=(ResultMatrix&& other) noexcept {
    if (this != &other) {
        free_result_buffer(data_);
        data_ = std::exchange(other.data_, nullptr);
        rows_ = other.rows_;
        cols_ = other.cols_;
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ResultMatrix::~ResultMatrix() { free_result_buffer(data_); }

std::ptrdiff_t ResultMatrix::row_stride() const noexcept {
    return rows_ == 0 || cols_ == 0 ? 0 : static_cast<std::ptrdiff_t>(cols_);
}

std::ptrdiff_t ResultMatrix::col_stride() const noexcept {
    return rows_ == 0 || cols_ == 0 ? 0 : 1;
}

double* ResultMatrix::release() noexcept { return std::exchange(data_, nullptr); }

void free_result_buffer(double* buffer) noexcept {
    if (buffer == nullptr) {
        return;
    }
    auto* header = reinterpret_cast<BufferHeader*>(buffer) - 1;
    if (header->mapping_bytes != 0) {
        munmap(header, header->mapping_bytes);
    } else {
        std::free(header);
    }
}

}  // namespace velmora
