// The flag object behind each old-style flag. Exposed for the parser and the
// tests; other code uses base/commandlineflags.h.

#ifndef BASE_COMMANDLINEFLAGS_INTERNAL_H_
#define BASE_COMMANDLINEFLAGS_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace base {

// The value kinds an old-style flag can hold; kOpaque is a flag registered
// with an unknown type name.
enum class V1FlagKind { kBool, kInt32, kInt64, kUint64, kDouble, kString, kOpaque };

// Value operations of one value type.
struct V1ValueOps {
  V1FlagKind kind;
  void (*destroy)(void* value);                        // Destroys and frees a clone.
  void* (*clone)(const void* value);                   // A heap copy of `value`.
  void (*copy)(const void* src, void* dst);            // Assigns to a live value.
  void (*copy_construct)(const void* src, void* dst);  // Constructs into raw memory.
  size_t size;
  // The id Abseil compares (FastTypeId of the C++ type), so that its parser
  // and typed reads recognise old-style flags; the ops table's own address
  // for the opaque type.
  const void* type_id;
};

// Text operations of one value type: Abseil's ParseFlag and UnparseFlag.
struct V1TextOps {
  bool (*parse)(absl::string_view text, void* dst, std::string* error);
  std::string (*unparse)(const void* value);
};

// Validators of all types are stored as this type and called through their
// real one.
using V1AnyValidator = void (*)();

// One registered old-style flag. Created at registration, handed to Abseil's
// registry and never freed. Every read or write of the value, the bits, the
// counter or the validator holds the flag's own mutex.
class CommandLineV1Flag final : public absl::CommandLineFlag {
 public:
  CommandLineV1Flag(const char* name, const char* filename, const V1ValueOps* value_ops,
                    const V1TextOps* text_ops, const char* help, void* current_storage,
                    void* default_storage);

  // The flag object registered under `name`'s flag, or null when `flag` is
  // one of Abseil's own.
  static CommandLineV1Flag* FromFlag(absl::CommandLineFlag* flag);
  static const CommandLineV1Flag* FromFlag(const absl::CommandLineFlag* flag);

  // absl::CommandLineFlag.
  absl::string_view Name() const override;
  std::string Filename() const override;
  std::string Help() const override;
  std::string DefaultValue() const override;
  std::string CurrentValue() const override;

  // Operations the installed Abseil has no slot for.
  std::string TypeName() const;
  bool IsAbseilFlag() const { return false; }
  bool IsModified() const;
  bool ValidateDefaultValue() const;
  bool IsSpecifiedOnCommandLine() const override;
  // Whether `value` parses and passes the validator; the flag is not changed.
  bool ValidateInputValue(absl::string_view value) const override;
  const void* type_id() const { return value_ops_->type_id; }
  V1FlagKind kind() const { return value_ops_->kind; }

  // Sets the value from `text`. `mode` 0 sets the value, 1 sets it only while
  // the flag is not modified, 2 sets the default. `source` 0 is the command
  // line, 1 a programmatic change. On failure returns false with `error` set.
  bool SetFromString(absl::string_view text, int mode, int source, std::string* error);

  // Validators.
  bool SetValidator(V1AnyValidator validator);  // Caller holds the flag's mutex.
  bool HasValidator() const;
  absl::Mutex* FlagMutex() const;

  // State that only the tests and the saved state look at.
  uint64_t mutation_counter() const;
  void* current_storage() const { return current_storage_; }
  // Updates the modified bit when the value differs from the default; the
  // caller holds the flag's mutex.
  void UpdateModifiedBit() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(*FlagMutex());

 private:
  friend class V1FlagState;

  // absl::CommandLineFlag private slots.
  bool ParseFrom(absl::string_view value, absl::flags_internal::FlagSettingMode set_mode,
                 absl::flags_internal::ValueSource source, std::string& error) override;
  absl::flags_internal::FlagFastTypeId TypeId() const override;
  std::unique_ptr<absl::flags_internal::FlagStateInterface> SaveState() override;
  void Read(void* dst) const override;
  void CheckDefaultValueParsingRoundtrip() const override {}

  bool InvokeValidator(const void* value) const;
  bool ValuesDiffer(const void* a, const void* b) const;
  std::string Unparse(const void* value) const;
  bool ParseValueInto(void* storage, absl::string_view text, std::string* error);

  const char* const name_;
  const char* const filename_;
  const V1ValueOps* const value_ops_;
  const V1TextOps* const text_ops_;
  const char* const help_;
  mutable absl::Mutex* mutex_ = nullptr;
  mutable std::atomic<bool> mutex_created_{false};
  mutable bool modified_ = false;
  bool on_command_line_ = false;
  void* const default_storage_;
  void* const current_storage_;
  uint64_t counter_ = 0;
  V1AnyValidator validator_ = nullptr;
};

// The saved state of one old-style flag; Restore puts it back.
class V1FlagState final : public absl::flags_internal::FlagStateInterface {
 public:
  explicit V1FlagState(CommandLineV1Flag* flag);
  ~V1FlagState() override;
  void Restore() const override;

 private:
  CommandLineV1Flag* const flag_;
  const uint64_t counter_;
  const V1AnyValidator validator_;
  const bool modified_;
  const bool on_command_line_;
  void* const value_;
  const V1ValueOps* const value_ops_;
};

}  // namespace base

#endif  // BASE_COMMANDLINEFLAGS_INTERNAL_H_
