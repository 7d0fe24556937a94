#pragma once

#include <string>

namespace tessivar::test {

// Runs a short Python program with Debian's python3 and returns what it wrote
// on standard output; standard input gets input. Throws when Python fails.
std::string run_python(const std::string& program, const std::string& input = "");

} // namespace tessivar::test
