/*
 * Adapts flags registered by storage address and type name to Abseil's flag registry, and adds
 * flag queries, setting by name, environment reads and program-argument records. RegisterV1Flag
 * picks per-type operation tables and creates a CommandLineV1Flag, which Abseil reaches through
 * its absl::CommandLineFlag methods. An address index maps the storage back to the flag, so that
 * validators can be attached by address. Each flag guards its values, modified bit, validator and
 * mutation counter with a lazily created mutex. V1FlagState snapshots these and restores them
 * later.
 */
#include "base/commandlineflags.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/internal/fast_type_id.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags_internal.h"
#include "base/logging.h"

namespace base {
namespace {

using absl::flags_internal::PrivateHandleAccessor;

// --- Value and text operations of the six types ------------------------------

template <typename T>
void DestroyValue(void* value) {
  // These six operations erase the value type. Each one casts the void pointers back to T, so the
  // caller must pass objects of the flag's own type.
  delete static_cast<T*>(value);
}
template <typename T>
void* CloneValue(const void* value) {
  return new T(*static_cast<const T*>(value));
}
template <typename T>
void CopyValue(const void* src, void* dst) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}
template <typename T>
void CopyConstructValue(const void* src, void* dst) {
  // Constructs into raw memory. Read uses this for a destination that holds no object yet.
  new (dst) T(*static_cast<const T*>(src));
}
template <typename T>
bool ParseValue(absl::string_view text, void* dst, std::string* error) {
  return absl::ParseFlag(text, static_cast<T*>(dst), error);
}
template <typename T>
std::string UnparseValue(const void* value) {
  return absl::UnparseFlag(*static_cast<const T*>(value));
}

// The table bundles the operations with the kind, the value size and Abseil's type id. Abseil can
// compare the size and type id against the type a caller reads.
template <typename T>
constexpr V1ValueOps MakeValueOps(V1FlagKind kind) {
  return V1ValueOps{kind,
                    &DestroyValue<T>,
                    &CloneValue<T>,
                    &CopyValue<T>,
                    &CopyConstructValue<T>,
                    sizeof(T),
                    absl::base_internal::FastTypeId<T>()};
}
template <typename T>
constexpr V1TextOps MakeTextOps() {
  return V1TextOps{&ParseValue<T>, &UnparseValue<T>};
}

// One table per type is shared by every flag of that type. Flags keep only pointers to it.
constexpr V1ValueOps kBoolOps = MakeValueOps<bool>(V1FlagKind::kBool);
constexpr V1ValueOps kInt32Ops = MakeValueOps<int32_t>(V1FlagKind::kInt32);
constexpr V1ValueOps kInt64Ops = MakeValueOps<int64_t>(V1FlagKind::kInt64);
constexpr V1ValueOps kUint64Ops = MakeValueOps<uint64_t>(V1FlagKind::kUint64);
constexpr V1ValueOps kDoubleOps = MakeValueOps<double>(V1FlagKind::kDouble);
constexpr V1ValueOps kStringOps = MakeValueOps<std::string>(V1FlagKind::kString);
constexpr V1TextOps kBoolText = MakeTextOps<bool>();
constexpr V1TextOps kInt32Text = MakeTextOps<int32_t>();
constexpr V1TextOps kInt64Text = MakeTextOps<int64_t>();
constexpr V1TextOps kUint64Text = MakeTextOps<uint64_t>();
constexpr V1TextOps kDoubleText = MakeTextOps<double>();
constexpr V1TextOps kStringText = MakeTextOps<std::string>();

// The opaque one-byte value of a flag registered with an unknown type name.
void DestroyOpaque(void* value) { delete static_cast<unsigned char*>(value); }
// For an unknown type the value is a single byte, and copying or constructing copies that byte.
void* CloneOpaque(const void* value) {
  return new unsigned char(*static_cast<const unsigned char*>(value));
}
void CopyOpaque(const void* src, void* dst) {
  *static_cast<unsigned char*>(dst) = *static_cast<const unsigned char*>(src);
}
// Declared first so that its own address can serve as the type id in its initializer.
extern const V1ValueOps kOpaqueOps;
const V1ValueOps kOpaqueOps = {
    V1FlagKind::kOpaque, &DestroyOpaque, &CloneOpaque, &CopyOpaque, &CopyOpaque, 1, &kOpaqueOps};

// --- Address index -----------------------------------------------------------

constexpr size_t kIndexBuckets = 163;

// Constant initialization makes the mutex usable from flag registrations that run during static
// initialization.
ABSL_CONST_INIT absl::Mutex index_mu(absl::kConstInit);
// Allocated on the first AddToIndex as an array of kIndexBuckets vectors and never freed.
std::vector<CommandLineV1Flag*>* index_buckets ABSL_GUARDED_BY(index_mu) = nullptr;

// Guards the lazy creation of every flag's own mutex.
ABSL_CONST_INIT absl::Mutex flag_mutex_creation_mu(absl::kConstInit);

// The bucket is the storage address modulo the bucket count.
size_t BucketOf(const void* address) {
  return reinterpret_cast<uintptr_t>(address) % kIndexBuckets;
}

void AddToIndex(CommandLineV1Flag* flag) {
  absl::MutexLock lock(&index_mu);
  if (index_buckets == nullptr) index_buckets = new std::vector<CommandLineV1Flag*>[kIndexBuckets];
  std::vector<CommandLineV1Flag*>& bucket = index_buckets[BucketOf(flag->current_storage())];
  // The growth works out as size * 1.25 rounded. A size of 4 becomes 5. For sizes 0 to 2 the
  // growth rounds to no growth, so nothing is reserved and push_back picks its own capacity.
  if (bucket.size() == bucket.capacity()) {
    // A full bucket grows by a quarter rather than doubling.
    const size_t grown = static_cast<size_t>(bucket.size() * 1.25 + 0.5);
    if (grown > bucket.size()) bucket.reserve(grown);
  }
  bucket.push_back(flag);
}

// Scans one bucket for a flag whose current storage is exactly the address. It returns nullptr if
// no flag has been registered yet or none matches.
CommandLineV1Flag* FindByAddress(const void* address) {
  absl::MutexLock lock(&index_mu);
  if (index_buckets == nullptr) return nullptr;
  for (CommandLineV1Flag* flag : index_buckets[BucketOf(address)]) {
    if (flag->current_storage() == address) return flag;
  }
  return nullptr;
}

// The address must be the current storage given at registration. The typed validator is stored as
// a generic pointer, and InvokeValidator casts it back by the flag's kind.
template <typename Validator>
bool RegisterValidator(const void* address, Validator validator) {
  CommandLineV1Flag* flag = FindByAddress(address);
  if (flag == nullptr) {
    LOG(WARNING) << "Ignoring RegisterValidateFunction() for flag address " << address
                 << ": no flag found at that address";
    return false;
  }
  absl::MutexLock lock(flag->FlagMutex());
  return flag->SetValidator(reinterpret_cast<V1AnyValidator>(validator));
}

// Keeps the text after the last colon, so "std::string" gives "string", and a name without a colon
// stays whole.
absl::string_view AfterLastColon(absl::string_view type_name) {
  const size_t colon = type_name.rfind(':');
  return colon == absl::string_view::npos ? type_name : type_name.substr(colon + 1);
}

}  // namespace

