// For functions whose input text may lie in the storage they write: a caller
// may pass a view of the very string (or buffer) that receives the result.
#ifndef STRINGS_INTERNAL_ALIASING_H_
#define STRINGS_INTERNAL_ALIASING_H_

#include <functional>
#include <string>

#include "absl/strings/string_view.h"

namespace strings {
namespace internal {

// True when `a` and `b` share at least one byte. std::less orders any two
// pointers, also ones into unrelated storage.
inline bool Overlap(absl::string_view a, absl::string_view b) {
  if (a.empty() || b.empty()) return false;
  const std::less<const char*> before;
  return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

// Returns `text`, or a copy of it held in `*copy` when it lies in the storage
// of `out` (up to its capacity): growing, clearing or rewriting `out` would
// otherwise change or free the text while it is still being read.
inline absl::string_view ApartFrom(const std::string& out, absl::string_view text,
                                   std::string* copy) {
  if (!Overlap(text, absl::string_view(out.data(), out.capacity()))) return text;
  copy->assign(text.data(), text.size());
  return *copy;
}

}  // namespace internal
}  // namespace strings

#endif  // STRINGS_INTERNAL_ALIASING_H_
