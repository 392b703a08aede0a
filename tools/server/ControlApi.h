// ControlApi: what the control API answers, decided without the network:
//
//   GET    /api/streams/NAME           one stream's details, with its
//                                      viewers by protocol and address
//   DELETE /api/streams/NAME           ends its publisher; its viewers'
//                                      responses end cleanly
//   DELETE /api/streams/NAME/viewers   ends its viewers; the stream goes on
//
// Every call needs "Authorization: Bearer TOKEN" with --admin-token's
// token. Without the option the API does not exist (404), so that a server
// nobody configured for it shows nothing of it. The token is checked
// before anything else (401 tells nothing about which names are live),
// then the method (405), then whether NAME is live (404, by the caller).
//
// Thread-safety: plain functions.

#ifndef HALVEX_TOOLS_SERVER_CONTROL_API_H_
#define HALVEX_TOOLS_SERVER_CONTROL_API_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "AdminToken.h"
#include "Routes.h"
#include "StreamHub.h"

namespace Halvex {
namespace Server {

enum class AdminCall { None, StreamDetails, EndPublisher, EndViewers };

struct AdminVerdict {
  AdminCall call = AdminCall::None;  // None: answer `status`
  int status = 404;
  const char* allow = "";  // with 405
};

// The verdict on a request for a StreamApi or StreamViewersApi route.
// `token` is null without --admin-token.
AdminVerdict JudgeAdminRequest(const AdminToken* token, Route route,
                               std::string_view method,
                               std::string_view authorization);

// GET /api/streams/NAME: the stream's entry as /api/streams has it, and
// "viewer_list" ({protocol, remote, seconds}) and "viewers_by_protocol".
std::string RenderStreamDetails(const HubFigures& figures,
                                const std::vector<ViewerInfo>& viewers,
                                std::chrono::steady_clock::time_point now);

// DELETE's answer: {"name": ..., "ended": "publisher"|"viewers", "viewers": N}.
std::string RenderAdminDone(const std::string& name, AdminCall call,
                            size_t viewers);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_CONTROL_API_H_
