// Every function of the library that reads a text and writes a string or a
// buffer, called with its input inside its own output. Each must give what
// it gives with the input in storage of its own.
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "strings/bytestream.h"
#include "strings/escaping.h"
#include "strings/numbers.h"
#include "strings/stringprintf.h"
#include "util/utf8/internal/unilib.h"

namespace strings {
namespace {

// Writes into `*out` what the function gives for `in`, with one call that
// reads `in` (a second would read storage the first may have moved). `in`
// may lie inside `*out`; a row whose function takes a whole string or a terminated text is
// only handed `in` views that cover all of `*out` or none of it.
using Writer = void (*)(absl::string_view in, std::string* out);

struct Row {
  const char* name;
  Writer write;
  bool whole_only = false;  // `in` is the whole of `*out` (or a whole copy).
};

bool IsWholeOf(absl::string_view in, const std::string& out) {
  return in.data() == out.data() && in.size() == out.size();
}

// The buffer forms write into `*out` as a buffer of its present size and
// leave the bytes written followed by the count consumed.
template <typename Fn>
void IntoBuffer(std::string* out, Fn fn) {
  int consumed = -1, filled = 0;
  fn(&(*out)[0], static_cast<int>(out->size()), &consumed, &filled);
  out->resize(static_cast<size_t>(filled));
  absl::StrAppend(out, "/", consumed);
}

const Row kRows[] = {
    {"BackslashEscapeByte",
     [](absl::string_view in, std::string* out) { BackslashEscapeByte(in, ',', out); }},
    {"BackslashEscapeByteSet",
     [](absl::string_view in, std::string* out) {
       BackslashEscapeByteSet(in, ByteSet(",;"), out);
     }},
    {"BackslashUnescapeByte",
     [](absl::string_view in, std::string* out) { BackslashUnescapeByte(in, ',', out); }},
    {"BackslashUnescapeByteSet",
     [](absl::string_view in, std::string* out) {
       BackslashUnescapeByteSet(in, ByteSet(",;"), out);
     }},
    {"CUnescapeInto",
     [](absl::string_view in, std::string* out) {
       std::vector<std::string> errors;
       std::string copy;
       const std::string& source = IsWholeOf(in, *out) ? *out : (copy = std::string(in));
       CUnescapeInto(source, out, &errors);
       absl::StrAppend(out, "|", absl::StrJoin(errors, "|"));
     },
     true},
    {"CUnescapeRaw",
     [](absl::string_view in, std::string* out) {
       std::vector<std::string> errors;
       const int n = CUnescapeRaw(in.data(), &(*out)[0], &errors);
       out->resize(static_cast<size_t>(n));
       absl::StrAppend(out, "|", absl::StrJoin(errors, "|"));
     },
     true},
    {"Base64EscapeUnpadded",
     [](absl::string_view in, std::string* out) { Base64EscapeUnpadded(in, out); }},
    {"SubstituteAndAppend (arguments)",
     [](absl::string_view in, std::string* out) {
       const absl::string_view args[] = {in, in.substr(in.size() / 2)};
       SubstituteAndAppend(out, "<$1>$0$$", args, 2);
     }},
    {"SubstituteAndAppend (format)",
     [](absl::string_view in, std::string* out) {
       const absl::string_view args[] = {"zero", "one"};
       SubstituteAndAppend(out, in, args, 2);
     }},
    {"StringAppendF",
     [](absl::string_view in, std::string* out) {
       StringAppendF(out, "[%.*s]", static_cast<int>(in.size()), in.data());
     }},
    {"StringAppendF (1024 bytes or more)",
     [](absl::string_view in, std::string* out) {
       StringAppendF(out, "[%.*s%1030d]", static_cast<int>(in.size()), in.data(), 7);
     }},
    {"StdStringByteSink",
     [](absl::string_view in, std::string* out) {
       StdStringByteSink sink(out);
       sink.Append(in.data(), in.size());
     }},
    {"StructurallyValidView",
     [](absl::string_view in, std::string* out) {
       const absl::string_view valid = utf8::StructurallyValidView(in, out, '?');
       *out = std::string(valid);
     }},
    {"ReplaceStructurallyInvalid",
     [](absl::string_view in, std::string* out) {
       const int n = utf8::ReplaceStructurallyInvalid(in.data(), static_cast<int>(in.size()), '?',
                                                      &(*out)[0], static_cast<int>(out->size()));
       out->resize(static_cast<size_t>(n));
     }},
    {"ReplaceInterchangeInvalid",
     [](absl::string_view in, std::string* out) {
       const int n = utf8::ReplaceInterchangeInvalid(in.data(), static_cast<int>(in.size()), '?',
                                                     &(*out)[0], static_cast<int>(out->size()));
       out->resize(static_cast<size_t>(n));
     }},
    {"AppendLowerNormalized",
     [](absl::string_view in, std::string* out) {
       // Only valid UTF-8 is allowed here.
       if (!utf8::IsStructurallyValid(in)) return;
       const int changed = utf8::AppendLowerNormalized(in, out);
       absl::StrAppend(out, "/", changed);
     }},
    {"FoldCaseCore",
     [](absl::string_view in, std::string* out) {
       if (!utf8::IsStructurallyValid(in)) return;
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         int changed = 0;
         utf8::FoldCaseCore(in, dst, cap, consumed, filled, &changed);
       });
     }},
    {"LowerCaseCore",
     [](absl::string_view in, std::string* out) {
       if (!utf8::IsStructurallyValid(in)) return;
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         int changed = 0;
         utf8::LowerCaseCore(in, false, true, dst, cap, consumed, filled, &changed, nullptr);
       });
     }},
    {"UpperCaseCore",
     [](absl::string_view in, std::string* out) {
       if (!utf8::IsStructurallyValid(in)) return;
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         int changed = 0;
         utf8::UpperCaseCore(in, dst, cap, consumed, filled, &changed);
       });
     }},
    {"TitleCaseCore",
     [](absl::string_view in, std::string* out) {
       if (!utf8::IsStructurallyValid(in)) return;
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         int changed = 0;
         utf8::TitleCaseCore(in, dst, cap, consumed, filled, &changed);
       });
     }},
    {"FoldCaseToBuffer",
     [](absl::string_view in, std::string* out) {
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         utf8::FoldCaseToBuffer(in, dst, cap, consumed, filled);
       });
     }},
    {"ToLowerToBuffer",
     [](absl::string_view in, std::string* out) {
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         utf8::ToLowerToBuffer(in, dst, cap, consumed, filled);
       });
     }},
    {"ToLowerNormalizedToBuffer",
     [](absl::string_view in, std::string* out) {
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         utf8::ToLowerNormalizedToBuffer(in, true, dst, cap, consumed, filled);
       });
     }},
    {"ToUpperToBuffer",
     [](absl::string_view in, std::string* out) {
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         utf8::ToUpperToBuffer(in, dst, cap, consumed, filled);
       });
     }},
    {"FullwidthToAsciiToBuffer",
     [](absl::string_view in, std::string* out) {
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         utf8::FullwidthToAsciiToBuffer(in, dst, cap, false, consumed, filled);
       });
     }},
    {"FullwidthAlnumToAsciiToBuffer",
     [](absl::string_view in, std::string* out) {
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         utf8::FullwidthAlnumToAsciiToBuffer(in, dst, cap, consumed, filled);
       });
     }},
    {"KatakanaToHalfwidthToBuffer",
     [](absl::string_view in, std::string* out) {
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         utf8::KatakanaToHalfwidthToBuffer(in, dst, cap, consumed, filled);
       });
     }},
    {"EscapeUnicodeToBuffer",
     [](absl::string_view in, std::string* out) {
       IntoBuffer(out, [&](char* dst, int cap, int* consumed, int* filled) {
         utf8::EscapeUnicodeToBuffer(in, dst, cap, consumed, filled);
       });
     }},
};

