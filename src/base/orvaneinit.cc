/*
 * Keeps a process-wide registry, type word to TypeRecord to name to InitializerData, all guarded
 * by registry_mu. The OrvaneInitializer and InitializerDependency constructors fill it during
 * static initialization. RunInitializersOfType and RequireInitializer take the mutex, then RunAll
 * or Require claim the type for the calling thread with Enter, run initializers through the
 * recursive Run, dependencies first, and release the type with Leave. Run drops the mutex around
 * each user function, so that function may itself require other initializers.
 */
#include "base/orvaneinit.h"

#include <cstdint>
#include <map>
#include <thread>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/init_orvane.h"
#include "base/logging.h"

namespace {

// Constant-initialized, so constructors of globals in any file can lock it before dynamic
// initialization reaches this file.
ABSL_CONST_INIT absl::Mutex registry_mu(absl::kConstInit);

// Registration data of one name.
struct InitializerData {
  // A dependency declaration may set this before the object's constructor runs;
  // initializer_obj_constructed records that the constructor has run.
  OrvaneInitializer* initializer_obj = nullptr;
  std::set<std::string> dependencies;
  bool initializer_obj_constructed = false;
};

}  // namespace

namespace orvaneinit_internal {

// The initializers of one type.
class TypeRecord {
 public:
  explicit TypeRecord(std::string type) : type_(std::move(type)) {}

  InitializerData* FindOrCreate(const std::string& name, OrvaneInitializer* init)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu);
  void Register(OrvaneInitializer* init) ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu);
  void AddDependency(const std::string& name, OrvaneInitializer* init,
                     const std::string& dependency, OrvaneInitializer* dependency_init)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu);
  void RunAll() ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu);
  void Require(OrvaneInitializer* init) ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu);

 private:
  void Run(const std::string& name, OrvaneInitializer* init)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu);
  void Enter() ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu);
  void Leave() ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) { --running_depth_; }

  const std::string type_;
  std::map<std::string, InitializerData> initializer_by_name_;
  const std::string* current_name_ = nullptr;  // Key of the running initializer.
  bool executed_ = false;
  // Count of nested Enter calls by owner_; 0 means no thread is running initializers of this type.
  int32_t running_depth_ = 0;
  std::thread::id owner_;
};

}  // namespace orvaneinit_internal

namespace {

using orvaneinit_internal::TypeRecord;

// Type word -> record; created on first use and never freed.
std::map<std::string, TypeRecord>& Types() ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) {
  // Built on first use and never deleted, so registration works whatever order globals are
  // constructed in.
  static auto* types = new std::map<std::string, TypeRecord>;
  return *types;
}

std::set<std::string>& RunningModules() ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) {
  static auto* running = new std::set<std::string>;
  return *running;
}

TypeRecord& FindOrCreateType(const std::string& type) ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) {
  // Constructs a record from `type` only when the key is missing; an existing record is returned
  // unchanged.
  return Types().try_emplace(type, type).first->second;
}

}  // namespace

