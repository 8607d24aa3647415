#include "invalidations/reply_masking.h"

#include <gtest/gtest.h>

#include <string>

namespace kobal {
namespace invalidations {
namespace {

TEST(ReplyMaskingTest, SecretsAreMaskedAndTheRestKept) {
  struct Case {
    const char* reply;
    const char* masked;
  };
  const Case cases[] = {
      // Form replies of the registration endpoint.
      {"token=abcdefghijklmnop", "token=abcd********mnop"},
      {"token=abcdefghijklmnop\n", "token=abcd********mnop\n"},
      {"Error=PHONE_REGISTRATION_ERROR", "Error=PHONE_REGISTRATION_ERROR"},
      {"a=1&token=short&b=2", "a=1&token=*****&b=2"},
      {"token=", "token="},
      // JSON replies of subscribe and checkin.
      {R"({"token": "abcdefghijklmnop"})", R"({"token": "abcd********mnop"})"},
      {R"({"mobrix_id": 1234567890123456789, "security_token": 98765})",
       R"({"mobrix_id": 1234***********6789, "security_token": *****})"},
      {R"({"token":"ab\"cdefghijklmnop"})", R"({"token":"ab\"**********mnop"})"},
      {R"({"version_info": "v1", "other": "x"})", R"({"version_info": "v1", "other": "x"})"},
      // Shapes that are not what the member should hold are masked too, and
      // broken JSON never reads past the end.
      {R"({"token": {"a": 1}})", R"({"token": {"a": 1}})"},
      {"{\"token\": \"unterminated value", "{\"token\": \"unte**********alue"},
      {R"({"token")", R"({"token")"},
      {R"({"token": )", R"({"token": )"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskReplySecrets(c.reply), c.masked) << c.reply;
  }
}

TEST(ReplyMaskingTest, LongRepliesKeepTheirLength) {
  std::string reply = "{\"token\": \"" + std::string(1 << 20, 'x') + "\"}";
  const std::string masked = MaskReplySecrets(reply);
  ASSERT_EQ(masked.size(), reply.size());
  EXPECT_EQ(masked.find("xxxxx"), std::string::npos);
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
