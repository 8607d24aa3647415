// Gives the Abseil flags that a library unit defines after this include the
// unit's file attribute, ORVANE_FLAG_FILE (a string literal such as
// "base/logging"), in place of the compiler's file name, so that they are
// described and listed together with the unit's old-style flags.
//
// Usage, in a .cc file after its other includes:
//   #define ORVANE_FLAG_FILE "base/logging"
//   #include "base/flag_file.h"
//
// No include guard: every unit points the attribute at its own name. The
// flag object and its registration must name the same file, so both of
// Abseil's file-name hooks of ABSL_FLAG are replaced (unless names are
// stripped from the build, when there is no file name to give).

#ifndef ORVANE_FLAG_FILE
#error "define ORVANE_FLAG_FILE before including base/flag_file.h"
#endif

#include "absl/flags/flag.h"

#if !ABSL_FLAGS_STRIP_NAMES
#undef ABSL_FLAG_IMPL_FILENAME
#define ABSL_FLAG_IMPL_FILENAME() ORVANE_FLAG_FILE
#undef ABSL_FLAG_IMPL_REGISTRAR
#define ABSL_FLAG_IMPL_REGISTRAR(T, flag) \
  absl::flags_internal::FlagRegistrar<T, true>(ABSL_FLAG_IMPL_FLAG_PTR(flag), ORVANE_FLAG_FILE)
#endif
