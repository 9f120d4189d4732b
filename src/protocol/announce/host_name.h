#pragma once
// The computer's DNS host name, the name the module shows itself under to phones.

#include <string>

#include "common/result.h"
#include "protocol/ws/io_error.h"

namespace corvantine::protocol {

// Asks Windows each time; unpaired surrogates become U+FFFD. A name longer
// than 255 units is the system's error, as any other failure.
Result<std::string, IoError> dns_host_name();

// The host name, or the empty text when it cannot be read.
std::string host_name_or_empty();

}  // namespace corvantine::protocol
