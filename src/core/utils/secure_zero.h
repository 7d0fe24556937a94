#pragma once

#include <cstddef>

namespace tessivar {

// Overwrites size bytes at data with zeros in a way the compiler may not leave
// out, for secrets that must not linger in memory given back.
void secure_zero(void* data, std::size_t size);

} // namespace tessivar