// --- CommandLineV1Flag -------------------------------------------------------

CommandLineV1Flag::CommandLineV1Flag(const char* name, const char* filename,
                                     const V1ValueOps* value_ops, const V1TextOps* text_ops,
                                     const char* help, void* current_storage, void* default_storage)
    : name_(name),
      filename_(filename),
      value_ops_(value_ops),
      text_ops_(text_ops),
      help_(help != nullptr ? help : ""),
      default_storage_(default_storage),
      current_storage_(current_storage) {}

// Returns nullptr for flags that are not of this class, such as Abseil's own flags.
CommandLineV1Flag* CommandLineV1Flag::FromFlag(absl::CommandLineFlag* flag) {
  return dynamic_cast<CommandLineV1Flag*>(flag);
}

const CommandLineV1Flag* CommandLineV1Flag::FromFlag(const absl::CommandLineFlag* flag) {
  return dynamic_cast<const CommandLineV1Flag*>(flag);
}

// Double-checked creation. The release store pairs with the acquire load, so a thread that sees
// the flag set also sees mutex_. The creation mutex makes sure only one mutex is ever created.
absl::Mutex* CommandLineV1Flag::FlagMutex() const {
  if (!mutex_created_.load(std::memory_order_acquire)) {
    absl::MutexLock lock(&flag_mutex_creation_mu);
    if (mutex_ == nullptr) mutex_ = new absl::Mutex;
    mutex_created_.store(true, std::memory_order_release);
  }
  return mutex_;
}

