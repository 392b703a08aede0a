/*
 * Decides admin requests and writes their JSON answers, without carrying out the calls.
 * JudgeAdminRequest turns token, route and method into a status or a call, and the two Render
 * functions give the body once the call's results are known. The verdict starts as None with 404,
 * and setting a call makes it 200.
 */
#include "ControlApi.h"

#include <map>

#include <nlohmann/json.hpp>

#include "StatusPages.h"

namespace Halvex {
namespace Server {

AdminVerdict JudgeAdminRequest(const AdminToken* token, Route route,
                               std::string_view method,
                               std::string_view authorization) {
  AdminVerdict verdict;
  if (token == nullptr) return verdict;  // 404: there is no control API
  if (!token->Accepts(authorization)) {
    verdict.status = 401;
    return verdict;
  }
  // Another route matches neither branch and keeps None with 404, even with an accepted token.
  if (route == Route::StreamApi) {
    if (method == "GET") {
      verdict.call = AdminCall::StreamDetails;
    } else if (method == "DELETE") {
      verdict.call = AdminCall::EndPublisher;
    } else {
      verdict.status = 405;
      verdict.allow = "GET, DELETE";
    }
  } else if (route == Route::StreamViewersApi) {
    if (method == "DELETE") {
      verdict.call = AdminCall::EndViewers;
    } else {
      verdict.status = 405;
      verdict.allow = "DELETE";
    }
  }
  if (verdict.call != AdminCall::None) verdict.status = 200;
  return verdict;
}

std::string RenderStreamDetails(const HubFigures& figures,
                                const std::vector<ViewerInfo>& viewers,
                                std::chrono::steady_clock::time_point now) {
  // Renders a list of one, parses it back and takes its only entry, so the fields match the stream
  // list's without a second copy of their layout.
  nlohmann::json entry =
      nlohmann::json::parse(RenderStreamsJson({figures}))["streams"][0];
  nlohmann::json list = nlohmann::json::array();
  std::map<std::string, size_t> byProtocol;
  // Starts each protocol at 0, so that one without viewers still appears. The Protocol values must
  // run from 0 to Count without gaps.
  for (int i = 0; i < static_cast<int>(Protocol::Count); ++i) {
    byProtocol[ProtocolName(static_cast<Protocol>(i))] = 0;
  }
  for (const ViewerInfo& viewer : viewers) {
    const char* protocol = ProtocolName(viewer.protocol);
    byProtocol[protocol] += 1;
    list.push_back(
        {{"protocol", protocol},
         {"remote", viewer.remote},
         {"seconds",
          std::chrono::duration<double>(now - viewer.since).count()}});
  }
  entry["viewer_list"] = std::move(list);
  entry["viewers_by_protocol"] = byProtocol;
  return entry.dump(2) + "\n";
}

std::string RenderAdminDone(const std::string& name, AdminCall call,
                            size_t viewers) {
  // Any call but EndPublisher reads as "viewers", so pass only the two End calls.
  nlohmann::json done = {
      {"name", name},
      {"ended", call == AdminCall::EndPublisher ? "publisher" : "viewers"},
      {"viewers", viewers}};
  return done.dump(2) + "\n";
}

}  // namespace Server
}  // namespace Halvex
