// The binding initializers of the kobal extension module. PyInit_kobal calls
// each once, with its own leaf module, in the order listed here: every type is
// bound before a later initializer names it in a signature. Each sets its
// module's docstring and registers the module's classes, enums and functions;
// it reports failure by throwing.
#ifndef KOBAL_PYTHON_INITIALIZERS_H_
#define KOBAL_PYTHON_INITIALIZERS_H_

#include <pybind11/pybind11.h>

#define KOBAL_PYTHON_EXPORT __attribute__((visibility("default")))

KOBAL_PYTHON_EXPORT void init_buffer(const pybind11::module& m);                     // 1
KOBAL_PYTHON_EXPORT void init_status_proto(const pybind11::module& m);               // 2
KOBAL_PYTHON_EXPORT void init_chunked_buffer(const pybind11::module& m);             // 3
KOBAL_PYTHON_EXPORT void init_http_delegate(const pybind11::module& m);              // 4
KOBAL_PYTHON_EXPORT void init_location(const pybind11::module& m);                   // 5
KOBAL_PYTHON_EXPORT void init_invalidations_proto(const pybind11::module& m);        // 6
KOBAL_PYTHON_EXPORT void init_metrics_delegate(const pybind11::module& m);           // 7
KOBAL_PYTHON_EXPORT void init_http_client(const pybind11::module& m);                // 8
KOBAL_PYTHON_EXPORT void init_task_executor(const pybind11::module& m);              // 9
KOBAL_PYTHON_EXPORT void init_tolm(const pybind11::module& m);                       // 10
KOBAL_PYTHON_EXPORT void init_trace_event_proto(const pybind11::module& m);          // 11
KOBAL_PYTHON_EXPORT void init_field_event_proto(const pybind11::module& m);          // 12
KOBAL_PYTHON_EXPORT void init_push_notification_manager(const pybind11::module& m);  // 13
KOBAL_PYTHON_EXPORT void init_logging(const pybind11::module& m);                    // 14
KOBAL_PYTHON_EXPORT void init_instrumentation(const pybind11::module& m);            // 15

#endif  // KOBAL_PYTHON_INITIALIZERS_H_
