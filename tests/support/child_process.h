#pragma once

// The tests start their peers with the child-process helper the tools use.

#include "common/child_process.h"

namespace tessivar::test {

using tessivar::ChildProcess;

// Debian's python (with pymodbus, aiosmtpd...), never the pyenv one.
inline const char* const kSystemPython = "/usr/bin/python3";

} // namespace tessivar::test
