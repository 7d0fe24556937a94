/*
 * Writes the content to a temporary file beside the target and flushes it to disk, then
 * MoveFileExW puts it in place of the target, so the target holds either its old or its new whole
 * content. On any failure the temporary is deleted and a system_error carries the Win32 error code
 * and the target's path.
 */
#include "utils/atomic_file.h"

#include <atomic>
#include <system_error>

#include <windows.h>

namespace tessivar {
namespace {

struct FileHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Closes the handle on every way out of the block, including the throws from fail.
    ~FileHandle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

[[noreturn]] void fail(DWORD error, const std::filesystem::path& path)
{
    throw std::system_error(static_cast<int>(error), std::system_category(), path.string());
}

} // namespace

void write_file_atomically(const std::filesystem::path& path, const std::string& content)
{
    // A name of its own per call, so two writers of one file never share a temporary.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp = path;
    // For "data.json" in process 412 on the third call this gives "data.json.tmp.412.2".
    temp += L".tmp." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter++);
    {
        FileHandle file;
        // The per-user folders it writes to already keep other users out.
        file.handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file.handle == INVALID_HANDLE_VALUE)
            fail(GetLastError(), path);
        std::size_t written = 0;
        while (written < content.size()) {
            // WriteFile takes a DWORD count, so the content goes in chunks of at most 1 GiB; a
            // call that writes nothing counts as failure, so the loop cannot spin forever.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 30));
            DWORD done = 0;
            if (!WriteFile(file.handle, content.data() + written, chunk, &done, nullptr) || done == 0) {
                const DWORD error = GetLastError();
                // The handle is closed before deleting: the file was opened with no sharing, so it
                // cannot be deleted while open. Resetting it keeps the destructor from closing it
                // twice.
                CloseHandle(file.handle);
                file.handle = INVALID_HANDLE_VALUE;
                DeleteFileW(temp.c_str());
                fail(error, path);
            }
            written += done;
        }
        if (!FlushFileBuffers(file.handle)) {
            const DWORD error = GetLastError();
            CloseHandle(file.handle);
            file.handle = INVALID_HANDLE_VALUE;
            DeleteFileW(temp.c_str());
            fail(error, path);
        }
    }
    // The handle was closed at the end of the block above, so the file is free to move;
    // MOVEFILE_WRITE_THROUGH returns only once the move is flushed to disk.
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temp.c_str());
        fail(error, path);
    }
}

} // namespace tessivar
