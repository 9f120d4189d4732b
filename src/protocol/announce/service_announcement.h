#pragma once
// Registers a service instance by DNS-SD so that browsers on the network find
// it; the registration lasts while its ServiceAnnouncement lives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "protocol/ws/io_error.h"

namespace corvantine::protocol {

struct AnnounceRequest {
    std::string service_type;                   // without the domain: "_corvantine-camera._tcp"
    std::optional<std::string> instance_label;  // absent: the computer's host name
    std::optional<std::string> txt_key;         // absent: no TXT pair
    std::string txt_value;
    std::uint16_t port = 0;
    bool wait = false;  // wait for Windows to confirm the registration
};

struct AnnounceContext;

// The live registration; dropping it withdraws the instance.
class ServiceAnnouncement {
public:
    ServiceAnnouncement(ServiceAnnouncement&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    ServiceAnnouncement& operator=(ServiceAnnouncement&& other) noexcept;
    ~ServiceAnnouncement();

private:
    friend Result<std::pair<ServiceAnnouncement, std::string>, IoError> announce_service(const AnnounceRequest&);
    explicit ServiceAnnouncement(AnnounceContext* context) : context_(context) {}
    AnnounceContext* context_;
};

// The announcement and the label it was registered under.
Result<std::pair<ServiceAnnouncement, std::string>, IoError> announce_service(const AnnounceRequest& request);

// The full name without the suffix, compared byte for byte; nothing when it
// does not end with it.
std::optional<std::string> strip_service_suffix(std::string_view full_name, std::string_view suffix);

}  // namespace corvantine::protocol
