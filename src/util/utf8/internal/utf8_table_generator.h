// Builds the rewriting and scan tables of utf8statetable_tables.cc from the
// ICU character data, restricted to characters assigned in Unicode 12.1.
//
// Only the table test includes this header: it checks that the checked-in
// tables equal what this generator produces, and rewrites the table source
// when KOBAL_UTF8_TABLES_OUT names an output file.

#ifndef KOBAL_UTIL_UTF8_INTERNAL_UTF8_TABLE_GENERATOR_H_
#define KOBAL_UTIL_UTF8_INTERNAL_UTF8_TABLE_GENERATOR_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "unicode/normalizer2.h"
#include "unicode/uchar.h"
#include "unicode/unistr.h"
#include "unicode/utf8.h"
#include "util/utf8/internal/utf8statetable.h"

namespace utf8 {
namespace table_generator {

// One character that a table changes.
struct Change {
  std::string from;   // UTF-8 of the source character.
  std::string to;     // Plain replacement.
  std::string alt;    // Replacement when plain text is not asked for; empty for none.
  bool kana = false;  // Compose a following half-width voiced mark (exit 252).
};

struct TableData {
  std::string name;
  bool rewriting = true;  // false: a 256-entry scan table.
  uint32_t boundary_span = 0;
  uint32_t fast_low = 0;
  uint32_t fast_high_add = 0;
  std::vector<uint8_t> transitions;
  std::vector<uint8_t> remap_entries;
  std::vector<uint8_t> remap_bytes;
};

// ---------------------------------------------------------------------------
// Character data.

inline std::string Utf8(UChar32 cp) {
  std::string s;
  icu::UnicodeString(cp).toUTF8String(s);
  return s;
}

inline bool AssignedBy12_1(UChar32 cp) {
  if (u_charType(cp) == U_UNASSIGNED || u_charType(cp) == U_SURROGATE) return false;
  UVersionInfo age;
  u_charAge(cp, age);
  if (age[0] == 0) return false;
  return age[0] < 12 || (age[0] == 12 && age[1] <= 1);
}

inline bool AllAssignedBy12_1(const icu::UnicodeString& s) {
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    if (!AssignedBy12_1(s.char32At(i))) return false;
  }
  return true;
}

enum class CaseKind { kFold, kLower, kUpper, kTitle };

inline std::map<UChar32, Change> CaseChanges(CaseKind kind) {
  std::map<UChar32, Change> out;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!AssignedBy12_1(cp)) continue;
    icu::UnicodeString mapped;
    switch (kind) {
      case CaseKind::kFold:
        mapped = icu::UnicodeString(cp).foldCase(U_FOLD_CASE_DEFAULT);
        break;
      case CaseKind::kLower:
        mapped = icu::UnicodeString(u_tolower(cp));
        break;
      case CaseKind::kUpper:
        mapped = icu::UnicodeString(u_toupper(cp));
        break;
      case CaseKind::kTitle:
        mapped = icu::UnicodeString(u_totitle(cp));
        break;
    }
    if (mapped == icu::UnicodeString(cp) || !AllAssignedBy12_1(mapped)) continue;
    std::string to;
    mapped.toUTF8String(to);
    out[cp] = Change{Utf8(cp), to, "", false};
  }
  return out;
}

inline std::string RawDecomposition(UChar32 cp) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString d;
  if (U_FAILURE(status) || !nfkd->getRawDecomposition(cp, d)) return "";
  std::string s;
  d.toUTF8String(s);
  return s;
}

inline void AddFullwidthAlnum(std::map<UChar32, Change>* out, bool lowercase) {
  for (UChar32 cp = 0xFF10; cp <= 0xFF5A; ++cp) {
    const bool digit = cp <= 0xFF19;
    const bool upper = cp >= 0xFF21 && cp <= 0xFF3A;
    const bool lower = cp >= 0xFF41;
    if (!digit && !upper && !lower) continue;
    char ascii = static_cast<char>(cp - 0xFEE0);
    if (lowercase && upper) ascii = static_cast<char>(ascii + 0x20);
    (*out)[cp] = Change{Utf8(cp), std::string(1, ascii), "", false};
  }
}

