// kobal.client.common.http_client: the request record and the host's HTTP
// client, which performs every exchange kobal describes.
#include "client/common/http_client.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "client/common/http_delegate.h"
#include "client/common/http_request.h"
#include "python/binding_util.h"
#include "python/front_door.h"
#include "python/host_calls.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace kobal {
namespace python {
namespace {

// One request that kobal handed to the host: kobal's delegate, shared by the
// delegate object the host received and, when Execute raised, by the task
// that ends the request in the host's place.
struct HandedRequest {
  explicit HandedRequest(std::unique_ptr<HttpDelegate> delegate) : delegate(std::move(delegate)) {}
  std::unique_ptr<HttpDelegate> delegate;
  bool ended = false;      // OnResponseComplete reached kobal's delegate
  bool abandoned = false;  // Execute raised: the host's answers are ignored
};

// What the host receives as the delegate of a request: it forwards the
// host's answers to kobal's delegate while the request is kobal's (see
// Answering), and keeps that delegate's cancel flag; IsOnline is always
// kobal's delegate's. It is made for the manager whose step sent the request: the host's
// calls of it, and its destruction, are made for that manager (MadeFor).
class HandedDelegate final : public HttpDelegate {
 public:
  explicit HandedDelegate(std::shared_ptr<HandedRequest> request)
      : HttpDelegate(request->delegate->should_cancel_request),
        request_(std::move(request)),
        sender_(CurrentSender()) {}

  const SenderRef& sender() const { return sender_; }

  size_t OnRequestDataRequested(char* buffer, size_t size) override {
    HttpDelegate* kobal = Answering();
    return kobal != nullptr ? kobal->OnRequestDataRequested(buffer, size) : 0;
  }
  void OnRequestDataRequestedAsync(char* buffer, size_t size,
                                   std::function<void(size_t)> done) override {
    AnswerAlways(
        std::move(done),
        [&](std::function<void(size_t)> answer) {
          request_->delegate->OnRequestDataRequestedAsync(buffer, size, std::move(answer));
        },
        size_t{0});
  }
  void OnResponseCodeReceived(int http_code) override {
    if (HttpDelegate* kobal = Answering()) kobal->OnResponseCodeReceived(http_code);
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    if (HttpDelegate* kobal = Answering()) {
      kobal->OnResponseHeaderReceived(std::move(key), std::move(value));
    }
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    if (HttpDelegate* kobal = Answering()) kobal->OnResponseDataChunkReceived(std::move(buffer));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> done) override {
    AnswerAlways(std::move(done), [&](std::function<void()> answer) {
      request_->delegate->FlushReceivedDataChunksAsync(std::move(answer));
    });
  }
  void OnResponseComplete(vessa::ds::Status transport_status) override {
    HttpDelegate* kobal = Answering();
    if (kobal == nullptr) return;
    request_->ended = true;
    kobal->OnResponseComplete(transport_status);
  }
  bool IsOnline() override { return request_->delegate->IsOnline(); }

 private:
  // Kobal's delegate while the request is kobal's; null once its Execute
  // raised, from when the host's answers are ignored.
  HttpDelegate* Answering() const {
    return request_->abandoned ? nullptr : request_->delegate.get();
  }

  // The host's own callable of a read or a flush is answered on every
  // request: by kobal's delegate while the request is kobal's (ended,
  // cancelled or of a dropped manager included; a reader may answer more
  // than once), and otherwise once, at once, with `neutral` (nothing read;
  // flushed): when Execute raised, or when kobal's delegate let go of the
  // completion without calling it.
  template <typename... Args, typename Forward>
  void AnswerAlways(std::function<void(Args...)> done, Forward&& forward, Args... neutral) {
    if (!done) return;
    struct Once {
      std::function<void(Args...)> done;
      bool answered = false;
    };
    auto once = std::make_shared<Once>(Once{std::move(done)});
    if (Answering() != nullptr) {
      forward(std::function<void(Args...)>([once](Args... args) {
        once->answered = true;
        once->done(args...);
      }));
    }
    // Answered, or kept by kobal's delegate for later.
    if (once->answered || once.use_count() > 1) return;
    once->answered = true;
    once->done(neutral...);
  }

