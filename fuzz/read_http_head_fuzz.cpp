// An upgrade head read off a real socket: it ends exactly after the first blank
// line, never takes a byte past it, holds at most the limit, and a refusal
// matches the bytes (too long only without a blank line within the limit).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/utf8.h"
#include "protocol/ws/http_head.h"
#include "support/socket_pair.h"

using namespace corvantine::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 3 * kMaxHeadBytes) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto [writer, reader] = corvantine::fuzz::socket_pair();
    if (!writer.write_all({data, size}) || !writer.shutdown(SD_SEND)) std::abort();
    constexpr const char* kTooLong = "the head is too long";
    auto head = read_http_head(reader, std::chrono::seconds(5), kTooLong);

    // Before each byte the reader stops when more than the limit is held, so a
    // head whose blank line's last byte is read at a size of at most the limit
    // is whole.
    const std::size_t blank = input.find("\r\n\r\n");
    if (blank != std::string_view::npos && blank + 3 <= kMaxHeadBytes) {
        if (!head || *head != utf8_lossy(input.substr(0, blank + 4))) std::abort();
        // Nothing past the blank line was taken.
        std::vector<std::uint8_t> rest(size - blank - 4);
        if (!rest.empty() && !reader.read_exact(rest)) std::abort();
        if (!std::equal(rest.begin(), rest.end(), data + blank + 4)) std::abort();
        return 0;
    }
    if (head) std::abort();
    if (size > kMaxHeadBytes) {
        if (head.error().text != std::string(kTooLong)) std::abort();
    } else if (head.error().kind != IoErrorKind::UnexpectedEnd) {
        std::abort();
    }
    return 0;
}
