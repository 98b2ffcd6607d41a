/*
 * Checks the steps from text settings and control-group data to a usable thread count. A setting
 * is parsed first, then two settings are tried in order, with a processor count from a callback as
 * the last resort. The cgroup tests pass the membership and mount tables as strings and serve
 * quota files from an in-memory map, so their results don't depend on the host. Only the last test
 * asks the running machine.
 */
#include "processor_count.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The whole text must be a decimal number that fits: a sign, a leading space, trailing characters
// or overflow give no value. "0" does parse, which keeps it distinct from an absent setting.
TEST(ThreadSetting, Parsing) {
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},   {"4", 4},
        {"0", 0},                {"1000", 1000},      {"abc", std::nullopt},
        {"-2", std::nullopt},    {"3x", std::nullopt}, {"4,2", std::nullopt},
        {" 4", std::nullopt},    {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_thread_setting(text), expected) << (text ? text : "(absent)");
    }
}

TEST(ThreadSetting, PrecedenceAndCap) {
    // Counts calls of the callback, so the end of the test can tell whether the processor count
    // was queried at all.
    int asked = 0;
    const auto processors = [&] {
        ++asked;
        return std::size_t{6};
    };
    struct Case {
        const char* setting;
        const char* older;
        std::size_t expected;
    };
    // Values above 255 are cut to 255, so 256 and 1000 give the same result while 255 passes
    // unchanged. A zero in the older setting also selects the processor count.
    const Case cases[] = {
        {"3", "5", 3},
        {"0", "5", 6},          // 0 means the processor count; older not read
        {nullptr, "5", 5},      // absent: the older setting
        {"many", "5", 5},       // not a number: the older setting
        {"many", "lots", 6},    // neither usable
        {nullptr, nullptr, 6},
        {"1000", nullptr, 255},
        {"255", nullptr, 255},
        {"256", nullptr, 255},
        {nullptr, "0", 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thread_count_from_settings(c.setting, c.older, processors), c.expected)
            << (c.setting ? c.setting : "-") << " / " << (c.older ? c.older : "-");
    }
    // The table has already run the callback, so the counter restarts before checking that a
    // usable explicit count never triggers the query.
    asked = 0;
    thread_count_from_settings("3", nullptr, processors);
    EXPECT_EQ(asked, 0);
}

// In each row the result is the least of the values present, except that a count of 0 is raised to
// 1.
TEST(ProcessorCount, Combination) {
    EXPECT_EQ(combine_processor_count(std::nullopt, 8, 64), 8u);
    EXPECT_EQ(combine_processor_count(2, 8, 64), 2u);
    EXPECT_EQ(combine_processor_count(16, 8, 64), 8u);     // mask is smaller
    EXPECT_EQ(combine_processor_count(std::nullopt, std::nullopt, 12), 12u);
    EXPECT_EQ(combine_processor_count(3, std::nullopt, 12), 3u);
    EXPECT_EQ(combine_processor_count(std::nullopt, std::nullopt, 0), 1u);
}

struct FakeFiles {
    std::map<std::string, std::string> files;
    // The returned function captures this, so the FakeFiles object must outlive every call of it.
    // A temporary is enough within one full expression. A path missing from the map reads as an
    // unreadable file.
    FileReader reader() const {
        return [this](const std::string& path) -> std::optional<std::string> {
            const auto it = files.find(path);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
    }
};

constexpr const char* kMountinfoV2 =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";

TEST(CgroupLimit, Version2) {
    struct Case {
        const char* cpu_max;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {"150000 100000\n", 2},  // one and a half periods round up
        {"100000 100000\n", 1},
        {"400000 100000", 4},
        {"max 100000\n", std::nullopt},
        {"0 100000\n", std::nullopt},
        {"garbage\n", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeFiles fs{{{"/sys/fs/cgroup/user.slice/job/cpu.max", c.cpu_max}}};
        EXPECT_EQ(cgroup_cpu_limit("0::/user.slice/job\n", kMountinfoV2, fs.reader()),
                  c.expected)
            << c.cpu_max;
    }
    // The root group, as inside a container.
    FakeFiles root{{{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}}};
    // The group "/" adds nothing to the mount point, so the file is cpu.max directly beneath it;
    // 250000 / 100000 = 2.5 rounds up to 3.
    EXPECT_EQ(cgroup_cpu_limit("0::/\n", kMountinfoV2, root.reader()), 3u);
    // No cpu.max readable: no limit.
    EXPECT_EQ(cgroup_cpu_limit("0::/\n", kMountinfoV2, FakeFiles{}.reader()), std::nullopt);
}

TEST(CgroupLimit, Version2MountedWithRootAndEscapes) {
    // The mount table writes a space as the octal escape \040, which must be decoded before the
    // path is opened. The mount's root /kubepods/pod1 is removed from the group path, leaving /ctr
    // to append to the mount point.
    const char* mountinfo =
        "40 22 0:26 /kubepods/pod1 /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n";
    FakeFiles fs{{{"/sys/fs/my cgroup/ctr/cpu.max", "50000 100000\n"}}};
    EXPECT_EQ(cgroup_cpu_limit("0::/kubepods/pod1/ctr\n", mountinfo, fs.reader()), 1u);
    // A group outside the mounted root cannot be resolved.
    EXPECT_EQ(cgroup_cpu_limit("0::/elsewhere\n", mountinfo, fs.reader()), std::nullopt);
}

// The cpu controller shares its line with cpuacct, so it has to be found inside a comma-separated
// list.
constexpr const char* kCgroupV1 =
    "12:pids:/docker/abc\n"
    "4:cpu,cpuacct:/docker/abc\n"
    "1:name=systemd:/docker/abc\n"
    "0::/docker/abc\n";

constexpr const char* kMountinfoV1 =
    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "31 30 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "32 30 0:28 / /sys/fs/cgroup/pids rw,nosuid shared:10 - cgroup cgroup rw,pids\n"
    "33 30 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";

TEST(CgroupLimit, Version1) {
    struct Case {
        const char* quota;
        const char* period;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {"150000\n", "100000\n", 2},
        {"300000\n", "100000\n", 3},
        {"-1\n", "100000\n", std::nullopt},
        {"50000\n", "0\n", std::nullopt},
    };
    // The version 2 file would give a limit of 1, which no row expects, so reading the wrong
    // hierarchy fails every case.
    for (const auto& c : cases) {
        FakeFiles fs{{{"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", c.quota},
                      {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", c.period},
                      // The version 2 hierarchy of a hybrid system has no say.
                      {"/sys/fs/cgroup/unified/docker/abc/cpu.max", "100000 100000\n"}}};
        EXPECT_EQ(cgroup_cpu_limit(kCgroupV1, kMountinfoV1, fs.reader()), c.expected)
            << c.quota;
    }
}

TEST(CgroupLimit, NothingConfigured) {
    EXPECT_EQ(cgroup_cpu_limit("", "", FakeFiles{}.reader()), std::nullopt);
    // Only the pids controller is listed here, so neither a cpu group nor a version 2 group exists
    // to look up.
    EXPECT_EQ(cgroup_cpu_limit("12:pids:/x\n", kMountinfoV1, FakeFiles{}.reader()),
              std::nullopt);
}

TEST(ProcessorCount, ThisProcessHasAtLeastOne) {
    // The actual numbers vary with the machine, so only the bounds are checked.
    EXPECT_GE(processor_count(), 1u);
    EXPECT_LE(configured_thread_count(), kMaxThreads);
}

}  // namespace
}  // namespace velmora
