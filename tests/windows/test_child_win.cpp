// A small Windows console program the process-runner tests start:
//   test_child args A B ...     prints each argument on a line of its own
//   test_child env NAME         prints the variable's value
//   test_child exit N           ends with status N
//   test_child stderr           prints "out" on standard output, "err" on standard error
//   test_child sleep MS         sleeps
//   test_child family MS        starts "test_child sleep MS" and sleeps MS itself,
//                               after printing the child's process id

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return 2;
    const std::wstring mode = argv[1];
    const auto print = [](const std::wstring& text) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                             nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                            nullptr);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    if (mode == L"args") {
        for (int i = 2; i < argc; ++i)
            print(std::wstring(L"[") + argv[i] + L"]");
        return 0;
    }
    if (mode == L"env" && argc > 2) {
        const wchar_t* value = _wgetenv(argv[2]);
        print(value ? value : L"(unset)");
        return 0;
    }
    if (mode == L"exit" && argc > 2)
        return _wtoi(argv[2]);
    if (mode == L"stderr") {
        std::fputs("out\n", stdout);
        std::fputs("err\n", stderr);
        return 0;
    }
    if (mode == L"sleep" && argc > 2) {
        Sleep(static_cast<DWORD>(_wtoi(argv[2])));
        return 0;
    }
    if (mode == L"family" && argc > 2) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = std::wstring(L"\"") + self + L"\" sleep " + argv[2];
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return 3;
        print(std::to_wstring(info.dwProcessId));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        Sleep(static_cast<DWORD>(_wtoi(argv[2])));
        return 0;
    }
    return 2;
}