absl::string_view CommandLineV1Flag::Name() const {
  return name_ != nullptr ? absl::string_view(name_) : absl::string_view();
}

std::string CommandLineV1Flag::Filename() const {
  return absl::flags_internal::GetUsageConfig().normalize_filename(filename_);
}

std::string CommandLineV1Flag::Help() const { return help_; }

// A flag of opaque kind gets an empty name, which ParseValueInto's error text allows for.
std::string CommandLineV1Flag::TypeName() const {
  switch (value_ops_->kind) {
    case V1FlagKind::kBool:
      return "bool";
    case V1FlagKind::kInt32:
      return "int32";
    case V1FlagKind::kInt64:
      return "int64";
    case V1FlagKind::kUint64:
      return "uint64";
    case V1FlagKind::kDouble:
      return "double";
    case V1FlagKind::kString:
      return "string";
    case V1FlagKind::kOpaque:
      break;
  }
  return "";
}

absl::flags_internal::FlagFastTypeId CommandLineV1Flag::TypeId() const {
  return value_ops_->type_id;
}

bool CommandLineV1Flag::IsModified() const {
  absl::MutexLock lock(FlagMutex());
  return modified_;
}

bool CommandLineV1Flag::IsSpecifiedOnCommandLine() const {
  absl::MutexLock lock(FlagMutex());
  return on_command_line_;
}

// Callers hold the flag mutex. The text operations carry no lock of their own.
std::string CommandLineV1Flag::Unparse(const void* value) const {
  // A flag of an unknown type has no text form.
  return text_ops_ != nullptr ? text_ops_->unparse(value) : std::string();
}

std::string CommandLineV1Flag::DefaultValue() const {
  absl::MutexLock lock(FlagMutex());
  return Unparse(default_storage_);
}

std::string CommandLineV1Flag::CurrentValue() const {
  absl::MutexLock lock(FlagMutex());
  return Unparse(current_storage_);
}

// With no validator, every value passes. Callers hold the flag mutex. A validator on an opaque
// flag is a fatal error, so the function never falls off its end.
bool CommandLineV1Flag::InvokeValidator(const void* value) const {
  if (validator_ == nullptr) return true;
  switch (value_ops_->kind) {
    case V1FlagKind::kBool:
      return reinterpret_cast<bool (*)(const char*, bool)>(validator_)(
          name_, *static_cast<const bool*>(value));
    case V1FlagKind::kInt32:
      return reinterpret_cast<bool (*)(const char*, int32_t)>(validator_)(
          name_, *static_cast<const int32_t*>(value));
    case V1FlagKind::kInt64:
      return reinterpret_cast<bool (*)(const char*, int64_t)>(validator_)(
          name_, *static_cast<const int64_t*>(value));
    case V1FlagKind::kUint64:
      return reinterpret_cast<bool (*)(const char*, uint64_t)>(validator_)(
          name_, *static_cast<const uint64_t*>(value));
    case V1FlagKind::kDouble:
      return reinterpret_cast<bool (*)(const char*, double)>(validator_)(
          name_, *static_cast<const double*>(value));
    case V1FlagKind::kString:
      return reinterpret_cast<bool (*)(const char*, const std::string&)>(validator_)(
          name_, *static_cast<const std::string*>(value));
    case V1FlagKind::kOpaque:
      break;
  }
  ABSL_INTERNAL_LOG(
      FATAL, absl::StrCat("Flag '", name_, "' of encapsulated type should not have a validator"));
}

bool CommandLineV1Flag::ValidateDefaultValue() const {
  absl::MutexLock lock(FlagMutex());
  return InvokeValidator(default_storage_);
}

