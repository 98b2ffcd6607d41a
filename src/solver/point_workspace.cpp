#include "point_workspace.hpp"

#include <atomic>

namespace velmora {

namespace {
std::atomic<std::uint64_t> g_requests{0};
}

std::uint64_t new_request_id() noexcept {
    return g_requests.fetch_add(1, std::memory_order_relaxed) + 1;
}

PointWorkspace& thread_workspace(std::uint64_t id) {
    thread_local PointWorkspace workspace;
    if (workspace.request != id) {
        // Another request's c_dd_inv may sit at the same address with other
        // contents: nothing the search derived from it may survive.
        workspace.search.forget();
        workspace.request = id;
    }
    return workspace;
}

}  // namespace velmora
