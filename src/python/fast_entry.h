// A second entry to a bound method, for the few calls a host makes on every
// exchange (a dozen per notification).
//
// The binding library's dispatcher builds an argument tuple, argument lists
// on the heap and a lifetime frame for each call, and looks up the bound
// class of `self` by its name, before it tries each overload in turn. The
// fast entry takes the usual shape of such a call (positional arguments that
// the binding's own casters take without conversion, on an object with its
// native part) straight to the very function the method binds. Every other
// call (keyword arguments, another count, an argument that would need a
// conversion or that another overload takes, a `self` or an argument without
// a native object) goes to the method as bound, which converts, dispatches
// and raises exactly as it does alone. So the entry adds no rule of its own:
// a rule in the bound function or in a caster holds on both roads.
//
// Installed after RequireNativeObjects, in place of the class's attribute;
// the bound method stays behind the entry (its __self__) for the calls it
// still serves, and lends it its name and docstring.
#ifndef KOBAL_PYTHON_FAST_ENTRY_H_
#define KOBAL_PYTHON_FAST_ENTRY_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "python/binding_util.h"

namespace kobal {
namespace python {
namespace fast_entry_internal {

namespace py = pybind11;

// What an entry needs of its class and of the method it stands in front of.
// One per installed entry, never freed: the class holds the entry that
// points at it for as long as the module lives.
struct Slot {
  const py::detail::type_info* type = nullptr;  // the bound class of `self`
  PyMethodDef def{};
};

// The native object behind `self` when `self` is an instance of the slot's
// class (or of a subclass) whose native part exists; otherwise nullptr.
void* NativeOf(PyObject* self, const py::detail::type_info* type);

// Sets the exception the binding library's dispatcher would raise for the
// C++ exception being handled. Call it from a catch block.
void SetFromCurrentException();

// Calls the method as bound (`bound`, the entry's __self__) with the
// entry's arguments, `self` first, as the caller passed them.
PyObject* CallBound(PyObject* bound, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Installs the entry of `slot` as the attribute `name` of `cls`, the
// attribute as bound becoming its __self__.
void Install(py::handle cls, const char* name, Slot& slot);

template <typename F>
struct Signature;
template <typename R, typename T, typename... A>
struct Signature<R (*)(T&, A...)> {
  using Self = T;
  using Result = R;
  using Args = std::tuple<A...>;
};
template <typename R, typename T, typename... A>
struct Signature<R (T::*)(A...)> {
  using Self = T;
  using Result = R;
  using Args = std::tuple<A...>;
};
template <typename R, typename T, typename... A>
struct Signature<R (T::*)(A...) const> {
  using Self = T;
  using Result = R;
  using Args = std::tuple<A...>;
};

template <auto Function>
struct Entry {
  using Sig = Signature<decltype(Function)>;
  using Self = typename Sig::Self;
  using Result = typename Sig::Result;

  static inline Slot slot;

  template <typename... A, size_t... I>
  static PyObject* Run(Self& self, PyObject* const* args, std::tuple<A...>*,
                       std::index_sequence<I...>) {
    std::tuple<py::detail::make_caster<A>...> casters;
    // Without conversion, as the dispatcher's first pass: an argument taken
    // so is one that the bound method also hands this function.
    if (!(... && (!WithoutNativePart(args[I + 1]) &&
                  std::get<I>(casters).load(py::handle(args[I + 1]), false)))) {
      return nullptr;
    }
    if constexpr (std::is_void_v<Result>) {
      std::invoke(Function, self, py::detail::cast_op<A>(std::move(std::get<I>(casters)))...);
      Py_RETURN_NONE;
    } else {
      return py::detail::make_caster<Result>::cast(
                 std::invoke(Function, self,
                             py::detail::cast_op<A>(std::move(std::get<I>(casters)))...),
                 py::return_value_policy::move, py::handle())
          .ptr();
    }
  }

  static PyObject* Call(PyObject* bound, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    constexpr size_t kCount = std::tuple_size_v<typename Sig::Args>;
    if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(kCount) + 1) {
      if (void* native = NativeOf(args[0], slot.type)) {
        PyObject* result = nullptr;
        try {
          result = Run(*static_cast<Self*>(native), args, static_cast<typename Sig::Args*>(nullptr),
                       std::make_index_sequence<kCount>());
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended: not a failure to report
#endif
        } catch (...) {
          SetFromCurrentException();
          return nullptr;
        }
        if (result != nullptr || PyErr_Occurred()) return result;
      }
    }
    return CallBound(bound, args, nargs, kwnames);
  }
};

}  // namespace fast_entry_internal

// Gives the method `name` of `cls` a fast entry to `Function`, the function
// (or member function) that one of its overloads binds: R(T&, A...) or a
// member of T. Install it after RequireNativeObjects.
template <auto Function>
void AddFastEntry(pybind11::handle cls, const char* name) {
  using E = fast_entry_internal::Entry<Function>;
  E::slot.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::Call));
  fast_entry_internal::Install(cls, name, E::slot);
}

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_FAST_ENTRY_H_
