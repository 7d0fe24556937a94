#include "support/python_runner.h"

#include <stdexcept>

#include "support/child_process.h"
#include "support/test_env.h"

namespace tessivar::test {

std::string run_python(const std::string& program, const std::string& input)
{
    TempDir dir("py");
    write_text(dir / "program.py", program);
    write_text(dir / "input.txt", input);
    ChildProcess python({kSystemPython, (dir / "program.py").string(), (dir / "input.txt").string()});
    const auto status = python.wait(std::chrono::seconds(60));
    if (status != 0)
        throw std::runtime_error("python failed: " + python.output());
    python.wait_for_reader();
    return python.raw_output();
}

} // namespace tessivar::test
