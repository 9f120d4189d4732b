/*
 * Loads the plug-in ID from its file in a given folder, or makes a fresh one from the system's
 * random generator and writes it there. A file that cannot be read, is not valid UTF-8 or holds no
 * valid id once trimmed is overwritten. Every failure comes back as an IoError with readable text.
 */
#include "plugin/direct/plugin_id.h"

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "common/windows_error.h"
#include "plugin/lib/config_dir.h"
#include "plugin/lib/file_error_text.h"
#include "protocol/wire/text.h"
#include "protocol/ws/percent_coding.h"

namespace corvantine::plugin {

namespace {

// Windows reads an NTSTATUS through its facility bit.
constexpr std::uint32_t kNtFacilityBit = 0x10000000;

// The error's numeric value is kept as the DWORD code beside its text.
protocol::IoError file_error(const std::error_code& error) {
    return protocol::IoError{protocol::IoErrorKind::Other, file_error_text(error),
                             static_cast<DWORD>(error.value())};
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() catches a read that failed part way; reaching the end of the file is not an error
    // here.
    if (in.bad()) return std::nullopt;
    return text;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

Result<std::string, protocol::IoError> new_plugin_id() {
    std::array<UCHAR, 16> bytes{};
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        // The failing NTSTATUS is handed to hresult_text with the facility bit set.
        const auto code = static_cast<std::uint32_t>(status) | kNtFacilityBit;
        return fail(protocol::IoError{protocol::IoErrorKind::Other, hresult_text(static_cast<HRESULT>(code))});
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (const UCHAR byte : bytes) {
        // High nibble first: the byte 0xA7 becomes "a7", so 16 bytes give 32 digits.
        id.push_back(kDigits[byte >> 4]);
        id.push_back(kDigits[byte & 0x0F]);
    }
    return id;
}

Result<std::string, protocol::IoError> load_or_create_plugin_id(const std::string& folder) {
    const std::filesystem::path dir = path_from_utf8(folder);
    const std::filesystem::path file = dir / kPluginIdFile;
    if (const auto text = read_whole(file); text && protocol::is_valid_utf8(*text)) {
        const std::string_view id = trimmed(*text);
        // Only the trimmed id is returned; the file keeps its surrounding white space.
        if (protocol::is_valid_id(id)) return std::string(id);
    }

    auto id = new_plugin_id();
    if (!id) return id;
    std::error_code error;
    // An existing folder is not an error for create_directories.
    std::filesystem::create_directories(dir, error);
    if (error) return fail(file_error(error));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(id->data(), static_cast<std::streamsize>(id->size()));
    if (out) out.close();
    if (!out) {
        // A failed stream need not set errno, so a zero errno is reported as EIO.
        const int code = errno != 0 ? errno : EIO;
        return fail(file_error(std::error_code(code, std::generic_category())));
    }
    return id;
}

}  // namespace corvantine::plugin
