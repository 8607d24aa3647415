// Helpers shared by the binding units of the kobal extension module:
//  - byte-string and callback arguments;
//  - None where an object is required;
//  - fields of records;
//  - enum representation.
// Where a bound call begins (the host call, its manager, the check of its
// arguments) is front_door.h; the host boundary (calls between native and
// host code, host objects held by native code, destruction) is in
// host_boundary.h and its parts; calls into the host are in host_calls.h.
#ifndef KOBAL_PYTHON_BINDING_UTIL_H_
#define KOBAL_PYTHON_BINDING_UTIL_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kobal {
namespace python {

namespace py = pybind11;

// Raises ValueError unless `count` bytes fit a buffer of `size`. Counts come
// from whoever filled the buffer; a larger one would make the reader run past
// its end.
void CheckByteCount(const char* operation, uint64_t count, uint64_t size);

// ---- Arguments ----------------------------------------------------------------

// A byte-string argument: `bytes` as they are, or `str` as its UTF-8
// encoding. Nothing else converts.
struct ByteString {
  std::string bytes;
};

// The same argument read in place, for a call that copies what it needs: the
// bytes stay those of the host object (a str's cached UTF-8 form), valid for
// the duration of the call.
struct ByteView {
  const char* data = nullptr;
  size_t size = 0;
};

// A byte-string argument that takes `bytes` only, read in place for the
// duration of the call.
struct BytesView {
  const char* data = nullptr;
  size_t size = 0;
};

// A bound-class argument taken by pointer (None reaches the binding as null),
// for an overload that others follow. An object of another class is refused
// at once: the binding library would first look on that object's type for a
// class of another module, an attribute lookup that fails and builds its
// error, on every call that the overload chain tries here first.
template <typename T>
struct InstanceOrNone {
  T* object = nullptr;
};

// An argument converted by value (a byte string), taken so that None reaches
// the binding: `value` is empty for None, and Required refuses it naming the
// parameter. The binding library alone would refuse None by calling the
// whole call's arguments incompatible, naming none of them.
template <typename T>
struct NoneOr {
  std::optional<T> value;
};

// A host callable argument that native code may keep and call later, or None.
// `Signature` only names the host-side parameter types in signatures. The
// argument is borrowed from the call (its arguments keep it alive): native
// code that keeps it takes a HostRef.
template <typename Signature>
struct HostCallback {
  py::handle callable;  // None or a callable
};

// ---- None where an object is required -------------------------------------------

// The one exception raised for None where a bound call requires an object: a
// bound-class or byte-string parameter, a field that is not a number, `self`,
// or a callback that native code will call. It derives from both
// RuntimeError (what the binding library raises for None as a reference,
// which callers catch) and TypeError (what a wrong argument raises), and its
// text names the parameter. It is not an attribute of any module: the
// modules hold what they bind, nothing else. Its name is
// kobal.NoneArgumentError. Needs the lock.
py::handle NoneArgumentError();

// Raises NoneArgumentError: "<parameter> must be <type's name>, not None", or
// "<parameter> must be <expected>, not None", or with the text given.
[[noreturn]] void ThrowNone(const char* parameter, py::handle type);
[[noreturn]] void ThrowNone(const char* parameter, const char* expected);
[[noreturn]] void ThrowNoneText(const std::string& text);

// The object behind a bound-class parameter that is taken by pointer so that
// None reaches the binding (the binding library alone would report a
// RuntimeError without text): None is refused with NoneArgumentError naming
// `parameter` and the expected class, before the native operation runs.
template <typename T>
T& Required(T* object, const char* parameter) {
  if (object == nullptr) ThrowNone(parameter, py::type::of<std::remove_const_t<T>>());
  return *object;
}

// The value of an argument taken as NoneOr: None is refused with
// NoneArgumentError naming `parameter` and the type it takes.
template <typename T>
T& Required(NoneOr<T>& argument, const char* parameter);

// A callback that native code will call: None is refused with
// NoneArgumentError naming `parameter`.
template <typename Signature>
py::handle RequiredCallback(const HostCallback<Signature>& callback, const char* parameter) {
  if (callback.callable.is_none()) ThrowNone(parameter, "callable");
  return callback.callable;
}

// ---- Fields of records -----------------------------------------------------------

// How a field error names the type a field takes: "bool", "int (signed
// 64-bit)", "str or bytes", a bound class's name, or else the binding
// library's signature text. Needs the lock.
template <typename T>
std::string FieldTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, ByteString> || std::is_same_v<T, ByteView>) {
    return "str or bytes";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string("int (") + (std::is_signed_v<T> ? "signed " : "unsigned ") +
           std::to_string(8 * sizeof(T)) + "-bit)";
  } else if constexpr (std::is_base_of_v<py::detail::type_caster_generic,
                                         py::detail::make_caster<T>>) {
    return py::str(py::type::of<T>().attr("__name__")).cast<std::string>();
  } else {
    return py::detail::make_caster<T>::name.text;
  }
}

