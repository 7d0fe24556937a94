#include "utils/process_runner.h"

#include <algorithm>
#include <cwctype>
#include <memory>
#include <thread>

#include <windows.h>

#include "utils/command_line_win.h"
#include "utils/wide_text_win.h"

namespace tessivar {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const { DeleteProcThreadAttributeList(list); }
};

bool starts_with_name(const std::wstring& entry, std::wstring_view name)
{
    if (entry.size() <= name.size() || entry[name.size()] != L'=')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::towupper(entry[i]) != std::towupper(name[i]))
            return false;
    }
    return true;
}

std::wstring path_from(const std::optional<std::vector<std::string>>& environment)
{
    if (environment) {
        for (const auto& entry : *environment) {
            const std::wstring wide = to_wide(entry);
            if (starts_with_name(wide, L"PATH"))
                return wide.substr(5);
        }
        return L"";
    }
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0)
        return L"";
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
    return path;
}

bool is_file(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program's file: a name with a directory part is taken as it is;
// otherwise the first NAME, NAME.exe or NAME.com along PATH. Batch files are
// never looked up: Windows would run them through cmd.exe, whose own parsing
// of the arguments would undo the quoting below.
std::optional<std::wstring> resolve_program(const std::wstring& name, const std::wstring& path)
{
    if (name.empty())
        return std::nullopt;
    if (name.find_first_of(L"/\\:") != std::wstring::npos)
        return name;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(L';', start), path.size());
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty())
            continue;
        if (dir.back() != L'\\' && dir.back() != L'/')
            dir += L'\\';
        for (const wchar_t* extension : {L"", L".exe", L".com"}) {
            const std::wstring candidate = dir + name + extension;
            if (is_file(candidate))
                return candidate;
        }
    }
    return std::nullopt;
}

// The environment block of CreateProcessW: "NAME=value" entries, each ended by
// a zero, the block by one more; sorted by name as Windows expects.
std::wstring environment_block(const std::vector<std::string>& environment)
{
    std::vector<std::wstring> entries;
    for (const auto& entry : environment)
        entries.push_back(to_wide(entry));
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

struct Child {
    OwnedHandle process;
    OwnedHandle job;    // the child and everything it starts
    OwnedHandle output; // read end of the child's stdout (+stderr); empty when discarded
};

OwnedHandle open_null(DWORD access)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE handle =
        CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

std::optional<Child> spawn(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                           bool capture, bool standard_output_only)
{
    if (argv.empty())
        return std::nullopt;
    const auto program = resolve_program(to_wide(argv[0]), path_from(env));
    if (!program)
        return std::nullopt;

    const OwnedHandle input = open_null(GENERIC_READ);
    OwnedHandle read_end;
    OwnedHandle write_end;
    if (capture) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read_raw = nullptr;
        HANDLE write_raw = nullptr;
        if (!CreatePipe(&read_raw, &write_raw, &inherit, 0))
            return std::nullopt;
        read_end.reset(read_raw);
        write_end.reset(write_raw);
        SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0); // our end stays ours
    } else {
        write_end = open_null(GENERIC_WRITE);
    }
    const OwnedHandle null_error = standard_output_only ? open_null(GENERIC_WRITE) : OwnedHandle();
    const HANDLE error_handle = standard_output_only ? null_error.get() : write_end.get();
    if (!input || !write_end || !error_handle)
        return std::nullopt;

    // Only these handles pass to the child, whatever else is inheritable.
    HANDLE inherited[3] = {input.get(), write_end.get(), error_handle};
    const DWORD inherited_count = error_handle == write_end.get() ? 2 : 3;
    SIZE_T attribute_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<unsigned char> attribute_buffer(attribute_size);
    auto* raw_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    if (!InitializeProcThreadAttributeList(raw_list, 1, 0, &attribute_size))
        return std::nullopt;
    const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> attributes(raw_list);
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr))
        return std::nullopt;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = error_handle;
    startup.lpAttributeList = attributes.get();

    std::wstring command_line = windows_command_line(argv);
    std::wstring block;
    if (env)
        block = environment_block(*env);

    // A job holds the child and whatever it starts, so that a time-out ends all
    // of them; the child starts suspended until it is in the job. Its own
    // process group keeps our console's Ctrl+C away from it.
    Child child;
    child.job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!child.job)
        return std::nullopt;
    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW
                        | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        env ? block.data() : nullptr, nullptr, &startup.StartupInfo, &info))
        return std::nullopt;
    child.process.reset(info.hProcess);
    const OwnedHandle thread(info.hThread);
    if (!AssignProcessToJobObject(child.job.get(), child.process.get())) {
        // Without the job a time-out could not reach what it starts: not run.
        TerminateProcess(child.process.get(), 1);
        WaitForSingleObject(child.process.get(), INFINITE);
        return std::nullopt;
    }
    ResumeThread(thread.get());
    child.output = std::move(read_end);
    return child;
}

// Reads what the pipe holds now without blocking; false once it is closed.
bool read_available(HANDLE pipe, bool keep, std::string& output)
{
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return false; // broken: every writer has gone
        if (available == 0)
            return true;
        char buffer[4096];
        DWORD n = 0;
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr))
            return false;
        if (keep)
            output.append(buffer, n);
    }
}

} // namespace

std::wstring windows_command_line(const std::vector<std::string>& argv)
{
    std::wstring line;
    for (const auto& arg : argv) {
        if (!line.empty())
            line += L' ';
        const std::wstring wide = to_wide(arg);
        if (!wide.empty() && wide.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += wide;
            continue;
        }
        // The rules of CommandLineToArgvW and the C runtime: backslashes are
        // literal unless a quote follows; then they are doubled, and the quote
        // escaped.
        line += L'"';
        std::size_t backslashes = 0;
        for (const wchar_t c : wide) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') {
                line.append(backslashes * 2 + 1, L'\\');
            } else {
                line.append(backslashes, L'\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    ProcessResult result;
    auto child = spawn(argv, options.environment, true, options.standard_output_only);
    if (!child)
        return result;
    result.started = true;

    using clock = std::chrono::steady_clock;
    const std::optional<clock::time_point> deadline =
        options.timeout ? std::optional(clock::now() + *options.timeout) : std::nullopt;
    // Drain the output while waiting, so a talkative program never blocks on a
    // full pipe.
    bool pipe_open = true;
    for (;;) {
        DWORD slice = 50;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
            slice = static_cast<DWORD>(std::clamp<long long>(left, 0, 50));
        }
        if (WaitForSingleObject(child->process.get(), slice) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(child->process.get(), &code);
            result.exit_code = static_cast<int>(code);
            break;
        }
        if (deadline && clock::now() >= *deadline) {
            TerminateJobObject(child->job.get(), 1);
            WaitForSingleObject(child->process.get(), INFINITE);
            result.timed_out = true;
            break;
        }
        if (pipe_open)
            pipe_open = read_available(child->output.get(), options.keep_output, result.output);
    }
    // Whatever the program left in the pipe after it ended (a program it
    // started may hold the pipe open: only what is there now is read).
    if (pipe_open && !result.timed_out)
        read_available(child->output.get(), options.keep_output, result.output);
    return result;
}

bool start_process(const std::vector<std::string>& argv)
{
    // Its output goes nowhere; the handles close here and the program runs on.
    return spawn(argv, std::nullopt, false, false).has_value();
}

} // namespace tessivar
