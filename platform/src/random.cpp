// BCryptGenRandom from the host's random device. A test makes it fail with
// fail_call("BCryptGenRandom", status): the status is answered as it is.

#include <bcrypt.h>

#include <cstdio>

#include "calls.h"

namespace {

constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

}  // namespace

NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, UCHAR* pbBuffer, ULONG cbBuffer, ULONG dwFlags) {
    CORVANTINE_ENTER("BCryptGenRandom");
    if (hAlgorithm != nullptr || dwFlags != BCRYPT_USE_SYSTEM_PREFERRED_RNG || (pbBuffer == nullptr && cbBuffer > 0)) {
        return kInvalidParameter;
    }
    std::FILE* device = std::fopen("/dev/urandom", "rb");
    if (device == nullptr) return kUnsuccessful;
    const std::size_t read = std::fread(pbBuffer, 1, cbBuffer, device);
    std::fclose(device);
    return read == cbBuffer ? 0 : kUnsuccessful;
}