// Parses into a clone of the default, which gives the parser an object of the right type.
// Validation runs only if parsing succeeds. The clone is destroyed on both paths. A flag without
// text operations rejects every value.
bool CommandLineV1Flag::ValidateInputValue(absl::string_view value) const {
  absl::MutexLock lock(FlagMutex());
  if (text_ops_ == nullptr) return false;
  void* parsed = value_ops_->clone(default_storage_);
  std::string error;
  bool ok = text_ops_->parse(value, parsed, &error) && InvokeValidator(parsed);
  value_ops_->destroy(parsed);
  return ok;
}

// Opaque values never count as different, so an opaque flag is never marked modified by
// comparison.
bool CommandLineV1Flag::ValuesDiffer(const void* a, const void* b) const {
  switch (value_ops_->kind) {
    case V1FlagKind::kBool:
      return *static_cast<const bool*>(a) != *static_cast<const bool*>(b);
    case V1FlagKind::kInt32:
      return *static_cast<const int32_t*>(a) != *static_cast<const int32_t*>(b);
    case V1FlagKind::kInt64:
      return *static_cast<const int64_t*>(a) != *static_cast<const int64_t*>(b);
    case V1FlagKind::kUint64:
      return *static_cast<const uint64_t*>(a) != *static_cast<const uint64_t*>(b);
    case V1FlagKind::kDouble:
      // NaN differs from itself, as with any double comparison.
      return *static_cast<const double*>(a) != *static_cast<const double*>(b);
    case V1FlagKind::kString:
      return *static_cast<const std::string*>(a) != *static_cast<const std::string*>(b);
    case V1FlagKind::kOpaque:
      break;
  }
  return false;
}

// The bit is sticky. It is set when the storage differs from the default, for example after a
// direct write to the storage, and is never cleared here. Callers hold the flag mutex.
void CommandLineV1Flag::UpdateModifiedBit() const {
  if (!modified_ && ValuesDiffer(current_storage_, default_storage_)) modified_ = true;
}

// Parses into a scratch clone and copies it into storage only after both parsing and validation
// succeed, so a failure leaves storage untouched. An int32 flag n given "x" gets "Illegal value
// 'x' specified for int32 flag 'n'". An opaque flag omits the type name. Only success increments
// the counter.
bool CommandLineV1Flag::ParseValueInto(void* storage, absl::string_view text, std::string* error) {
  void* parsed = value_ops_->clone(default_storage_);
  std::string parse_error;
  if (text_ops_ == nullptr || !text_ops_->parse(text, parsed, &parse_error)) {
    const std::string type_name = TypeName();
    *error = absl::StrCat("Illegal value '", text, "' specified for", type_name.empty() ? "" : " ",
                          type_name, " flag '", Name(), "'");
    if (!parse_error.empty()) absl::StrAppend(error, "; ", parse_error);
    value_ops_->destroy(parsed);
    return false;
  }
  if (!InvokeValidator(parsed)) {
    *error = absl::StrCat("Failed validation of new value '", Unparse(parsed), "' for flag '",
                          Name(), "'");
    value_ops_->destroy(parsed);
    return false;
  }
  ++counter_;
  value_ops_->copy(parsed, storage);
  value_ops_->destroy(parsed);
  return true;
}

// The modified bit is refreshed first so that mode 1 notices direct writes to the storage. Mode 0
// sets the current value, and with source 0 also marks the flag as given on the command line. Mode
// 1 sets it only while unmodified. Mode 2 sets the default and carries it into an unmodified
// current value. An unknown mode changes nothing and reports success.
bool CommandLineV1Flag::SetFromString(absl::string_view text, int mode, int source,
                                      std::string* error) {
  absl::MutexLock lock(FlagMutex());
  UpdateModifiedBit();
  bool ok = true;
  switch (mode) {
    case 0:
      ok = ParseValueInto(current_storage_, text, error);
      if (ok) {
        modified_ = true;
        if (source == 0) on_command_line_ = true;
      }
      break;
    case 1:
      if (!modified_) {
        ok = ParseValueInto(current_storage_, text, error);
        if (ok) modified_ = true;
      }
      break;
    case 2:
      ok = ParseValueInto(default_storage_, text, error);
      if (ok && !modified_) value_ops_->copy(default_storage_, current_storage_);
      break;
    default:
      break;
  }
  return ok;
}

