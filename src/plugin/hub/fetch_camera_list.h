#pragma once
// The one plain HTTP request of the module: Tessary's camera and role list.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "common/result.h"
#include "plugin/hub/camera_list.h"
#include "plugin/lib/settings.h"
#include "protocol/ws/socket.h"

namespace corvantine::plugin {

inline constexpr const char* kCameraListPath = "/local/camera/v1/cameras";
inline constexpr int kCameraListConnectTimeoutMs = 500;
// The whole answer must arrive within this time after the connect: the caller
// is OBS's interface thread, which a trickling server must not hold.
inline constexpr std::chrono::milliseconds kCameraListAnswerDeadline{1000};
inline constexpr std::size_t kCameraListAnswerLimit = 8 * 1024 * 1024;
// Tessary did answer, so the text does not say it is not answering.
inline constexpr const char* kCameraListTooLong = "Tessary sent a camera list over 8 MiB";

// The caller gave up on the request once it was connected.
inline constexpr const char* kCameraListCut = "the camera list was not awaited";

// Blocks for at most the connect time-out plus the answer deadline.
Result<CameraList, std::string> fetch_camera_list(const SourceSettings& settings);

// Called with the connected socket before the request is written, so that a
// worker can keep a duplicate where its source's cut shuts it down; false
// abandons the request.
using CameraListConnected = FunctionRef<bool(const protocol::Socket&)>;
Result<CameraList, std::string> fetch_camera_list(const SourceSettings& settings, CameraListConnected connected);

// As above, with the whole answer given `answer_deadline` after the connect in
// place of kCameraListAnswerDeadline.
Result<CameraList, std::string> fetch_camera_list(const SourceSettings& settings, CameraListConnected connected,
                                                  std::chrono::milliseconds answer_deadline);

// The status line of a failure that was Tessary's refusal of the list; nothing for any other failure.
std::optional<std::string_view> camera_list_refusal(std::string_view failure);

// The I/O failure of a list request that Tessary did not answer, as a
// connection would fail with it; any other failure unchanged.
std::string_view camera_list_failure_cause(std::string_view failure);

// The whole answer, as received until Tessary closed: UTF-8, a head that
// begins "HTTP/1.1 200", a blank line, then the JSON list.
Result<CameraList, std::string> read_camera_list_answer(std::string_view answer);

}  // namespace corvantine::plugin