// Texts that give every row something to change: delimiters and
// backslashes, C escapes, upper case, letters whose lower case is longer
// (U+023A), full-width forms, katakana, and one text with a broken UTF-8
// byte. The longer ones outgrow the string's own inline room, so an append
// moves them.
const char* const kTexts[] = {
    "a,b;c\\,d\\\\",
    "Ab\\x41\\n\\101\\u00e9,;Zz\\",
    "MIXED Case \xC8\xBA\xC8\xBA\xC8\xBA \xEF\xBC\xA1\xEF\xBC\x91 \xEF\xBD\xB6\xEF\xBE\x9E "
    "\xE3\x82\xAC,\\;$0$1 and some more text to make it long",
    "bad \xFF byte, \xC3\xA9 and a tail\\",
};

TEST(AliasingTest, OutputInsideInputGivesTheSameResult) {
  for (const Row& row : kRows) {
    for (const char* text : kTexts) {
      const std::string base = text;
      const size_t n = base.size();
      // The input as the whole output, its tail, and its head.
      const std::pair<size_t, size_t> windows[] = {{0, n}, {3, n - 3}, {0, n - 3}};
      for (const auto& [offset, length] : windows) {
        if (row.whole_only && (offset != 0 || length != n)) continue;
        std::string apart = base;
        std::string input = base;
        row.write(absl::string_view(input).substr(offset, length), &apart);

        std::string aliased = base;
        aliased.shrink_to_fit();
        row.write(absl::string_view(aliased).substr(offset, length), &aliased);
        EXPECT_EQ(aliased, apart) << row.name << " on \"" << text << "\" at " << offset << "+"
                                  << length;
      }
    }
  }
}

}  // namespace
}  // namespace strings