bool CommandLineV1Flag::ParseFrom(absl::string_view value,
                                  absl::flags_internal::FlagSettingMode set_mode,
                                  absl::flags_internal::ValueSource source, std::string& error) {
  // The Abseil enums are passed as their integer values, which SetFromString's mode and source
  // numbers must match.
  return SetFromString(value, static_cast<int>(set_mode), static_cast<int>(source), &error);
}

// Setting the same pointer succeeds without counting a change. A validator may be set where none
// exists or be cleared. Replacing one non-null validator with a different one is refused. Callers
// hold the flag mutex.
bool CommandLineV1Flag::SetValidator(V1AnyValidator validator) {
  if (validator == validator_) return true;
  if (validator_ == nullptr || validator == nullptr) {
    validator_ = validator;
    ++counter_;
    return true;
  }
  ABSL_INTERNAL_LOG(WARNING, absl::StrCat("Ignoring SetValidator() for flag '", name_,
                                          "': validate-fn already registered"));
  return false;
}

bool CommandLineV1Flag::HasValidator() const {
  absl::MutexLock lock(FlagMutex());
  return validator_ != nullptr;
}

uint64_t CommandLineV1Flag::mutation_counter() const {
  absl::MutexLock lock(FlagMutex());
  return counter_;
}

// Takes the snapshot under the mutex so that value, counter and bits are captured together.
std::unique_ptr<absl::flags_internal::FlagStateInterface> CommandLineV1Flag::SaveState() {
  absl::MutexLock lock(FlagMutex());
  return std::make_unique<V1FlagState>(this);
}

// dst must be raw memory for one value of the flag's type, because the copy is constructed into
// it.
void CommandLineV1Flag::Read(void* dst) const {
  absl::ReaderMutexLock lock(FlagMutex());
  value_ops_->copy_construct(current_storage_, dst);
}

// --- V1FlagState -------------------------------------------------------------

V1FlagState::V1FlagState(CommandLineV1Flag* flag)
    : flag_(flag),
      counter_(flag->counter_),
      validator_(flag->validator_),
      modified_(flag->modified_),
      on_command_line_(flag->on_command_line_),
      value_(flag->value_ops_->clone(flag->current_storage_)),
      value_ops_(flag->value_ops_) {}

// Frees the clone of the value that the snapshot took.
V1FlagState::~V1FlagState() { value_ops_->destroy(value_); }

// Locks by hand so the mutex can be released before CurrentValue and ValidateInputValue, which
// lock it themselves. Holding it across those calls would self-deadlock. The bits are always
// restored. Value and validator are left alone when neither the counter nor the value has changed
// since the snapshot. Failing validation only logs a warning, and the restored value stays.
void V1FlagState::Restore() const {
  absl::Mutex* mu = flag_->FlagMutex();
  mu->Lock();
  flag_->modified_ = modified_;
  flag_->on_command_line_ = on_command_line_;
  if (flag_->counter_ == counter_ && !flag_->ValuesDiffer(value_, flag_->current_storage_)) {
    mu->Unlock();
    return;
  }
  value_ops_->copy(value_, flag_->current_storage_);
  ++flag_->counter_;
  flag_->SetValidator(validator_);
  mu->Unlock();
  const std::string current = flag_->CurrentValue();
  if (!flag_->ValidateInputValue(current)) {
    LOG(WARNING) << "Saved value " << current << " did not pass validation for flag "
                 << flag_->Name();
  }
  LOG(INFO) << "Restore saved value of " << flag_->Name() << " to: " << current;
}

// --- Registration ------------------------------------------------------------

