/*
 * Splits a URL into scheme, authority, path, params, query and fragment by cutting each part off a
 * working copy in turn, then uses that split to resolve a relative reference against a base. Query
 * pairs are parsed only when first asked for and kept, and a decode failure sets a flag that the
 * query accessors share. The file also holds percent-encoding and decoding, path joining,
 * single-quote escaping, a line-break test and a UTF-8 check, none of which keeps any state.
 */
#include "invalidations/url_util.h"

#include <cstring>

namespace kobal {
namespace invalidations {

ParsedUrl::ParsedUrl(const std::string& url) : url_(url) {
  std::string w = url;

  size_t hash = w.find('#');
  if (hash != std::string::npos && hash + 1 < w.size()) {
    fragment_ = w.substr(hash + 1);
    w.erase(hash);
  }

  // The scheme ends at the first ':' in what remains, so "x:y:z" gives scheme "x" and path "y:z".
  size_t colon = w.find(':');
  if (colon != std::string::npos) {
    scheme_ = w.substr(0, colon);
    w.erase(0, colon + 1);
  }

  if (w.compare(0, 2, "//") == 0) {
    // The byte right after "//" never ends the authority, and the kinds of
    // delimiter are tried one after another: a '/' anywhere wins over an
    // earlier '?'.
    size_t d = std::string::npos;
    for (char delimiter : {'/', ';', '?', '#'}) {
      d = w.find(delimiter, 3);
      if (d != std::string::npos) break;
    }
    if (d != std::string::npos) {
      // d counts from the start of w, so the authority is the d - 2 bytes after "//", and w keeps
      // the delimiter: "//h?q/r" leaves "/r" as the path.
      authority_ = w.substr(2, d - 2);
      w.erase(0, d);
    } else {
      authority_ = w.substr(2);
      w.clear();
    }
  }

  size_t question = w.find('?');
  if (question != std::string::npos) {
    query_ = w.substr(question + 1);
    w.erase(question);
  }

  // Only the text before the query is searched, so a ';' inside the query stays in the query.
  size_t semicolon = w.find(';');
  if (semicolon != std::string::npos) {
    params_ = w.substr(semicolon + 1);
    w.erase(semicolon);
  }

  path_ = w;
}

const std::vector<std::pair<std::string, std::string>>& ParsedUrl::QueryParams() {
  // A non-empty query always yields at least one pair, so an empty cache here means the query has
  // not been parsed yet, and each query is parsed only once.
  if (!query_params_.empty() || query_.empty()) return query_params_;
  size_t start = 0;
  while (true) {
    size_t amp = query_.find('&', start);
    bool last = amp == std::string::npos;
    std::string piece = query_.substr(start, last ? std::string::npos : amp - start);
    // An empty piece after a final '&' adds no pair, so "a&" yields one pair, while an empty piece
    // before an '&' yields ("", "").
    if (last && piece.empty()) break;
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      query_params_.emplace_back(piece, std::string());
    } else {
      std::string value;
      // A bad escape clears valid_ and keeps what was decoded before it, but parsing goes on:
      // "a=x%4&b=2" yields ("a", "x") and ("b", "2"). Keys are never decoded.
      if (!UrlUnescape(piece.substr(eq + 1), &value)) valid_ = false;
      query_params_.emplace_back(piece.substr(0, eq), value);
    }
    if (last) break;
    start = amp + 1;
  }
  return query_params_;
}

bool ParsedUrl::HasValidQuery() {
  // valid_ changes only while QueryParams parses, so the parse is forced before the flag is read;
  // a failure already recorded returns at once.
  if (!valid_) return false;
  QueryParams();
  return valid_;
}

bool ParsedUrl::GetQueryParam(const std::string& key, std::string* value) {
  for (const auto& pair : QueryParams()) {
    if (pair.first == key) {
      *value = pair.second;
      return true;
    }
  }
  value->clear();
  return false;
}

// Space, control bytes, DEL and every byte of 128 or more count as non-printable, so both encoders
// escape any byte outside ASCII.
bool IsNonPrintable(unsigned char c) { return c <= 32 || c >= 127; }

bool IsReservedOrNonPrintable(unsigned char c) {
  return IsNonPrintable(c) || std::strchr("!#$%&'()*+,/:;=?@[]", c) != nullptr;
}

std::string PercentEncode(const std::string& text, bool (*should_encode)(unsigned char)) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (should_encode(c)) {
      out.push_back('%');
      // The high and low nibbles index the digit table: 0xFF gives "%FF", and a space (0x20) gives
      // "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string UrlEscape(const std::string& text) {
  return PercentEncode(text, IsReservedOrNonPrintable);
}

std::string UrlEscapeNonPrintable(const std::string& text) {
  return PercentEncode(text, IsNonPrintable);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool UrlUnescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // An escape needs two bytes after the '%': for "ab%4", i is 2 and i + 2 is 4, which is not
    // below the size 4, so decoding fails with "ab" already in *out.
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // For "%41" this is 4 * 16 + 1 = 65, which is 'A'.
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

std::string JoinUrlPath(const char* base, size_t base_length, const std::string& path) {
  std::string b(base, base_length);
  if (b.empty()) return path;
  if (path.empty()) return b;
  // Exactly one '/' joins two non-empty parts: a doubled slash loses the path's, a missing one is
  // added, and "/" with "/" gives "/".
  bool base_slash = b.back() == '/';
  bool path_slash = path.front() == '/';
  if (base_slash && path_slash) return b + path.substr(1);
  if (base_slash || path_slash) return b + path;
  return b + "/" + path;
}

std::string ConcatIf(bool condition, const std::string& a, const std::string& b) {
  return condition ? a + b : std::string();
}

namespace {

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The base's directory joined with a relative path, with "." and ".."
// segments removed. False when the path climbs above its root.
bool MergePaths(const std::string& base_path, const std::string& relative_path,
                std::string* merged) {
  // The part after the base's last '/' is dropped, so "/a/b" keeps "/a/"; a base with no '/' adds
  // nothing.
  size_t last_slash = base_path.rfind('/');
  std::string t =
      (last_slash == std::string::npos ? std::string() : base_path.substr(0, last_slash + 1)) +
      relative_path;

  // Each "/./" becomes "/" and the search restarts where the change was made, so "/././" collapses
  // step by step to "/".
  size_t pos = 0;
  while ((pos = t.find("/./", pos)) != std::string::npos) t.replace(pos, 3, "/");

  // A trailing "/." keeps its slash and a lone "." becomes empty: "/a/c/./d/." ends as "/a/c/d/".
  if (t.size() >= 2 && EndsWith(t, "/.")) {
    t.pop_back();
  } else if (t == ".") {
    t.clear();
  }

  pos = 0;
  // Each "/../" removes itself and the segment before it: in "/a/b/d/../e" it is found at 6, the
  // previous '/' is at 4, and erasing 5 bytes leaves "/a/b/e".
  while (t.size() > 3) {
    size_t found = t.find("/../", pos);
    if (found == std::string::npos) break;
    // A "/../" at the very start has no segment to remove, so the merge fails: base "/a" and
    // "../c" give "/../c", and ResolveUrl returns the empty text.
    if (found == 0) return false;
    size_t previous = t.rfind('/', found - 1);
    // A "/../" with no '/' before it removes from the start.
    size_t from = previous == std::string::npos ? 0 : previous;
    t.erase(from, found + 3 - from);
    pos = from;
  }

  if (t.size() >= 3 && EndsWith(t, "/..")) {
    // Only a '/' at least four bytes before the end counts; "/.." alone has
    // none.
    size_t cut = t.size() < 4 ? std::string::npos : t.rfind('/', t.size() - 4);
    // For "/a/b/.." the search from index 3 finds the '/' at 2, which keeps "/a/".
    t = cut == std::string::npos ? std::string() : t.substr(0, cut + 1);
  }
  *merged = t;
  return true;
}

}  // namespace

std::string ResolveUrl(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  if (relative.empty()) return base;
  // Any ':' in the relative text, not only one that ends a scheme, makes it be returned unchanged.
  if (relative.find(':') != std::string::npos) return relative;

  ParsedUrl b(base);
  ParsedUrl r(relative);
  // The result is built up from parts, so the base's fragment is never carried over.
  std::string result = ConcatIf(!b.scheme().empty(), b.scheme(), ":");

  // A relative authority replaces the base's, and its path is used as it stands, with no merging.
  if (!r.authority().empty()) {
    result += "//" + r.authority() + r.path();
  } else {
    if (!b.authority().empty()) result += "//" + b.authority();
    if (!r.path().empty() && r.path()[0] == '/') {
      result += r.path();
    } else if (!r.path().empty()) {
      std::string merged;
      if (!MergePaths(b.path(), r.path(), &merged)) return std::string();
      result += merged;
    } else {
      result += b.path();
      if (r.params().empty()) {
        result += ConcatIf(!b.params().empty(), ";", b.params());
        if (r.query().empty()) result += ConcatIf(!b.query().empty(), "?", b.query());
      }
    }
  }

  // The relative's params, query and fragment come last, each with its separator only when it is
  // non-empty.
  result += ConcatIf(!r.params().empty(), ";", r.params());
  result += ConcatIf(!r.query().empty(), "?", r.query());
  result += ConcatIf(!r.fragment().empty(), "#", r.fragment());
  return result;
}

std::string EscapeSingleQuoted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool HasLineBreak(const std::string& value) {
  return value.find_first_of("\r\n") != std::string::npos;
}

bool IsUtf8(const std::string& value) {
  const size_t n = value.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in,
    // which rules out overlong forms, surrogates and values past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      // E0 needs a second byte of A0 or above, since lower values encode below U+0800; ED caps it
      // at 9F, which keeps out U+D800 to U+DFFF.
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      // F0 needs a second byte of 90 or above (below that is under U+10000), and F4 at most 8F
      // (above that is past U+10FFFF).
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // n - i counts the bytes left, the lead byte included, so a sequence cut short by the end
    // fails before any continuation byte is read.
    if (n - i < length) return false;
    const unsigned char second = static_cast<unsigned char>(value[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(value[i + k]);
      if (next < 0x80 || next > 0xbf) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace invalidations
}  // namespace kobal
