// A reply of the USB multiplexer service read off a real socket agrees with
// the same bytes read in memory, and takes exactly its 16 + L bytes: what
// follows stays in the socket.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "protocol/usbmux/usbmux_message.h"
#include "support/socket_pair.h"

using namespace corvantine::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::span<const std::uint8_t> input(data, size);
    auto [writer, reader] = corvantine::fuzz::socket_pair();
    if (!writer.write_all(input) || !writer.shutdown(SD_SEND)) std::abort();
    const auto result = usbmux_read_result(reader, {}, std::chrono::seconds(5));

    // The same bytes read in memory.
    if (size < kUsbmuxHeaderBytes) {
        if (result || result.error().kind != IoErrorKind::UnexpectedEnd) std::abort();
        return 0;
    }
    const auto length = usbmux_body_length(input.first<kUsbmuxHeaderBytes>());
    if (!length) {
        if (result || result.error().text != length.error().text) std::abort();
        return 0;
    }
    if (size < kUsbmuxHeaderBytes + *length) {
        if (result || result.error().kind != IoErrorKind::UnexpectedEnd) std::abort();
        return 0;
    }
    const auto body = read_usbmux_body(input.subspan(kUsbmuxHeaderBytes, *length));
    const auto expected = body ? usbmux_reply_result(*body) : corvantine::Result<void, IoError>(corvantine::fail(body.error()));
    if (result.has_value() != expected.has_value()) std::abort();
    if (!result && (result.error().text != expected.error().text || result.error().kind != expected.error().kind)) {
        std::abort();
    }
    // Nothing past the reply was taken.
    std::vector<std::uint8_t> rest(size - kUsbmuxHeaderBytes - *length);
    if (!rest.empty() && !reader.read_exact(rest)) std::abort();
    if (!std::equal(rest.begin(), rest.end(), input.begin() + static_cast<std::ptrdiff_t>(kUsbmuxHeaderBytes + *length))) {
        std::abort();
    }
    std::uint8_t extra = 0;
    auto end = reader.read({&extra, 1});
    if (!end || *end != 0) std::abort();
    return 0;
}
