#include "utils/secure_zero.h"

#include <string.h>

namespace tessivar {

void secure_zero(void* data, std::size_t size)
{
    explicit_bzero(data, size); // glibc ≥ 2.25, macOS and the BSDs
}

} // namespace tessivar