inline bool ComposesVoicedMark(UChar32 cp) {
  return cp == 0xFF73 || (cp >= 0xFF76 && cp <= 0xFF84) || (cp >= 0xFF8A && cp <= 0xFF8E);
}

inline void AddHalfwidthKana(std::map<UChar32, Change>* out) {
  for (UChar32 cp = 0xFF65; cp <= 0xFF9F; ++cp) {
    (*out)[cp] = Change{Utf8(cp), RawDecomposition(cp), "", ComposesVoicedMark(cp)};
  }
}

inline std::map<UChar32, Change> LowerFoldWidthChanges(bool kana) {
  std::map<UChar32, Change> out = CaseChanges(CaseKind::kLower);
  AddFullwidthAlnum(&out, /*lowercase=*/true);
  if (kana) AddHalfwidthKana(&out);
  return out;
}

inline std::map<UChar32, Change> FullwidthToAsciiChanges() {
  std::map<UChar32, Change> out;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!AssignedBy12_1(cp)) continue;
    if (u_getIntPropertyValue(cp, UCHAR_DECOMPOSITION_TYPE) != U_DT_WIDE) continue;
    out[cp] = Change{Utf8(cp), RawDecomposition(cp), "", false};
  }
  const std::pair<UChar32, const char*> kEntities[] = {{0xFF02, "&quot;"},
                                                       {0xFF06, "&amp;"},
                                                       {0xFF07, "&apos;"},
                                                       {0xFF1C, "&lt;"},
                                                       {0xFF1E, "&gt;"}};
  for (const auto& e : kEntities) out[e.first].alt = e.second;
  return out;
}

inline std::map<UChar32, Change> FullwidthAlnumChanges() {
  std::map<UChar32, Change> out;
  AddFullwidthAlnum(&out, /*lowercase=*/false);
  return out;
}

inline std::map<UChar32, Change> KatakanaToHalfwidthChanges() {
  std::map<UChar32, Change> out;
  std::map<UChar32, UChar32> half;  // Full-width form -> half-width form.
  for (UChar32 cp = 0xFF61; cp <= 0xFF9F; ++cp) {
    icu::UnicodeString d = icu::UnicodeString::fromUTF8(RawDecomposition(cp));
    half[d.char32At(0)] = cp;
    out[d.char32At(0)] = Change{Utf8(d.char32At(0)), Utf8(cp), "", false};
  }
  const std::pair<UChar32, UChar32> kExtra[] = {
      {0x300E, 0xFF62}, {0x300F, 0xFF63}, {0x309B, 0xFF9E}, {0x309C, 0xFF9F}};
  for (const auto& e : kExtra) out[e.first] = Change{Utf8(e.first), Utf8(e.second), "", false};
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  for (UChar32 cp = 0x30A0; cp <= 0x30FF; ++cp) {
    icu::UnicodeString d;
    if (U_FAILURE(status) || !nfd->getDecomposition(cp, d) || d.countChar32() != 2) continue;
    const UChar32 base = d.char32At(0);
    const UChar32 mark = d.char32At(d.moveIndex32(0, 1));
    if ((mark != 0x3099 && mark != 0x309A) || half.count(base) == 0) continue;
    out[cp] =
        Change{Utf8(cp), Utf8(half[base]) + Utf8(mark == 0x3099 ? 0xFF9E : 0xFF9F), "", false};
  }
  return out;
}

// ---------------------------------------------------------------------------
// Table building.

enum class CellKind { kIllFormed, kState, kExit };

struct Node;

