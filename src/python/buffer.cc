// kobal.client.base.buffer: the byte buffer the host builds HTTP body chunks
// from.
#include "client/base/buffer.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "python/binding_util.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace kobal {
namespace python {
namespace {

// Buffer(buf, size) copies `size` bytes of `buf`: refuse a size the host's
// bytes cannot back instead of reading past them. A negative size reaches the
// native constructor, which fails with MemoryError.
Buffer* NewBuffer(const std::optional<ByteString>& buf, int64_t size) {
  if (!buf.has_value()) {
    if (size > 0) {
      throw py::value_error("Buffer: buf is None but size is " + std::to_string(size));
    }
    return new Buffer(nullptr, size);
  }
  if (size > 0 && static_cast<uint64_t>(size) > buf->bytes.size()) {
    throw py::value_error("Buffer: size " + std::to_string(size) + " exceeds the " +
                          std::to_string(buf->bytes.size()) + " bytes of buf");
  }
  return new Buffer(buf->bytes.data(), size);
}

}  // namespace
}  // namespace python
}  // namespace kobal

void init_buffer(const py::module& m) {
  using kobal::Buffer;
  using kobal::python::ByteString;
  m.doc() = "buffer.h bindings.";

  py::class_<Buffer>(m, "Buffer", "Wraps a move-only dynamic array of bytes.")
      .def(py::init(&kobal::python::NewBuffer), "Constructor.", py::arg("buf"), py::arg("size"))
      .def(py::init([](kobal::python::NoneOr<ByteString>& argument) {
             const std::string& buffer = kobal::python::Required(argument, "buffer").bytes;
             return Buffer(buffer.data(), static_cast<int64_t>(buffer.size()));
           }),
           "Python-only overloaded constructor (doesn't need buffer size).", py::arg("buffer"));
}
