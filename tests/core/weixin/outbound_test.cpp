// Outbound requests: text and media messages, the upload-URL request and
// client ids.

#include "core/weixin/outbound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/python_oracle.h"

namespace tessaron::core::weixin {
namespace weixin_outbound_test {

using nlohmann::json;

// The caller picks the token and the account id stays fixed, so a test can check that the token
// reaches the built request unchanged, an empty one included.
WeixinConfig config_with_token(std::string token) {
  WeixinConfig config;
  config.account_id = "bot@im.bot";
  config.token = std::move(token);
  return config;
}

// Each body is compared as dumped text. The JSON library's default objects keep their keys sorted,
// so an expected body must list keys alphabetically and without spaces, whatever order the builder
// sets them in.
TEST(WeixinOutboundTest, MessagePayloads) {
  struct Case {
    const char* name;
    WeixinTransportRequest request;
    const char* body;
  };
  const WeixinConfig config = config_with_token("tok");
  // Text and context token keep their blanks: " hi " and " ctx " arrive as given. With no context
  // token the key is left out rather than written as null. A media item goes into item_list
  // untouched, so a string or null passes as well as an object.
  const Case cases[] = {
      {"text without context token",
       build_text_message_request(config, "u1", " hi ", std::nullopt, "weixin-1"),
       R"({"msg":{"client_id":"weixin-1","from_user_id":"","item_list":[{"text_item":{"text":" hi "},"type":1}],"message_state":2,"message_type":2,"to_user_id":"u1"}})"},
      {"text with context token",
       build_text_message_request(config, "u1", "hi", std::string(" ctx "), "weixin-2"),
       R"({"msg":{"client_id":"weixin-2","context_token":" ctx ","from_user_id":"","item_list":[{"text_item":{"text":"hi"},"type":1}],"message_state":2,"message_type":2,"to_user_id":"u1"}})"},
      {"media item a string",
       build_media_message_request(config, "u2", json("x"), std::nullopt, "weixin-3"),
       R"({"msg":{"client_id":"weixin-3","from_user_id":"","item_list":["x"],"message_state":2,"message_type":2,"to_user_id":"u2"}})"},
      {"media item null", build_media_message_request(config, "u2", nullptr, "c", "weixin-4"),
       R"({"msg":{"client_id":"weixin-4","context_token":"c","from_user_id":"","item_list":[null],"message_state":2,"message_type":2,"to_user_id":"u2"}})"},
      {"media item object",
       build_media_message_request(config, "u2", json::parse(R"({"type":2,"image_item":{}})"),
                                   std::nullopt, "weixin-5"),
       R"({"msg":{"client_id":"weixin-5","from_user_id":"","item_list":[{"image_item":{},"type":2}],"message_state":2,"message_type":2,"to_user_id":"u2"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.endpoint, "ilink/bot/sendmessage");
    EXPECT_EQ(c.request.timeout_ms, 15000u);
    EXPECT_EQ(c.request.token, "tok");
    EXPECT_EQ(c.request.payload.dump(), c.body);
  }
}

// Every field is optional on input and present on output. A value of the wrong type or out of
// range gives the field's default instead of an error.
TEST(WeixinOutboundTest, UploadPayloadDefaultsAndReads) {
  struct Case {
    const char* upload;
    const char* body;
  };
  // The sizes are unsigned, so -5 and 2.5 become 0 while 18446744073709551615 is kept. media_type
  // is signed: -1 stays, but 9223372036854775808 is one past the signed 64-bit range and 2.0 is a
  // float, so both give 3. Only a real boolean changes no_need_thumb; "false" and 0 leave it true.
  // Strings are trimmed, " k " to "k", and unknown keys such as extra are dropped.
  const Case cases[] = {
      {"{}",
       R"({"aeskey":"","filekey":"","filesize":0,"media_type":3,"no_need_thumb":true,"rawfilemd5":"","rawsize":0,"to_user_id":""})"},
      {R"({"media_type":-1,"rawsize":-5,"filesize":2.5,"no_need_thumb":false,"filekey":" k ",
           "to_user_id":" u ","rawfilemd5":"m","aeskey":"a","extra":1})",
       R"({"aeskey":"a","filekey":"k","filesize":0,"media_type":-1,"no_need_thumb":false,"rawfilemd5":"m","rawsize":0,"to_user_id":"u"})"},
      {R"({"media_type":9223372036854775808,"rawsize":18446744073709551615,"filesize":"5",
           "no_need_thumb":"false","filekey":5,"aeskey":"  "})",
       R"({"aeskey":"","filekey":"","filesize":0,"media_type":3,"no_need_thumb":true,"rawfilemd5":"","rawsize":18446744073709551615,"to_user_id":""})"},
      {R"({"media_type":2.0,"rawsize":"5","filesize":7,"no_need_thumb":0})",
       R"({"aeskey":"","filekey":"","filesize":7,"media_type":3,"no_need_thumb":true,"rawfilemd5":"","rawsize":0,"to_user_id":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload);
    // An empty token is no error here; it is carried into the request as it is.
    auto request = build_upload_url_request(config_with_token(""), json::parse(c.upload));
    EXPECT_EQ(request.endpoint, "ilink/bot/getuploadurl");
    EXPECT_EQ(request.timeout_ms, 15000u);
    EXPECT_EQ(request.token, "");
    EXPECT_EQ(request.payload.dump(), c.body);
  }
}

// "weixin-" and 36 characters: lower-case hex digits with hyphens at 8, 13,
// 18 and 23, the version digit 4 and the variant digit 8, 9, a or b.
bool is_client_id(std::string_view id) {
  // The prefix has 7 characters and the UUID 36, hence 43. Checking the length first keeps the
  // fixed indexes 14 and 19 below within bounds.
  if (id.size() != 43 || id.substr(0, 7) != "weixin-") return false;
  std::string_view uuid = id.substr(7);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    // The comparison works both ways: it refuses a hyphen in a wrong place and any other character
    // where a hyphen belongs.
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group, just after the hyphen at 13, and index 19 opens the fourth,
  // just after the one at 18.
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

TEST(WeixinOutboundTest, ClientIdsAreFreshVersion4Uuids) {
  const std::string first = new_client_id();
  const std::string second = new_client_id();
  EXPECT_NE(first, second);
  EXPECT_TRUE(is_client_id(first)) << first;
  EXPECT_TRUE(is_client_id(second)) << second;
  // A second opinion from Python's uuid module, run only if the helper returns output. substr(7)
  // drops the "weixin-" prefix, which is not part of the UUID, and the last printed value shows
  // that the id is already in canonical form.
  if (auto oracle = test::python_output("import uuid,sys; u=uuid.UUID(sys.argv[1]); "
                                        "print(u.version, u.variant, str(u)==sys.argv[1])",
                                        {first.substr(7)})) {
    EXPECT_EQ(*oracle, "4 specified in RFC 4122 True");
  }
}

TEST(WeixinOutboundTest, SendResultWritesThreeKeys) {
  WeixinSendResult result{.message_id = "weixin-1",
                          .request = build_upload_url_request(WeixinConfig{}, json::object()),
                          .response = json::parse(R"({"ret":0})")};
  json written = result;
  // The count guards against extra keys, which the lookups below would not notice.
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(written["message_id"], "weixin-1");
  EXPECT_EQ(written["response"], json::parse(R"({"ret":0})"));
  EXPECT_EQ(written["request"]["endpoint"], "ilink/bot/getuploadurl");
}

}  // namespace weixin_outbound_test
}  // namespace tessaron::core::weixin
