// kobal.client.base.chunked_buffer: the chunk sequence in which HTTP reply
// bodies reach a delegate.
#include "client/base/chunked_buffer.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "client/base/buffer.h"
#include "python/binding_util.h"
#include "python/initializers.h"

namespace py = pybind11;

// Registers ChunkedBuffer on `m` with two constructors; pybind11 tries overloads in the order
// defined, so a Buffer argument is matched before raw bytes.
void init_chunked_buffer(const py::module& m) {
  using kobal::Buffer;
  using kobal::ChunkedBuffer;
  using kobal::python::ByteString;
  m.doc() = "chunked_buffer.h bindings.";

  py::class_<ChunkedBuffer>(m, "ChunkedBuffer", "Move-only multi-chunk buffer of bytes.")
      .def(py::init([](kobal::python::InstanceOrNone<Buffer> buffer) {
             // Required raises on a missing Buffer, so None fails here instead of reaching the
             // native constructor; std::move hands over the host's Buffer.
             return ChunkedBuffer(std::move(kobal::python::Required(buffer.object, "buffer")));
           }),
           "Constructor.  Note that the passed Buffer instance will be moved, so it is not safe "
           "to use afterwards.",
           py::arg("buffer"))
      .def(py::init([](const ByteString& buffer) {
             // Builds an intermediate Buffer from the bytes, with their length as its int64_t
             // size.
             return ChunkedBuffer(
                 Buffer(buffer.bytes.data(), static_cast<int64_t>(buffer.bytes.size())));
           }),
           "Python-only overloaded constructor (doesn't need an intermediate Buffer instance).",
           py::arg("buffer"));
}
