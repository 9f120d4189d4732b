#pragma once
// The failure of every decoder operation: a stream fault or an owned English sentence.

#include <string>
#include <utility>
#include <variant>

#include "common/result.h"
#include "decoder/stream_fault.h"

namespace corvantine::decoder {

class DecodeError {
public:
    DecodeError(StreamFault fault) : value_(fault) {}
    static DecodeError message(std::string text) { return DecodeError(std::move(text)); }

    bool is_fault() const { return value_.index() == 0; }
    const StreamFault& fault() const { return std::get<0>(value_); }
    const std::string& message() const { return std::get<1>(value_); }

    // General wording: "the stream is outside what quarlet reads (...)" or the message.
    std::string fmt() const;

    friend bool operator==(const DecodeError& a, const DecodeError& b) { return a.value_ == b.value_; }

private:
    explicit DecodeError(std::string text) : value_(std::move(text)) {}
    std::variant<StreamFault, std::string> value_;
};

// Camera wording: "the stream is not one a Corvantine Camera sends (...)" or the message.
std::string describe_for_camera(const DecodeError& error);

template <class T>
using DecodeResult = Result<T, DecodeError>;

inline Failure<DecodeError> fail_message(std::string text) {
    return fail(DecodeError::message(std::move(text)));
}

}  // namespace corvantine::decoder