RegisterV1Flag::RegisterV1Flag(const char* name, const char* type_name, const char* help,
                               const char* filename, void* current_storage, void* default_storage) {
  // An unknown type name, or a null one, leaves the opaque operations and no text operations, so
  // the flag can be neither parsed nor printed. The flag object is never freed, because the
  // registry and the address index keep pointers to it.
  const absl::string_view type = AfterLastColon(type_name != nullptr ? type_name : "");
  const V1ValueOps* value_ops = &kOpaqueOps;
  const V1TextOps* text_ops = nullptr;
  if (type == "bool") {
    value_ops = &kBoolOps;
    text_ops = &kBoolText;
  } else if (type == "int32") {
    value_ops = &kInt32Ops;
    text_ops = &kInt32Text;
  } else if (type == "int64") {
    value_ops = &kInt64Ops;
    text_ops = &kInt64Text;
  } else if (type == "uint64") {
    value_ops = &kUint64Ops;
    text_ops = &kUint64Text;
  } else if (type == "double") {
    value_ops = &kDoubleOps;
    text_ops = &kDoubleText;
  } else if (type == "string") {
    value_ops = &kStringOps;
    text_ops = &kStringText;
  } else {
    LOG(ERROR) << "Unknown flag type '" << type << "'";
  }
  auto* flag = new CommandLineV1Flag(name, filename, value_ops, text_ops, help, current_storage,
                                     default_storage);
  absl::flags_internal::RegisterCommandLineFlag(*flag, filename);
  AddToIndex(flag);
}

}  // namespace base

namespace {
// Only the value type T matters. The name is handed to Abseil's retired-flag record.
template <typename T>
bool Retire(const char* name) {
  // The registry keeps the retired-flag object for the process lifetime.
  auto* retired = new absl::flags_internal::RetiredFlag<T>;
  retired->Retire(name);
  return true;
}
}  // namespace

// The unused pointer argument only selects the overload, and with it the value type.
bool RetireV1Flag(const char* name, bool*) { return Retire<bool>(name); }
bool RetireV1Flag(const char* name, int32_t*) { return Retire<int32_t>(name); }
bool RetireV1Flag(const char* name, int64_t*) { return Retire<int64_t>(name); }
bool RetireV1Flag(const char* name, uint64_t*) { return Retire<uint64_t>(name); }
bool RetireV1Flag(const char* name, double*) { return Retire<double>(name); }
bool RetireV1Flag(const char* name, std::string*) { return Retire<std::string>(name); }

// --- Validators --------------------------------------------------------------

bool RegisterValidateFunction(const bool* flag, bool (*validator)(const char*, bool)) {
  // Each overload passes the flag's address and its typed validator. A failed address lookup logs
  // a warning and returns false.
  return base::RegisterValidator(flag, validator);
}
bool RegisterValidateFunction(const int32_t* flag, bool (*validator)(const char*, int32_t)) {
  return base::RegisterValidator(flag, validator);
}
bool RegisterValidateFunction(const int64_t* flag, bool (*validator)(const char*, int64_t)) {
  return base::RegisterValidator(flag, validator);
}
bool RegisterValidateFunction(const uint64_t* flag, bool (*validator)(const char*, uint64_t)) {
  return base::RegisterValidator(flag, validator);
}
bool RegisterValidateFunction(const double* flag, bool (*validator)(const char*, double)) {
  return base::RegisterValidator(flag, validator);
}
bool RegisterValidateFunction(const std::string* flag,
                              bool (*validator)(const char*, const std::string&)) {
  return base::RegisterValidator(flag, validator);
}

// Flags not registered through RegisterV1Flag always report no validator.
bool FlagHasValidator(const absl::CommandLineFlag& flag) {
  const base::CommandLineV1Flag* v1 = base::CommandLineV1Flag::FromFlag(&flag);
  return v1 != nullptr && v1->HasValidator();
}

// --- Queries -----------------------------------------------------------------

namespace {

// For V1 flags the modified bit is refreshed under the mutex first, so is_default also reflects
// direct writes to the storage. The later reads each lock separately, so the fields need not come
// from one instant.
void FillFlagInfo(absl::CommandLineFlag& flag, CommandLineFlagInfo* info) {
  info->name = std::string(flag.Name());
  info->help = flag.Help();
  info->filename = flag.Filename();
  base::CommandLineV1Flag* v1 = base::CommandLineV1Flag::FromFlag(&flag);
  if (v1 == nullptr) {
    info->type.clear();
    info->has_validator = false;
    info->storage = nullptr;
    info->current_value = flag.CurrentValue();
    info->default_value = flag.DefaultValue();
    // This Abseil version does not expose whether one of its own flags was
    // modified; a value equal to the default counts as unmodified.
    info->is_default = info->current_value == info->default_value;
    return;
  }
  info->type = v1->TypeName();
  {
    absl::MutexLock lock(v1->FlagMutex());
    v1->UpdateModifiedBit();
  }
  info->has_validator = FlagHasValidator(flag);
  info->storage = v1->current_storage();
  info->current_value = v1->CurrentValue();
  info->default_value = v1->DefaultValue();
  info->is_default = !v1->IsModified();
}

}  // namespace