// The value a host assigns to the field `name`: what converts to T, or a
// TypeError naming the field, "<name>: expected <expected>, got <type>" (the
// binding library alone would name the setter "()"); `expected` defaults to
// FieldTypeName<T>(). None never converts, except to a bool field, which has
// always taken it as False; for a field that is not a number (a record, an
// enum, a string, the headers) it raises NoneArgumentError naming the field.
template <typename T>
T FieldValue(py::handle value, const char* name, const char* expected = nullptr) {
  py::detail::make_caster<T> caster;
  if ((value.is_none() && !std::is_same_v<T, bool>) || !caster.load(value, true)) {
    const std::string text =
        std::string(name) + ": expected " +
        (expected != nullptr ? std::string(expected) : FieldTypeName<T>()) + ", got " +
        py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
    // None for a field that holds an object is None where an object is
    // required; a number field keeps the plain TypeError.
    if (value.is_none() && !std::is_arithmetic_v<T>) ThrowNoneText(text);
    throw py::type_error(text);
  }
  return py::detail::cast_op<T>(std::move(caster));
}

template <typename T>
T& Required(NoneOr<T>& argument, const char* parameter) {
  if (!argument.value) ThrowNone(parameter, FieldTypeName<T>().c_str());
  return *argument.value;
}

template <typename>
struct FieldOf;
template <typename Record, typename T>
struct FieldOf<T Record::*> {
  using record = Record;
  using type = T;
};

// Binds `field` as a read-write property of `cls`: read as the field is (an
// enum as a view of the record's own field, a string as str), written
// through FieldValue<As>; `As` is the field's own type unless given
// (ByteString: a text field written from str or bytes).
template <auto field, typename As = void, typename Class>
void BindField(Class& cls, const char* name) {
  using Record = typename FieldOf<decltype(field)>::record;
  using T = typename FieldOf<decltype(field)>::type;
  using Value = std::conditional_t<std::is_void_v<As>, T, As>;
  cls.def_property(
      name, [](const Record& record) -> const T& { return record.*field; },
      [name](Record& record, py::handle value) {
        if constexpr (std::is_same_v<Value, ByteString>) {
          record.*field = FieldValue<Value>(value, name).bytes;
        } else {
          record.*field = FieldValue<Value>(value, name);
        }
      });
}

// ---- Enums ----------------------------------------------------------------------

// Makes repr() of the enum class's values "Type.name" ("Type.???" for a value
// without a member), as str() gives.
void UseNameRepr(py::handle enum_class);

}  // namespace python
}  // namespace kobal

namespace kobal {
class HttpDelegate;
}  // namespace kobal

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)

// A delegate reaches the host as an HttpDelegate whatever its native class:
// none of those classes is bound, so the binding library need not look each
// one up by name on every request.
template <>
struct polymorphic_type_hook<kobal::HttpDelegate> {
  static const void* get(const kobal::HttpDelegate* source, const std::type_info*& type) {
    type = nullptr;
    return source;
  }
};

PYBIND11_NAMESPACE_BEGIN(detail)

template <>
struct type_caster<kobal::python::ByteView> {
  PYBIND11_TYPE_CASTER(kobal::python::ByteView, const_name("Union[bytes, str]"));

