// How much memory this process may have: the bound a result is checked against before it is made.
// Host-free.
#pragma once

#include <cstdint>
#include <string>

namespace cs::memory {

// The least of the machine's physical memory, the process's address-space limit (RLIMIT_AS) and
// the memory limit of its cgroup (v2 `memory.max` of the cgroup and its parents, v1
// `memory.limit_in_bytes`), read once, on first use. Those it cannot read do not count; when none
// can be read, UINT64_MAX.
std::uint64_t process_limit() noexcept;

// Whether a block of `bytes` is within process_limit(). A block within it may still fail to be
// allocated, as any allocation may.
inline bool within_limit(std::uint64_t bytes) noexcept { return bytes <= process_limit(); }

// For the engine's tests only (no JavaScript caller can reach it): `bytes` replaces the limit read,
// 0 restores it.
void set_limit_for_tests(std::uint64_t bytes) noexcept;

// The cgroup part of process_limit(), from the text of /proc/self/cgroup ("0::/path" names the v2
// hierarchy, "N:a,memory,b:/path" the v1 memory controller) and the folders the hierarchies are
// mounted at: the least limit of the cgroup and of each of its parents, UINT64_MAX for none. Linux
// reads it; elsewhere it finds no files.
std::uint64_t cgroup_limit(const std::string& proc_self_cgroup, const std::string& v2_root,
                           const std::string& v1_memory_root);

}  // namespace cs::memory