// Empty or null names, unknown names and retired flags all give false, and info is left as it was.
bool GetFlagInfo(const char* name, CommandLineFlagInfo* info) {
  if (name == nullptr || *name == '\0') return false;
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  if (flag == nullptr || flag->IsRetired()) return false;
  FillFlagInfo(*flag, info);
  return true;
}

// Logs fatally when the flag does not exist, so a returned value is always filled.
CommandLineFlagInfo GetFlagInfoOrDie(const char* name) {
  CommandLineFlagInfo info;
  if (!GetFlagInfo(name, &info)) {
    LOG(FATAL) << "Flag '" << (name != nullptr ? name : "") << "' does not exist.";
  }
  return info;
}

// Appends to output without clearing it. The sort then orders any earlier entries too, by filename
// and then by name.
void GetAllFlags(std::vector<CommandLineFlagInfo>* output) {
  absl::flags_internal::ForEachFlag([output](absl::CommandLineFlag& flag) {
    if (flag.IsRetired()) return;
    CommandLineFlagInfo info;
    FillFlagInfo(flag, &info);
    output->push_back(std::move(info));
  });
  std::sort(output->begin(), output->end(),
            [](const CommandLineFlagInfo& a, const CommandLineFlagInfo& b) {
              if (a.filename != b.filename) return a.filename < b.filename;
              return a.name < b.name;
            });
}

// Writes one "--name=value" line per flag. Values are written without quoting or escaping.
std::string FlagInfosToText(const std::vector<CommandLineFlagInfo>& flags) {
  std::string text;
  for (const CommandLineFlagInfo& info : flags) {
    absl::StrAppend(&text, "--", info.name, "=", info.current_value, "\n");
  }
  return text;
}

std::string AllFlagsToText() {
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  return FlagInfosToText(flags);
}

// Opens in append mode, so earlier contents stay. It returns false only when the file cannot be
// opened. The flag named flagfile is left out of the written list.
bool AppendFlagsToFile(const std::string& filename, const char* prog_name) {
  FILE* file = std::fopen(filename.c_str(), "a");
  if (file == nullptr) return false;
  if (prog_name != nullptr) std::fprintf(file, "%s\n", prog_name);
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  auto flagfile = std::find_if(flags.begin(), flags.end(),
                               [](const CommandLineFlagInfo& f) { return f.name == "flagfile"; });
  if (flagfile != flags.end()) flags.erase(flagfile);
  const std::string text = FlagInfosToText(flags);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  return true;
}

bool FlagSpecifiedOnCommandLine(const char* name) {
  if (name == nullptr) return false;
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  if (flag == nullptr || flag->IsRetired()) return false;
  return absl::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(*flag);
}

// --- Setting by name ---------------------------------------------------------

std::string SetFlagValueWithMode(const char* name, const char* value, FlagSettingMode mode) {
  // Null arguments, unknown names and retired flags all give an empty result, the same as a failed
  // parse.
  if (name == nullptr || value == nullptr) return "";
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  // An unknown name is no error here: callers such as InitOrvane set flags
  // that a program may not define.
  if (flag == nullptr || flag->IsRetired()) return "";
  std::string error;
  // The mode is passed as its integer value, so FlagSettingMode must share Abseil's numbering.
  if (!absl::flags_internal::PrivateHandleAccessor::ParseFrom(
          *flag, value, static_cast<absl::flags_internal::FlagSettingMode>(mode),
          absl::flags_internal::kProgrammaticChange, error)) {
    // Abseil 20220623 has no set-by-name call to report this; report it the
    // way its usage errors are.
    absl::flags_internal::ReportUsageError(error, false);
    return "";
  }
  // On success the result reads "name set to value" with a newline, using the value as the flag
  // now prints it.
  flag = absl::FindCommandLineFlag(name);
  return absl::StrCat(flag->Name(), " set to ", flag->CurrentValue(), "\n");
}

