// What kobal reads of the internals of CPython, pybind11 and greenlet, and the
// versions whose internals it knows.
//
// A read of another program's internals holds only for the versions whose
// layout it was written for, and what holds for no other version must not
// switch itself off there. So the versions below are exactly those kobal is
// built and tested with, and the build stops on any other: here, and first
// when CMake configures (cmake/known_versions.cmake reads these lines, and
// checks the installed greenlet too). The interpreter that imports the module
// must be the one it was built for (module.cc), and a greenlet of a version
// not listed makes kobal refuse every call (which_stack.cc). Knowing one more
// version means running every test with it, then adding it here.
//
// What CPython keeps to itself (its internal headers, its underscore names,
// the fields of its objects it does not document) and greenlet's layouts
// are read below, and nowhere else: nothing checks them against the running
// program. The internal headers are included only for the two sources that
// read through them: collector_hook.cc and which_stack.cc define
// KOBAL_INTERNAL_LAYOUTS before they include this header, and no other source
// asks for them (compiled a few sources to a unit, the sources after one of
// those two in its unit see them all the same). What CPython documents of a
// type object is used where the code needs it: front_door.cc reads a type's
// tp_dict, and push_notification_manager_bindings.cc sets the manager type's
// tp_flags and its collector slots (tp_traverse, tp_clear, tp_dealloc).
//
// pybind11 is compiled in, so the compiler checks the names and types of
// what kobal reaches of it; what another version may change unseen is what
// they mean. Those reaches, each where the code that needs it lives:
//  - front_door.cc: the function record behind each bound function (its
//    implementation, overload chain, scope, flags and arguments) and the
//    dispatcher's function_call; the method definition the library makes
//    for each record, whose entry the front door replaces; the record
//    capsule's name; the instance layout (simple_layout and its holder,
//    values_and_holders); the internals' default metaclass; get_type_info.
//  - host_calls.h, host_calls.cc: the internals' inactive_override_cache,
//    which the library's own override lookup shares; get_type_info and
//    get_object_handle, the host object of a native one.
//  - collector_hook.cc: the registered exception translators, applied as
//    the dispatcher applies them.
//  - push_notification_manager_bindings.cc: an instance's value_and_holder,
//    and pybind11_object_dealloc under the manager's collector slots.
//  - binding_util.h: make_caster, cast_op and type_caster_generic, to
//    convert a host value by hand.
//  - tests/native/kobal_test_hooks.cc: a function record's implementation.
//  - and one rule of the dispatcher kobal keeps rather than reads: its
//    per-thread stack of calls (loader_life_support) aborts the process
//    when calls end out of order, so the front door refuses a call that
//    would (which_stack.h).
#ifndef KOBAL_PYTHON_HOST_INTERNALS_H_
#define KOBAL_PYTHON_HOST_INTERNALS_H_

#include <Python.h>
#include <pybind11/detail/common.h>

#include <cstdint>

#include "python/version_check.h"

// The versions kobal knows (see above), several separated by spaces.
#define KOBAL_KNOWN_PYTHON "3.11.2"
#define KOBAL_KNOWN_PYBIND11 "2.10.3"
#define KOBAL_KNOWN_GREENLET "2.0.2"

#define KOBAL_INTERNALS_STRING_(x) #x
#define KOBAL_INTERNALS_STRING(x) KOBAL_INTERNALS_STRING_(x)
#define KOBAL_PYBIND11_VERSION                                                   \
  KOBAL_INTERNALS_STRING(PYBIND11_VERSION_MAJOR)                                 \
  "." KOBAL_INTERNALS_STRING(PYBIND11_VERSION_MINOR) "." KOBAL_INTERNALS_STRING( \
      PYBIND11_VERSION_PATCH)

static_assert(kobal::python::IsKnownVersion(KOBAL_KNOWN_PYTHON, PY_VERSION),
              "kobal knows the internals of CPython " KOBAL_KNOWN_PYTHON
              " only, and these headers are CPython " PY_VERSION);
static_assert(kobal::python::IsKnownVersion(KOBAL_KNOWN_PYBIND11, KOBAL_PYBIND11_VERSION),
              "kobal knows the internals of pybind11 " KOBAL_KNOWN_PYBIND11
              " only, and these headers are pybind11 " KOBAL_PYBIND11_VERSION);

