#include "plugin/source/timing_log_file.h"

#include <obs-module.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/wide.h"
#include "common/windows_error.h"
#include "plugin/lib/config_dir.h"
#include "plugin/lib/file_error_text.h"
#include "plugin/lib/log.h"

namespace corvantine::plugin {

namespace {

bool is_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Bytes of the UTF-8 sequence that `lead` starts, as far as the text holds them.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const std::size_t wanted = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
    std::size_t length = 1;
    while (length < wanted && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        ++length;
    }
    return length;
}

std::string join(const std::string& folder, const std::string& file) {
    if (folder.empty()) return file;
    const char last = folder.back();
    return last == '/' || last == '\\' ? folder + file : folder + "/" + file;
}

}  // namespace

std::string timing_log_name(std::string_view watch_name) {
    std::string name;
    for (std::size_t at = 0; at < watch_name.size() && name.size() < kTimingLogNameBytes;) {
        const unsigned char c = static_cast<unsigned char>(watch_name[at]);
        if (is_safe(c)) {
            name.push_back(static_cast<char>(c));
            ++at;
        } else {
            name.push_back('_');
            at += sequence_length(watch_name, at);
        }
    }
    if (name.find_first_not_of('.') == std::string::npos) return "camera";
    return name;
}

std::string counter_text(TimingLogCounter counter) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(counter % 10)));
        counter /= 10;
    } while (counter != 0);
    return digits;
}

TimingLogCounter timing_log_counter_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<TimingLogCounter>(ms) : 0;
}

Result<CreatedTimingLog, std::string> create_timing_log(const std::string& folder, std::string_view name,
                                                        TimingLogCounter counter) {
    const std::string stem = timing_log_name(name);
    for (;;) {
        std::string path = join(folder, stem + "-" + counter_text(counter) + "-frames.csv");
        const std::wstring wide = to_wide(path);
        HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return CreatedTimingLog{FileHandle(file), std::move(path), counter};
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return fail(os_error_text(code));
        ++counter;
    }
}

std::optional<TimingLog> open_timing_log(const std::string& folder, std::string_view name) {
    std::error_code error;
    std::filesystem::create_directories(path_from_utf8(folder), error);
    if (error) {
        log_to_obs(LOG_ERROR, "timing log not written: " + file_error_text(error));
        return std::nullopt;
    }
    auto created = create_timing_log(folder, name, timing_log_counter_now());
    if (!created) {
        log_to_obs(LOG_ERROR, "timing log not written: " + created.error());
        return std::nullopt;
    }
    std::optional<TimingLog> log(std::in_place, std::move(created->file));
    log->write(kTimingLogHeader);
    log->write("\n");
    return log;
}

}  // namespace corvantine::plugin
