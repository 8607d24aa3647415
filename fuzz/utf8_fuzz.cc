// UTF-8 validation and repair, the rewriting engine and its transforms, fed
// arbitrary bytes. Input: a byte choosing the replacement character, then the
// text.
//
// Checked whatever the bytes: the validity spans agree with a plain decoder
// of well-formed UTF-8; both repairs keep the length, leave valid text alone
// and give text that passes their check; every transform gives structurally
// valid text, the same whether the source had to be repaired first, and
// buffer forms stay inside their buffer; escaping gives printable ASCII; the
// edit record of lowercasing accounts for the length change; valid text
// decodes and encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "base_fuzz_util.h"
#include "fuzz_check.h"
#include "unicode/edits.h"
#include "util/utf8/internal/unilib.h"

namespace {

// Length of the longest prefix of well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF); with `interchange`, also none of the
// code points that interchange excludes.
size_t ReferenceSpan(absl::string_view text, bool interchange) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    int n;
    char32_t cp;
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      cp = b & 0x07;
    } else {
      return i;
    }
    if (i + n > text.size()) return i;
    for (int k = 1; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return i;
    if (cp >= 0xD800 && cp <= 0xDFFF) return i;
    if (interchange && !utf8::IsInterchangeValidCodepoint(static_cast<int>(cp))) return i;
    i += n;
  }
  return i;
}

