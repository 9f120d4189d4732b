// SHA-1 and base64 against Python's hashlib and base64, over the lengths where
// padding and block boundaries change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding_oracle.h"
#include "protocol/ws/base64.h"
#include "protocol/ws/sha1.h"
#include "support/text_bytes.h"

namespace {

using corvantine::test::bytes_of;

TEST(Sha1AndBase64, AgreeWithPython) {
    std::vector<std::string> inputs;
    for (std::size_t n = 0; n <= 130; ++n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + n) & 0xFF));
        inputs.push_back(s);
    }
    inputs.push_back(std::string(1 << 20, '\xA5'));
    inputs.push_back("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    std::vector<std::pair<std::string, std::string>> requests;
    for (const std::string& input : inputs) {
        requests.emplace_back("sha1", input);
        requests.emplace_back("base64", input);
    }
    const auto answers = corvantine::test::ask_coding_oracle(requests);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto digest = corvantine::protocol::sha1(bytes_of(inputs[i]));
        EXPECT_EQ(std::string(digest.begin(), digest.end()), answers[2 * i]) << "length " << inputs[i].size();
        EXPECT_EQ(corvantine::protocol::base64_encode(bytes_of(inputs[i])), answers[2 * i + 1])
            << "length " << inputs[i].size();
    }
}

}  // namespace