struct Cell {
  CellKind kind = CellKind::kIllFormed;
  const Node* next = nullptr;               // kState; null means state 0.
  int code = 0;                             // kExit.
  std::array<int, 3> aux = {{-1, -1, -1}};  // Values one, two, three rows on.
};

struct Node {
  bool boundary = false;
  std::vector<Cell> cells;  // 256 for boundary and scan states; 64 otherwise.
  int id = -1;              // State number once placed.
};

class Builder {
 public:
  Builder(std::string name, bool rewriting, bool ascii_do_again)
      : name_(std::move(name)), rewriting_(rewriting), do_again_(ascii_do_again) {}

  TableData Build(const std::map<UChar32, Change>& changes) {
    // Remap entries: composing kana first, as exit 252 has a one-byte index.
    std::vector<const Change*> remaps;
    for (const auto& kv : changes) {
      if (NeedsRemap(kv.second) && kv.second.kana) remaps.push_back(&kv.second);
    }
    for (const auto& kv : changes) {
      if (NeedsRemap(kv.second) && !kv.second.kana) remaps.push_back(&kv.second);
    }
    for (const Change* c : remaps) remap_index_[c] = AddRemap(*c);

    // Boundary states, then the character trie.
    const int boundary_count = (rewriting_ && do_again_) ? 4 : 1;
    for (int i = 0; i < boundary_count; ++i) boundaries_.push_back(NewNode(true, 256));
    for (int i = 0; i < boundary_count; ++i) {
      Node* b = boundaries_[i];
      for (int c = 0; c < 0x80; ++c) {
        Cell& cell = b->cells[c];
        if (!rewriting_ || !do_again_) {
          cell.kind = CellKind::kState;
        } else if (i < 3) {
          cell.kind = CellKind::kState;
          cell.next = boundaries_[i + 1];
        } else {
          cell.kind = CellKind::kExit;
          cell.code = kExitDoAgain;
        }
      }
      for (int c = 0xC2; c <= 0xF4; ++c) {
        b->cells[c].kind = CellKind::kState;
        b->cells[c].next = Default(c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3);
      }
    }
    for (const auto& kv : changes) Insert(kv.second);
    Dedupe();
    TableData t;
    t.name = name_;
    t.rewriting = rewriting_;
    if (rewriting_) {
      Layout64(&t);
    } else {
      Layout256(&t);
    }
    for (const Change* c : remaps) AppendRemap(*c, &t);
    return t;
  }

 private:
  static bool NeedsRemap(const Change& c) {
    if (!c.alt.empty() || c.kana) return true;
    const size_t f = c.from.size(), t = c.to.size();
    if (f == t) {
      size_t k = 0;
      while (k < f && c.from[k] == c.to[k]) ++k;
      return f == 1 ? false : (f - k > 3 || (f == 4 && k == 0));
    }
    return !((f == 2 && t == 1) || (f == 3 && t == 1) || (f == 3 && t == 2));
  }

  int AddRemap(const Change& c) {
    const int index = remap_count_;
    remap_count_ += c.alt.empty() ? 1 : 2;
    return index;
  }

  void AppendRemap(const Change& c, TableData* t) {
    auto entry = [t](int take_back, int count, bool has_alt, size_t offset) {
      if (offset > 0xFFFF || count > 0x7F) throw std::runtime_error("remap text too large");
      t->remap_entries.push_back(static_cast<uint8_t>(take_back));
      t->remap_entries.push_back(static_cast<uint8_t>(count | (has_alt ? 0x80 : 0)));
      t->remap_entries.push_back(static_cast<uint8_t>(offset & 0xFF));
      t->remap_entries.push_back(static_cast<uint8_t>(offset >> 8));
    };
    const size_t offset = t->remap_bytes.size();
    t->remap_bytes.insert(t->remap_bytes.end(), c.to.begin(), c.to.end());
    entry(static_cast<int>(c.from.size()), static_cast<int>(c.to.size()), !c.alt.empty(), offset);
    if (!c.alt.empty()) {
      const size_t alt_offset = t->remap_bytes.size();
      t->remap_bytes.insert(t->remap_bytes.end(), c.alt.begin(), c.alt.end());
      entry(0, static_cast<int>(c.alt.size()), false, alt_offset);
    }
  }

