/*
 * Tests the auth-data equality operators and MaskToken. Filled builds a record with every compared
 * field set, so the equality test can change one field at a time; the masking test runs a table of
 * tokens against their expected masks.
 */
#include "invalidations/tolm_types.h"

#include <string>

#include "gtest/gtest.h"

namespace kobal {
namespace invalidations {
namespace {

TolmAuthData Filled() {
  TolmAuthData auth;
  auth.credentials.set_client_id("c");
  auth.credentials.set_security_token("s");
  auth.credentials.set_version_info("v");
  auth.token.set_value("t");
  auth.token.set_creation_time_ms(5);
  return auth;
}

TEST(TolmAuthDataTest, ComparesValuesNotPresence) {
  TolmAuthData a = Filled();
  TolmAuthData b = Filled();
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);

  b.token.set_creation_time_ms(6);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);

  // An unset record and one with each field set to its empty value must compare equal, since
  // presence is never compared.
  TolmAuthData unset;
  TolmAuthData set_empty;
  set_empty.credentials.set_client_id("");
  set_empty.credentials.set_security_token("");
  set_empty.credentials.set_version_info("");
  set_empty.token.set_value("");
  set_empty.token.set_creation_time_ms(0);
  EXPECT_TRUE(unset == set_empty);

  for (int field = 0; field < 4; ++field) {
    TolmAuthData c = Filled();
    if (field == 0) c.credentials.set_client_id("x");
    if (field == 1) c.credentials.set_security_token("x");
    if (field == 2) c.credentials.set_version_info("x");
    if (field == 3) c.token.set_value("x");
    EXPECT_TRUE(c != a) << field;
  }
}

TEST(TolmAuthDataTest, MaskTokenKeepsTheLengthAndHidesTheMiddle) {
  struct Case {
    std::string token, masked;
  };
  // Twelve characters is 3 * kShown and comes out fully starred; thirteen is the first length that
  // keeps four at each end, leaving 13 - 8 = 5 stars.
  const Case cases[] = {
      {"", ""},
      {"abc", "***"},
      {"abcdefghijkl", "************"},
      {"abcdefghijklm", "abcd*****jklm"},
      {"dGVzdC10b2tlbi12YWx1ZS0xMjM0NTY3ODkw", "dGVz****************************ODkw"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskToken(c.token), c.masked) << c.token;
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
