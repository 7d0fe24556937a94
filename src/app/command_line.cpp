#include "app/command_line.h"

#include <cctype>
#include <utility>

#include "server/service_port.h"
#include "utils/ascii_text.h"

namespace tessivar {
namespace {

struct OptionSpec {
    const char* short_name;
    const char* long_name;
    bool takes_value;
};

const OptionSpec kOptions[] = {
    {"-h", "--help", false},
    {"-s", "--socket", false},
    {"-p", "--port", true},
    {nullptr, "--no-gui", false},
};

std::optional<long long> parse_int(std::string text)
{
    // int(): surrounding white space, a sign, single underscores between digits.
    text = trim_space(text);
    if (text.empty())
        return std::nullopt;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    std::string digits;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c == '_' && !digits.empty() && i + 1 < text.size()
                   && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty() || digits.size() > 18)
        return std::nullopt;
    const long long value = std::stoll(digits);
    return text[0] == '-' ? -value : value;
}

bool looks_like_negative_number(const std::string& arg)
{
    return arg.size() > 1 && arg[0] == '-' && (std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.');
}

} // namespace

std::string command_line_usage(const std::string& program)
{
    return "usage: " + program + " [-h] [-s] [-p PORT] [--no-gui]\n";
}

CommandLineResult parse_command_line(const std::string& program, const std::vector<std::string>& args)
{
    CommandLineResult result;
    std::vector<std::string> unrecognized;

    const auto error = [&](const std::string& message) {
        result.outcome = CommandLineResult::Outcome::Error;
        result.output = command_line_usage(program) + program + ": error: " + message + "\n";
        return result;
    };

    const auto find_short = [](const std::string& name) -> const OptionSpec* {
        for (const auto& option : kOptions) {
            if (option.short_name && name == option.short_name)
                return &option;
        }
        return nullptr;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const OptionSpec* spec = nullptr;
        std::optional<std::string> attached;

        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            const auto eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            std::vector<const OptionSpec*> matches;
            for (const auto& option : kOptions) {
                const std::string long_name = option.long_name;
                if (long_name == name) {
                    matches = {&option};
                    break;
                }
                if (long_name.rfind(name, 0) == 0)
                    matches.push_back(&option);
            }
            if (matches.size() > 1) {
                std::string names;
                for (const auto* m : matches)
                    names += std::string(names.empty() ? "" : ", ") + m->long_name;
                return error("ambiguous option: " + name + " could match " + names);
            }
            if (matches.size() == 1) {
                spec = matches[0];
                if (eq != std::string::npos)
                    attached = arg.substr(eq + 1);
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' && !looks_like_negative_number(arg)) {
            // "-p=5" as "-p 5"; otherwise what follows the letter is the
            // option's value or, after a flag, more flags ("-sp 5", "-sh").
            const auto eq = arg.find('=');
            if (eq != std::string::npos && find_short(arg.substr(0, eq))) {
                spec = find_short(arg.substr(0, eq));
                attached = arg.substr(eq + 1);
            } else if ((spec = find_short(arg.substr(0, 2))) && arg.size() > 2) {
                attached = arg.substr(2);
            }
        }

        if (!spec) {
            unrecognized.push_back(arg);
            continue;
        }
        const auto shown = [](const OptionSpec* option) {
            return option->short_name ? std::string(option->short_name) + "/" + option->long_name
                                      : std::string(option->long_name);
        };
        // Text after a short flag names more short flags ("-sh", "-sp 5"); the
        // whole argument is checked before any of it takes effect.
        std::vector<std::pair<const OptionSpec*, std::optional<std::string>>> steps;
        const bool short_form = arg.rfind("--", 0) != 0;
        while (true) {
            if (spec->takes_value || !attached) {
                steps.emplace_back(spec, attached);
                break;
            }
            const OptionSpec* next =
                short_form && !attached->empty() ? find_short(std::string("-") + (*attached)[0]) : nullptr;
            if (!next)
                return error("argument " + shown(spec) + ": ignored explicit argument '" + *attached + "'");
            steps.emplace_back(spec, std::nullopt);
            spec = next;
            attached = attached->size() > 1 ? std::optional(attached->substr(1)) : std::nullopt;
        }
        for (const auto& [option, text] : steps) {
            const std::string long_name = option->long_name;
            if (long_name == "--help") {
                result.outcome = CommandLineResult::Outcome::Help;
                result.output = command_line_usage(program) + "\n"
                    "options:\n"
                    "  -h, --help            show this help message and exit\n"
                    "  -s, --socket          Start socket service for data access by other programs\n"
                    "  -p PORT, --port PORT  Set socket service port (default: "
                    + std::to_string(SOCKET_DEFAULT_PORT) + ")\n"
                    "  --no-gui              Force disable GUI\n";
                return result;
            }
            if (long_name == "--socket") {
                result.options.socket = true;
                continue;
            }
            if (long_name == "--no-gui") {
                result.options.no_gui = true;
                continue;
            }
            std::string value;
            if (text) {
                value = *text;
            } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-'
                                               || looks_like_negative_number(args[i + 1]))) {
                value = args[++i];
            } else {
                return error("argument " + shown(option) + ": expected one argument");
            }
            const auto port = parse_int(value);
            if (!port)
                return error("argument " + shown(option) + ": invalid int value: '" + value + "'");
            result.options.port = port;
        }
    }

    if (!unrecognized.empty()) {
        std::string joined;
        for (const auto& arg : unrecognized)
            joined += (joined.empty() ? "" : " ") + arg;
        return error("unrecognized arguments: " + joined);
    }
    return result;
}

} // namespace tessivar
