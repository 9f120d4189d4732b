// The module's source records as OBS 32.0 takes them: registered into the stand-in
// obs.dll, which keeps the first `size` bytes of each over a zeroed 32.0 record.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "plugin/module/register_sources.h"

namespace {

struct Record {
    std::string id;
    size_t size = 0;
    bool filter_add_set = false;
};

std::vector<Record> registered_records() {
    using RecordAt = bool (*)(size_t, const char**, size_t*, bool*);
    const HMODULE obs = GetModuleHandleW(L"obs.dll");
    const FARPROC address = obs != nullptr ? GetProcAddress(obs, "standin_registered_record") : nullptr;
    EXPECT_NE(address, nullptr) << "the stand-in obs.dll";
    std::vector<Record> records;
    if (address == nullptr) return records;
    const auto record_at = reinterpret_cast<RecordAt>(reinterpret_cast<void*>(address));
    const char* id = nullptr;
    Record record;
    while (record_at(records.size(), &id, &record.size, &record.filter_add_set)) {
        record.id = id;
        records.push_back(record);
    }
    return records;
}

TEST(RegisteredRecords, AreObs32RecordsWithTheSendFiltersFilterAdd) {
    corvantine::plugin::register_sources();
    const std::vector<Record> records = registered_records();
    ASSERT_EQ(records.size(), 3u);
    const char* ids[] = {"corvantine_camera", "corvantine_replay", "corvantine_send"};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(records[i].id, ids[i]);
        EXPECT_EQ(records[i].size, 408u);
        // Only the filter is added to a parent; the inputs leave filter_add unset.
        EXPECT_EQ(records[i].filter_add_set, records[i].id == "corvantine_send");
    }
}

}  // namespace
