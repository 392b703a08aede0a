/*
 * Checks how an admin request is judged and how a stream's details are rendered, through direct
 * function calls with no socket. The first test runs a table of requests through JudgeAdminRequest
 * against one loaded token. The second parses the text of RenderStreamDetails back into JSON, so
 * it does not depend on spacing or key order.
 */
#include "ControlApi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace Halvex {
namespace Server {
namespace {

const std::string Secret = "0123456789abcdef-admin";

// A null token gives 404 whatever the credential or method. A missing or wrong credential then
// gives 401, even with PUT, so a caller without the token learns nothing about methods. Only the
// right token gets as far as 405.
TEST(ControlApi, TheTokenComesFirstThenTheMethod) {
  std::string error;
  const std::optional<AdminToken> token =
      AdminToken::Load(Secret, "", nullptr, error);
  ASSERT_TRUE(token);
  const std::string good = "Bearer " + Secret;
  // The rows point into `token`, which must therefore be loaded first and outlive them. The DELETE
  // row's wrong token differs from the secret in its last letter alone, so a comparison of a
  // shorter prefix would accept it.
  const struct {
    const char* label;
    const AdminToken* token;
    Route route;
    const char* method;
    std::string authorization;
    int status;
    AdminCall call;
  } cases[] = {
      {"no --admin-token: no API", nullptr, Route::StreamApi, "GET", good, 404,
       AdminCall::None},
      {"no --admin-token, DELETE", nullptr, Route::StreamViewersApi, "DELETE",
       good, 404, AdminCall::None},
      {"no credential", &*token, Route::StreamApi, "GET", "", 401,
       AdminCall::None},
      {"a wrong token", &*token, Route::StreamApi, "DELETE",
       "Bearer 0123456789abcdef-admim", 401, AdminCall::None},
      {"a wrong token and method", &*token, Route::StreamApi, "PUT", "Bearer x",
       401, AdminCall::None},
      {"details", &*token, Route::StreamApi, "GET", good, 200,
       AdminCall::StreamDetails},
      {"end the publisher", &*token, Route::StreamApi, "DELETE", good, 200,
       AdminCall::EndPublisher},
      {"end the viewers", &*token, Route::StreamViewersApi, "DELETE", good, 200,
       AdminCall::EndViewers},
      {"POST a stream", &*token, Route::StreamApi, "POST", good, 405,
       AdminCall::None},
      {"GET the viewers", &*token, Route::StreamViewersApi, "GET", good, 405,
       AdminCall::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AdminVerdict verdict =
        JudgeAdminRequest(c.token, c.route, c.method, c.authorization);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.call, c.call);
  }
}

TEST(ControlApi, DetailsListEveryViewerAndCountThemByProtocol) {
  HubFigures figures;
  figures.name = "cam1";
  figures.viewers = 2;
  // One `now` serves both the start times and the rendering, so the first viewer's age is exactly
  // 3 seconds however slowly the test runs.
  const auto now = std::chrono::steady_clock::now();
  const std::vector<ViewerInfo> viewers = {
      {Protocol::Http, "127.0.0.1:5000", now - std::chrono::seconds(3)},
      {Protocol::Srt, "[::1]:6000", now},
  };
  const nlohmann::json details =
      nlohmann::json::parse(RenderStreamDetails(figures, viewers, now));
  EXPECT_EQ(details["name"], "cam1");
  EXPECT_EQ(details["viewers"], 2);
  ASSERT_EQ(details["viewer_list"].size(), 2u);
  EXPECT_EQ(details["viewer_list"][0]["remote"], "127.0.0.1:5000");
  EXPECT_DOUBLE_EQ(details["viewer_list"][0]["seconds"].get<double>(), 3.0);
  EXPECT_EQ(details["viewer_list"][1]["protocol"], "srt");
  EXPECT_EQ(details["viewers_by_protocol"]["http"], 1);
  EXPECT_EQ(details["viewers_by_protocol"]["srt"], 1);
  // A protocol without viewers is still listed, with a zero.
  EXPECT_EQ(details["viewers_by_protocol"]["rtmp"], 0);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