  std::shared_ptr<HandedRequest> request_;
  SenderRef sender_;
};

// Hands one request to the host's client. The request failed to go out when
// Execute raised: it is asked to cancel (the host may have kept its
// delegate), and it ends with NETWORK_TRANSPORT_ERROR from a task of
// `executor` (the executor of the manager that sent it; none for a request
// sent outside a manager), never inside Execute, where kobal is still in the
// middle of sending it.
void ExecuteOnHost(HttpClient& client, TaskExecutor* executor, RequestContext request_context,
                   std::unique_ptr<HttpDelegate> delegate) {
  std::shared_ptr<HandedRequest> handed;
  if (delegate) handed = std::make_shared<HandedRequest>(std::move(delegate));
  bool raised = false;
  static constexpr char kExecute[] = "HttpClient::Execute";
  CallHostOrHold(
      kExecute,
      [&] {
        try {
          HostFunction override = RequiredOverride<HttpClient>(&client, kExecute);
          // The host object owns the request and, from now on, the
          // delegate: it lives exactly as long as the host keeps that
          // object.
          py::object request = py::cast(std::move(request_context));
          py::object host_delegate = py::none();
          if (handed) {
            host_delegate = py::cast(HostHolder<HttpDelegate>(new HandedDelegate(handed)));
          }
          override(std::move(request), std::move(host_delegate));
        } catch (const SenderSilent&) {
          throw;
        } catch (...) {
          LetForcedUnwindGo();
          raised = true;
          throw;
        }
      },
      // The rest of a step a kill ended sends it while the collector frees
      // the manager: it is not sent later, when the run it belongs to may
      // be over; it fails as if Execute raised. Its end closure goes to
      // the executor, which holds it for the manager's fate: a manager a
      // finalizer keeps hears of the end once the collection is over. (A
      // request of a manager the host let go of does not go out, and did
      // not fail to.)
      [&] { raised = true; });
  if (!raised || !handed || handed->ended) return;
  handed->abandoned = true;
  handed->delegate->should_cancel_request->store(true);
  if (executor == nullptr) return;
  // The closure ends the request when it runs, or when it is destroyed
  // unrun: an executor that refuses it (or drops it) must not leave the
  // request open for good. Either way that happens between steps, since the
  // host lets go of a closure at the boundary.
  struct EndOnce {
    explicit EndOnce(std::shared_ptr<HandedRequest> handed) : handed(std::move(handed)) {}
    ~EndOnce() { End(); }
    void End() {
      if (handed->ended) return;
      handed->ended = true;
      handed->delegate->OnResponseComplete(vessa::ds::Status::NETWORK_TRANSPORT_ERROR);
    }
    std::shared_ptr<HandedRequest> handed;
  };
  static const Location kEnd("EndRequestWhoseExecuteRaised", "http_client.cc", __LINE__,
                             LogLevel::kNone);
  PostTask(executor, 0, kEnd, [end = std::make_shared<EndOnce>(handed)] { end->End(); });
}

}  // namespace

// The host's client serves every manager it is handed to.
template <>
struct MadeFor<HttpClient> : ForNoManager {};

namespace {

class PyHttpClient : public HttpClient {
 public:
  using HttpClient::HttpClient;

  void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
    ExecuteOnHost(*this, nullptr, std::move(request_context), std::move(delegate));
  }
};

}  // namespace

void ExecuteForManager(HttpClient& client, TaskExecutor& executor, RequestContext request_context,
                       std::unique_ptr<HttpDelegate> delegate) {
  ExecuteOnHost(client, &executor, std::move(request_context), std::move(delegate));
}

SenderRef MadeFor<HttpDelegate>::Of(const HttpDelegate* delegate) {
  // A host subclass of HttpDelegate is made for no manager.
  if (delegate == nullptr || typeid(*delegate) != typeid(HandedDelegate)) return nullptr;
  return static_cast<const HandedDelegate*>(delegate)->sender();
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One (name, value) item of an assigned header list.
struct Header {
  ByteString name;
  ByteString value;
};

void SetHeaders(RequestContext& request, const std::vector<Header>& headers) {
  Headers converted;
  converted.reserve(headers.size());
  for (const Header& header : headers)
    converted.emplace_back(header.name.bytes, header.value.bytes);
  request.headers = std::move(converted);
}

}  // namespace
}  // namespace python
}  // namespace kobal

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

