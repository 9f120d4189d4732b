#pragma once
// A test fixture that expects every Media Foundation user to leave nothing
// behind: COM left, Media Foundation shut down, the library freed, no COM
// object alive. Failures set by a test are cleared after it.

#include <gtest/gtest.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/com.h>
#include <corvantine_platform/libraries.h>
#include <corvantine_platform/media_foundation.h>

namespace corvantine::test {

inline void expect_nothing_left_on_this_thread() {
    EXPECT_EQ(corvantine_platform::com_entries_on_this_thread(), 0) << "COM left entered";
}

inline void expect_nothing_left() {
    EXPECT_EQ(corvantine_platform::com_entries_on_this_thread(), 0) << "COM left entered";
    EXPECT_EQ(corvantine_platform::media_foundation_starts(), 0) << "Media Foundation left started";
    EXPECT_EQ(corvantine_platform::library_load_count(L"mfplat.dll"), 0) << "mfplat.dll left loaded";
    EXPECT_EQ(corvantine_platform::live_com_objects(), 0) << "COM objects left alive";
}

class MediaFoundationUser : public testing::Test {
protected:
    void TearDown() override {
        expect_nothing_left();
        EXPECT_EQ(corvantine_platform::threads_ended_in_com(), 0);
        corvantine_platform::clear_call_failures();
        corvantine_platform::restore_libraries();
        corvantine_platform::set_aac_decoder_output_piece(0);
    }
};

}  // namespace corvantine::test
