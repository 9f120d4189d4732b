#include "plugin/lib/environment.h"

#include <windows.h>

#include <vector>

namespace corvantine::plugin {

std::optional<std::string> environment_text(const wchar_t* name) {
    std::vector<wchar_t> value(64);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // An empty value is set; a missing variable says so.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            const int size = static_cast<int>(length);
            const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), size, nullptr, 0,
                                                  nullptr, nullptr);
            if (bytes <= 0) return std::nullopt;
            std::string text(static_cast<std::size_t>(bytes), '\0');
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), size, text.data(), bytes, nullptr,
                                nullptr);
            return text;
        }
        value.resize(length);  // the size it asked for, with the terminator
    }
}

}  // namespace corvantine::plugin
