#include "toolkit/memory_limits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>

namespace zubrix::detail {

namespace {

// The value after `key` in a file of "key value" lines (/proc/meminfo,
// /proc/self/status, memory.stat), times `unit`; kNoLimit when absent.
uint64_t keyedValue(const char* path, const std::string& key, uint64_t unit) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        unsigned long long value = 0;
        if (std::sscanf(line.c_str() + key.size(), "%llu", &value) == 1) return value * unit;
    }
    return kNoLimit;
}

// The first number in a file; kNoLimit for "max", a missing file or anything else.
uint64_t numberIn(const std::string& path) {
    std::ifstream file(path);
    unsigned long long value = 0;
    if (!(file >> value)) return kNoLimit;
    return value;
}

uint64_t leftOver(uint64_t limit, uint64_t used) {
    if (limit == kNoLimit) return kNoLimit;
    return used == kNoLimit ? limit : limit - std::min(limit, used);
}

// Where the memory controller's hierarchy is mounted, and the part of the
// process's cgroup path it covers: the v1 hierarchy with the memory
// controller when there is one, the v2 hierarchy otherwise.
struct Hierarchy {
    std::string mountPoint;
    std::string root;  // the mount's root within the hierarchy
    bool v2 = false;
};

bool findHierarchy(bool v2, Hierarchy& found) {
    // mountinfo: id parent major:minor root mount-point options... - type source super-options
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::string::size_type dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
        std::string id, parent, device, root, mountPoint, type, source, options;
        before >> id >> parent >> device >> root >> mountPoint;
        after >> type >> source >> options;
        bool memoryV1 = type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos;
        if (v2 ? type == "cgroup2" : memoryV1) {
            found = Hierarchy{mountPoint, root, v2};
            return true;
        }
    }
    return false;
}

// The memory the cgroups of the process leave: at each level from its own
// cgroup up to the hierarchy's mount, the limit minus what is in use.
uint64_t cgroupHeadroom() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line, v1Path, v2Path;
    bool haveV1 = false, haveV2 = false;
    while (std::getline(groups, line)) {
        // id:controllers:path
        std::string::size_type first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            v2Path = path;
            haveV2 = true;
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            v1Path = path;
            haveV1 = true;
        }
    }
    Hierarchy hierarchy;
    std::string path;
    if (haveV1 && findHierarchy(false, hierarchy)) {
        path = v1Path;
    } else if (haveV2 && findHierarchy(true, hierarchy)) {
        path = v2Path;
    } else {
        return kNoLimit;
    }
    // A mount of a cgroup of its own (a container's) covers only that part of the path.
    if (hierarchy.root != "/") path = path.compare(0, hierarchy.root.size(), hierarchy.root) == 0
                                          ? path.substr(hierarchy.root.size())
                                          : std::string();
    uint64_t headroom = kNoLimit;
    while (true) {
        std::string directory = hierarchy.mountPoint + path;
        uint64_t limit = numberIn(directory + (hierarchy.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        if (limit != kNoLimit) {
            uint64_t used = numberIn(directory + (hierarchy.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
            uint64_t reclaimable = keyedValue((directory + "/memory.stat").c_str(),
                                              hierarchy.v2 ? "inactive_file " : "total_inactive_file ", 1);
            if (used != kNoLimit && reclaimable != kNoLimit) used -= std::min(used, reclaimable);
            headroom = std::min(headroom, leftOver(limit, used));
        }
        std::string::size_type slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos) break;
        path.erase(slash);
    }
    return headroom;
}

uint64_t softLimit(int resource) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
    return limit.rlim_cur;
}

}  // namespace

MemoryHeadroom memoryHeadroom() {
    MemoryHeadroom headroom;
    headroom.memory = std::min(keyedValue("/proc/meminfo", "MemAvailable:", 1024), cgroupHeadroom());
    headroom.addressSpace =
        std::min(leftOver(softLimit(RLIMIT_AS), keyedValue("/proc/self/status", "VmSize:", 1024)),
                 leftOver(softLimit(RLIMIT_DATA), keyedValue("/proc/self/status", "VmData:", 1024)));
    return headroom;
}

uint64_t threadAddressSpace() {
    constexpr uint64_t kDefaultStack = uint64_t{8} << 20, kArena = uint64_t{64} << 20;
    uint64_t stack = softLimit(RLIMIT_STACK);
    return (stack == kNoLimit ? kDefaultStack : stack) + kArena;
}

}  // namespace zubrix::detail
