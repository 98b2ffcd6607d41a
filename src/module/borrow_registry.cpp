#include "numpy_headers.hpp"

#include "borrow_registry.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "errors.hpp"
#include "failure.hpp"
#include "messages.hpp"
#include "numpy_exchange.hpp"

namespace velmora::module {
namespace {

constexpr std::uint64_t kProtocolVersion = 1;
constexpr std::size_t kMaxSharedCount = std::numeric_limits<std::int32_t>::max();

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

// One borrow: the array object it was taken for, and the base object and
// region that it covered then. A release finds its borrow by the array
// object, so it frees exactly what was taken even when Python code has since
// changed the array's dtype, shape or strides (which would give another key).
struct Borrow {
    PyObject* array;  // compared by address only; the holder keeps it alive
    PyObject* base;
    RegionKey key;
};

// Read-only borrows are held only for the length of a call and are few: a flat
// list in acquisition order, whose newest entries are the ones released next.
// Exclusive borrows are kept per base object. While no exclusive borrow is
// held anywhere, a read-only borrow is one append and its release one pop,
// with no lookup: the common case of every call.
struct RegistryState {
    std::vector<Borrow> shared;
    std::unordered_map<PyObject*, std::vector<Borrow>> exclusive;  // keyed by address
};

// Kept from the first access until the process ends.
PyObject* g_registry_capsule = nullptr;
const BorrowProtocol* g_registry = nullptr;

// gcd(0, x) = x. By shifts: every borrow computes one, and strides are mostly
// powers of two.
std::intptr_t binary_gcd(std::intptr_t a, std::intptr_t b) noexcept {
    auto x = static_cast<std::uintptr_t>(a);
    auto y = static_cast<std::uintptr_t>(b);
    if (x == 0 || y == 0) {
        return static_cast<std::intptr_t>(x | y);
    }
    const int shift = __builtin_ctzll(x | y);
    x >>= __builtin_ctzll(x);
    do {
        y >>= __builtin_ctzll(y);
        if (x > y) {
            std::swap(x, y);
        }
        y -= x;
    } while (y != 0);
    return static_cast<std::intptr_t>(x << shift);
}

RegionKey region_key(PyObject* object) noexcept {
    PyArrayObject* array = as_array(object);
    const auto data = reinterpret_cast<std::intptr_t>(PyArray_BYTES(array));
    const std::intptr_t element_size = PyDataType_ELSIZE(PyArray_DESCR(array));
    const int nd = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    std::intptr_t low = 0;
    std::intptr_t high = 0;
    std::intptr_t stride_gcd = nd == 0 ? 1 : 0;
    bool empty = false;
    for (int axis = 0; axis < nd; ++axis) {
        const std::intptr_t length = dims[axis];
        const std::intptr_t stride = strides[axis];
        if (length == 0) {
            empty = true;
        }
        const std::intptr_t extent = (length - 1) * stride;
        low += std::min<std::intptr_t>(extent, 0);
        high += std::max<std::intptr_t>(extent, 0);
        stride_gcd = binary_gcd(stride_gcd, stride < 0 ? -stride : stride);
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

// Whether a new borrow of `key` would meet `held`: the same region (even an
// empty one, whose range overlaps nothing) or one that may share an element.
bool meets(const RegionKey& key, const Borrow& held) noexcept {
    return held.key == key || conflicts(key, held.key);
}

Borrow borrow_of(PyObject* array) noexcept {
    return Borrow{array, memory_owner(array), region_key(array)};
}

std::int32_t acquire_shared(void* state, PyObject* array) {
    return ffi_acquire([&]() -> std::int32_t {
        auto& registry = *static_cast<RegistryState*>(state);
        const Borrow borrow = borrow_of(array);
        if (!registry.exclusive.empty()) {
            if (auto found = registry.exclusive.find(borrow.base);
                found != registry.exclusive.end()) {
                for (const Borrow& held : found->second) {
                    if (meets(borrow.key, held)) {
                        return -1;
                    }
                }
            }
        }
        // The count of one region is bounded by that of all of them.
        if (registry.shared.size() >= kMaxSharedCount) {
            return -1;
        }
        registry.shared.push_back(borrow);
        return 0;
    });
}

std::int32_t acquire_exclusive(void* state, PyObject* array) {
    return ffi_acquire([&]() -> std::int32_t {
        if ((PyArray_FLAGS(as_array(array)) & NPY_ARRAY_WRITEABLE) == 0) {
            return -2;
        }
        auto& registry = *static_cast<RegistryState*>(state);
        const Borrow borrow = borrow_of(array);
        for (const Borrow& held : registry.shared) {
            if (held.base == borrow.base && meets(borrow.key, held)) {
                return -1;
            }
        }
        auto found = registry.exclusive.find(borrow.base);
        if (found != registry.exclusive.end()) {
            for (const Borrow& held : found->second) {
                if (meets(borrow.key, held)) {
                    return -1;
                }
            }
            found->second.push_back(borrow);
        } else {
            registry.exclusive.emplace(borrow.base, std::vector<Borrow>{borrow});
        }
        return 0;
    });
}

// The newest borrow in `held` taken for this very array object; failing
// that (a release through another array object over the same memory), the
// newest one of the same base and region. A release must match an earlier
// acquire.
std::vector<Borrow>::iterator find_borrow(std::vector<Borrow>& held, PyObject* array,
                                          const char* what) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->array == array) {
            return std::prev(it.base());
        }
    }
    const Borrow now = borrow_of(array);
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->base == now.base && it->key == now.key) {
            return std::prev(it.base());
        }
    }
    raise_internal_failure(format(messages::kReleaseNotHeld, what));
}