  Node* NewNode(bool boundary, int width) {
    nodes_.push_back(std::make_unique<Node>());
    Node* n = nodes_.back().get();
    n->boundary = boundary;
    n->cells.resize(width);
    return n;
  }

  int ContWidth() const { return rewriting_ ? 64 : 256; }
  int ContIndex(uint8_t b) const { return rewriting_ ? b - 0x80 : b; }

  // The unchanged state expecting `remaining` continuation bytes.
  Node* Default(int remaining) {
    auto it = defaults_.find(remaining);
    if (it != defaults_.end()) return it->second;
    Node* n = NewNode(false, ContWidth());
    for (int b = 0x80; b <= 0xBF; ++b) {
      Cell& cell = n->cells[ContIndex(static_cast<uint8_t>(b))];
      cell.kind = CellKind::kState;
      cell.next = remaining == 1 ? nullptr : Default(remaining - 1);
    }
    defaults_[remaining] = n;
    return n;
  }

  // A private copy of `n` that Insert may change.
  Node* Own(const Node* n) {
    if (owned_.count(n) != 0) return const_cast<Node*>(n);
    Node* copy = NewNode(n->boundary, static_cast<int>(n->cells.size()));
    copy->cells = n->cells;
    owned_.insert(copy);
    return copy;
  }

  Cell ExitCell(const Change& c, bool boundary) {
    Cell cell;
    cell.kind = CellKind::kExit;
    if (!rewriting_) {
      cell.code = kExitRejected;
      return cell;
    }
    const std::string& f = c.from;
    const std::string& t = c.to;
    auto u = [](char ch) { return static_cast<int>(static_cast<uint8_t>(ch)); };
    if (!NeedsRemap(c)) {
      if (f.size() == t.size()) {
        size_t k = 0;
        while (k < f.size() && f[k] == t[k]) ++k;
        const int n = static_cast<int>(f.size() - k);
        if (boundary) {
          cell.code = kExitSwapLastWide;
          cell.aux[0] = u(t.back());
        } else {
          cell.code = kExitSwapLast1 + n - 1;
          for (int i = 0; i < n; ++i) cell.aux[i] = u(t[t.size() - 1 - i]);
        }
      } else if (f.size() == 2) {
        cell.code = kExitShrink2To1;
        cell.aux[0] = u(t[0]);
      } else if (t.size() == 1) {
        cell.code = kExitShrink3To1;
        cell.aux[0] = u(t[0]);
      } else {
        cell.code = kExitShrink3To2;
        cell.aux[0] = u(t[1]);
        cell.aux[1] = u(t[0]);
      }
      return cell;
    }
    const int index = remap_index_.at(&c);
    if (c.kana) {
      if (index > 0xFF) throw std::runtime_error("kana remap index too large");
      cell.code = kExitRemapKana;
      cell.aux[0] = index;
    } else if (index <= 0xFF) {
      cell.code = kExitRemapNear;
      cell.aux[0] = index;
    } else {
      cell.code = kExitRemapFar;
      cell.aux[0] = index & 0xFF;
      cell.aux[1] = index >> 8;
    }
    return cell;
  }

