#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256 of messages that fit one block (at most 55 bytes), with a backend chosen once per process.
namespace cs::hash {

enum class Backend : int { Portable = 0, X86ShaNi = 1, ArmSha2 = 2 };

// "portable", "x86_shani", "arm_sha2"; "unknown" for any other value.
const char* backend_name(Backend b) noexcept;

// True when the backend is compiled into this build and the running CPU has the instructions.
bool backend_supported(Backend b) noexcept;

// The backend in use: the fastest supported one, chosen and self-tested on first use (thread-safe).
Backend active_backend() noexcept;

// For tests and benchmarks. Returns false and changes nothing when b is unsupported.
// Pointers fetched from compress_fn() before the call keep pointing at the previous backend.
bool force_backend(Backend b) noexcept;

// Digest of one already padded block, compressed from the standard initial state.
// Neither pointer needs any alignment; out may overlap block (the block is read in full first).
using CompressFn = void (*)(const std::uint8_t block[64], std::uint8_t out[32]) noexcept;

// The active backend's compression; fetch it once outside hot loops.
CompressFn compress_fn() noexcept;

// A given backend's compression, or nullptr when it is unsupported.
CompressFn compress_fn(Backend b) noexcept;

// Two independent blocks at once, the same digests as two CompressFn calls: the accelerated backends
// interleave the two, so that each fills the other's latency (with the x86 SHA extensions here
// about 28 ns a block, against 36 ns for independent single calls). No alignment is needed; an
// output may overlap its own block, not the other one.
using Compress2Fn = void (*)(const std::uint8_t block0[64], const std::uint8_t block1[64], std::uint8_t out0[32],
                             std::uint8_t out1[32]) noexcept;

// The active backend's, and a given backend's (nullptr when unsupported).
Compress2Fn compress2_fn() noexcept;
Compress2Fn compress2_fn(Backend b) noexcept;

// Requires len <= 55: writes msg, 0x80, zeros, then the bit length as a 64-bit big-endian number.
void pad_block(const std::uint8_t* msg, std::size_t len, std::uint8_t block[64]) noexcept;

// Requires len <= 55: pad_block then the active backend's compression.
void digest(const std::uint8_t* msg, std::size_t len, std::uint8_t out[32]) noexcept;

}  // namespace cs::hash
