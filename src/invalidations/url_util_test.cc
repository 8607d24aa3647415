/*
 * Table-driven checks of the URL helpers: each test runs a list of cases through one helper,
 * compares every output, and streams the input as the failure message so that a failing case names
 * itself. The cases fix edge behaviour the helpers keep: which bytes each encoder escapes, what
 * output a bad escape leaves, how the parts split, and how relative references resolve, including
 * when the result is empty.
 */
#include "invalidations/url_util.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kobal {
namespace invalidations {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlUtilTest, PercentEncodingClasses) {
  struct Case {
    std::string text;
    std::string escaped;       // UrlEscape
    std::string nonprintable;  // UrlEscapeNonPrintable
  };
  // UrlEscape escapes the reserved set and '%', which UrlEscapeNonPrintable leaves alone; both
  // pass "-._~" and the quote, angle, brace and similar bytes, which neither class includes. The
  // nul case is built with an explicit length so that its first byte is not lost.
  const Case cases[] = {
      {" ", "%20", "%20"},
      {":", "%3A", ":"},
      {"/", "%2F", "/"},
      {"%", "%25", "%"},
      {"\xff", "%FF", "%FF"},
      {std::string("\0\x1f\x7f", 3), "%00%1F%7F", "%00%1F%7F"},
      {"-._~", "-._~", "-._~"},
      {"azAZ09", "azAZ09", "azAZ09"},
      {"!#$&'()*+,;=?@[]", "%21%23%24%26%27%28%29%2A%2B%2C%3B%3D%3F%40%5B%5D", "!#$&'()*+,;=?@[]"},
      {"\"<>\\^`{|}", "\"<>\\^`{|}", "\"<>\\^`{|}"},
      {"tok:en/1 x", "tok%3Aen%2F1%20x", "tok:en/1%20x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEscape(c.text), c.escaped) << c.text;
    EXPECT_EQ(UrlEscapeNonPrintable(c.text), c.nonprintable) << c.text;
  }
}

TEST(UrlUtilTest, Unescape) {
  struct Case {
    std::string text;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"%2f", true, "/"},    {"%2F", true, "/"},       {"a+b", true, "a+b"},
      {"", true, ""},        {"%41%42c", true, "ABc"}, {"ab%", false, "ab"},
      {"ab%4", false, "ab"}, {"%G1", false, ""},       {"x%4g", false, "x"},
  };
  for (const Case& c : cases) {
    // out starts as "stale" to show that UrlUnescape clears it first, so a failure at the very
    // first escape leaves it empty.
    std::string out = "stale";
    EXPECT_EQ(UrlUnescape(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

TEST(UrlUtilTest, Splitting) {
  struct Case {
    std::string url, scheme, authority, path, params, query, fragment;
  };
  const Case cases[] = {
      {"s://h/p;x?a=1&b#f", "s", "h", "/p", "x", "a=1&b", "f"},
      // A final '#' stays where it is and the fragment is empty.
      {"s://h/p#", "s", "h", "/p#", "", "", ""},
      {"s://h/p?q#", "s", "h", "/p", "", "q#", ""},
      // A '/' is looked for before a '?', wherever it is.
      {"//h?q/r", "", "h?q", "/r", "", "", ""},
      // The byte right after "//" never ends the authority.
      {"///p", "", "/p", "", "", "", ""},
      {"//h", "", "h", "", "", "", ""},
      {"//h?q", "", "h", "", "", "q", ""},
      {"a/b;c", "", "", "a/b", "c", "", ""},
      {"x:y:z", "x", "", "y:z", "", "", ""},
      {"", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    ParsedUrl u(c.url);
    EXPECT_EQ(u.url(), c.url);
    EXPECT_EQ(u.scheme(), c.scheme) << c.url;
    EXPECT_EQ(u.authority(), c.authority) << c.url;
    EXPECT_EQ(u.path(), c.path) << c.url;
    EXPECT_EQ(u.params(), c.params) << c.url;
    EXPECT_EQ(u.query(), c.query) << c.url;
    EXPECT_EQ(u.fragment(), c.fragment) << c.url;
  }
}

TEST(UrlUtilTest, QueryPairs) {
  struct Case {
    std::string url;
    Pairs pairs;
    bool valid;
  };
  // "?&a=%41" yields an empty pair before "a". A key stays encoded while its value is decoded, and
  // a bad value escape marks the query invalid but keeps the later pairs.
  const Case cases[] = {
      {"s://h/p?a=1&b", {{"a", "1"}, {"b", ""}}, true},
      {"?&a=%41", {{"", ""}, {"a", "A"}}, true},
      {"?a=%4", {{"a", ""}}, false},
      {"?a=x%4&b=2", {{"a", "x"}, {"b", "2"}}, false},
      {"?a&", {{"a", ""}}, true},
      {"?k%41=v=w", {{"k%41", "v=w"}}, true},
      {"s://h/p", {}, true},
  };
  for (const Case& c : cases) {
    ParsedUrl u(c.url);
    EXPECT_EQ(u.QueryParams(), c.pairs) << c.url;
    EXPECT_EQ(u.HasValidQuery(), c.valid) << c.url;
    // Reading the pairs again after HasValidQuery shows that the cached list comes back unchanged
    // and is not parsed a second time.
    EXPECT_EQ(u.QueryParams(), c.pairs) << c.url;  // filled once, unchanged
  }
}

TEST(UrlUtilTest, GetQueryParamTakesTheFirstPair) {
  // "a" appears twice and the first value wins. The lookup of "A" fails because keys compare by
  // case, and it clears the value the first call left.
  ParsedUrl u("s://h/p?a=1&b=2&a=3");
  std::string value;
  EXPECT_TRUE(u.GetQueryParam("a", &value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(u.GetQueryParam("A", &value));
  EXPECT_EQ(value, "");
}

TEST(UrlUtilTest, JoinPath) {
  struct Case {
    std::string base, path, joined;
  };
  // Every pairing of trailing and leading slash gives exactly one separator, and an empty side
  // returns the other side unchanged.
  const Case cases[] = {
      {"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
      {"", "b", "b"},      {"a", "", "a"},    {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    // The base goes in as pointer and length, so its bytes need not end in a nul.
    EXPECT_EQ(JoinUrlPath(c.base.data(), c.base.size(), c.path), c.joined)
        << c.base << " + " << c.path;
  }
}

TEST(UrlUtilTest, Resolve) {
  struct Case {
    std::string base, relative, resolved;
  };
  const Case cases[] = {
      {"s://h/a/b", "c", "s://h/a/c"},
      {"s://h/a/b", "../c", "s://h/c"},
      {"s://h/a", "../c", ""},
      {"s://h/p;x?q#f", "?y", "s://h/p;x?y"},
      {"s://h/p;x?q#f", "", "s://h/p;x?q#f"},
      {"s://h/p;x?q#f", "#g", "s://h/p;x?q#g"},
      {"s://h/p;x?q", ";z", "s://h/p;z"},
      {"s://h/a", "//g/p", "s://g/p"},
      {"s://h/a/b", "/x/y", "s://h/x/y"},
      {"s://h/a/b", "./c/./d/.", "s://h/a/c/d/"},
      {"s://h/a/b/c", "..", "s://h/a/"},
      {"s://h/a/b/c", "d/../e", "s://h/a/b/e"},
      {"s://h/a/b", "t:x", "t:x"},
      {"", "c", "c"},
      // A "/../" with nothing before it removes from the start.
      {"h", "a/../b", "/b"},
      {"h", ".", ""},
      // A "/.." with no '/' four bytes or more before its end is cut to
      // nothing.
      {"s://h/", "..", "s://h"},
      {"s://h/a", "..", "s://h"},
      {"s://h/ab/", "..", "s://h/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveUrl(c.base, c.relative), c.resolved) << c.base << " + " << c.relative;
  }
}

TEST(UrlUtilTest, ConcatIf) {
  EXPECT_EQ(ConcatIf(true, "a", "b"), "ab");
  EXPECT_EQ(ConcatIf(false, "a", "b"), "");
}

TEST(UrlUtilTest, BodyAndHeaderSafety) {
  EXPECT_EQ(EscapeSingleQuoted("plain-token_1"), "plain-token_1");
  // Only the single quote and the backslash gain a backslash; the double quote stays as it is.
  EXPECT_EQ(EscapeSingleQuoted("a'b\\c\"d"), "a\\'b\\\\c\"d");
  // A header-like value with a space and a colon passes, and a lone CR or LF is enough to be
  // caught.
  EXPECT_FALSE(HasLineBreak("MidLogin a:b"));
  EXPECT_TRUE(HasLineBreak("a\r\nX-Other: 1"));
  EXPECT_TRUE(HasLineBreak("a\nb"));
  EXPECT_TRUE(HasLineBreak("a\rb"));
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
