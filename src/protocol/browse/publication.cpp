/*
 * Orders resolved cameras and keeps one per camera id. Entries are first sorted by address class,
 * then instance name bytes, then address number. The first entry of each id in that order is kept,
 * so an ordinary address beats link-local and loopback, and the kept entries are then re-sorted by
 * name alone.
 */
#include "protocol/browse/publication.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace corvantine::protocol {

namespace {

// Rank 0 is ordinary, 1 is 169.254.x.x link-local and 2 is 127.x.x.x loopback; lower ranks sort
// first.
int address_class(const std::array<std::uint8_t, 4>& ipv4) {
    if (ipv4[0] == 127) return 2;
    if (ipv4[0] == 169 && ipv4[1] == 254) return 1;
    return 0;
}

std::uint32_t address_number(const std::array<std::uint8_t, 4>& ipv4) {
    return (std::uint32_t{ipv4[0]} << 24) | (std::uint32_t{ipv4[1]} << 16) | (std::uint32_t{ipv4[2]} << 8) |
           std::uint32_t{ipv4[3]};
}

// Byte order of texts: std::string compares chars, which may be signed.
bool bytes_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace

bool compare_browse_entries(const BrowsedCamera& a, const BrowsedCamera& b) {
    const int class_a = address_class(a.ipv4), class_b = address_class(b.ipv4);
    if (class_a != class_b) return class_a < class_b;
    if (bytes_less(a.instance_name, b.instance_name)) return true;
    if (bytes_less(b.instance_name, a.instance_name)) return false;
    return address_number(a.ipv4) < address_number(b.ipv4);
}

std::vector<BrowsedCamera> published_cameras(std::vector<BrowsedCamera> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), compare_browse_entries);
    std::vector<BrowsedCamera> kept;
    for (BrowsedCamera& candidate : candidates) {
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&](const BrowsedCamera& k) { return k.camera_id == candidate.camera_id; });
        if (!seen) kept.push_back(std::move(candidate));
    }
    // Stable, so entries with equal names keep their class and address order.
    std::stable_sort(kept.begin(), kept.end(), [](const BrowsedCamera& a, const BrowsedCamera& b) {
        return bytes_less(a.instance_name, b.instance_name);
    });
    return kept;
}

}  // namespace corvantine::protocol
