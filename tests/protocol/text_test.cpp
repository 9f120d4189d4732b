// Texts on the wire and the display-name rule, with cuts inside multi-byte
// characters and bytes that are not UTF-8.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "protocol/wire/camera_message.h"
#include "protocol/wire/clean_display_name.h"
#include "protocol/wire/text.h"
#include "wire_test_support.h"

namespace corvantine::protocol::test {
namespace {

using namespace std::string_literals;

const std::string kE9 = "\xc3\xa9";          // é, two bytes
const std::string kEuro = "\xe2\x82\xac";    // €, three bytes
const std::string kEmoji = "\xf0\x9f\x8e\xa5";  // 🎥, four bytes
const std::string kReplacement = "\xef\xbf\xbd";

struct TextCase {
    const char* why;
    std::string text;
    std::string written;  // the text's bytes as written, without the length byte
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.why; }
};

class WrittenText : public testing::TestWithParam<TextCase> {};

TEST_P(WrittenText, IsCutOnACharacterAndReadsBack) {
    const TextCase& c = GetParam();
    Bytes out;
    write_text(c.text, out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], c.written.size());
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), c.written);
    ByteCursor cursor{out};
    auto read = read_text(cursor);
    ASSERT_TRUE(read) << wire_error_text(read.error());
    EXPECT_EQ(*read, c.written);
    EXPECT_EQ(cursor.pos, out.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrittenText,
    testing::Values(
        TextCase{"empty", "", ""}, TextCase{"255 ASCII whole", std::string(255, 'a'), std::string(255, 'a')},
        TextCase{"300 ASCII cut to 255", std::string(300, 'a'), std::string(255, 'a')},
        TextCase{"two-byte character starting at byte 255", std::string(254, 'a') + kE9, std::string(254, 'a')},
        TextCase{"two-byte character ending at byte 255", std::string(253, 'a') + kE9 + "z",
                 std::string(253, 'a') + kE9},
        TextCase{"three-byte character across 255", std::string(253, 'a') + kEuro, std::string(253, 'a')},
        TextCase{"four-byte character across 255", std::string(252, 'a') + kEmoji + "b", std::string(252, 'a')},
        TextCase{"four-byte characters only", [] { std::string s; for (int i = 0; i < 70; ++i) s += kEmoji; return s; }(),
                 [] { std::string s; for (int i = 0; i < 63; ++i) s += kEmoji; return s; }()},
        TextCase{"NUL kept", "a\0b"s, "a\0b"s},
        // Bytes that are not UTF-8 are replaced, one U+FFFD per maximal bad sequence.
        TextCase{"stray continuation byte", "a\x80z", "a" + kReplacement + "z"},
        TextCase{"lone lead byte", "\xc3", kReplacement},
        TextCase{"truncated three-byte sequence", "\xe2\x82z", kReplacement + "z"},
        TextCase{"surrogate", "\xed\xa0\x80", kReplacement + kReplacement + kReplacement},
        TextCase{"overlong", "\xc0\xaf", kReplacement + kReplacement},
        TextCase{"0xFF", "\xff" + kE9, kReplacement + kE9},
        TextCase{"bad byte near the end pushes a replacement past 255", std::string(253, 'a') + "\xff",
                 std::string(253, 'a')},
        TextCase{"bad byte early in a long text", "\xff" + std::string(300, 'a'), kReplacement + std::string(252, 'a')}));

struct NameCase {
    const char* why;
    std::string text;
    std::optional<std::string> cleaned;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.why; }
};

class DisplayName : public testing::TestWithParam<NameCase> {};

TEST_P(DisplayName, IsCleaned) { EXPECT_EQ(clean_display_name(GetParam().text), GetParam().cleaned); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayName,
    testing::Values(
        NameCase{"empty", "", std::nullopt}, NameCase{"spaces only", "   ", std::nullopt},
        NameCase{"Unicode white space only", "\t\n\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85", std::nullopt},
        NameCase{"trimmed", "  Main Camera \t", "Main Camera"},
        NameCase{"trimmed of no-break and ideographic spaces", "\xc2\xa0" "Cam" "\xe3\x80\x80", "Cam"},
        NameCase{"inner space kept", "Platform  A", "Platform  A"},
        NameCase{"70 letters to 63", std::string(70, 'x'), std::string(63, 'x')},
        NameCase{"62 letters and a two-byte character", std::string(62, 'x') + kE9, std::string(62, 'x')},
        NameCase{"61 letters and a two-byte character", std::string(61, 'x') + kE9 + "y", std::string(61, 'x') + kE9},
        NameCase{"cut inside a four-byte character", std::string(60, 'x') + kEmoji, std::string(60, 'x')},
        NameCase{"cut leaves trailing space", std::string(60, 'x') + "   yyy", std::string(60, 'x')},
        NameCase{"cut leaves a trailing no-break space", std::string(61, 'x') + "\xc2\xa0" + "yy", std::string(61, 'x')},
        NameCase{"leading space does not count toward 63", "  " + std::string(63, 'x'), std::string(63, 'x')},
        NameCase{"zero-width space is not white space", "\xe2\x80\x8b", "\xe2\x80\x8b"},
        NameCase{"bad bytes replaced", " a\xff ", "a" + kReplacement},
        NameCase{"bad bytes alone are still a name", "\x80", kReplacement}));

TEST(ReadText, LenientReadEmptiesTheFailedTextAndEveryLaterOne) {
    const Bytes bytes = from_hex("01 41 01 ff 01 43");
    ByteCursor cursor{bytes};
    EXPECT_EQ(read_text_lenient(cursor), "A");
    EXPECT_EQ(read_text_lenient(cursor), "");
    EXPECT_EQ(read_text_lenient(cursor), "");
}

TEST(ReadText, FourByteCharactersAndTheHighestCodePointRead) {
    const Bytes bytes = from_hex("08 f09f8ea5 f48fbfbf");
    ByteCursor cursor{bytes};
    auto text = read_text(cursor);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kEmoji + "\xf4\x8f\xbf\xbf");
}

}  // namespace
}  // namespace corvantine::protocol::test
