/*
 * Decides how many worker threads to run: an explicit setting wins, otherwise the count comes from
 * the processors this process may use. That count starts from the affinity mask, or the online
 * processors if the mask is unavailable, and a cgroup quota can only lower it. The parsing
 * functions work on text and on a reader passed in, while the functions near the end supply the
 * real files, system calls and environment. A source that is missing or malformed yields nullopt,
 * which lets the next one decide, and the final count is never zero.
 */
#include "processor_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace velmora {

namespace {

// Keeps empty parts: "a,,b" gives "a", "" and "b", and empty text gives one empty part. The parts
// are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Runs of blanks count as one separator and no field is empty. A newline is not a separator, so
// callers split into lines or trim first.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::string_view trim(std::string_view text) {
    // isspace is undefined for negative values, which a plain char may hold, hence the cast.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescape_mount_path(std::string_view text) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The sequence \040 becomes 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three
        // octal digits after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) &&
            octal(text[i + 2]) && octal(text[i + 3])) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            // Skips the three digits; the loop's own increment skips the backslash.
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The whole trimmed text must be one number in range: "12x", "max" and empty text give nullopt.
// Negative numbers pass, since a quota of -1 is a valid reading that quotient_rounded_up then
// treats as no limit.
std::optional<long long> parse_integer(std::string_view text) {
    text = trim(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// A fractional share still needs a whole thread: quota 150000 over period 100000 gives 249999 /
// 100000 = 2. A quota or period that is not positive means no limit.
std::optional<std::size_t> quotient_rounded_up(long long quota, long long period) {
    if (quota <= 0 || period <= 0) {
        return std::nullopt;
    }
    const long long count = (quota + period - 1) / period;
    return count > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(count))
                     : std::nullopt;
}

// The group at root within the hierarchy is what appears at mount_point, so group paths must lose
// the root prefix before they are appended.
struct CgroupMount {
    std::string root;
    std::string mount_point;
};

// The mount of the hierarchy: version 2 is fstype "cgroup2"; version 1 is
// fstype "cgroup" whose super options name the cpu controller.
std::optional<CgroupMount> find_mount(std::string_view mountinfo, bool version2) {
    for (const std::string_view line : split(mountinfo, '\n')) {
        const auto f = fields(line);
        // A varying number of optional fields precedes the lone "-", so the file system type and
        // super options are located relative to it.
        std::size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") ++dash;
        // Guarantees that f[3], f[4] and the type after the dash exist.
        if (dash < 5 || dash + 1 >= f.size()) {
            continue;
        }
        const std::string_view fstype = f[dash + 1];
        if (version2) {
            if (fstype != "cgroup2") continue;
        } else {
            if (fstype != "cgroup" || dash + 3 >= f.size()) continue;
            bool cpu = false;
            for (const std::string_view option : split(f[dash + 3], ',')) {
                // Whole options are compared, so "cpuacct" and "cpuset" do not match.
                cpu = cpu || option == "cpu";
            }
            if (!cpu) continue;
        }
        return CgroupMount{unescape_mount_path(f[3]), unescape_mount_path(f[4])};
    }
    return std::nullopt;
}

// The directory of the group `path` inside the hierarchy mounted at `mount`.
std::optional<std::string> group_directory(const CgroupMount& mount, std::string_view path) {
    std::string_view relative = path;
    if (mount.root != "/") {
        // The prefix must end at a path separator: with root "/a/b", the path "/a/b/x" leaves
        // "/x", while "/a/bc" lies outside the mount and is rejected.
        if (relative.substr(0, mount.root.size()) != mount.root ||
            (relative.size() > mount.root.size() && relative[mount.root.size()] != '/')) {
            return std::nullopt;
        }
        relative.remove_prefix(mount.root.size());
    }
    std::string directory = mount.mount_point;
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    if (!relative.empty() && relative.front() != '/') directory.push_back('/');
    directory.append(relative);
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

}  // namespace

// No trimming is done, so " 4", "4x" and "-1" are all rejected. "0" is accepted and returned as 0,
// which thread_count_from_settings reads as a request for the processor count.
std::optional<std::size_t> parse_thread_setting(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    const std::string_view view(text);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                            std::string_view mountinfo,
                                            const FileReader& read_file) {
    std::optional<std::string_view> v1_path;
    std::optional<std::string_view> v2_path;
    for (const std::string_view raw : split(proc_self_cgroup, '\n')) {
        const std::string_view line = trim(raw);
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields, so the path may itself contain colons.
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view hierarchy = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        // The version 2 entry has the form "0::/path", with an empty controller list.
        if (hierarchy == "0" && controllers.empty()) {
            v2_path = path;
            continue;
        }
        for (const std::string_view controller : split(controllers, ',')) {
            if (controller == "cpu") {
                v1_path = path;
            }
        }
    }

    // Where the cpu controller is mounted as version 1 (hybrid systems keep a
    // version 2 hierarchy beside it, without the controller), it holds the limit.
    if (v1_path) {
        // If the mount or the directory cannot be found, control falls through to version 2. Once
        // the directory is known, version 1 decides alone, even when its files are unreadable.
        if (const auto mount = find_mount(mountinfo, false)) {
            if (const auto dir = group_directory(*mount, *v1_path)) {
                const auto quota = read_file(*dir + "/cpu.cfs_quota_us");
                const auto period = read_file(*dir + "/cpu.cfs_period_us");
                if (quota && period) {
                    const auto q = parse_integer(*quota);
                    const auto p = parse_integer(*period);
                    if (q && p) {
                        return quotient_rounded_up(*q, *p);
                    }
                }
                return std::nullopt;
            }
        }
    }
    if (v2_path) {
        if (const auto mount = find_mount(mountinfo, true)) {
            if (const auto dir = group_directory(*mount, *v2_path)) {
                const auto text = read_file(*dir + "/cpu.max");
                if (!text) {
                    return std::nullopt;
                }
                const auto parts = fields(trim(*text));
                // "max 100000" means unlimited, while "200000 100000" gives 2.
                if (parts.size() != 2 || parts[0] == "max") {
                    return std::nullopt;
                }
                const auto q = parse_integer(parts[0]);
                const auto p = parse_integer(parts[1]);
                if (q && p) {
                    return quotient_rounded_up(*q, *p);
                }
            }
        }
    }
    return std::nullopt;
}

// With 8 processors in the mask, a limit of 2 gives 2 and a limit of 12 leaves 8. Absent or zero
// inputs are passed over, and the result is at least 1.
std::size_t combine_processor_count(std::optional<std::size_t> cgroup_limit,
                                    std::optional<std::size_t> affinity_count,
                                    std::size_t online_count) {
    std::size_t count = affinity_count && *affinity_count > 0 ? *affinity_count : online_count;
    if (cgroup_limit && *cgroup_limit > 0 && *cgroup_limit < count) {
        count = *cgroup_limit;
    }
    return count > 0 ? count : 1;
}

std::size_t thread_count_from_settings(const char* setting, const char* older_setting,
                                       const std::function<std::size_t()>& processor_count) {
    // The older setting is consulted only when the newer one does not parse. A newer "0" does
    // parse, so it hides the older setting and leads to processor_count.
    auto chosen = parse_thread_setting(setting);
    if (!chosen) {
        chosen = parse_thread_setting(older_setting);
    }
    std::size_t count = chosen && *chosen > 0 ? *chosen : processor_count();
    if (count == 0) {
        count = 1;
    }
    return count > kMaxThreads ? kMaxThreads : count;
}

namespace {

// An empty file gives an empty string, not nullopt; only a failure to open does.
std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The files are read once per process, under call_once so that concurrent first callers are served
// by one read. A quota changed later is not noticed.
std::optional<std::size_t> process_cgroup_limit() {
    static std::once_flag once;
    static std::optional<std::size_t> limit;
    std::call_once(once, [] {
        const auto cgroup = read_whole_file("/proc/self/cgroup");
        const auto mountinfo = read_whole_file("/proc/self/mountinfo");
        if (cgroup && mountinfo) {
            limit = cgroup_cpu_limit(*cgroup, *mountinfo, read_whole_file);
        }
    });
    return limit;
}

std::optional<std::size_t> affinity_count() {
    cpu_set_t mask;  // room for 1024 processors
    CPU_ZERO(&mask);
    // Process id 0 means the calling thread, so the mask is that thread's own. The call fails if
    // the kernel's mask is larger than this one, and the online count is then used.
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) {
        return std::nullopt;
    }
    const int count = CPU_COUNT(&mask);
    return count > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(count))
                     : std::nullopt;
}

}  // namespace

std::size_t processor_count() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return combine_processor_count(process_cgroup_limit(), affinity_count(),
                                   online > 0 ? static_cast<std::size_t>(online) : 1);
}

// getenv returns null for an unset variable, which the parser accepts. processor_count is passed
// uncalled, so the system is queried only when no setting gives a positive number.
std::size_t configured_thread_count() {
    return thread_count_from_settings(std::getenv(kThreadSetting),
                                      std::getenv(kOlderThreadSetting), processor_count);
}

}  // namespace velmora
