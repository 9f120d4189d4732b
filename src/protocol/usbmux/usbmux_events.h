#pragma once
// What the USB follower and its dialers need of their owner, and how they
// reach Apple's USB multiplexer service.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protocol/usbmux/usbmux_message.h"
#include "protocol/ws/io_error.h"
#include "protocol/ws/socket.h"

namespace corvantine::protocol {

// One phone on a cable, as the service reported it.
struct UsbDevice {
    std::string serial;  // empty when the service gave none
    std::uint64_t device_id = 0;

    bool operator==(const UsbDevice&) const = default;
};

// Called from the follower's thread and every dialer's at once: each
// operation does its own locking.
class UsbmuxEvents {
public:
    virtual ~UsbmuxEvents() = default;

    // The owner's stopping flag; once true the follower and its dialers end.
    virtual bool stopping() const = 0;
    // A second handle of each new service connection, the owner's from now on:
    // shutting it down ends the follower's reads on that connection.
    virtual void keep_service_socket(Socket socket) = 0;
    virtual void log(std::string_view line) = 0;
    // True: the dialer dials this phone now.
    virtual bool is_new_device(const UsbDevice& device) = 0;
    // The service connected this socket to the phone's camera port.
    virtual void take_phone_socket(const UsbDevice& device, Socket socket) = 0;
    // The phone went away, or the service connection that saw it ended.
    // Never overtakes a take_phone_socket of the same dialer.
    virtual void forget_device(const UsbDevice& device) = 0;
};

// Opens one connection to the service; gives up when stopped() turns true.
using UsbmuxConnector = std::function<Result<Socket, IoError>(const StopCheck& stopped)>;

// The service's address, 127.0.0.1:27015.
SocketAddress usbmux_service_address();

// One TCP connection to the address, with the platform's own connect time-out,
// its wait cut short once stopped() is true. The socket comes back blocking.
Result<Socket, IoError> connect_usbmux_at(const SocketAddress& address, const StopCheck& stopped);
Result<Socket, IoError> connect_usbmux(const StopCheck& stopped);

}  // namespace corvantine::protocol
