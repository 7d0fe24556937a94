// The desktop probes of macOS, Linux and the other POSIX systems.

#include "app/desktop_detection.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tessivar {

GuiProbes GuiProbes::system()
{
    GuiProbes probes;
#if defined(__APPLE__)
    probes.is_macos = true;
#endif
    probes.path_exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
    };
    probes.getenv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
    probes.windows_desktop_window = []() -> std::optional<bool> { return std::nullopt; };
    probes.trial_window = [] { return false; };
    probes.process_list = []() -> std::optional<std::string> {
        struct PipeCloser {
            void operator()(FILE* f) const { ::pclose(f); }
        };
        // A fixed command line with no outside input in it.
        std::unique_ptr<FILE, PipeCloser> pipe(::popen("ps ax 2>/dev/null", "r"));
        if (!pipe)
            return std::nullopt;
        std::string output;
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
            output.append(buffer.data(), n);
        return output;
    };
    return probes;
}

} // namespace tessivar
