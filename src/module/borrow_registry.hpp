// The process-wide registry of array borrows, shared with other extension
// modules.
//
// While a call reads an input array in place, the memory behind it must not be
// handed out for writing elsewhere. Every module that follows this protocol
// finds one registry, published as a capsule attribute of NumPy's core module;
// the first module that needs it creates it. This module only takes read-only
// borrows, but since it may be the one that creates the registry it also
// implements the exclusive operations that other modules call.
#pragma once

#include "py_ref.hpp"

#include <cstdint>
#include <utility>

namespace velmora::module {

// The protocol's identifier: the attribute name and the capsule name.
inline constexpr char kBorrowRegistryName[] = "_VELMORA_SHARED_BORROW_REGISTRY";
static_assert(sizeof(kBorrowRegistryName) - 1 == 31);

// The record behind the capsule, in the platform's standard C layout.
struct BorrowProtocol {
    std::uint64_t version;
    void* state;
    std::int32_t (*acquire)(void* state, PyObject* array);
    std::int32_t (*acquire_mut)(void* state, PyObject* array);
    void (*release)(void* state, PyObject* array);
    void (*release_mut)(void* state, PyObject* array);
};

// The shared protocol record, fetched (or created and published) on the first
// use and cached. An internal failure "Interal borrow checking API error: ..."
// when it cannot be had; nothing is cached then.
const BorrowProtocol& borrow_registry();

// A read-only borrow of one array, released when the object goes away.
class ReadBorrow {
public:
    // Internal failure when the registry refuses the borrow.
    static ReadBorrow acquire(PyObject* array);

    ReadBorrow(const ReadBorrow&) = delete;
    ReadBorrow& operator=(const ReadBorrow&) = delete;
    ReadBorrow(ReadBorrow&& other) noexcept
        : protocol_(std::exchange(other.protocol_, nullptr)), array_(other.array_) {}
    ReadBorrow& operator=(ReadBorrow&&) = delete;
    ~ReadBorrow();

private:
    ReadBorrow(const BorrowProtocol* protocol, PyObject* array) noexcept
        : protocol_(protocol), array_(array) {}

    const BorrowProtocol* protocol_;
    PyObject* array_;  // borrowed: the caller's arguments keep it alive
};

}  // namespace velmora::module