  void Insert(const Change& c) {
    const std::string& f = c.from;
    const uint8_t b0 = static_cast<uint8_t>(f[0]);
    if (f.size() == 1) {
      for (Node* b : boundaries_) b->cells[b0] = ExitCell(c, true);
      return;
    }
    // Walk from the boundary states (which share their lead-byte entries),
    // copying shared states on the way.
    Node* n = Own(boundaries_[0]->cells[b0].next);
    for (Node* b : boundaries_) b->cells[b0].next = n;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      Cell& cell = n->cells[ContIndex(static_cast<uint8_t>(f[i]))];
      Node* child = Own(cell.next);
      cell.next = child;
      n = child;
    }
    n->cells[ContIndex(static_cast<uint8_t>(f.back()))] = ExitCell(c, false);
  }

  // Merges identical states, children first.
  void Dedupe() {
    std::map<std::string, const Node*> seen;
    std::map<const Node*, const Node*> canon;
    std::function<const Node*(const Node*)> visit = [&](const Node* n) -> const Node* {
      if (n == nullptr) return nullptr;
      auto it = canon.find(n);
      if (it != canon.end()) return it->second;
      Node* m = const_cast<Node*>(n);
      std::string key = m->boundary ? "B" : "N";
      for (Cell& cell : m->cells) {
        if (cell.kind == CellKind::kState && !(m->boundary && IsBoundary(cell.next))) {
          cell.next = visit(cell.next);
        }
        absl::StrAppend(&key, static_cast<int>(cell.kind), ",",
                        reinterpret_cast<uintptr_t>(cell.next), ",", cell.code, ",", cell.aux[0],
                        ",", cell.aux[1], ",", cell.aux[2], ";");
      }
      const Node* result = n;
      if (!m->boundary) {
        auto [pos, inserted] = seen.emplace(key, n);
        result = pos->second;
      }
      canon[n] = result;
      return result;
    };
    for (Node* b : boundaries_) visit(b);
    reachable_.clear();
    std::function<void(const Node*)> collect = [&](const Node* n) {
      if (n == nullptr || IsBoundary(n) || !reachable_.insert(n).second) return;
      order_.push_back(n);
      for (const Cell& cell : n->cells) {
        if (cell.kind == CellKind::kState) collect(cell.next);
      }
    };
    for (Node* b : boundaries_) {
      for (const Cell& cell : b->cells) {
        if (cell.kind == CellKind::kState) collect(cell.next);
      }
    }
  }

  bool IsBoundary(const Node* n) const {
    return std::find(boundaries_.begin(), boundaries_.end(), n) != boundaries_.end();
  }

  int EntryOf(const Cell& cell) const {
    switch (cell.kind) {
      case CellKind::kIllFormed:
        return kExitIllFormed;
      case CellKind::kExit:
        return cell.code;
      case CellKind::kState:
        return cell.next == nullptr ? 0 : cell.next->id;
    }
    return kExitIllFormed;
  }

  // 64-entry rows: a boundary state spans 256 entries with its replacement
  // bytes 256 and 512 entries on; any other state n keeps its continuation
  // entries in row n + 2 and replacement bytes in the rows after it.
  void Layout64(TableData* t) {
    std::vector<int> grid;  // -1 = free.
    auto fits = [&grid](int offset, int value) {
      return offset >= static_cast<int>(grid.size()) || grid[offset] < 0 || grid[offset] == value;
    };
    auto put = [&grid](int offset, int value) {
      if (offset >= static_cast<int>(grid.size())) grid.resize(offset + 1, -1);
      grid[offset] = value;
    };
    auto dense_free = [&grid](int offset, int count) {
      for (int i = 0; i < count; ++i) {
        if (offset + i < static_cast<int>(grid.size()) && grid[offset + i] >= 0) return false;
      }
      return true;
    };
    // Boundary states: placed first, so their ids are the lowest. Their
    // entries are filled in after every id is known.
    for (Node* b : boundaries_) {
      for (int row = 0;; ++row) {
        const int base = row * 64;
        bool ok = dense_free(base, 256);
        for (int c = 0; ok && c < 256; ++c) {
          const Cell& cell = b->cells[c];
          for (int k = 0; k < 2; ++k) {
            if (cell.aux[k] >= 0 && !fits(base + 256 * (k + 1) + c, cell.aux[k])) ok = false;
          }
        }
        if (!ok) continue;
        b->id = row;
        for (int c = 0; c < 256; ++c) put(base + c, 0);  // Reserved.
        for (int c = 0; c < 256; ++c) {
          const Cell& cell = b->cells[c];
          for (int k = 0; k < 2; ++k) {
            if (cell.aux[k] >= 0) put(base + 256 * (k + 1) + c, cell.aux[k]);
          }
        }
        break;
      }
    }
    int first_state = 0;
    for (Node* b : boundaries_) first_state = std::max(first_state, b->id + 1);
    t->boundary_span = static_cast<uint32_t>(first_state * 64);
    for (const Node* cn : order_) {
      Node* n = const_cast<Node*>(cn);
      for (int id = first_state;; ++id) {
        if (id >= kExitOutputFull) throw std::runtime_error(name_ + ": too many states");
        const int content = (id + 2) * 64;
        bool ok = dense_free(content, 64);
        for (int c = 0; ok && c < 64; ++c) {
          for (int k = 0; k < 3; ++k) {
            const int v = n->cells[c].aux[k];
            if (v >= 0 && !fits(content + 64 * (k + 1) + c, v)) ok = false;
          }
        }
        if (!ok) continue;
        n->id = id;
        for (int c = 0; c < 64; ++c) put(content + c, 0);  // Reserved.
        for (int c = 0; c < 64; ++c) {
          for (int k = 0; k < 3; ++k) {
            const int v = n->cells[c].aux[k];
            if (v >= 0) put(content + 64 * (k + 1) + c, v);
          }
        }
        break;
      }
    }
    for (Node* b : boundaries_) {
      for (int c = 0; c < 256; ++c) grid[b->id * 64 + c] = EntryOf(b->cells[c]);
    }
    for (const Node* n : order_) {
      for (int c = 0; c < 64; ++c) grid[(n->id + 2) * 64 + c] = EntryOf(n->cells[c]);
    }
    t->transitions.resize(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) {
      t->transitions[i] = static_cast<uint8_t>(grid[i] < 0 ? kExitIllFormed : grid[i]);
    }
    t->fast_low = 0x20202020u;
    t->fast_high_add = 0;
  }

  void Layout256(TableData* t) {
    int id = 0;
    for (Node* b : boundaries_) b->id = id++;
    for (const Node* n : order_) const_cast<Node*>(n)->id = id++;
    if (id >= kExitIllFormed) throw std::runtime_error(name_ + ": too many states");
    t->transitions.assign(static_cast<size_t>(id) * 256, kExitIllFormed);
    for (Node* b : boundaries_) {
      for (int c = 0; c < 256; ++c) t->transitions[b->id * 256 + c] = EntryOf(b->cells[c]);
    }
    for (const Node* n : order_) {
      for (int c = 0; c < 256; ++c) t->transitions[n->id * 256 + c] = EntryOf(n->cells[c]);
    }
    t->boundary_span = 256;
    t->fast_low = 0;
    t->fast_high_add = 0;
  }

  std::string name_;
  bool rewriting_;
  bool do_again_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Node*> boundaries_;
  std::map<int, Node*> defaults_;
  std::set<const Node*> owned_;
  std::set<const Node*> reachable_;
  std::vector<const Node*> order_;
  std::map<const Change*, int> remap_index_;
  int remap_count_ = 0;
};

