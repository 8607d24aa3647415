// kobal.client.common.http_delegate: the receiver of one HTTP exchange. The
// host's HTTP layer drives native delegates through the bound methods; a host
// subclass is driven by native code through the adapter.
#include "client/common/http_delegate.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "dataservice/proto/status.pb.h"
#include "python/binding_util.h"
#include "python/front_door.h"
#include "python/handed_callable.h"
#include "python/host_calls.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace kobal {
namespace python {

// The read buffer of one host call of OnRequestDataRequestedAsync, shared by
// the call and every copy of its completion. The native reader writes into it
// for as long as it holds the completion, so it is never resized: each answer
// copies the first `count` bytes instead.
struct ReadBuffer {
  explicit ReadBuffer(size_t size) : bytes(size, '\0') {}
  std::string bytes;
};

// What a read answers the host's callback with: the count and the bytes read.
struct ReadBytes {
  std::shared_ptr<ReadBuffer> buffer;
  size_t count;
};

}  // namespace python
}  // namespace kobal

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

// The bytes a read answers with; a count beyond the buffer is refused before
// the host sees a byte of it.
template <>
struct type_caster<kobal::python::ReadBytes> {
  PYBIND11_TYPE_CASTER(kobal::python::ReadBytes, const_name("bytes"));
  bool load(handle, bool) { return false; }
  static handle cast(const kobal::python::ReadBytes& read, return_value_policy, handle) {
    kobal::python::CheckByteCount("OnRequestDataRequestedAsync", read.count,
                                  read.buffer->bytes.size());
    return bytes(read.buffer->bytes.data(), read.count).release();
  }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

namespace kobal {
namespace python {
namespace {

// The first `size` bytes of `buffer`, up to the first zero byte among them,
// handed to the host as bytes.
ByteView ContentsUpToZero(const char* buffer, size_t size) {
  const void* zero = size == 0 ? nullptr : std::memchr(buffer, 0, size);
  return ByteView{buffer, zero != nullptr
                              ? static_cast<size_t>(static_cast<const char*>(zero) - buffer)
                              : size};
}

class PyHttpDelegate : public HttpDelegate {
 public:
  using HttpDelegate::HttpDelegate;

  size_t OnRequestDataRequested(char* buffer, size_t size) override {
    static constexpr char kWhere[] = "HttpDelegate::OnRequestDataRequested";
    return CallHost(kWhere, size_t{0}, [&] {
      const uint64_t count = RequiredOverride<HttpDelegate>(this, kWhere)(
                                 ContentsUpToZero(buffer, size), static_cast<uint64_t>(size))
                                 .cast<uint64_t>();
      // A count beyond the buffer is refused before the reader sees it.
      CheckByteCount("OnRequestDataRequested", count, size);
      return static_cast<size_t>(count);
    });
  }

  void OnRequestDataRequestedAsync(char* buffer, size_t size,
                                   std::function<void(size_t)> done) override {
    // The host may call the completion later; it keeps a copy, and a count
    // beyond the buffer is refused before the reader sees it.
    std::function<void(uint64_t)> completion;
    if (done) {
      completion = [done = std::move(done), size](uint64_t count) {
        CheckByteCount("OnRequestDataRequestedAsync", count, size);
        done(static_cast<size_t>(count));
      };
    }
    CallOverride<HttpDelegate>(this, "HttpDelegate::OnRequestDataRequestedAsync",
                               ContentsUpToZero(buffer, size), static_cast<uint64_t>(size),
                               Handed<void(uint64_t)>{std::move(completion), "done"});
  }

  void OnResponseCodeReceived(int http_code) override {
    CallOverride<HttpDelegate>(this, "HttpDelegate::OnResponseCodeReceived", http_code);
  }

  void OnResponseHeaderReceived(std::string key, std::string value) override {
    // Text, strictly decoded.
    CallOverride<HttpDelegate>(this, "HttpDelegate::OnResponseHeaderReceived", key, value);
  }

  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    // The chunks move to a host object.
    CallOverride<HttpDelegate>(this, "HttpDelegate::OnResponseDataChunkReceived",
                               std::move(buffer));
  }

  void FlushReceivedDataChunksAsync(std::function<void()> done) override {
    CallOverride<HttpDelegate>(this, "HttpDelegate::FlushReceivedDataChunksAsync",
                               Handed<void()>{std::move(done), "done"});
  }

  void OnResponseComplete(vessa::ds::Status transport_status) override {
    CallOverride<HttpDelegate>(this, "HttpDelegate::OnResponseComplete", transport_status);
  }

