#include "borrow_registry.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "errors.hpp"
#include "failure.hpp"
#include "numpy_exchange.hpp"

namespace velmora::module {
namespace {

constexpr std::uint64_t kProtocolVersion = 1;
constexpr std::int64_t kMaxSharedCount = std::numeric_limits<std::int32_t>::max();

// The bytes an array can touch, with what decides whether two arrays over
// the same bytes can share an element.
struct RegionKey {
    std::intptr_t start;
    std::intptr_t end;
    std::intptr_t data;
    std::intptr_t stride_gcd;

    bool operator==(const RegionKey&) const = default;
};

struct RegionKeyHash {
    std::size_t operator()(const RegionKey& key) const noexcept {
        std::size_t hash = std::hash<std::intptr_t>{}(key.start);
        for (std::intptr_t field : {key.end, key.data, key.stride_gcd}) {
            hash = hash * 1000003u ^ std::hash<std::intptr_t>{}(field);
        }
        return hash;
    }
};

// Signed count per region: n > 0 read-only borrows, -1 one exclusive borrow.
// No count of 0 is stored and no base entry is empty.
using BaseEntry = std::unordered_map<RegionKey, std::int64_t, RegionKeyHash>;

struct RegistryState {
    std::unordered_map<PyObject*, BaseEntry> bases;  // keyed by address
};

// Kept from the first access until the process ends.
PyObject* g_registry_capsule = nullptr;
const BorrowProtocol* g_registry = nullptr;

// The object that owns the memory of `array`: the end of its chain of array
// bases.
PyObject* base_object(const NumpyApi& api, PyObject* array) noexcept {
    PyObject* current = array;
    for (;;) {
        PyObject* base = as_array(current)->base;
        if (base == nullptr) {
            return current;
        }
        if (!api.is_array(base)) {
            return base;
        }
        current = base;
    }
}

RegionKey region_key(const NumpyApi& api, PyObject* object) noexcept {
    ArrayObjectPrefix* array = as_array(object);
    const auto data = reinterpret_cast<std::intptr_t>(array->data);
    const std::intptr_t element_size = api.element_size(array->descr);
    std::intptr_t low = 0;
    std::intptr_t high = 0;
    std::intptr_t stride_gcd = array->nd == 0 ? 1 : 0;
    bool empty = false;
    for (int axis = 0; axis < array->nd; ++axis) {
        const std::intptr_t length = array->dimensions[axis];
        const std::intptr_t stride = array->strides[axis];
        if (length == 0) {
            empty = true;
        }
        const std::intptr_t extent = (length - 1) * stride;
        low += std::min<std::intptr_t>(extent, 0);
        high += std::max<std::intptr_t>(extent, 0);
        stride_gcd = std::gcd(stride_gcd, stride < 0 ? -stride : stride);
    }
    if (empty) {
        return RegionKey{data, data, data, stride_gcd};
    }
    return RegionKey{data + low, data + element_size + high, data, stride_gcd};
}

// Whether two regions may share an element. Overlapping ranges conflict unless
// the strides rule out a common element; when neither array steps at all the
// divisibility test says nothing, and the overlap alone counts.
bool conflicts(const RegionKey& a, const RegionKey& b) noexcept {
    if (!(b.start < a.end && a.start < b.end)) {
        return false;
    }
    const std::intptr_t stride_gcd = std::gcd(a.stride_gcd, b.stride_gcd);
    if (stride_gcd == 0) {
        return true;
    }
    return (a.data - b.data) % stride_gcd == 0;
}

// The registry's functions are called through plain function pointers, also
// by other modules: nothing may unwind out of them. Their failures (a release
// that matches no borrow, because the caller broke the protocol or changed the
// array's shape or strides while it was borrowed; memory exhaustion) have no
// way back to the caller but the unraisable-error hook, and an acquire that
// failed answers with a code that is neither a borrow nor a refusal.
constexpr std::int32_t kRegistryFailed = -3;

template <class Body>
std::int32_t ffi_acquire(Body&& body) noexcept {
    std::int32_t result = kRegistryFailed;
    unraisable_guard([&] { result = body(); });
    return result;
}

template <class Body>
void ffi_release(Body&& body) noexcept {
    unraisable_guard(body);
}

std::int32_t acquire_shared(void* state, PyObject* array) {
    return ffi_acquire([&]() -> std::int32_t {
        auto& registry = *static_cast<RegistryState*>(state);
        const NumpyApi& api = numpy_api();
        PyObject* base = base_object(api, array);
        const RegionKey key = region_key(api, array);

        auto found = registry.bases.find(base);
        if (found == registry.bases.end()) {
            registry.bases[base].emplace(key, 1);
            return 0;
        }
        BaseEntry& entry = found->second;
        if (auto same = entry.find(key); same != entry.end()) {
            if (same->second > 0 && same->second < kMaxSharedCount) {
                ++same->second;
                return 0;
            }
            return -1;
        }
        for (const auto& [other, count] : entry) {
            if (count < 0 && conflicts(key, other)) {
                return -1;
            }
        }
        entry.emplace(key, 1);
        return 0;
    });
}

std::int32_t acquire_exclusive(void* state, PyObject* array) {
    return ffi_acquire([&]() -> std::int32_t {
        if ((as_array(array)->flags & kNpyArrayWriteable) == 0) {
            return -2;
        }
        auto& registry = *static_cast<RegistryState*>(state);
        const NumpyApi& api = numpy_api();
        PyObject* base = base_object(api, array);
        const RegionKey key = region_key(api, array);

        auto found = registry.bases.find(base);
        if (found == registry.bases.end()) {
            registry.bases[base].emplace(key, -1);
            return 0;
        }
        BaseEntry& entry = found->second;
        if (entry.contains(key)) {
            return -1;
        }
        for (const auto& [other, count] : entry) {
            if (conflicts(key, other)) {
                return -1;
            }
        }
        entry.emplace(key, -1);
        return 0;
    });
}

// Finds the entry of a borrow being released; a release must match an earlier
// acquire of the same array.
std::pair<std::unordered_map<PyObject*, BaseEntry>::iterator, BaseEntry::iterator> find_borrow(
    RegistryState& registry, PyObject* array, const char* what) {
    const NumpyApi& api = numpy_api();
    auto found = registry.bases.find(base_object(api, array));
    if (found != registry.bases.end()) {
        auto key = found->second.find(region_key(api, array));
        if (key != found->second.end()) {
            return {found, key};
        }
    }
    raise_internal_failure(std::string("release of ") + what +
                           " borrow that the shared borrow registry does not hold");
}

void forget_key(RegistryState& registry,
                std::unordered_map<PyObject*, BaseEntry>::iterator base,
                BaseEntry::iterator key) {
    base->second.erase(key);
    if (base->second.empty()) {
        registry.bases.erase(base);
    }
}

void release_shared(void* state, PyObject* array) {
    ffi_release([&] {
        auto& registry = *static_cast<RegistryState*>(state);
        auto [base, key] = find_borrow(registry, array, "a read-only");
        if (--key->second == 0) {
            forget_key(registry, base, key);
        }
    });
}

void release_exclusive(void* state, PyObject* array) {
    ffi_release([&] {
        auto& registry = *static_cast<RegistryState*>(state);
        auto [base, key] = find_borrow(registry, array, "an exclusive");
        forget_key(registry, base, key);
    });
}

void destroy_registry(PyObject* capsule) {
    // The name is the one the capsule was made with, so this sets no error
    // (one may already be pending while the capsule is collected).
    auto* protocol =
        static_cast<BorrowProtocol*>(PyCapsule_GetPointer(capsule, kBorrowRegistryName));
    if (protocol != nullptr) {
        delete static_cast<RegistryState*>(protocol->state);
        delete protocol;
    }
}

PyRef create_registry_capsule() {
    auto* state = new RegistryState();
    auto* protocol = new BorrowProtocol{kProtocolVersion, state,   &acquire_shared,
                                        &acquire_exclusive, &release_shared, &release_exclusive};
    PyObject* capsule = PyCapsule_New(protocol, kBorrowRegistryName, &destroy_registry);
    if (capsule == nullptr) {
        delete state;
        delete protocol;
        throw_python_error();
    }
    return PyRef::steal(capsule);
}

}  // namespace

const BorrowProtocol& borrow_registry() {
    if (g_registry != nullptr) {
        return *g_registry;
    }
    try {
        PyRef module = import_numpy_multiarray();
        PyRef capsule = PyRef::steal(PyObject_GetAttrString(module.get(), kBorrowRegistryName));
        if (!capsule) {
            PyErr_Clear();
            capsule = create_registry_capsule();
            if (PyObject_SetAttrString(module.get(), kBorrowRegistryName, capsule.get()) != 0) {
                throw_python_error();
            }
        } else if (Py_TYPE(capsule.get()) != &PyCapsule_Type) {
            throw PythonError::described(PyExc_TypeError,
                                         "'" + type_qualname(Py_TYPE(capsule.get())) +
                                             "' object cannot be converted to 'PyCapsule'");
        }
        const char* name = PyCapsule_GetName(capsule.get());
        if (name == nullptr && PyErr_Occurred()) {
            throw_python_error();
        }
        auto* protocol = static_cast<const BorrowProtocol*>(PyCapsule_GetPointer(capsule.get(), name));
        if (protocol == nullptr) {
            throw_python_error();
        }
        if (protocol->version < 1) {
            throw PythonError::described(
                PyExc_TypeError, "unsupported version " + std::to_string(protocol->version) +
                                     " of the shared borrow checking API");
        }
        g_registry_capsule = capsule.release();
        g_registry = protocol;
    } catch (PythonError& error) {
        raise_internal_failure_from("Interal borrow checking API error", error);
    }
    return *g_registry;
}

ReadBorrow ReadBorrow::acquire(PyObject* array) {
    const BorrowProtocol& protocol = borrow_registry();
    const std::int32_t code = protocol.acquire(protocol.state, array);
    if (code == -1) {
        raise_internal_failure("array is already borrowed for writing");
    }
    if (code != 0) {
        raise_internal_failure("Unexpected return code " + std::to_string(code) +
                               " from borrow checking API");
    }
    return ReadBorrow(&protocol, array);
}

ReadBorrow::~ReadBorrow() {
    if (protocol_ != nullptr) {
        protocol_->release(protocol_->state, array_);
    }
}

}  // namespace velmora::module
