// How many worker threads the pool starts.
//
// The reading of the control-group files is kept in functions that take the
// files' contents, so that every layout can be tested on fixture text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::size_t kMaxThreads = 255;
inline constexpr const char* kThreadSetting = "VELMORA_NUM_THREADS";
inline constexpr const char* kOlderThreadSetting = "OMP_NUM_THREADS";

// A thread-count setting: a decimal integer (0 meaning "the processor count"),
// or nothing when the text is absent or not such a number.
std::optional<std::size_t> parse_thread_setting(const char* text);

// Reads a file's whole contents, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The CPU limit of the process's control group, rounded up, from the contents
// of /proc/self/cgroup and /proc/self/mountinfo (control groups version 1 and
// 2); nothing when no positive limit is configured.
std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                            std::string_view mountinfo,
                                            const FileReader& read_file);

// Combines what the system says: the control-group limit reduced to the
// affinity mask's count, else the affinity count, else the online count; at
// least 1.
std::size_t combine_processor_count(std::optional<std::size_t> cgroup_limit,
                                    std::optional<std::size_t> affinity_count,
                                    std::size_t online_count);

// The thread count from the two settings (as getenv would return them) and
// the processor count, which is asked for only when needed; capped at 255.
std::size_t thread_count_from_settings(const char* setting, const char* older_setting,
                                       const std::function<std::size_t()>& processor_count);

// This process's processor count, from /proc and the affinity mask. The
// control-group limit is read once per process.
std::size_t processor_count();

// The thread count for this process's pool, from its environment.
std::size_t configured_thread_count();

}  // namespace velmora