// A header is a sequence of exactly a name and a value. Text is a sequence
// too, so "AB" would otherwise pass as the pair ("A", "B"): text and bytes
// are refused as items.
template <>
struct type_caster<kobal::python::Header> {
  PYBIND11_TYPE_CASTER(kobal::python::Header,
                       const_name("Tuple[Union[bytes, str], Union[bytes, str]]"));

  bool load(handle source, bool /*convert*/) {
    if (!isinstance<sequence>(source) || isinstance<str>(source) || isinstance<bytes>(source) ||
        PyByteArray_Check(source.ptr())) {
      return false;
    }
    auto items = reinterpret_borrow<sequence>(source);
    if (items.size() != 2) return false;
    make_caster<kobal::python::ByteString> name_caster;
    make_caster<kobal::python::ByteString> value_caster;
    if (!name_caster.load(items[0], true) || !value_caster.load(items[1], true)) return false;
    value.name = cast_op<kobal::python::ByteString&&>(std::move(name_caster));
    value.value = cast_op<kobal::python::ByteString&&>(std::move(value_caster));
    return true;
  }

  static handle cast(const kobal::python::Header& source, return_value_policy policy,
                     handle parent) {
    return make_caster<std::pair<kobal::python::ByteString, kobal::python::ByteString>>::cast(
        std::make_pair(source.name, source.value), policy, parent);
  }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

void init_http_client(const py::module& m) {
  using kobal::HttpClient;
  using kobal::HttpDelegate;
  using kobal::HttpMethod;
  using kobal::RequestContext;
  using kobal::python::ByteString;
  m.doc() = "http_client.h bindings.";

  py::enum_<HttpMethod> method(m, "HttpMethod", "Represents the method type for a HTTP request.");
  method.value("GET", HttpMethod::GET)
      .value("POST", HttpMethod::POST)
      .value("PUT", HttpMethod::PUT)
      .value("HEAD", HttpMethod::HEAD)
      .value("DELETE", HttpMethod::DELETE);
  kobal::python::UseNameRepr(method);

  py::class_<RequestContext> request(m, "RequestContext",
                                     "Request parameters passed by the client to the HttpClient.");
  using kobal::python::BindField;
  using kobal::python::FieldValue;
  BindField<&RequestContext::http_method>(request, "http_method");
  BindField<&RequestContext::url, ByteString>(request, "url");
  BindField<&RequestContext::has_body_data_sender>(request, "has_body_data_sender");
  BindField<&RequestContext::has_async_data_reader>(request, "has_async_data_reader");
  BindField<&RequestContext::request_body_size>(request, "request_body_size");
  request.def_property(
      "headers", [](const RequestContext& context) { return context.headers; },
      [](RequestContext& context, py::handle headers) {
        kobal::python::SetHeaders(context,
                                  FieldValue<std::vector<kobal::python::Header>>(
                                      headers, "headers", "a sequence of (name, value) pairs"));
      });
  BindField<&RequestContext::low_priority>(request, "low_priority");
  BindField<&RequestContext::max_idle_seconds>(request, "max_idle_seconds");

  kobal::python::HostClass<HttpClient, kobal::python::PyHttpClient,
                           kobal::python::HostHolder<HttpClient>>(
      m, "HttpClient",
      "This abstract class implements a basic HTTP client that supports executing HTTP "
      "requests.  Clients should subclass this and implement Execute().")
      .def(py::init_alias<>(), "Constructor.")
      .def(
          "Execute",
          // The host's delegate object is not handed on: it owns its native
          // delegate, which cannot be given away.
          [](HttpClient& client, const RequestContext* request_context,
             const HttpDelegate* /*delegate*/) {
            client.Execute(kobal::python::Required(request_context, "request_context"),
                           std::unique_ptr<HttpDelegate>());
          },
          "Executes the HTTP request defined by |request_context|, notifying different events to "
          "|delegate| (see HttpDelegate interface).",
          py::arg("request_context"), py::arg("delegate"));
}