std::string SetFlagValue(const char* name, const char* value) {
  return SetFlagValueWithMode(name, value, SET_FLAGS_VALUE);
}

// --- Environment -------------------------------------------------------------

namespace {

// An unset variable yields the default. A value that does not parse, such as "abc" for an int32,
// is reported and ends the process with exit status 1.
template <typename T>
T ValueFromEnv(const char* variable, T default_value) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return default_value;
  T value;
  std::string error;
  if (absl::ParseFlag(text, &value, &error)) return value;
  ReportError(DIE, "ERROR: error parsing env variable '%s' with value '%s'%s%s\n", variable, text,
              error.empty() ? "" : "; ", error.c_str());
  std::exit(1);
}

}  // namespace

bool BoolFromEnv(const char* variable, bool default_value) {
  return ValueFromEnv(variable, default_value);
}
int32_t Int32FromEnv(const char* variable, int32_t default_value) {
  return ValueFromEnv(variable, default_value);
}
int64_t Int64FromEnv(const char* variable, int64_t default_value) {
  return ValueFromEnv(variable, default_value);
}
uint64_t Uint64FromEnv(const char* variable, uint64_t default_value) {
  return ValueFromEnv(variable, default_value);
}
double DoubleFromEnv(const char* variable, double default_value) {
  return ValueFromEnv(variable, default_value);
}

// The text is not parsed. A set variable returns a pointer into the environment, not a copy.
const char* StringFromEnv(const char* variable, const char* default_value) {
  const char* text = std::getenv(variable);
  return text != nullptr ? text : default_value;
}

// --- Program arguments -------------------------------------------------------

namespace {

// Recorded once, on one thread, before any reader.
bool program_arguments_set = false;
// Stays "UNKNOWN" until SetProgramArguments runs.
const char* program_path = "UNKNOWN";
uint32_t command_line_checksum = 0;

// Heap objects that are never destroyed, so they stay valid during static destruction.
std::vector<std::string>& ProgramArgumentList() {
  static auto* arguments = new std::vector<std::string>;
  return *arguments;
}

std::string& CommandLineText() {
  static auto* text = new std::string;
  return *text;
}

}  // namespace

// Only the first call takes effect. Null entries become empty strings. The checksum is the byte
// sum of the arguments joined with blanks, wrapping modulo 2^32: "a b" gives 97 + 32 + 98 = 227.
void SetProgramArguments(int argc, const char* const* argv) {
  if (program_arguments_set) return;
  program_arguments_set = true;
  const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // A heap copy kept for the process lifetime, so the caller's argv may go away.
  program_path = strdup(argv0);
  absl::flags_internal::SetProgramInvocationName(argv0);
  std::vector<std::string>& arguments = ProgramArgumentList();
  arguments.clear();
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  std::string& text = CommandLineText();
  text.clear();
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += arguments[i];
  }
  uint32_t checksum = 0;
  for (unsigned char c : text) checksum += c;
  command_line_checksum = checksum;
}

const std::vector<std::string>& GetProgramArguments() { return ProgramArgumentList(); }

std::string GetCommandLineText() { return CommandLineText(); }

const char* GetProgramPath() { return program_path; }

// Returns the same stored path as GetProgramPath.
const char* GetProgramInvocationName() { return program_path; }

uint32_t GetCommandLineChecksum() { return command_line_checksum; }

// Returns the part after the last forward slash, or failing that after the last backslash, so
// "/usr/bin/prog" gives "prog". It points into the stored path.
const char* GetProgramShortName() {
  const char* slash = std::strrchr(program_path, '/');
  if (slash != nullptr) return slash + 1;
  const char* backslash = std::strrchr(program_path, '\\');
  if (backslash != nullptr) return backslash + 1;
  return program_path;
}

// --- Error reporting ---------------------------------------------------------

void ReportError(ReportErrorKind /*kind*/, const char* format, ...) {
  // The kind is ignored. Output is cut to 254 characters. It never exits by itself, so
  // ValueFromEnv ends the process after calling it.
  char buffer[255];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::fputs(buffer, stderr);
  std::fflush(stderr);
}
