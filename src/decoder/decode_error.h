#pragma once
// The failure of every decoder operation: a stream fault or an owned English sentence.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "decoder/stream_fault.h"

namespace corvantine::decoder {

class DecodeError {
public:
    DecodeError(StreamFault fault) : is_fault_(true), fault_(fault) {}
    static DecodeError message(std::string text) { return DecodeError(std::move(text)); }
    // A message about a failed Windows call, which keeps the call's HRESULT.
    static DecodeError windows(std::string text, std::int32_t code) {
        DecodeError error(std::move(text));
        error.windows_code_ = code;
        return error;
    }

    bool is_fault() const { return is_fault_; }
    const StreamFault& fault() const { return fault_; }       // only for a fault
    const std::string& message() const { return message_; }  // only for a message
    // The HRESULT of the Windows call that failed, when a call did.
    std::optional<std::int32_t> windows_code() const { return windows_code_; }

    // General wording: "the stream is outside what quarlet reads (...)" or the message.
    std::string fmt() const;

    friend bool operator==(const DecodeError& a, const DecodeError& b) {
        if (a.is_fault_ != b.is_fault_) return false;
        return a.is_fault_ ? a.fault_ == b.fault_ : a.message_ == b.message_;
    }

private:
    explicit DecodeError(std::string text) : message_(std::move(text)) {}

    // Two plain members rather than a variant: one is always empty.
    bool is_fault_ = false;
    StreamFault fault_;
    std::string message_;
    std::optional<std::int32_t> windows_code_;
};

// Camera wording: "the stream is not one a Corvantine Camera sends (...)" or the message.
std::string describe_for_camera(const DecodeError& error);

template <class T>
using DecodeResult = Result<T, DecodeError>;

inline Failure<DecodeError> fail_message(std::string text) {
    return fail(DecodeError::message(std::move(text)));
}

}  // namespace corvantine::decoder