inline TableData BuildTable(const std::string& name, bool rewriting, bool ascii_do_again,
                            const std::map<UChar32, Change>& changes) {
  return Builder(name, rewriting, ascii_do_again).Build(changes);
}

// Every table of utf8statetable_tables.cc, in file order.
inline std::vector<TableData> BuildAllTables() {
  std::vector<TableData> t;
  t.push_back(BuildTable("kFullCaseFold", true, true, CaseChanges(CaseKind::kFold)));
  t.push_back(BuildTable("kSimpleLower", true, true, CaseChanges(CaseKind::kLower)));
  t.push_back(BuildTable("kLowerFoldWidth", true, true, LowerFoldWidthChanges(false)));
  t.push_back(BuildTable("kLowerFoldWidthKana", true, true, LowerFoldWidthChanges(true)));
  t.push_back(BuildTable("kSimpleUpper", true, false, CaseChanges(CaseKind::kUpper)));
  t.push_back(BuildTable("kSimpleTitle", true, false, CaseChanges(CaseKind::kTitle)));
  t.push_back(BuildTable("kFullwidthToAscii", true, true, FullwidthToAsciiChanges()));
  t.push_back(BuildTable("kNeedsFullwidthToAscii", false, false, FullwidthToAsciiChanges()));
  t.push_back(BuildTable("kFullwidthAlnumToAscii", true, true, FullwidthAlnumChanges()));
  t.push_back(BuildTable("kNeedsFullwidthAlnumToAscii", false, false, FullwidthAlnumChanges()));
  t.push_back(BuildTable("kKatakanaToHalfwidth", true, true, KatakanaToHalfwidthChanges()));
  t.push_back(BuildTable("kNeedsKatakanaToHalfwidth", false, false, KatakanaToHalfwidthChanges()));
  return t;
}

