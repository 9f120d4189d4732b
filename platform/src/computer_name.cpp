// GetComputerNameExW from the host's own name. The DNS host name is the first
// label of what gethostname gives, as Windows keeps the domain apart.

#include <unistd.h>

#include <windows.h>

#include <climits>
#include <cwctype>
#include <string>

#include "calls.h"
#include "utf8.h"

namespace {

std::wstring host_name_bytes_as_wide(const std::string& bytes) {
    std::wstring wide;
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t c;
        std::size_t length;
        if (!corvantine_platform::decode_utf8(bytes, at, c, length)) c = 0xFFFD;
        wide += static_cast<wchar_t>(c);
        at += length;
    }
    return wide;
}

}  // namespace

BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize) {
    if (const auto fault = corvantine_platform::enter_call("GetComputerNameExW")) {
        SetLastError(FAILED(*fault) ? static_cast<DWORD>(HRESULT_CODE(*fault)) : static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (nSize == nullptr || NameType < ComputerNameNetBIOS || NameType >= ComputerNameMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char raw[HOST_NAME_MAX + 1] = {};
    if (gethostname(raw, sizeof raw - 1) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const std::string full(raw);
    const std::size_t dot = full.find('.');
    const std::string label = full.substr(0, dot);
    const std::string domain = dot == std::string::npos ? std::string() : full.substr(dot + 1);
    std::wstring name;
    switch (NameType) {
        case ComputerNameNetBIOS:
        case ComputerNamePhysicalNetBIOS:
            name = host_name_bytes_as_wide(label.substr(0, 15));
            for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
            break;
        case ComputerNameDnsHostname:
        case ComputerNamePhysicalDnsHostname: name = host_name_bytes_as_wide(label); break;
        case ComputerNameDnsDomain:
        case ComputerNamePhysicalDnsDomain: name = host_name_bytes_as_wide(domain); break;
        default: name = host_name_bytes_as_wide(full); break;
    }
    if (lpBuffer == nullptr || *nSize < name.size() + 1) {
        *nSize = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    name.copy(lpBuffer, name.size());
    lpBuffer[name.size()] = 0;
    *nSize = static_cast<DWORD>(name.size());
    return TRUE;
}
