// Files on POSIX descriptors, with the Win32 error codes Windows gives for the
// same failures.

#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>


namespace {

// A file handle owns one descriptor.
struct FileObject {
    int fd;
};

DWORD file_error_code(int error, DWORD disposition) {
    switch (error) {
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOENT: return disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING ? ERROR_FILE_NOT_FOUND
                                                                                            : ERROR_PATH_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ERROR_DISK_FULL;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        default: return ERROR_GEN_FAILURE;
    }
}

HANDLE fail_file_call(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

FileObject* file_of(HANDLE handle) {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE ? nullptr : static_cast<FileObject*>(handle);
}

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE template_file) {
    (void)share_mode;
    (void)security_attributes;
    (void)flags_and_attributes;
    if (file_name == nullptr || template_file != nullptr) return fail_file_call(ERROR_INVALID_PARAMETER);
    const int length = WideCharToMultiByte(CP_UTF8, 0, file_name, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return fail_file_call(ERROR_INVALID_NAME);
    std::string path(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, file_name, -1, path.data(), length, nullptr, nullptr);
    path.pop_back();  // the terminator
    if (path.empty()) return fail_file_call(ERROR_PATH_NOT_FOUND);

    const bool read = (desired_access & GENERIC_READ) != 0;
    const bool write = (desired_access & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    switch (creation_disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
        default: return fail_file_call(ERROR_INVALID_PARAMETER);
    }
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return fail_file_call(file_error_code(errno, creation_disposition));
    SetLastError(ERROR_SUCCESS);
    return new FileObject{fd};
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
                      LPOVERLAPPED overlapped) {
    if (bytes_written != nullptr) *bytes_written = 0;
    FileObject* object = file_of(file);
    if (object == nullptr || overlapped != nullptr || (buffer == nullptr && bytes_to_write != 0)) {
        SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A synchronous write is whole or fails, as on Windows.
    const char* at = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytes_to_write) {
        const ssize_t n = ::write(object->fd, at + done, bytes_to_write - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (bytes_written != nullptr) *bytes_written = done;
            SetLastError(file_error_code(errno, OPEN_EXISTING));
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (bytes_written != nullptr) *bytes_written = done;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE object) {
    FileObject* file = file_of(object);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ::close(file->fd);
    delete file;
    return TRUE;
}
