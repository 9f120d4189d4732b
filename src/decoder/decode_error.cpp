#include "decoder/decode_error.h"

namespace corvantine::decoder {
namespace {

std::string worded(const StreamFault& fault, std::string_view lead) {
    std::string text(lead);
    text += fault.kind == StreamFaultKind::tools ? " (tools: " : " (";
    text += fault.text();
    text += ')';
    return text;
}

}  // namespace

std::string DecodeError::fmt() const {
    if (!is_fault()) return message();
    return worded(fault(), "the stream is outside what quarlet reads");
}

std::string describe_for_camera(const DecodeError& error) {
    if (!error.is_fault()) return error.message();
    return worded(error.fault(), "the stream is not one a Corvantine Camera sends");
}

}  // namespace corvantine::decoder
