#include "coding_oracle.h"

#include <gtest/gtest.h>

#include "support/run_process.h"

namespace corvantine::test {

namespace {

std::string to_hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

std::vector<std::string> ask_coding_oracle(const std::vector<std::pair<std::string, std::string>>& requests) {
    std::string input;
    for (const auto& [operation, bytes] : requests) input += operation + " " + to_hex(bytes) + "\n";
    const ProcessResult result =
        run_process({CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/coding_oracle.py"}, {}, input);
    EXPECT_EQ(result.exit_code, 0);
    std::vector<std::string> answers;
    for (const std::string& line : split_lines(result.output)) answers.push_back(from_hex(line));
    EXPECT_EQ(answers.size(), requests.size());
    answers.resize(requests.size());
    return answers;
}

}  // namespace corvantine::test