void release_shared(void* state, PyObject* array) {
    ffi_release([&] {
        auto& registry = *static_cast<RegistryState*>(state);
        registry.shared.erase(find_borrow(registry.shared, array, "a read-only"));
    });
}

void release_exclusive(void* state, PyObject* array) {
    ffi_release([&] {
        auto& registry = *static_cast<RegistryState*>(state);
        // The chain of bases is fixed when an array is made, so the base
        // object is the one the borrow was filed under.
        auto found = registry.exclusive.find(memory_owner(array));
        if (found == registry.exclusive.end()) {
            raise_internal_failure(format(messages::kReleaseNotHeld, "an exclusive"));
        }
        found->second.erase(find_borrow(found->second, array, "an exclusive"));
        if (found->second.empty()) {
            registry.exclusive.erase(found);
        }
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

// The protocol attribute of `module`, or empty when it has none. Any failure
// other than a missing attribute is thrown: a registry that exists but cannot
// be read must not be replaced by a second one.
PyRef registry_attribute(PyObject* module) {
    PyRef capsule = PyRef::steal(PyObject_GetAttrString(module, kBorrowRegistryName));
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw_python_error();
        }
        PyErr_Clear();
    }
    return capsule;
}

// A registry that a module published on the old name's shim of a NumPy 2
// process, read from the shim's own namespace: asking the shim for an
// attribute would warn (an error under -W error) and look elsewhere.
PyRef registry_on_shim() {
    const char* shim_name = numpy_multiarray_shim_name();
    if (shim_name == nullptr) {
        return PyRef();
    }
    PyRef name = checked(PyUnicode_FromString(shim_name));
    PyRef shim = PyRef::steal(PyImport_GetModule(name.get()));
    if (!shim) {
        if (PyErr_Occurred()) {
            throw_python_error();
        }
        return PyRef();  // never imported: nobody published there
    }
    if (!PyModule_Check(shim.get())) {
        return PyRef();
    }
    PyObject* found = PyDict_GetItemString(PyModule_GetDict(shim.get()), kBorrowRegistryName);
    return PyRef::borrow(found);
}

// The record of `capsule`, checked to be one of the protocol's.
const BorrowProtocol* protocol_of(PyObject* capsule) {
    if (Py_TYPE(capsule) != &PyCapsule_Type) {
        throw PythonError::described(
            PyExc_TypeError, "'" + type_qualname(Py_TYPE(capsule)) + messages::kNotACapsule);
    }
    // Any capsule can be stored under the attribute (NumPy's own API table,
    // say); only one named after the protocol holds its record.
    const char* name = PyCapsule_GetName(capsule);
    if (name == nullptr && PyErr_Occurred()) {
        throw_python_error();
    }
    // Quoted through format(): GCC 12 reports a false overlap (-Wrestrict) for
    // "'" + std::string(...) once the sanitizers' instrumentation is inlined.
    const std::string expected = format("'%s'", kBorrowRegistryName);
    if (name == nullptr || std::strcmp(name, kBorrowRegistryName) != 0) {
        const std::string shown = name == nullptr ? "None" : format("'%s'", name);
        throw PythonError::described(
            PyExc_TypeError, format(messages::kRegistryWrongName, shown.c_str(), expected.c_str()));
    }
    auto* protocol =
        static_cast<const BorrowProtocol*>(PyCapsule_GetPointer(capsule, kBorrowRegistryName));
    if (protocol == nullptr) {
        throw_python_error();
    }
    if (protocol->version < 1) {
        throw PythonError::described(
            PyExc_TypeError, format(messages::kRegistryVersion,
                                    static_cast<unsigned long long>(protocol->version)));
    }
    // Every call goes through these pointers without a further look.
    const std::pair<const char*, bool> functions[] = {
        {"acquire", protocol->acquire == nullptr},
        {"acquire_mut", protocol->acquire_mut == nullptr},
        {"release", protocol->release == nullptr},
        {"release_mut", protocol->release_mut == nullptr},
    };
    for (const auto& [function, missing] : functions) {
        if (missing) {
            throw PythonError::described(
                PyExc_TypeError,
                format(messages::kRegistryNullFunction, expected.c_str(), function));
        }
    }
    return protocol;
}

}  // namespace

const BorrowProtocol& borrow_registry() {
    if (g_registry != nullptr) {
        return *g_registry;
    }
    try {
        PyRef name = checked(PyUnicode_FromString(numpy_multiarray_name()));
        PyRef module = checked(PyImport_Import(name.get()));
        PyRef capsule = registry_attribute(module.get());
        if (!capsule) {
            capsule = registry_on_shim();
        }
        if (!capsule) {
            capsule = create_registry_capsule();
            if (PyObject_SetAttrString(module.get(), kBorrowRegistryName, capsule.get()) != 0) {
                throw_python_error();
            }
        }
        const BorrowProtocol* protocol = protocol_of(capsule.get());
        g_registry_capsule = capsule.release();
        g_registry = protocol;
    } catch (PythonError& error) {
        raise_internal_failure_from(messages::kRegistryUnreachable, error);
    }
    return *g_registry;
}

ReadBorrow ReadBorrow::acquire(PyObject* array) {
    const BorrowProtocol& protocol = borrow_registry();
    const std::int32_t code = protocol.acquire(protocol.state, array);
    if (code == -1) {
        raise_internal_failure(messages::kAlreadyBorrowed);
    }
    if (code != 0) {
        raise_internal_failure(format(messages::kUnexpectedReturnCode, static_cast<int>(code)));
    }
    return ReadBorrow(&protocol, array);
}

ReadBorrow::~ReadBorrow() {
    if (protocol_ != nullptr) {
        protocol_->release(protocol_->state, array_);
    }
}

}  // namespace velmora::module
