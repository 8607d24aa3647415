// A process-wide registry of named initialization functions, grouped by a
// type word. Each OrvaneInitializer is a global that registers itself while
// static constructors run; later all initializers of a type are run
// (InitOrvane runs type "module"), or one is required on demand. Each runs at
// most once per process, after the initializers it depends on.
//
//   REGISTER_MODULE_INITIALIZER(tables, { BuildTables(); });
//   REGISTER_MODULE_INITIALIZER_SEQUENCE(tables, cache);  // tables before cache
//   ...
//   REQUIRE_MODULE_INITIALIZED(tables);  // runs it now unless done
//
// A dependency cycle, two objects for one name and running an initializer
// whose object was never constructed are fatal.

#ifndef BASE_ORVANEINIT_H_
#define BASE_ORVANEINIT_H_

#include <set>
#include <string>
#include <utility>

namespace orvaneinit_internal {
class TypeRecord;
}  // namespace orvaneinit_internal

// One named, typed initialization function. Must have static storage
// duration: the registry keeps its address for the process lifetime.
class OrvaneInitializer {
 public:
  using VoidFunction = void (*)();

  // Registers the initializer. `type` and `name` must outlive the process.
  OrvaneInitializer(const char* type, const char* name, VoidFunction function);

  OrvaneInitializer(const OrvaneInitializer&) = delete;
  OrvaneInitializer& operator=(const OrvaneInitializer&) = delete;

  const char* type() const { return type_; }
  const char* name() const { return name_; }
  // True once the function has run.
  bool done() const;

 private:
  friend class orvaneinit_internal::TypeRecord;

  const char* type_;
  const char* name_;
  VoidFunction function_;
  bool done_;
  bool is_active_;  // While the initializer or its dependencies run.
};

// Declares that `dependency` (a name and its object, which may not be
// constructed yet) runs before the initializer `name` of `type`.
class InitializerDependency {
 public:
  InitializerDependency(const char* type, const char* name, OrvaneInitializer* initializer,
                        const std::pair<const char*, OrvaneInitializer*>& dependency);
};

// Runs every initializer of `type` that has not run yet, in name order with
// dependencies first. An unknown type does nothing.
void RunInitializersOfType(const char* type);

// Runs `initializer` (with its dependencies) now unless it is done.
void RequireInitializer(const OrvaneInitializer& initializer);

// Replaces `names` with the names of the "module" initializers running now.
void GetRunningModuleInitializers(std::set<std::string>* names);

#define ORVANE_INITIALIZER_OBJECT(type, name) orvane_initializer_##type##_##name

// Defines the initializer `name` of `type`; `body` is a braced statement
// block. Use at file scope, outside any namespace.
#define REGISTER_TYPED_INITIALIZER(type, name, body)       \
  namespace {                                              \
  void orvane_initializer_function_##type##_##name() body  \
  }                                                        \
  OrvaneInitializer ORVANE_INITIALIZER_OBJECT(type, name)( \
      #type, #name, &orvane_initializer_function_##type##_##name)

#define REGISTER_MODULE_INITIALIZER(name, body) REGISTER_TYPED_INITIALIZER(module, name, body)

// Declares a "module" initializer defined in another file.
#define DECLARE_MODULE_INITIALIZER(name) \
  extern OrvaneInitializer ORVANE_INITIALIZER_OBJECT(module, name)

// Declares that the "module" initializer `before` runs before `after`.
#define REGISTER_MODULE_INITIALIZER_SEQUENCE(before, after)                                    \
  DECLARE_MODULE_INITIALIZER(before);                                                          \
  DECLARE_MODULE_INITIALIZER(after);                                                           \
  namespace {                                                                                  \
  const InitializerDependency orvane_initializer_dependency_##before##_##after(                \
      "module", #after, &ORVANE_INITIALIZER_OBJECT(module, after),                             \
      std::pair<const char*, OrvaneInitializer*>(#before,                                      \
                                                 &ORVANE_INITIALIZER_OBJECT(module, before))); \
  }                                                                                            \
  static_assert(true, "")

// Runs the "module" initializer `name` now unless it is done.
#define REQUIRE_MODULE_INITIALIZED(name) RequireInitializer(ORVANE_INITIALIZER_OBJECT(module, name))

#endif  // BASE_ORVANEINIT_H_