  bool IsOnline() override {
    // Failing, it answers online, the neutral answer, as the network
    // delegate does; the failure comes out of the host's call under way.
    return AskOverride<bool, HttpDelegate>(this, "HttpDelegate::IsOnline", true);
  }
};

py::tuple RequestData(HttpDelegate& delegate, uint64_t size) {
  std::string buffer(static_cast<size_t>(size), '\0');
  const uint64_t count = delegate.OnRequestDataRequested(buffer.data(), buffer.size());
  CheckByteCount("OnRequestDataRequested", count, size);
  // Request bodies are binary (protobuf on the connection transport): bytes.
  return py::make_tuple(count, py::bytes(buffer.data(), static_cast<size_t>(count)));
}

// The callback is the host's own, answered whatever manager's step reads. A
// host that reads every request alike passes the request's own
// request_body_size, -1 on a request without a body: a negative size reads
// nothing, and the read is answered as where nothing is left, (0, b"").
void RequestDataAsync(HttpDelegate& delegate, int64_t size,
                      const HostCallback<void(uint64_t, py::bytes)>& callback) {
  auto buffer = std::make_shared<ReadBuffer>(static_cast<size_t>(size < 0 ? 0 : size));
  std::function<void(uint64_t, ReadBytes)> answer = NativeCallback<uint64_t, ReadBytes>(
      "HttpDelegate::OnRequestDataRequestedAsync completion", callback.callable);
  delegate.OnRequestDataRequestedAsync(buffer->bytes.data(), buffer->bytes.size(),
                                       [buffer, answer](size_t count) {
                                         answer(count, ReadBytes{buffer, count});
                                       });
}

void ChunkReceived(HttpDelegate& delegate, InstanceOrNone<ChunkedBuffer> buffer) {
  // The host's object is left empty.
  ChunkedBuffer chunks(std::move(Required(buffer.object, "buffer")));
  delegate.OnResponseDataChunkReceived(std::move(chunks));
}

// The chunk is copied once, straight from the host's object into its buffer.
void BytesReceived(HttpDelegate& delegate, ByteView buffer) {
  delegate.OnResponseDataChunkReceived(
      ChunkedBuffer(Buffer(buffer.data, static_cast<int64_t>(buffer.size))));
}

void Flush(HttpDelegate& delegate, const HostCallback<void()>& callback) {
  delegate.FlushReceivedDataChunksAsync(
      NativeCallback<>("HttpDelegate::FlushReceivedDataChunksAsync callback", callback.callable));
}

}  // namespace
}  // namespace python
}  // namespace kobal

void init_http_delegate(const py::module& m) {
  using kobal::HttpDelegate;
  using kobal::python::ByteString;
  using kobal::python::HostHolder;
  using kobal::python::NoneOr;
  using kobal::python::PyHttpDelegate;
  using kobal::python::Required;
  m.doc() = "http_delegate.h bindings.";

  kobal::python::HostClass<HttpDelegate, PyHttpDelegate, HostHolder<HttpDelegate>> delegate(
      m, "HttpDelegate", "This is used for interacting with requests executed by the HttpClient.");
  delegate.def(py::init_alias<>(), "Constructor.")
      .def(py::init([](const HttpDelegate* delegate) {
             return new PyHttpDelegate(
                 kobal::python::Required(delegate, "delegate").should_cancel_request);
           }),
           "Python-only overloaded constructor to allow overriding should_cancel_request without "
           "having to mess with shared_ptr and atomic.",
           py::arg("delegate"))
      .def("OnRequestDataRequested", &kobal::python::RequestData,
           "Returns request data.  Note that original method modifies a char* buffer argument "
           "instead, so it was changed to work in Python.",
           py::arg("size"))
      .def("OnRequestDataRequestedAsync", &kobal::python::RequestDataAsync,
           "Gets request data from async reader, calling callback with the read bytes and data "
           "when done.  Note that original method modifies a char* buffer argument instead, so "
           "it  was changed to work in Python by passing the data to the callback called when "
           "done.",
           py::arg("size"), py::arg("callback"))
      .def("OnResponseCodeReceived", &HttpDelegate::OnResponseCodeReceived,
           "Called with the response code, when received.", py::arg("http_code"))
      .def(
          "OnResponseHeaderReceived",
          [](HttpDelegate& delegate, NoneOr<ByteString> key, NoneOr<ByteString> value) {
            std::string name = std::move(Required(key, "key").bytes);
            delegate.OnResponseHeaderReceived(std::move(name),
                                              std::move(Required(value, "value").bytes));
          },
          "Called with a response header, every time one is received.", py::arg("key"),
          py::arg("value"))
      .def("OnResponseDataChunkReceived", &kobal::python::ChunkReceived,
           "Called with a response data chunk, everytime one is received.  Note it will move "
           "the passed ChunkedBuffer instance, so it is not safe to use it afterwards.",
           py::arg("buffer"))
      .def("OnResponseDataChunkReceived", &kobal::python::BytesReceived,
           "Python-only overloaded instance method (doesn't need an intermediate ChunkedBuffer "
           "instance).",
           py::arg("buffer"))
      .def("FlushReceivedDataChunksAsync", &kobal::python::Flush,
           "Called to flush the data chunks received.", py::arg("callback"))
      .def(
          "OnResponseComplete",
          [](HttpDelegate& delegate, const vessa::ds::Status* transport_status) {
            delegate.OnResponseComplete(
                kobal::python::Required(transport_status, "transport_status"));
          },
          "Called when the response is complete.", py::arg("transport_status"))
      .def("IsOnline", &HttpDelegate::IsOnline, "Returns True if online, False otherwise.");
  // It only reads the request's cancel flag, which the host's HTTP layer may
  // read on any thread: such a thread does not become one of the manager's.
  delegate.def_for_no_manager(
      "ShouldCancelRequest", &HttpDelegate::ShouldCancelRequest,
      "Returns True if the request was cancelled and execution should stop.");
}
