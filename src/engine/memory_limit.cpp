#include "engine/memory_limit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif !defined(__wasi__)
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace cs::memory {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

std::uint64_t physical_memory() noexcept {
#if defined(__wasi__)
  return kNone;  // a WebAssembly module sees only its own memory: address_space_limit()
#elif defined(_WIN32)
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) && status.ullTotalPhys > 0) return status.ullTotalPhys;
  return kNone;
#elif defined(__APPLE__)
  std::uint64_t bytes = 0;
  std::size_t size = sizeof bytes;
  if (sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) == 0 && bytes > 0) return bytes;
  return kNone;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kNone;
  const auto p = static_cast<std::uint64_t>(pages);
  const auto s = static_cast<std::uint64_t>(page);
  return p > kNone / s ? kNone : p * s;
#endif
}

std::uint64_t address_space_limit() noexcept {
#if defined(__wasi__)
  return std::uint64_t{1} << 32;  // a wasm32 memory grows to 4 GiB at most
#elif defined(_WIN32)
  return kNone;
#else
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNone;
  return static_cast<std::uint64_t>(limit.rlim_cur);
#endif
}

// A small file's text, empty where it cannot be read. C's stdio, not iostreams: a stream's locale
// would bring a shipped binary symbols of a newer C library (pthread_once, fstat64) than it may need.
std::string read_text(const std::string& file) {
  std::string text;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return text;
  char chunk[4096];
  for (std::size_t got; text.size() < (std::size_t{1} << 20) && (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
    text.append(chunk, got);
  }
  std::fclose(in);
  return text;
}

// A limit file's number; "max" (v2) and anything unreadable are no limit.
std::uint64_t read_limit_file(const std::string& file) {
  const std::string text = read_text(file);
  const std::size_t end = text.find_first_of(" \t\r\n");
  const std::string word = text.substr(0, end);
  if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos) return kNone;
  try {
    return std::stoull(word);
  } catch (...) {
    return kNone;
  }
}

// The least limit of the cgroup at `path` below `root` and of each of its parents: a parent's limit
// binds its children. A container sees its own cgroup as the root when it has a cgroup namespace,
// and the host's path otherwise, which may not exist in its mount: missing levels do not count.
std::uint64_t least_limit_up(const std::string& root, std::string path, const char* file) {
  std::uint64_t least = kNone;
  for (;;) {
    least = std::min(least, read_limit_file(root + path + (path.empty() || path.back() != '/' ? "/" : "") + file));
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
  return least;
}

}  // namespace

std::uint64_t cgroup_limit(const std::string& proc_self_cgroup, const std::string& v2_root,
                           const std::string& v1_memory_root) {
  std::uint64_t least = kNone;
  for (std::size_t at = 0; at < proc_self_cgroup.size();) {
    std::size_t end = proc_self_cgroup.find('\n', at);
    if (end == std::string::npos) end = proc_self_cgroup.size();
    const std::string line = proc_self_cgroup.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      least = std::min(least, least_limit_up(v2_root, path, "memory.max"));
      continue;
    }
    if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      least = std::min(least, least_limit_up(v1_memory_root, path, "memory.limit_in_bytes"));
    }
  }
  return least;
}

namespace {

std::uint64_t read_limit() noexcept {
  std::uint64_t least = std::min(physical_memory(), address_space_limit());
#if defined(__linux__)
  try {
    least = std::min(least, cgroup_limit(read_text("/proc/self/cgroup"), "/sys/fs/cgroup", "/sys/fs/cgroup/memory"));
  } catch (...) {
    // Unreadable: the other bounds stand.
  }
#endif
  return least;
}

std::atomic<std::uint64_t> for_tests{0};

}  // namespace

std::uint64_t process_limit() noexcept {
  const std::uint64_t forced = for_tests.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  static const std::uint64_t limit = read_limit();
  return limit;
}

void set_limit_for_tests(std::uint64_t bytes) noexcept { for_tests.store(bytes, std::memory_order_relaxed); }

}  // namespace cs::memory
