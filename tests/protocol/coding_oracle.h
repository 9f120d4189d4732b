#pragma once
// Asks Python's hashlib, base64 and urllib.parse for the answers to a batch of
// inputs, in one run of the oracle peer.

#include <string>
#include <utility>
#include <vector>

namespace corvantine::test {

// Each request is (operation, input bytes); the answers come in the same order.
std::vector<std::string> ask_coding_oracle(const std::vector<std::pair<std::string, std::string>>& requests);

}  // namespace corvantine::test
