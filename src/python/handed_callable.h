// Native functions kobal hands the host as callables (a scheduled closure, a
// completion, the network-status callback): each is a way into kobal, so
// its calls begin at the front door (front_door.h), and its destruction is
// one of the host's (DestroyLater). A call-out takes one as an argument
// (Handed), which its caster below makes into the host's callable when the
// call-out's arguments are made (host_calls.h).
#ifndef KOBAL_PYTHON_HANDED_CALLABLE_H_
#define KOBAL_PYTHON_HANDED_CALLABLE_H_

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

#include "python/front_door.h"
#include "python/host_boundary.h"
#include "python/whose_step.h"

namespace kobal {
namespace python {

namespace py = pybind11;

// ---- Native functions the host holds ------------------------------------------------

// A native function owned by a host object, made for the manager the calls
// made now are made for. The host may drop it anywhere, also inside a
// deallocation, or never receive it: its destruction is one of the host's,
// made for that manager (see DestroyLater).
template <typename Signature>
struct HeldFunction {
  std::function<Signature> function;
  SenderRef sender;
};

template <typename Signature>
std::shared_ptr<HeldFunction<Signature>> HeldByHost(std::function<Signature> function) {
  auto* held = new HeldFunction<Signature>{std::move(function), CurrentSender()};
  return std::shared_ptr<HeldFunction<Signature>>(held, [](HeldFunction<Signature>* held) {
    SenderRef sender = held->sender;
    DestroyLater([held] { delete held; }, sender);
  });
}

// A native function handed to the host: None when it is empty, otherwise a
// host callable named `name` that owns it and runs it on the calling thread,
// as a host call into kobal made for the manager it was made for. Needs the
// lock.
template <typename... Args>
py::object HostCallable(std::shared_ptr<HeldFunction<void(Args...)>> held,
                        const char* name = "callback") {
  if (!held || !held->function) return py::none();
  return ThroughFrontDoor(py::cpp_function(
      [held = std::move(held)](Args... args) {
        ActFor(held->sender);
        held->function(std::forward<Args>(args)...);
      },
      py::name(name)));
}

template <typename... Args>
py::object HostCallable(std::function<void(Args...)> function, const char* name = "callback") {
  if (!function) return py::none();
  return HostCallable<Args...>(HeldByHost(std::move(function)), name);
}

// A native function to hand to the host as the callable `name` (see
// HostCallable), as an argument of a call-out. It is held from the start: a
// call-out that does not go out drops it at the boundary, never in the
// middle of the step.
template <typename Signature>
struct Handed {
  Handed(std::function<Signature> function, const char* name)
      : held(function ? HeldByHost(std::move(function)) : nullptr), name(name) {}
  std::shared_ptr<HeldFunction<Signature>> held;
  const char* name;
};

}  // namespace python
}  // namespace kobal

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

// A handed native function as a call-out's argument: the host's callable.
template <typename... Args>
struct type_caster<kobal::python::Handed<void(Args...)>> {
  static constexpr auto name = const_name("Callable");
  bool load(handle, bool) { return false; }
  static handle cast(kobal::python::Handed<void(Args...)>&& value, return_value_policy, handle) {
    return kobal::python::HostCallable<Args...>(std::move(value.held), value.name).release();
  }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

#endif  // KOBAL_PYTHON_HANDED_CALLABLE_H_
