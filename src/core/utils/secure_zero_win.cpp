/*
 * SecureZeroMemory is a write the compiler may not remove.
 */
#include "utils/secure_zero.h"

#include <windows.h>

namespace tessivar {

void secure_zero(void* data, std::size_t size)
{
    ::SecureZeroMemory(data, size);
}

} // namespace tessivar
