// Percent coding and the id check, against Python's urllib.parse.

#include "protocol/ws/percent_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding_oracle.h"
#include "protocol/wire/utf8.h"

namespace {

using corvantine::protocol::is_valid_id;
using corvantine::protocol::percent_decode;
using corvantine::protocol::percent_encode;

TEST(PercentCoding, KnownValuesRoundTrip) {
    EXPECT_EQ(percent_encode("Gym A/1 \xC3\xA9"), "Gym%20A%2F1%20%C3%A9");
    EXPECT_EQ(percent_decode("Gym%20A%2F1%20%C3%A9"), "Gym A/1 \xC3\xA9");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz"), "%zz");
    EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode("%c3%A9"), "\xC3\xA9") << "either case of hex digits";
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(PercentCoding, AgreesWithPythonsUrllib) {
    std::vector<std::string> inputs = {
        "Gym A/1 \xC3\xA9", "Main-Camera_2.~x", "%25 100% %zz %4", "a+b=c&d?e#f", "\xF0\x9F\x93\xB7 cam",
        "tab\there", "%C3%A9%FF%E2%82", "%%41%", "\xFF\xFE raw", "%ED%A0%80 surrogate",
    };
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
    inputs.push_back(every_byte);
    std::vector<std::pair<std::string, std::string>> requests;
    for (const std::string& text : inputs) {
        requests.emplace_back("quote", text);
        requests.emplace_back("unquote", text);
        requests.emplace_back("unquote", percent_encode(text));
        requests.emplace_back("lossy", text);
    }
    const auto answers = corvantine::test::ask_coding_oracle(requests);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(percent_encode(inputs[i]), answers[4 * i]) << i;
        EXPECT_EQ(percent_decode(inputs[i]), answers[4 * i + 1]) << i;
        EXPECT_EQ(percent_decode(percent_encode(inputs[i])), answers[4 * i + 2]) << i;
        EXPECT_EQ(corvantine::protocol::utf8_lossy(inputs[i]), answers[4 * i + 3]) << i;
    }
}

TEST(IsValidId, ThirtyTwoLowerCaseHexDigits) {
    const std::string good = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(is_valid_id(good));
    EXPECT_FALSE(is_valid_id(good.substr(1))) << "31 digits";
    EXPECT_FALSE(is_valid_id(good + "0")) << "33 digits";
    EXPECT_FALSE(is_valid_id("0123456789ABCDEF0123456789abcdef")) << "upper case";
    EXPECT_FALSE(is_valid_id("0123456789abcdeg0123456789abcdef"));
    EXPECT_FALSE(is_valid_id(""));
    EXPECT_FALSE(is_valid_id(std::string("0123456789abcdef0123456789abcde\0", 32)));
}

}  // namespace
