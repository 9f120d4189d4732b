#pragma once
// Waits for a condition the code under test brings about on its own threads,
// however slowly a loaded machine gets there within the bound.

#include <chrono>
#include <thread>

namespace corvantine::test {

// Polls every 5 ms up to `within` (10 s unless given); true once the condition holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace corvantine::test
