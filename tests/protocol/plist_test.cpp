// The property-list reader: its edge cases as a table of documents, the nesting
// bound, and the documents Python's plistlib writes as the oracle.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/usbmux/plist_reader.h"
#include "protocol/usbmux/plist_request.h"
#include "support/ascii_name.h"
#include "support/run_process.h"

namespace {

using corvantine::protocol::kMaxPlistDepth;
using corvantine::protocol::parse_plist;
using corvantine::protocol::PlistValue;

PlistValue str(std::string text) { return PlistValue(std::move(text)); }
PlistValue num(std::uint64_t n) { return PlistValue(n); }
PlistValue other() { return PlistValue(); }
PlistValue dict(PlistValue::Pairs pairs) { return PlistValue::dict(std::move(pairs)); }
PlistValue array(std::vector<PlistValue> items) { return PlistValue::array(std::move(items)); }

std::string doc(const std::string& inside) { return "<plist version=\"1.0\">" + inside + "</plist>"; }

struct PlistCase {
    const char* label;
    std::string text;
    std::optional<PlistValue> expected;  // nothing: the document is refused
};

void PrintTo(const PlistCase& c, std::ostream* out) { corvantine::test::print_quoted_ascii(c.label, out); }

class PlistTable : public testing::TestWithParam<PlistCase> {};

TEST_P(PlistTable, ReadsAsExpected) {
    const PlistCase& c = GetParam();
    EXPECT_EQ(parse_plist(c.text), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, PlistTable,
    testing::Values(
        PlistCase{"self_closing_dict", doc("<dict/>"), dict({})},
        PlistCase{"self_closing_dict_spaced", doc("<dict />"), dict({})},
        PlistCase{"empty_dict", doc("<dict></dict>"), dict({})},
        PlistCase{"empty_array", doc("<array/>"), array({})},
        PlistCase{"empty_array_pair", doc("<array></array>"), array({})},
        PlistCase{"empty_string", doc("<string/>"), str("")},
        PlistCase{"empty_string_pair", doc("<string></string>"), str("")},
        PlistCase{"integer_spaces", doc("<integer> 42 </integer>"), num(42)},
        PlistCase{"integer_plus", doc("<integer>+7</integer>"), num(7)},
        PlistCase{"integer_largest", doc("<integer>18446744073709551615</integer>"), num(UINT64_MAX)},
        PlistCase{"integer_overflow", doc("<integer>18446744073709551616</integer>"), std::nullopt},
        PlistCase{"integer_empty", doc("<integer></integer>"), std::nullopt},
        PlistCase{"integer_minus", doc("<integer>-1</integer>"), std::nullopt},
        PlistCase{"integer_sign_alone", doc("<integer>+</integer>"), std::nullopt},
        PlistCase{"integer_letters", doc("<integer>4x</integer>"), std::nullopt},
        PlistCase{"integer_inner_space", doc("<integer>4 2</integer>"), std::nullopt},
        PlistCase{"integer_self_closing", doc("<integer/>"), other()},
        PlistCase{"integer_unicode_spaces", doc("<integer>\u00a0\u2003 42\u3000</integer>"), num(42)},
        PlistCase{"integer_not_white", doc("<integer>\u200b42</integer>"), std::nullopt},
        PlistCase{"tag_name_trimmed", doc("< string >a</string>"), str("a")},
        PlistCase{"slash_then_space_is_name", doc("<dict/ >"), std::nullopt},
        PlistCase{"entities_in_order", doc("<string>&lt;&gt;&quot;&apos;&amp;</string>"), str("<>\"'&")},
        PlistCase{"escaped_entity", doc("<string>&amp;lt;</string>"), str("&lt;")},
        PlistCase{"unknown_entity_kept", doc("<string>&#65;&nbsp;&amp</string>"), str("&#65;&nbsp;&amp")},
        PlistCase{"string_spaces_kept", doc("<string>  a b  </string>"), str("  a b  ")},
        PlistCase{"string_holds_markup", doc("<string><dict/></string>"), str("<dict/>")},
        PlistCase{"other_elements",
             doc("<array><true/><false/><real>1.5</real><data>AAE=</data><date>2020-01-01T00:00:00Z</date>"
                 "<thing>x</thing></array>"),
             array({other(), other(), other(), other(), other(), other()})},
        PlistCase{"other_without_end", doc("<array><real>1.5</array>"), std::nullopt},
        PlistCase{"duplicate_keys", doc("<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>"),
             dict({{"a", num(1)}, {"a", num(2)}})},
        PlistCase{"self_closing_key", doc("<dict><key/><integer>1</integer></dict>"), std::nullopt},
        PlistCase{"dict_without_end", doc("<dict><key>a</key><integer>1</integer>"), std::nullopt},
        PlistCase{"dict_value_missing", doc("<dict><key>a</key></dict>"), std::nullopt},
        PlistCase{"dict_member_not_key", doc("<dict><string>a</string></dict>"), std::nullopt},
        PlistCase{"text_between_tags", doc("\n  stray words <dict>\n<key>k</key> more\n<string>v</string>\n</dict>"),
             dict({{"k", str("v")}})},
        PlistCase{"after_root_ignored", "<plist><string>a</string><junk", str("a")},
        PlistCase{"no_plist_end", "<?xml version=\"1.0\"?><plist><integer>3</integer>", num(3)},
        PlistCase{"attribute_in_tag", doc("<string id=\"1\">a</string>"), std::nullopt},
        PlistCase{"no_plist", "<dict/>", std::nullopt},
        PlistCase{"plist_tag_unclosed", "<plist version", std::nullopt},
        PlistCase{"no_root_value", doc(""), std::nullopt},
        PlistCase{"nested", doc("<dict><key>P</key><dict><key>C</key><string>USB</string></dict>"
                           "<key>L</key><array><integer>1</integer><string>x</string></array></dict>"),
             dict({{"P", dict({{"C", str("USB")}})}, {"L", array({num(1), str("x")})}})}),
    [](const testing::TestParamInfo<PlistCase>& info) { return std::string(info.param.label); });

std::string nested_arrays(std::size_t depth) {
    std::string text = "<plist>";
    for (std::size_t i = 0; i < depth; ++i) text += "<array>";
    for (std::size_t i = 0; i < depth; ++i) text += "</array>";
    return text + "</plist>";
}

TEST(Plist, NestingIsBounded) {
    EXPECT_TRUE(parse_plist(nested_arrays(kMaxPlistDepth)));
    EXPECT_FALSE(parse_plist(nested_arrays(kMaxPlistDepth + 1)));
    // A dict inside the deepest allowed array is one too many, even empty.
    std::string text = nested_arrays(kMaxPlistDepth);
    text.insert(7 + 7 * kMaxPlistDepth, "<dict/>");
    EXPECT_FALSE(parse_plist(text));
}

TEST(Plist, MebibyteOfNestedArraysIsRefused) {
    std::string text = "<plist>";
    while (text.size() < (1u << 20)) text += "<array>";
    EXPECT_FALSE(parse_plist(text));
    EXPECT_FALSE(parse_plist(nested_arrays((1u << 20) / 15)));
}

TEST(Plist, GetTakesTheFirstMatchOfADictOnly) {
    const auto value = parse_plist(doc("<dict><key>K</key><integer>1</integer><key>K</key><integer>2</integer>"
                                       "<key>k</key><integer>3</integer></dict>"));
    ASSERT_TRUE(value);
    ASSERT_NE(value->get("K"), nullptr);
    EXPECT_EQ(*value->get("K"), num(1));
    EXPECT_EQ(*value->get("k"), num(3));
    EXPECT_EQ(value->get("x"), nullptr);
    for (const PlistValue& not_dict : {array({num(1)}), str("K"), num(1), other()}) {
        EXPECT_EQ(not_dict.get("K"), nullptr);
    }
}

// Python's plistlib writes what the service sends: its documents read as written.
TEST(Plist, ReadsWhatPlistlibWrites) {
    const std::string script = R"(
import plistlib, sys, datetime
docs = [
    {"MessageType": "Result", "Number": 0},
    {"MessageType": "Attached", "DeviceID": 18446744073709551615,
     "Properties": {"ConnectionType": "USB", "SerialNumber": "00008110-<&>\"'", "ConnectionSpeed": 480000000,
                    "Flag": True, "Ratio": 0.5, "Blob": b"\x00\x01", "When": datetime.datetime(2020, 1, 2),
                    "Empty": "", "List": [1, "two", [], {}]}},
    {"MessageType": "Detached", "DeviceID": 7},
]
for d in docs:
    sys.stdout.write(plistlib.dumps(d).decode().replace("\n", "\\n") + "\n")
)";
    const auto result = corvantine::test::run_process({CORVANTINE_PYTHON, "-c", script});
    ASSERT_EQ(result.exit_code, 0);
    std::vector<std::string> lines = corvantine::test::split_lines(result.output);
    ASSERT_EQ(lines.size(), 3u);
    for (std::string& line : lines) {
        for (std::size_t at; (at = line.find("\\n")) != std::string::npos;) line.replace(at, 2, "\n");
    }
    EXPECT_EQ(parse_plist(lines[0]), dict({{"MessageType", str("Result")}, {"Number", num(0)}}));
    const PlistValue properties =
        dict({{"Blob", other()},
              {"ConnectionSpeed", num(480000000)},
              {"ConnectionType", str("USB")},
              {"Empty", str("")},
              {"Flag", other()},
              {"List", array({num(1), str("two"), array({}), dict({})})},
              {"Ratio", other()},
              {"SerialNumber", str("00008110-<&>\"'")},
              {"When", other()}});
    EXPECT_EQ(parse_plist(lines[1]), dict({{"DeviceID", num(UINT64_MAX)},
                                           {"MessageType", str("Attached")},
                                           {"Properties", properties}}));
    EXPECT_EQ(parse_plist(lines[2]), dict({{"DeviceID", num(7)}, {"MessageType", str("Detached")}}));
}

// plistlib reads the request body, its keys in order.
TEST(Plist, PlistlibReadsTheRequestBody) {
    const std::string body = corvantine::protocol::plist_request_body(
        "Connect", "<key>DeviceID</key><integer>5</integer><key>PortNumber</key><integer>61495</integer>");
    const std::string script =
        "import plistlib, sys\n"
        "d = plistlib.loads(sys.stdin.buffer.read())\n"
        "print(list(d.items()))\n";
    const auto result = corvantine::test::run_process({CORVANTINE_PYTHON, "-c", script}, {}, body);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output,
              "[('MessageType', 'Connect'), ('DeviceID', 5), ('PortNumber', 61495), "
              "('ClientVersionString', 'Corvantine'), ('ProgName', 'Corvantine')]\n");
    EXPECT_EQ(body.back(), '\n');
    EXPECT_EQ(body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "), 0u);
}

}  // namespace
