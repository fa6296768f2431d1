// What the kernel says the CPU has, for tests that check the run-time detection against it.
#pragma once

#include <fstream>
#include <optional>
#include <string>

namespace cs::test {

// The CPU's feature flags as /proc/cpuinfo lists them ("flags" on x86-64, "Features" on arm64),
// each between blanks, or nothing where the file or the line is absent (not Linux, or an emulator
// that shows the host's file).
inline std::optional<std::string> kernel_cpu_flags() {
#if defined(__x86_64__)
  const std::string key = "flags";
#else
  const std::string key = "Features";
#endif
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind(key, 0) != 0 || line.find(':') == std::string::npos) continue;
    return line.substr(line.find(':') + 1) + " ";
  }
  return std::nullopt;
}

// Whether `flags` (as kernel_cpu_flags gives them) names `flag`.
inline bool has_cpu_flag(const std::string& flags, const char* flag) {
  return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

}  // namespace cs::test