namespace kobal {
namespace python {
namespace internals {

// ---- CPython ------------------------------------------------------------------------

// True once the interpreter has begun to finalize.
inline bool InterpreterFinalizing() { return _Py_IsFinalizing() != 0; }

// The method definition a builtin function object calls through, which it
// reads on each call: its entry may be replaced.
inline PyMethodDef* MethodDefinitionOf(PyObject* function) {
  return reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
}

// A number that changes whenever the dictionary `dict` changes.
inline uint64_t DictionaryVersion(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// ---- greenlet -----------------------------------------------------------------------
// kobal is not compiled against greenlet: its C interface is an array of
// pointers in the capsule its module keeps, whose slots are read here.

constexpr const char kGreenletModule[] = "greenlet._greenlet";
constexpr const char kGreenletCapsuleAttribute[] = "_C_API";
constexpr const char kGreenletCapsule[] = "greenlet._C_API";

// The greenlet running on the thread (a new reference), or null with the
// error set.
inline PyObject* GreenletGetCurrent(void** api) {
  return reinterpret_cast<PyObject* (*)()>(api[4])();
}

// True when `greenlet` is its thread's main greenlet.
inline bool GreenletIsMain(void** api, PyObject* greenlet) {
  return reinterpret_cast<int (*)(PyObject*)>(api[8])(greenlet) == 1;
}

// greenlet.GreenletExit.
inline PyObject* GreenletExitType(void** api) { return static_cast<PyObject*>(api[2]); }

}  // namespace internals
}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_HOST_INTERNALS_H_

// ---- CPython's internal layouts -----------------------------------------------------
// For a source that defines KOBAL_INTERNAL_LAYOUTS before it includes this
// header (see above): once in the unit, whenever that source includes it.
#if defined(KOBAL_INTERNAL_LAYOUTS) && !defined(KOBAL_PYTHON_HOST_INTERNALS_LAYOUTS_)
#define KOBAL_PYTHON_HOST_INTERNALS_LAYOUTS_

// The interpreter's own headers of its internal layouts.
#define Py_BUILD_CORE 1
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#include <internal/pycore_gc.h>
#undef Py_BUILD_CORE

namespace kobal {
namespace python {
namespace internals {

// True while a collection that found `object` unreachable is under way: the
// collector marks what it found unreachable, from the weak-reference
// callbacks of that garbage until its clear, and clears the mark of what a
// finalizer brought back and of what outlived its clear; between collections
// no object carries it. It marks every candidate for a while first, while
// only tp_traverse runs: no host code, and of kobal's only the manager's own
// traversal, which asks nothing of this. `object` must be a live object the
// collector tracks (or has untracked).
inline bool CollectorFoundUnreachable(PyObject* object) {
  const PyGC_Head* head = _Py_AS_GC(object);
  return head->_gc_next != 0 && (head->_gc_prev & _PyGC_PREV_MASK_COLLECTING) != 0;
}

// The first argument of the innermost Python function running on the thread
// when that function is named `name` and takes one, or null. Read from the
// interpreter's own chain of frame records: no frame object is made.
inline PyObject* FirstArgumentOfInnermost(const char* name) {
  _PyInterpreterFrame* frame = PyThreadState_Get()->cframe->current_frame;
  // A frame still being set up is not running host code yet.
  while (frame != nullptr && _PyFrame_IsIncomplete(frame)) frame = frame->previous;
  if (frame == nullptr) return nullptr;
  PyCodeObject* code = frame->f_code;
  if (code->co_argcount == 0 || PyUnicode_CompareWithASCIIString(code->co_name, name) != 0) {
    return nullptr;
  }
  PyObject* first = frame->localsplus[0];
  // A first argument that a nested function uses lives in a cell.
  if (first != nullptr && (_PyLocals_GetKind(code->co_localspluskinds, 0) & CO_FAST_CELL) &&
      PyCell_Check(first)) {
    first = PyCell_GET(first);
  }
  return first;
}

}  // namespace internals
}  // namespace python
}  // namespace kobal

#endif  // KOBAL_INTERNAL_LAYOUTS
