// Which graphics adapter a camera decoder opens on: CORVANTINE_CAMERA_ADAPTER,
// read anew at every opening.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "decoding_support.h"
#include "obs_host.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "support/platform_calls.h"

namespace corvantine::plugin {
namespace {

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using corvantine::test::device_call_count;
using test_support::ScopedVariable;

// One row of the table. `label` names the test instance, both in failure output through `PrintTo`
// and as the suffix given by the instantiation's lambda, so each label must be unique. A `value`
// of `std::nullopt` means the variable is unset rather than empty.
struct AdapterCase {
    const char* label;
    std::optional<std::string> value;
    // The adapter the decoder runs on, or else the opening's failure text.
    const char* adapter;
    // Null whenever `adapter` is set. When set, it is compared whole against the error text of the
    // failed opening.
    const char* failure;
    // Makes gtest print the label instead of the raw bytes of the row.
    friend void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.label; }
};

// The machine: an adapter without HEVC first, then two that decode it.
constexpr const char* kPlain = "Plain Display Adapter";
// These descriptions must match the wide names given in `SetUp`, because they are compared with
// what the decoder reports.
constexpr const char* kIntel = "Intel Arc A380";
constexpr const char* kNvidia = "NVIDIA GeForce RTX 4070";

// Two failure texts are expected. A value that parses but names no adapter gives "no graphics
// adapter", with the LUID in lowercase hex. A value that does not parse, or an index past the
// list, echoes the variable's raw value. For example, "0x700000001" parses to high part 7 and low
// part 1 and matches neither LUID. "0x10000000000000000" has 17 hex digits, overflows 64 bits and
// gets the echoing text. Blanks are not trimmed, and a capital X is refused.
const AdapterCase kAdapterCases[] = {
    {"unset", std::nullopt, kIntel, nullptr},
    {"not_text", "\xff", kIntel, nullptr},
    {"luid_mixed_case", "0x1A2b", kIntel, nullptr},
    {"luid_plus", "0x+1F", kNvidia, nullptr},
    {"luid_lower", "0x1f", kNvidia, nullptr},
    {"luid_leading_zeros", "0x000000000000000000001f", kNvidia, nullptr},
    {"luid_high_part", "0x700000001", nullptr, "no graphics adapter 0x700000001"},
    {"luid_unknown", "0x63", nullptr, "no graphics adapter 0x63"},
    {"luid_largest", "0xFFFFFFFFFFFFFFFF", nullptr, "no graphics adapter 0xffffffffffffffff"},
    {"luid_too_long", "0x10000000000000000", nullptr,
     "CORVANTINE_CAMERA_ADAPTER 0x10000000000000000: no such graphics adapter"},
    {"luid_no_digits", "0x", nullptr, "CORVANTINE_CAMERA_ADAPTER 0x: no such graphics adapter"},
    {"luid_plus_only", "0x+", nullptr, "CORVANTINE_CAMERA_ADAPTER 0x+: no such graphics adapter"},
    {"luid_minus", "0x-1", nullptr, "CORVANTINE_CAMERA_ADAPTER 0x-1: no such graphics adapter"},
    {"luid_two_plus", "0x++1", nullptr, "CORVANTINE_CAMERA_ADAPTER 0x++1: no such graphics adapter"},
    {"luid_letter", "0x1g", nullptr, "CORVANTINE_CAMERA_ADAPTER 0x1g: no such graphics adapter"},
    {"luid_capital_x", "0X1F", nullptr, "CORVANTINE_CAMERA_ADAPTER 0X1F: no such graphics adapter"},
    {"index_first", "0", nullptr, "Plain Display Adapter does not decode HEVC"},
    {"index", "1", kIntel, nullptr},
    {"index_plus", "+2", kNvidia, nullptr},
    {"index_leading_zeros", "002", kNvidia, nullptr},
    {"index_past_end", "3", nullptr, "CORVANTINE_CAMERA_ADAPTER 3: no such graphics adapter"},
    {"index_largest", "18446744073709551615", nullptr,
     "CORVANTINE_CAMERA_ADAPTER 18446744073709551615: no such graphics adapter"},
    {"index_too_long", "18446744073709551616", nullptr,
     "CORVANTINE_CAMERA_ADAPTER 18446744073709551616: no such graphics adapter"},
    {"empty", "", nullptr, "CORVANTINE_CAMERA_ADAPTER : no such graphics adapter"},
    {"plus_only", "+", nullptr, "CORVANTINE_CAMERA_ADAPTER +: no such graphics adapter"},
    {"minus_only", "-", nullptr, "CORVANTINE_CAMERA_ADAPTER -: no such graphics adapter"},
    {"minus_index", "-1", nullptr, "CORVANTINE_CAMERA_ADAPTER -1: no such graphics adapter"},
    {"two_plus", "++1", nullptr, "CORVANTINE_CAMERA_ADAPTER ++1: no such graphics adapter"},
    {"word", "nvidia", nullptr, "CORVANTINE_CAMERA_ADAPTER nvidia: no such graphics adapter"},
    {"blank_before", " 1", nullptr, "CORVANTINE_CAMERA_ADAPTER  1: no such graphics adapter"},
    {"blank_after", "1 ", nullptr, "CORVANTINE_CAMERA_ADAPTER 1 : no such graphics adapter"},
};

class AdapterMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // The first adapter has LUID low part 5 and no profiles, so it cannot decode HEVC. With
        // the variable unset, the decoder therefore lands on the second adapter.
        auto plain = cp::hevc_adapter(L"Plain Display Adapter", {0x5, 0});
        plain.profiles.clear();
        // List order fixes the indexes: 0 is the plain adapter, 1 the second, 2 the third. Their
        // LUIDs 0x1A2B and 31 (0x1f) are what the "0x" rows select.
        cp::set_adapters({plain, cp::hevc_adapter(L"Intel Arc A380", {0x1A2B, 0}, 0x8086),
                          cp::hevc_adapter(L"NVIDIA GeForce RTX 4070", {31, 0})});
    }
    void TearDown() override {
        // Injected call failures are cleared so they cannot reach the next test. The count of live
        // objects checks that each device object the opening created was released, whether it
        // succeeded or failed.
        cp::clear_failures();
        EXPECT_EQ(cp::live_objects(), 0);
    }
};