namespace orvaneinit_internal {

InitializerData* TypeRecord::FindOrCreate(const std::string& name, OrvaneInitializer* init) {
  LOG_IF(ERROR, executed_) << "Registering initializer '" << name
                           << "' too late: some initializers of type '" << type_
                           << "' have executed";
  // operator[] adds an empty entry whose object pointer is null; the first non-null pointer is
  // kept, so a second object claiming the same name fails the CHECK below.
  InitializerData* idata = &initializer_by_name_[name];
  if (idata->initializer_obj == nullptr) idata->initializer_obj = init;
  CHECK(idata->initializer_obj == init)
      << "There is more than one initializer with name '" << name << "'";
  return idata;
}

void TypeRecord::Register(OrvaneInitializer* init) {
  InitializerData* idata = FindOrCreate(init->name(), init);
  // A second constructor run for the same address passes FindOrCreate but is caught here.
  CHECK(!idata->initializer_obj_constructed)
      << ": Multiple occurrences of initializer '" << init->name() << "'";
  idata->initializer_obj_constructed = true;
}

void TypeRecord::AddDependency(const std::string& name, OrvaneInitializer* init,
                               const std::string& dependency, OrvaneInitializer* dependency_init) {
  InitializerData* idata = FindOrCreate(name, init);
  if (!idata->dependencies.insert(dependency).second) {
    LOG(ERROR) << "Repeated dependency declaration to run '" << dependency << "' before '" << name
               << "'";
  }
  // Creates the dependency's entry even before its object is constructed, so Run can always find
  // it; Run still checks that it was constructed.
  FindOrCreate(dependency, dependency_init);
}

void TypeRecord::Enter() {
  struct WaitArg {
    TypeRecord* record;
    std::thread::id self;
  } arg{this, std::this_thread::get_id()};
  // Only one thread at a time runs initializers of a type; its own nested
  // runs go ahead.
  registry_mu.Await(absl::Condition(
      +[](WaitArg* a) ABSL_NO_THREAD_SAFETY_ANALYSIS {
        // The type is free, or this thread already holds it, so nested requires from a running
        // initializer do not deadlock.
        return a->record->running_depth_ == 0 || a->record->owner_ == a->self;
      },
      &arg));
  if (running_depth_ == 0) owner_ = arg.self;
  ++running_depth_;
}

void TypeRecord::Run(const std::string& name, OrvaneInitializer* init) {
  // is_active_ stays true while an initializer and its dependencies run, so reaching it again
  // through a dependency is a cycle.
  CHECK(!init->is_active_) << ": Cycle involving initializer '" << name << "'of type " << type_;
  auto it = initializer_by_name_.find(name);
  CHECK(it != initializer_by_name_.end() && it->second.initializer_obj_constructed)
      << ": Wow! We've managed to attempt to run initializer '" << name << "' of type " << type_
      << " before it has been registered via "
      << "its global OrvaneInitializer object constructor execution.";
  // Done initializers return without revisiting their dependencies.
  if (init->done_) return;
  VLOG(4) << "Initializing  " << type_ << ":" << name;
  init->is_active_ = true;
  const absl::Time start = absl::Now();
  const std::string* saved_current = current_name_;
  // Points at the map key, which stays valid when other names are inserted; the saved value is
  // restored afterwards for nested runs.
  current_name_ = &it->first;
  executed_ = true;
  // Copied: running a dependency may register more names, but never removes one.
  const std::set<std::string> dependencies = it->second.dependencies;
  for (const std::string& dependency : dependencies) {
    VLOG(4) << "Dependency on " << type_ << ":" << dependency << " from " << type_ << ":" << name;
    auto dep_init = initializer_by_name_.find(dependency);
    // AddDependency created this entry when the dependency was declared.
    CHECK(dep_init != initializer_by_name_.end());
    Run(dependency, dep_init->second.initializer_obj);
  }
  const bool is_module = type_ == "module";
  if (is_module) RunningModules().insert(name);
  // Released so the function can call RequireInitializer, done() or register others; other threads
  // that call Enter for this type wait on running_depth_ and owner_.
  registry_mu.Unlock();
  init->function_();
  registry_mu.Lock();
  if (is_module) RunningModules().erase(name);
  current_name_ = saved_current;
  // Set only after the function returns and the lock is retaken.
  init->done_ = true;
  init->is_active_ = false;
  const int64_t ms = absl::ToInt64Milliseconds(absl::Now() - start);
  // A 150 ms run logs at level 0 once CommandLineFlagsParsed() is true; a 50 ms run stays at level
  // 4.
  const int level = ms > 100 && CommandLineFlagsParsed() ? 0 : 4;
  VLOG(level) << "Finished      " << type_ << ":" << name << " in " << static_cast<double>(ms)
              << " ms";
}

void TypeRecord::RunAll() {
  Enter();
  // Map iteration gives name order, and inserting names during a run keeps this iterator valid.
  for (auto it = initializer_by_name_.begin(); it != initializer_by_name_.end(); ++it) {
    Run(it->first, it->second.initializer_obj);
  }
  Leave();
}

void TypeRecord::Require(OrvaneInitializer* init) {
  Enter();
  // The message is built only when level 4 is on, and names the requesting initializer when one of
  // this type is running.
  if (VLOG_IS_ON(4)) {
    base_logging::LogMessage message(__FILE__, __LINE__, base_logging::INFO);
    message.SetVerbosity(4);
    message.stream() << "Requiring     " << type_ << ":" << init->name();
    if (current_name_ != nullptr) message.stream() << " from " << type_ << ":" << *current_name_;
  }
  Run(init->name(), init);
  Leave();
}

}  // namespace orvaneinit_internal

OrvaneInitializer::OrvaneInitializer(const char* type, const char* name, VoidFunction function)
    : type_(type), name_(name), function_(function), done_(false), is_active_(false) {
  absl::MutexLock lock(&registry_mu);
  FindOrCreateType(type).Register(this);
}

bool OrvaneInitializer::done() const {
  absl::MutexLock lock(&registry_mu);
  return done_;
}

InitializerDependency::InitializerDependency(
    const char* type, const char* name, OrvaneInitializer* initializer,
    const std::pair<const char*, OrvaneInitializer*>& dependency) {
  absl::MutexLock lock(&registry_mu);
  FindOrCreateType(type).AddDependency(name, initializer, dependency.first, dependency.second);
}

void RunInitializersOfType(const char* type) {
  absl::MutexLock lock(&registry_mu);
  auto it = Types().find(type);
  if (it == Types().end()) return;
  it->second.RunAll();
}

void RequireInitializer(const OrvaneInitializer& initializer) {
  // A global whose constructor has not run is still zero-initialized, so its type pointer is null.
  CHECK(initializer.type() != nullptr)
      << ": Wow! We've managed to attempt to run an initializer before it has been registered via "
      << "its global OrvaneInitializer object constructor execution.";
  absl::MutexLock lock(&registry_mu);
  auto it = Types().find(initializer.type());
  // The initializer's own registration created the record.
  CHECK(it != Types().end());
  // The cast is needed because Run writes done_ and is_active_.
  it->second.Require(const_cast<OrvaneInitializer*>(&initializer));
}

void GetRunningModuleInitializers(std::set<std::string>* names) {
  absl::MutexLock lock(&registry_mu);
  *names = RunningModules();
}