inline void AppendBytes(const std::string& array_name, const std::vector<uint8_t>& bytes,
                        std::string* out) {
  absl::StrAppend(out, "const uint8_t ", array_name, "[] = {");
  if (bytes.empty()) absl::StrAppend(out, "0");
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) absl::StrAppend(out, "\n    ");
    absl::StrAppend(out, static_cast<int>(bytes[i]), ",");
  }
  absl::StrAppend(out, "\n};\n");
}

// The complete source of utf8statetable_tables.cc.
inline std::string TableSource(const std::vector<TableData>& tables) {
  std::string out =
      "// Generated from the Unicode 12.1 character data by utf8_table_generator.h;\n"
      "// do not edit. To regenerate, run the util_utf8_internal_test binary with\n"
      "// KOBAL_UTF8_TABLES_OUT=<path of this file>\n"
      "// --gtest_filter=GeneratedTablesTest.MatchGenerator.\n\n"
      "// clang-format off\n"
      "#include <cstdint>\n\n"
      "#include \"util/utf8/internal/utf8statetable.h\"\n\n"
      "namespace utf8 {\nnamespace {\n\n";
  std::vector<uint8_t> high(256, 0);
  for (int b = 0x80; b < 256; ++b) high[b] = 1;
  AppendBytes("kHighBitFlags", high, &out);
  for (const TableData& t : tables) {
    out += "\n";
    AppendBytes(t.name + "Transitions", t.transitions, &out);
    if (t.rewriting) {
      AppendBytes(t.name + "RemapEntries", t.remap_entries, &out);
      AppendBytes(t.name + "RemapBytes", t.remap_bytes, &out);
    }
  }
  out += "\n}  // namespace\n\n";
  for (const TableData& t : tables) {
    absl::StrAppend(
        &out, "const StateMachine ", t.name, " = {0, ", t.boundary_span, ", ", t.transitions.size(),
        ", ", t.rewriting ? 12 : 0, ", ", t.rewriting ? 6 : 8, ", 1, ",
        absl::StrFormat("0x%08X", t.fast_low), "u, ", absl::StrFormat("0x%08X", t.fast_high_add),
        "u, ", t.name, "Transitions, ",
        t.rewriting ? t.name + "RemapEntries, " + t.name + "RemapBytes, " : "nullptr, nullptr, ",
        "kHighBitFlags};\n");
  }
  out += "\n}  // namespace utf8\n";
  return out;
}

}  // namespace table_generator
}  // namespace utf8

#endif  // KOBAL_UTIL_UTF8_INTERNAL_UTF8_TABLE_GENERATOR_H_