class AdapterVariable : public AdapterMachine, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(AdapterVariable, NamesTheAdapterOrRefuses) {
    const AdapterCase& c = GetParam();
    const auto stream = test_support::idr_restart();
    ScopedVariable variable("CORVANTINE_CAMERA_ADAPTER", c.value);
    auto& host = test::ObsHost::get();
    // Lines are cleared here so that only this opening's log lines are counted below.
    host.clear_lines();
    auto decoder = open_camera_decoder(stream.config, 2);
    if (c.adapter != nullptr) {
        ASSERT_TRUE(decoder) << decoder.error();
        EXPECT_EQ(decoder->adapter().description, c.adapter);
        // A successful opening logs exactly one tagged line, naming the adapter. A refused opening
        // logs none.
        EXPECT_EQ(host.lines_containing("[corvantine-camera]"),
                  std::vector<std::string>{std::string("[corvantine-camera] decoding on ") + c.adapter});
    } else {
        ASSERT_FALSE(decoder);
        EXPECT_EQ(decoder.error(), c.failure);
        EXPECT_TRUE(host.lines_containing("[corvantine-camera]").empty());
    }
}

// Each row's label becomes the test name, so labels must be valid in a test name.
INSTANTIATE_TEST_SUITE_P(Values, AdapterVariable, ::testing::ValuesIn(kAdapterCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The variable is read at every opening, not once.
TEST_F(AdapterMachine, IsReadAgainAtEachOpening) {
    const auto stream = test_support::idr_restart();
    // Each value names a different adapter than the one before. The last value repeats the second
    // adapter by LUID after index 2, so a value read once and kept would fail here.
    for (const auto& [value, adapter] : {std::pair{"1", kIntel}, std::pair{"2", kNvidia}, std::pair{"0x1a2b", kIntel}}) {
        // Scoped to one loop pass: the variable is restored before the next value is set.
        ScopedVariable variable("CORVANTINE_CAMERA_ADAPTER", value);
        auto decoder = open_camera_decoder(stream.config, 2);
        ASSERT_TRUE(decoder) << value << ": " << decoder.error();
        EXPECT_EQ(decoder->adapter().description, adapter) << value;
    }
}

// Enumeration fails even though the index "1" is valid. The error carries the system's message and
// the failing HRESULT rather than the "no such graphics adapter" text.
TEST_F(AdapterMachine, AnIndexFailsWithTheListingsOwnText) {
    const auto stream = test_support::idr_restart();
    ScopedVariable variable("CORVANTINE_CAMERA_ADAPTER", "1");
    fail_device_call("IDXGIFactory1::EnumAdapters1", E_OUTOFMEMORY);
    auto decoder = open_camera_decoder(stream.config, 2);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error(),
              "DXGI did not list the adapters (Not enough memory resources are available to complete this "
              "operation. (0x8007000E))");
}

// The codec check comes before any device work. The invalid value "nvidia" therefore never
// produces its own error, and no DXGI factory is created.
TEST_F(AdapterMachine, AnH264StreamIsRefusedBeforeTheVariableIsRead) {
    auto stream = test_support::idr_restart();
    stream.config.codec = protocol::VideoCodec::H264;
    ScopedVariable variable("CORVANTINE_CAMERA_ADAPTER", "nvidia");
    auto decoder = open_camera_decoder(stream.config, 2);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error(), "an H.264 stream, and Windows shows HEVC only");
    EXPECT_EQ(device_call_count("CreateDXGIFactory1"), 0);
}

}  // namespace
}  // namespace corvantine::plugin
