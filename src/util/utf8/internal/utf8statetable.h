// Table-driven UTF-8 scanning and rewriting.
//
// A StateMachine is a read-only table that is run one byte at a time: each
// byte looks up an entry in the current state's row, which is either the next
// state or an exit code. Scanning tables answer "how far is this text
// acceptable"; rewriting tables also describe how to change characters
// (case mapping, width folding) while copying them to an output buffer.
//
// The structural and interchange tables are defined here; the rewriting
// tables and their scan companions are generated from the Unicode 12.1
// character data (see utf8statetable_tables.cc).

#ifndef KOBAL_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
#define KOBAL_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_

#include <cstdint>

#include "absl/strings/string_view.h"
#include "unicode/uversion.h"

U_NAMESPACE_BEGIN
class Edits;
U_NAMESPACE_END

namespace utf8 {

// Exit codes of a state machine. Entries of 240 and above in an 8-bit table
// are exit codes; the byte that produced one has been read.
enum ExitCode {
  kExitOutputFull = 239,  // Destination too small (rewriting only).
  kExitIllFormed = 240,   // The byte cannot start or continue a character.
  kExitComplete = 241,    // All input consumed, ending between characters.
  kExitRejected = 242,    // A well-formed character the table refuses.
  // Replacement codes, rewriting only.
  kExitSwapLast1 = 243,
  kExitSwapLast2 = 244,
  kExitSwapLast3 = 245,
  kExitShrink2To1 = 246,
  kExitShrink3To1 = 247,
  kExitShrink3To2 = 248,
  kExitRemapNear = 249,
  kExitRemapFar = 250,
  kExitSwapLastWide = 251,
  kExitRemapKana = 252,
  kExitDoAgain = 253,  // Leave the machine and restart at the fast path.
};

// An immutable state table. Every state is addressed relative to state 0;
// entry n < 240 (8-bit tables) names the row that starts (n << row_shift)
// entries after state 0.
struct StateMachine {
  uint32_t start_offset;   // Offset of state 0 inside `transitions`.
  uint32_t boundary_span;  // States below this offset lie between characters.
  uint32_t table_size;     // Bytes of `transitions`; descriptive only.
  int32_t max_growth;      // Largest growth of one replacement; descriptive.
  int32_t row_shift;       // 8 (256-entry rows) or 6 (64-entry rows).
  int32_t entry_width;     // Bytes per entry: 1 or 2.
  uint32_t fast_low;       // Four copies of the lowest byte the fast path skips.
  uint32_t fast_high_add;  // Four copies of 0x80 - (first byte above the range).
  const uint8_t* transitions;
  const uint8_t* remap_entries;  // 4 bytes per entry; rewriting tables only.
  const uint8_t* remap_bytes;    // Replacement texts; rewriting tables only.
  const uint8_t* fast_flags;     // 256 flags: 1 = the byte leaves the fast path.
};

// Structurally valid UTF-8: U+0000-U+10FFFF without surrogates.
extern const StateMachine kStructurallyValid;
// Interchange-valid UTF-8: no controls other than TAB, LF, FF and CR, no DEL,
// no C1 controls, surrogates or noncharacters.
extern const StateMachine kInterchangeValid;

// 256 flags: 1 for TAB, LF, FF, CR, 0x20-0x7E and 0xA0-0xFF.
extern const uint8_t (&kInterchangeLatin1)[256];
// Length of a sequence by lead byte >> 4.
extern const uint8_t kSequenceLength[16];
// Bytes 0-127: the lowercase of each ASCII byte; entry 128 + b is 1 when the
// ASCII byte b is an uppercase letter.
extern const uint8_t (&kAsciiLower)[256];

// Rewriting tables (64-entry rows, 8-bit entries), for structurally valid
// input only.
extern const StateMachine kFullCaseFold;
extern const StateMachine kSimpleLower;
extern const StateMachine kLowerFoldWidth;
extern const StateMachine kLowerFoldWidthKana;
extern const StateMachine kSimpleUpper;
extern const StateMachine kSimpleTitle;
extern const StateMachine kFullwidthToAscii;
extern const StateMachine kFullwidthAlnumToAscii;
extern const StateMachine kKatakanaToHalfwidth;
// Scan companions: they reject exactly the characters that the rewriting
// table of the same name changes.
extern const StateMachine kNeedsFullwidthToAscii;
extern const StateMachine kNeedsFullwidthAlnumToAscii;
extern const StateMachine kNeedsKatakanaToHalfwidth;

// Runs `m` over `text`. Returns the exit code (never kExitDoAgain, which
// sends the scan back to its fast path) and stores in `*bytes_consumed` the
// length of the accepted prefix; on a failing character that is the offset
// of its first byte.
int StateTableScan(const StateMachine& m, absl::string_view text, int* bytes_consumed);

// Like StateTableScan, but first skips leading ASCII without the machine.
// Returns kExitComplete when no byte of 0x80 or more occurs.
int StateTableSpan(const StateMachine& m, absl::string_view text, int* span);

// Rewrites the structurally valid UTF-8 `src` (`src_len` bytes) into `dst`
// (capacity `dst_cap`) with the rewriting machine `m`. `is_plain_text`
// selects the plain replacement where a table offers a marked-up one.
// Reports bytes consumed, bytes written and the number of changed
// characters; `edits`, when not null, receives the length changes.
// Returns kExitOutputFull at once (zero counts) when `dst_cap < src_len`, and
// also when a replacement does not fit; then the current character is left
// unconsumed so the caller can continue with more room. Other bytes than
// valid UTF-8 give no meaningful result, but stay within the table and the
// buffers: a character broken by a non-continuation byte ends the run with
// kExitIllFormed before it. `dst` must not overlap `src` (here and in the
// other engine functions that write a buffer); the transforms of unilib.h
// take care of that for their callers.
int GenericReplace(const StateMachine& m, const char* src, int src_len, char* dst, int dst_cap,
                   bool is_plain_text, int* bytes_consumed, int* bytes_filled, int* chars_changed,
                   icu::Edits* edits);

// Runs GenericReplace again while it returns kExitDoAgain, continuing after
// what each run consumed and wrote. Returns the summed counts and the last
// exit code.
int GenericReplaceAll(const StateMachine& m, const char* src, int src_len, char* dst, int dst_cap,
                      bool is_plain_text, int* bytes_consumed, int* bytes_filled,
                      int* chars_changed, icu::Edits* edits);

// Copies the ASCII prefix of `src` to `dst` lowercased, stopping at the first
// byte of 0x80 or more. Returns kExitOutputFull (zero counts) when
// `dst_cap < src_len`, kExitComplete when fewer than 4 bytes remain after the
// stop point and kExitDoAgain otherwise.
int LowerAsciiRun(const char* src, int src_len, char* dst, int dst_cap, int* bytes_consumed,
                  int* bytes_filled, int* chars_changed);

// Property machines map each character to a property entry through one
// lookup per byte. These work with 8-bit tables whose rows are all found
// from state 0 and with 16-bit tables (entry_width 2).
//
// Returns the property of the character at `*src` (the low byte for 16-bit
// tables) and advances `*src` and decreases `*src_len` over it; returns 0
// and consumes nothing when `*src_len <= 0`, and returns 0 consuming one
// byte when the character is invalid or cut off.
uint8_t NextCharProperty(const StateMachine& m, const uint8_t** src, int* src_len);

// True when the property of the first character at `src` is non-zero. Reads
// up to four bytes without a length: `src` must hold a complete character.
bool CharHasProperty(const StateMachine& m, const uint8_t* src);

// Walks `text` through the 16-bit property machine `m`. Stops at the first
// character with a non-zero property (kExitComplete, span up to it) or at a
// byte that is invalid or whose sequence is cut off (kExitIllFormed, span up
// to it). A text without either gives kExitComplete and its full length.
int SpanPropertyZero(const StateMachine& m, absl::string_view text, int* span);

}  // namespace utf8

#endif  // KOBAL_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
