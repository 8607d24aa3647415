// UTF-8 validation, repair and single-character coding, plus the case, width
// and escaping transforms built on the rewriting tables.
//
// "Structurally valid" means well-formed UTF-8 of U+0000-U+10FFFF without
// surrogates. "Interchange valid" additionally excludes C0 controls other
// than TAB, LF, FF and CR, DEL, C1 controls, surrogates, U+FDD0-U+FDEF and
// code points whose low 16 bits are FFFE or FFFF.
//
// Sizes and positions are `int`; texts longer than 2^31 - 1 bytes are not
// supported. No function keeps state between calls.

#ifndef KOBAL_UTIL_UTF8_INTERNAL_UNILIB_H_
#define KOBAL_UTIL_UTF8_INTERNAL_UNILIB_H_

#include <cstdint>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "unicode/uversion.h"
#include "util/utf8/internal/utf8statetable.h"

U_NAMESPACE_BEGIN
class Edits;
U_NAMESPACE_END

namespace utf8 {

// ---------------------------------------------------------------------------
// Single characters.

// Decodes the character at `src` (`len` bytes available) into `*cp`.
// Returns the bytes used (1-4); 0 when `len <= 0` or the character is cut off
// by `len`. `*cp` is U+FFFD on every failure (invalid bytes use 1 byte).
// Encoded surrogates decode like any other 3-byte value.
int DecodeChar(const char* src, int len, char32_t* cp);

// As DecodeChar, reading up to four bytes without a length; returns 1 and
// U+FFFD where DecodeChar would return 0. For text known to be valid.
int DecodeCharUnbounded(const char* src, char32_t* cp);

// Decodes like DecodeChar; returns false when decoding failed (a U+FFFD
// result counts as success only when it took 3 bytes).
bool TryDecodeChar(const char* src, int len, char32_t* cp, int* bytes_used);

// Writes `cp` to `dst` (room for 4 bytes) and returns the byte count.
// Values of 0x110000 and above are written as U+FFFD.
int EncodeChar(char* dst, char32_t cp);

// Bytes that EncodeChar writes for `cp`.
int EncodedLength(char32_t cp);
// Sum of EncodedLength over `count` code points; 0 when `count <= 0`.
int EncodedLength(const char32_t* cps, int count);

// True when `len` covers the sequence that the first byte announces.
bool IsCompleteChar(const char* src, int len);

// True when `text` is non-empty and its first character decodes to a scalar
// value; later bytes are not examined.
bool IsValidCodepoint(absl::string_view text);

// True for TAB, LF, FF, CR, 0x20-0x7E, 0xA0-0xD7FF, 0xE000-0xFDCF and
// 0xFDF0-0x10FFFF, except code points whose low 16 bits are FFFE or FFFF.
bool IsInterchangeValidCodepoint(int cp);

// ---------------------------------------------------------------------------
// Validation.

// Length of the longest structurally valid prefix.
int SpanStructurallyValid(absl::string_view text);
int SpanStructurallyValid(const char* src, int len);

bool IsStructurallyValid(const char* src, int len);
bool IsStructurallyValid(absl::string_view text);
// Characters may be split across the Cord's chunks.
bool IsStructurallyValid(const absl::Cord& cord);

bool IsInterchangeValid(absl::string_view text);
bool IsInterchangeValid(const char* src, int len);
// Bytes accepted by the interchange scan.
int SpanInterchangeValid(absl::string_view text);
int SpanInterchangeValid(const char* src, int len);

// True when every byte is TAB, LF, FF, CR, 0x20-0x7E or 0xA0-0xFF.
bool IsInterchangeValidLatin1(const char* src, int len);
// True when every byte is TAB, LF, FF, CR or 0x20-0x7E.
bool IsInterchangeValidAscii(const char* src, int len);
bool IsInterchangeValidAscii(absl::string_view text);
// Length of the longest prefix of such bytes.
int SpanInterchangeValidAscii(const char* src, int len);
int SpanInterchangeValidAscii(absl::string_view text);

// ---------------------------------------------------------------------------
// Repair. Each byte of a structurally (or interchange) invalid sequence is
// overwritten by `replace_char`, so the length never changes.
//
// REQUIRES: dst_len >= src_len and 0x20 <= replace_char <= 0x7E; otherwise
// the process ends with a check failure.

// Copies `src` into `dst` repaired; returns `src_len`. `src` and `dst` may be
// the same buffer.
int ReplaceStructurallyInvalid(const char* src, int src_len, char replace_char, char* dst,
                               int dst_len);
std::string ReplaceStructurallyInvalidCopy(const char* src, int len, char replace_char);
// No effect on a null pointer or an empty string.
void ReplaceStructurallyInvalidInPlace(std::string* s, char replace_char);
// Returns `text` when it is valid; otherwise assigns it to `*storage`,
// repairs the copy and returns a view of `*storage`.
absl::string_view StructurallyValidView(absl::string_view text, std::string* storage,
                                        char replace_char);

int ReplaceInterchangeInvalid(const char* src, int src_len, char replace_char, char* dst,
                              int dst_len);
std::string ReplaceInterchangeInvalidCopy(const char* src, int len, char replace_char);
std::string ReplaceInterchangeInvalidCopy(absl::string_view text, char replace_char);
void ReplaceInterchangeInvalidInPlace(std::string* s, char replace_char);

// ---------------------------------------------------------------------------
// Character boundaries.

// The largest cut point not after `pos` that does not split a character.
int TruncateToCharBoundary(const char* src, int pos);

// True when the first character of `a` equals the same number of bytes of
// `b`. Both are NUL-terminated.
bool FirstCharEquals(const char* a, const char* b);

// Narrows `*text` so that it neither starts nor ends inside a character.
void TrimPartialChars(absl::string_view* text);

// ---------------------------------------------------------------------------
// Case, width and escaping transforms.
//
// The public transforms validate their source first: structurally invalid
// input is logged at ERROR ("Invalid UTF-8: " and the escaped source), every
// bad byte is replaced by a space and the repaired copy is transformed. The
// cores and AppendLowerNormalized do not validate: their callers pass
// structurally valid UTF-8.
//
// Buffer forms write into `dst` (capacity `dst_cap`) and report bytes
// consumed and written; a capacity smaller than the source writes nothing.
// `dst` may overlap the source: the result is the same as into a buffer of
// its own.

int FoldCaseCore(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                 int* bytes_filled, int* chars_changed);
int LowerCaseCore(absl::string_view src, bool simple_lowercase, bool fold_kana, char* dst,
                  int dst_cap, int* bytes_consumed, int* bytes_filled, int* chars_changed,
                  icu::Edits* edits);
int UpperCaseCore(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                  int* bytes_filled, int* chars_changed);
int TitleCaseCore(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                  int* bytes_filled, int* chars_changed);

void FoldCaseToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                      int* bytes_filled);
void ToLowerToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                     int* bytes_filled, icu::Edits* edits = nullptr);
void ToLowerNormalizedToBuffer(absl::string_view src, bool fold_kana, char* dst, int dst_cap,
                               int* bytes_consumed, int* bytes_filled, icu::Edits* edits = nullptr);
void ToUpperToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                     int* bytes_filled);

// Full case folding (no Turkic mappings).
std::string FoldCase(absl::string_view src);
std::string FoldCase(const char* src, int len);
// Simple lowercase mapping.
std::string ToLower(absl::string_view src);
std::string ToLower(const char* src, int len);
// Simple lowercase plus full-width digits and Latin letters to ASCII; with
// `fold_kana` also half-width katakana to full width, composing voiced marks.
// `edits` is not told anything when the source had to be repaired.
std::string ToLowerNormalized(absl::string_view src, bool fold_kana, icu::Edits* edits = nullptr);
// Simple uppercase mapping.
std::string ToUpper(absl::string_view src);
std::string ToUpper(const char* src, int len);
// Simple titlecase mapping of every character.
std::string ToTitle(absl::string_view src);

// Clears `*out` and stores the lowercased, width- and kana-folded `src`.
// Returns the number of changed characters. `src` may lie in `*out`, which
// then receives the conversion of the text it held.
int AppendLowerNormalized(absl::string_view src, std::string* out);

// Copies the prefix that `scan` accepts, then rewrites the rest with
// `rewrite`.
void ScanAndReplace(absl::string_view src, char* dst, int dst_cap, bool is_plain_text,
                    int* bytes_consumed, int* bytes_filled, const StateMachine& scan,
                    const StateMachine& rewrite);

// Full-width and ideographic-space forms to their ASCII (or other narrow)
// counterparts. Without `is_plain_text`, the full-width quote, ampersand,
// apostrophe, less-than and greater-than become HTML entities.
void FullwidthToAsciiToBuffer(absl::string_view src, char* dst, int dst_cap, bool is_plain_text,
                              int* bytes_consumed, int* bytes_filled);
std::string FullwidthToAscii(absl::string_view src, bool is_plain_text);

// Full-width digits and Latin letters to ASCII, case kept.
void FullwidthAlnumToAsciiToBuffer(absl::string_view src, char* dst, int dst_cap,
                                   int* bytes_consumed, int* bytes_filled);
std::string FullwidthAlnumToAscii(absl::string_view src);

// Katakana to half-width forms, splitting voiced marks.
void KatakanaToHalfwidthToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                                 int* bytes_filled);
std::string KatakanaToHalfwidth(absl::string_view src);

// Escapes code points outside 0x20-0x7E as \uXXXX or \UXXXXXXXX, and LF,
// CR, TAB, quotes and backslash with a backslash. The buffer form stops
// before a character whose escape does not fit.
void EscapeUnicodeToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                           int* bytes_filled);
std::string EscapeUnicode(absl::string_view src);
std::string EscapeUnicode(const char* src, int len);

}  // namespace utf8

#endif  // KOBAL_UTIL_UTF8_INTERNAL_UNILIB_H_
