// Received hub socket bytes, arriving in two parts through a real socket: the
// hub socket's scan and reader must hand out the messages the range reader
// finds in the whole bytes at once, and fail where it fails with its text,
// unless the frame limit (headers counted) ends the stream first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "plugin/socket/hub_socket.h"
#include "protocol/ws/ws_frame.h"
#include "support/socket_pair.h"

using namespace corvantine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192) return 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    const std::size_t split = std::min<std::size_t>(data[0], bytes.size());

    // What the range reader finds in the whole bytes.
    std::vector<protocol::WsMessage> expected;
    std::optional<protocol::IoError> expected_failure;
    {
        std::vector<std::uint8_t> copy = bytes;
        std::span<std::uint8_t> cursor(copy);
        protocol::WsRangeReader reader;
        while (!cursor.empty()) {
            protocol::WsMessage message;
            auto read = reader.read(cursor, plugin::kHubMessagePayloadLimit, message);
            if (!read) {
                expected_failure = read.error();
                break;
            }
            expected.push_back(std::move(message));
        }
    }

    auto [writer, reader] = fuzz::socket_pair();
    plugin::HubSocket hub(std::move(reader));
    std::size_t handed = 0;
    // One call that waits for the socket, then calls that take what is buffered;
    // false when the hub failed.
    const auto drain = [&](std::uint64_t budget_us) -> bool {
        for (;; budget_us = 0) {
            auto result = plugin::read_ws_message(hub, hub.socket(), budget_us);
            if (!result) {
                const plugin::ReadFailure& failure = result.error();
                if (failure.kind == plugin::ReadFailureKind::TooLong) return false;
                if (failure.kind == plugin::ReadFailureKind::Ended) {
                    // The end comes only after the last whole message, or inside
                    // bytes the range reader found cut short.
                    if (handed != expected.size() && !expected_failure) std::abort();
                    return false;
                }
                if (failure.kind != plugin::ReadFailureKind::BadFrame) std::abort();
                if (handed != expected.size() || !expected_failure || failure.text != expected_failure->text) std::abort();
                return false;
            }
            if (!*result) return true;
            if (handed >= expected.size()) std::abort();
            if ((*result)->opcode != expected[handed].opcode || !std::ranges::equal((*result)->payload, expected[handed].payload)) {
                std::abort();
            }
            ++handed;
        }
    };
    if (split > 0) {
        if (!writer.write_all(std::span(bytes).first(split))) std::abort();
        if (!drain(1'000'000)) return 0;
    }
    if (!writer.write_all(std::span(bytes).subspan(split)) || !writer.shutdown(SD_SEND)) std::abort();
    for (int i = 0; i < 100000; ++i) {
        if (!drain(1'000'000)) return 0;
    }
    std::abort();  // the end of the stream never came
}
