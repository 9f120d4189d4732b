#include "protocol/usbmux/plist_request.h"

namespace corvantine::protocol {

std::string plist_request_body(std::string_view message_type, std::string_view extra_elements) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>MessageType</key><string>";
    body.append(message_type);
    body.append("</string>");
    body.append(extra_elements);
    body.append(
        "<key>ClientVersionString</key><string>Corvantine</string>"
        "<key>ProgName</key><string>Corvantine</string></dict></plist>\n");
    return body;
}

}  // namespace corvantine::protocol
