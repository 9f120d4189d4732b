#pragma once
// Why a watch ended with a failure.

#include <optional>
#include <string>

namespace corvantine::plugin {

struct WatchFailure {
    std::string text;
    // Tessary itself failed (connect, handshake, read); false for a mistake in
    // the settings found before any connection, which shows as its own text.
    bool tessary = true;
    // The status line when Tessary answered the watch with a refusal.
    std::optional<std::string> refused_status;
};

}  // namespace corvantine::plugin
