#include "protocol/announce/host_name.h"

#include <windows.h>

#include "common/wide.h"

namespace corvantine::protocol {

Result<std::string, IoError> dns_host_name() {
    WCHAR buffer[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return fail(IoError::os(GetLastError()));
    return from_wide(std::wstring_view(buffer, size));
}

std::string host_name_or_empty() {
    auto name = dns_host_name();
    return name ? std::move(*name) : std::string();
}

}  // namespace corvantine::protocol
