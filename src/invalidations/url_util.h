// URL text operations on bytes: splitting, percent-encoding and decoding, path
// joining and reference resolution. No character-set conversion, no case
// folding and no validation of the characters of a part.
#ifndef KOBAL_INVALIDATIONS_URL_UTIL_H_
#define KOBAL_INVALIDATIONS_URL_UTIL_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kobal {
namespace invalidations {

// A URL split into its parts. No part keeps its separator (':', "//", ';',
// '?', '#').
class ParsedUrl {
 public:
  explicit ParsedUrl(const std::string& url);

  const std::string& url() const { return url_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& authority() const { return authority_; }
  const std::string& path() const { return path_; }
  const std::string& params() const { return params_; }
  const std::string& query() const { return query_; }
  const std::string& fragment() const { return fragment_; }

  // The query's (key, value) pairs in order, values decoded; filled on first
  // use.
  const std::vector<std::pair<std::string, std::string>>& QueryParams();
  // False once a query value failed to decode.
  bool HasValidQuery();
  // The value of the first pair whose key is `key`; clears `*value` and
  // returns false when there is none.
  bool GetQueryParam(const std::string& key, std::string* value);

 private:
  std::string url_;
  std::string scheme_;
  std::string authority_;
  std::string path_;
  std::string params_;
  std::string query_;
  std::string fragment_;
  std::vector<std::pair<std::string, std::string>> query_params_;
  bool valid_ = true;
};

// Byte classes of percent-encoding.
bool IsReservedOrNonPrintable(unsigned char c);
bool IsNonPrintable(unsigned char c);

// Each byte for which `should_encode` holds becomes '%' and two upper-case hex
// digits.
std::string PercentEncode(const std::string& text, bool (*should_encode)(unsigned char));
// For query values and path segments.
std::string UrlEscape(const std::string& text);
std::string UrlEscapeNonPrintable(const std::string& text);
// Decodes %XX escapes (either case); '+' stays. False at a bad escape, with
// `*out` holding what was decoded before it.
bool UrlUnescape(const std::string& text, std::string* out);

std::string JoinUrlPath(const char* base, size_t base_length, const std::string& path);
// Resolves `relative` against `base`; the empty text when the merged path
// climbs above its root.
std::string ResolveUrl(const std::string& base, const std::string& relative);
// `a` followed by `b` when `condition` holds, else the empty text.
std::string ConcatIf(bool condition, const std::string& a, const std::string& b);

// `text` made safe inside a single-quoted body: a backslash before every
// quote and backslash. Other text goes unchanged.
std::string EscapeSingleQuoted(const std::string& text);

// True when `value` holds a carriage return or line feed, which would let it
// end its header and start another; such values are never sent.
bool HasLineBreak(const std::string& value);

// True when `value` is well-formed UTF-8 (no overlong form, surrogate or code
// point above U+10FFFF): the host reads tokens as text and could not read
// anything else.
bool IsUtf8(const std::string& value);

}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_URL_UTIL_H_
