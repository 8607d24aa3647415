// kobal.client.proto.invalidations_proto: the push-messaging transport enum
// and the credential records the host stores between runs.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "client/proto/invalidations.pb.h"
#include "python/binding_util.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace {

// Serialized records cross as bytes, byte for byte; text is refused.
template <typename Message>
bool ParseMessage(Message& message, kobal::python::NoneOr<py::bytes>& bytes) {
  const py::bytes& data = kobal::python::Required(bytes, "data");
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  // PyBytes_AsStringAndSize points `buffer` at the bytes object's own storage without copying and
  // sets `length` to its size; on a non-bytes object it returns nonzero and leaves a Python error
  // pending.
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) {
    // The pending Python error is cleared so that only the runtime_error below reaches the host,
    // which pybind11 raises there as RuntimeError.
    PyErr_Clear();
    throw std::runtime_error("Unable to extract bytes contents!");
  }
  // The explicit length keeps zero bytes inside the record, which the binary wire format may
  // contain; a malformed record makes ParseFromString return false, and the host gets False.
  return message.ParseFromString(std::string(buffer, static_cast<size_t>(length)));
}

template <typename Message>
py::bytes SerializeMessage(const Message& message) {
  // Building bytes from the std::string keeps its full size, zero bytes included, and the host
  // receives bytes, not text.
  return py::bytes(message.SerializeAsString());
}

}  // namespace

void init_invalidations_proto(const py::module& m) {
  using kobal::TolmCredentials;
  using kobal::TolmToken;
  m.doc() = "invalidations.proto.h bindings.";

  // Held in a variable so UseNameRepr can be applied once the values are added.
  py::enum_<kobal::TolmImplementationType> type(m, "TolmImplementationType",
                                                "Defines the enum for TOLM implementation types.");
  type.value("WENDLE_STREAM", kobal::WENDLE_STREAM)
      .value("WENDLE_CONNECTION", kobal::WENDLE_CONNECTION);
  kobal::python::UseNameRepr(type);

  py::class_<TolmCredentials>(m, "TolmCredentials",
                              "TOLM Credentials (needed to use WENDLE Connection API).")
      .def("ParseFromString", &ParseMessage<TolmCredentials>,
           "Parses the credentials protocol buffer contained in a string.  Returns true on "
           "success.  This function takes a string in the (non-human-readable) binary wire "
           "format, matching the encoding output by SerializeAsString().",
           py::arg("data"))
      .def("SerializeAsString", &SerializeMessage<TolmCredentials>,
           "Serializes the credentials protocol buffer and returns the string in the "
           "(non-human-readable) binary wire format, returning an empty string on error.");

  // The value accessor's lambda returns a std::string, which pybind11 hands to the host as str by
  // decoding it as UTF-8.
  py::class_<TolmToken>(m, "TolmToken", "Reusable TOLM Token.")
      .def("ParseFromString", &ParseMessage<TolmToken>,
           "Parses the token protocol buffer contained in a string.  Returns true on success.  "
           "This function takes a string in the (non-human-readable) binary wire format, "
           "matching the encoding output by SerializeAsString().",
           py::arg("data"))
      .def("SerializeAsString", &SerializeMessage<TolmToken>,
           "Serializes the token protocol buffer and returns the string in the "
           "(non-human-readable) binary wire format, returning an empty string on error.")
      .def(
          "value", [](const TolmToken& token) { return token.value(); },
          "Returns the value of the token.");
}
