#pragma once
// Why a watch ended with a failure.

#include <string>

namespace corvantine::plugin {

struct WatchFailure {
    std::string text;
    // Tessary itself failed (connect, handshake, read); false for a mistake in
    // the settings found before any connection, which shows as its own text.
    bool tessary = true;
};

}  // namespace corvantine::plugin