bool IsPrintableAscii(absl::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool Valid(absl::string_view text) { return utf8::IsStructurallyValid(text); }

// Runs a buffer form into a buffer of exactly `cap` bytes on the heap, so that
// a write past it is caught; checks the counts it reports.
template <typename Fn>
void CheckBufferForm(absl::string_view src, int cap, Fn fn) {
  std::unique_ptr<char[]> dst(new char[cap > 0 ? cap : 1]);
  int consumed = -1;
  int filled = -1;
  fn(src, dst.get(), cap, &consumed, &filled);
  FUZZ_CHECK(consumed >= 0 && consumed <= static_cast<int>(src.size()));
  FUZZ_CHECK(filled >= 0 && filled <= cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kobal::fuzz::QuietBaseLogging();
  if (size == 0) return 0;
  // Any printable ASCII character may stand in for a bad byte.
  const char replace = static_cast<char>(0x20 + data[0] % 0x5F);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int len = static_cast<int>(text.size());

  // Validation against the plain decoder.
  const size_t structural = ReferenceSpan(text, false);
  const size_t interchange = ReferenceSpan(text, true);
  FUZZ_CHECK(utf8::SpanStructurallyValid(text) == static_cast<int>(structural));
  FUZZ_CHECK(utf8::IsStructurallyValid(text) == (structural == text.size()));
  FUZZ_CHECK(utf8::IsStructurallyValid(text.data(), len) == (structural == text.size()));
  FUZZ_CHECK(utf8::SpanInterchangeValid(text) == static_cast<int>(interchange));
  FUZZ_CHECK(utf8::IsInterchangeValid(text) == (interchange == text.size()));

  // Repairs.
  const std::string structural_fix =
      utf8::ReplaceStructurallyInvalidCopy(text.data(), len, replace);
  FUZZ_CHECK(structural_fix.size() == text.size());
  FUZZ_CHECK(Valid(structural_fix));
  FUZZ_CHECK(structural_fix.compare(0, structural, text, 0, structural) == 0);
  std::string in_place = text;
  utf8::ReplaceStructurallyInvalidInPlace(&in_place, replace);
  FUZZ_CHECK(in_place == structural_fix);
  std::string storage;
  FUZZ_CHECK(utf8::StructurallyValidView(text, &storage, replace) == structural_fix);

  const std::string interchange_fix = utf8::ReplaceInterchangeInvalidCopy(text, replace);
  FUZZ_CHECK(interchange_fix.size() == text.size());
  FUZZ_CHECK(utf8::IsInterchangeValid(interchange_fix));
  FUZZ_CHECK(interchange_fix.compare(0, interchange, text, 0, interchange) == 0);

  // Character boundaries.
  absl::string_view trimmed = structural_fix;
  utf8::TrimPartialChars(&trimmed);
  FUZZ_CHECK(Valid(trimmed));
  if (len > 0) {
    const int cut = utf8::TruncateToCharBoundary(structural_fix.c_str(), len / 2);
    FUZZ_CHECK(cut >= 0 && cut <= len / 2);
    FUZZ_CHECK(Valid(absl::string_view(structural_fix).substr(0, cut)));
  }

  // Valid text decodes and encodes back to itself.
  std::string reencoded;
  for (int i = 0; i < len;) {
    char32_t cp;
    const int used = utf8::DecodeChar(structural_fix.data() + i, len - i, &cp);
    FUZZ_CHECK(used >= 1 && used <= 4 && i + used <= len);
    char out[4];
    reencoded.append(out, utf8::EncodeChar(out, cp));
    i += used;
  }
  FUZZ_CHECK(reencoded == structural_fix);

  // The transforms repair invalid text with blanks before rewriting it, so
  // the raw text and its blank-repaired copy must give the same result.
  const std::string blank_fix = utf8::ReplaceStructurallyInvalidCopy(text.data(), len, ' ');
  using Transform = std::string (*)(absl::string_view);
  const Transform transforms[] = {
      +[](absl::string_view s) { return utf8::FoldCase(s); },
      +[](absl::string_view s) { return utf8::ToLower(s); },
      +[](absl::string_view s) { return utf8::ToUpper(s); },
      +[](absl::string_view s) { return utf8::ToTitle(s); },
      +[](absl::string_view s) { return utf8::ToLowerNormalized(s, false); },
      +[](absl::string_view s) { return utf8::ToLowerNormalized(s, true); },
      +[](absl::string_view s) { return utf8::FullwidthToAscii(s, false); },
      +[](absl::string_view s) { return utf8::FullwidthToAscii(s, true); },
      +[](absl::string_view s) { return utf8::FullwidthAlnumToAscii(s); },
      +[](absl::string_view s) { return utf8::KatakanaToHalfwidth(s); },
      +[](absl::string_view s) { return utf8::EscapeUnicode(s); },
  };
  for (Transform transform : transforms) {
    const std::string out = transform(text);
    FUZZ_CHECK(Valid(out));
    FUZZ_CHECK(out == transform(blank_fix));
  }
  FUZZ_CHECK(IsPrintableAscii(utf8::EscapeUnicode(text)));
  std::string normalized;
  utf8::AppendLowerNormalized(blank_fix, &normalized);
  FUZZ_CHECK(Valid(normalized));

  // The edit record of lowercasing accounts for every byte of the change.
  icu::Edits edits;
  const std::string lowered = utf8::ToLowerNormalized(blank_fix, true, &edits);
  UErrorCode status = U_ZERO_ERROR;
  edits.copyErrorTo(status);
  FUZZ_CHECK(U_SUCCESS(status));
  FUZZ_CHECK(static_cast<int64_t>(lowered.size()) - len == edits.lengthDelta());

  // Buffer forms into tight buffers: no write outside, sane counts.
  for (int cap : {0, len / 2, len, len + 3, 2 * len + 12}) {
    CheckBufferForm(blank_fix, cap, [](absl::string_view s, char* d, int c, int* n, int* f) {
      utf8::FoldCaseToBuffer(s, d, c, n, f);
    });
    CheckBufferForm(blank_fix, cap, [](absl::string_view s, char* d, int c, int* n, int* f) {
      utf8::ToLowerToBuffer(s, d, c, n, f);
    });
    CheckBufferForm(blank_fix, cap, [](absl::string_view s, char* d, int c, int* n, int* f) {
      utf8::ToUpperToBuffer(s, d, c, n, f);
    });
    CheckBufferForm(blank_fix, cap, [](absl::string_view s, char* d, int c, int* n, int* f) {
      utf8::FullwidthToAsciiToBuffer(s, d, c, false, n, f);
    });
    CheckBufferForm(blank_fix, cap, [](absl::string_view s, char* d, int c, int* n, int* f) {
      utf8::KatakanaToHalfwidthToBuffer(s, d, c, n, f);
    });
    CheckBufferForm(blank_fix, cap, [](absl::string_view s, char* d, int c, int* n, int* f) {
      utf8::EscapeUnicodeToBuffer(s, d, c, n, f);
    });
  }
  return 0;
}