  bool load(handle source, bool /*convert*/) {
    PyObject* object = source.ptr();
    if (PyBytes_Check(object)) {
      value.data = PyBytes_AS_STRING(object);
      value.size = static_cast<size_t>(PyBytes_GET_SIZE(object));
      return true;
    }
    if (PyUnicode_Check(object)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(object, &size);
      if (data == nullptr) {  // lone surrogates have no UTF-8 form
        PyErr_Clear();
        return false;
      }
      value.data = data;
      value.size = static_cast<size_t>(size);
      return true;
    }
    return false;
  }

  static handle cast(const kobal::python::ByteView& source, return_value_policy, handle) {
    return bytes(source.data, source.size).release();
  }
};

template <typename T>
struct type_caster<kobal::python::InstanceOrNone<T>> {
  PYBIND11_TYPE_CASTER(kobal::python::InstanceOrNone<T>, type_caster_base<T>::name);

  bool load(handle source, bool convert) {
    static PyTypeObject* const type = get_type_info(typeid(T))->type;
    if (!source.is_none() && !PyObject_TypeCheck(source.ptr(), type)) return false;
    type_caster_base<T> base;
    if (!base.load(source, convert)) return false;
    value.object = static_cast<T*>(base);
    return true;
  }

  static handle cast(const kobal::python::InstanceOrNone<T>& source, return_value_policy policy,
                     handle parent) {
    return type_caster_base<T>::cast(source.object, policy, parent);
  }
};

template <>
struct type_caster<kobal::python::BytesView> {
  PYBIND11_TYPE_CASTER(kobal::python::BytesView, const_name("bytes"));

  bool load(handle source, bool /*convert*/) {
    if (!PyBytes_Check(source.ptr())) return false;
    value.data = PyBytes_AS_STRING(source.ptr());
    value.size = static_cast<size_t>(PyBytes_GET_SIZE(source.ptr()));
    return true;
  }

  static handle cast(const kobal::python::BytesView& source, return_value_policy, handle) {
    return bytes(source.data, source.size).release();
  }
};

template <>
struct type_caster<kobal::python::ByteString> {
  PYBIND11_TYPE_CASTER(kobal::python::ByteString, const_name("Union[bytes, str]"));

  // Accepts what ByteView accepts, copied.
  bool load(handle source, bool convert) {
    type_caster<kobal::python::ByteView> view;
    if (!view.load(source, convert)) return false;
    const kobal::python::ByteView& in = view;
    value.bytes.assign(in.data, in.size);
    return true;
  }

  static handle cast(const kobal::python::ByteString& source, return_value_policy, handle) {
    return bytes(source.bytes).release();
  }
};

template <typename T>
struct type_caster<kobal::python::NoneOr<T>> {
  PYBIND11_TYPE_CASTER(kobal::python::NoneOr<T>, make_caster<T>::name);

  bool load(handle source, bool convert) {
    if (source.is_none()) {
      value.value.reset();
      return true;
    }
    make_caster<T> inner;
    if (!inner.load(source, convert)) return false;
    value.value.emplace(cast_op<T&&>(std::move(inner)));
    return true;
  }

  static handle cast(const kobal::python::NoneOr<T>& source, return_value_policy policy,
                     handle parent) {
    if (!source.value) return none().release();
    return make_caster<T>::cast(*source.value, policy, parent);
  }
};

template <typename... Args>
struct type_caster<kobal::python::HostCallback<void(Args...)>> {
  using Value = kobal::python::HostCallback<void(Args...)>;
  PYBIND11_TYPE_CASTER(Value, const_name("Callable[[") + concat(make_caster<Args>::name...) +
                                  const_name("], None]"));

  bool load(handle source, bool /*convert*/) {
    if (!source.is_none() && !PyCallable_Check(source.ptr())) return false;
    value.callable = source;
    return true;
  }

  static handle cast(const Value& source, return_value_policy, handle) {
    return source.callable.inc_ref();
  }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

#endif  // KOBAL_PYTHON_BINDING_UTIL_H_
