// Width of the random values of the selections. Host-free: the engine uses it too.
#pragma once

#include <cstdint>

namespace cs {

enum class ByteCount : std::int32_t { One = 1, Two = 2 };

}  // namespace cs
