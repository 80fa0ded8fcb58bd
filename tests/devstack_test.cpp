#include "support/devstack.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using test_support::Devstack;
using test_support::http_request;

// The stand-in must sign with the development trust key and serve what it signed.
TEST(Devstack, ServesSignedBuildAndLogsHeaders) {
  Devstack ds;
  auto added = nlohmann::json::parse(ds.control(
      "build",
      R"({"toolId":"t1","version":"2.0.0","entrypoint":"run","files":[{"path":"run","content":"hi","executable":true}]})"));
  EXPECT_EQ(added["files"][0]["sizeBytes"], 2);

  auto resp = http_request(ds.api_origin() + "/api/tools/t1/build/2.0.0/manifest?os=linux&arch=x86_64");
  ASSERT_EQ(resp.status, 200);
  auto body = nlohmann::json::parse(resp.body);
  EXPECT_EQ(body["version"], "2.0.0");
  EXPECT_EQ(body["manifest_sha"], added["manifest_sha"]);
  ASSERT_EQ(body["files"].size(), 1u);
  EXPECT_EQ(http_request(body["files"][0]["url"]).body, "hi");

  ds.control("switch", R"({"target":"blobs","mode":"404"})");
  EXPECT_EQ(http_request(body["files"][0]["url"]).status, 404);

  auto log = nlohmann::json::parse(ds.request_log());
  EXPECT_EQ(log["requests"][0]["path"], "/api/tools/t1/build/2.0.0/manifest");
}

}  // namespace
