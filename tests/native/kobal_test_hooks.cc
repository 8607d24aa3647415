// Test-only extension module: native code that drives the bindings of kobal
// the way the runtime and the push client do, on the calling thread or on a
// fresh native thread that has never run Python code. It links against the
// kobal module itself, so there is one copy of the runtime (one logger) and
// one pybind11 type registry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/assertions.h"
#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/instrumentation.h"
#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/http_request.h"
#include "client/common/metrics_delegate.h"
#include "client/proto/field_event.pb.h"
#include "client/proto/invalidations.pb.h"
#include "client/proto/trace_event.pb.h"
#include "dataservice/proto/status.pb.h"
#include "python/binding_util.h"
#include "python/front_door.h"
#include "python/host_calls.h"

namespace py = pybind11;

namespace {

// Runs `body` on the calling thread, or on a new native thread while the
// caller waits without the interpreter lock. Whatever escapes the native
// thread is raised here: the bindings must not let anything escape there.
template <typename Body>
void Run(bool native_thread, Body&& body) {
  // On the calling thread, exceptions propagate straight to pybind11, which turns them into Python
  // errors.
  if (!native_thread) {
    body();
    return;
  }
  // An exception escaping a std::thread ends the process, so it is caught on that thread and
  // carried back here.
  std::exception_ptr failure;
  {
    // The caller gives up the interpreter lock, so host code reached from the native thread can
    // take it while this thread waits in join.
    py::gil_scoped_release unlocked;
    std::thread thread([&] {
      try {
        body();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // Joined inside the block: the lambda captures body and failure by reference, and the lock is
    // retaken only after the thread has finished.
    thread.join();
  }
  // Rethrown with the lock held again, so the failure surfaces as a Python exception in the
  // caller.
  if (failure) std::rethrow_exception(failure);
}

// Copies the full byte length, embedded zero bytes included.
std::string Bytes(const py::bytes& bytes) { return std::string(bytes); }

// ---- Tasks -------------------------------------------------------------------

struct TaskProbe {
  // Written by whichever thread runs or releases the task and read from Python, hence atomic.
  std::atomic<int> runs{0};
  std::atomic<bool> destroyed{false};
};

// Marks its probe when the last copy of the task holding it goes.
struct TaskState {
  TaskState(std::shared_ptr<TaskProbe> probe, bool log_on_destroy)
      : probe(std::move(probe)), log_on_destroy(log_on_destroy) {}
  // Runs on whichever thread drops the last copy of the task; with log_on_destroy it also logs
  // from there, at error level from a fine-level site.
  ~TaskState() {
    if (log_on_destroy) {
      const kobal::Location site("~TaskState", "hooks.cc", 98, kobal::LogLevel::kFine);
      kobal::Logf(kobal::LogLevel::kError, &site, "task destroyed");
    }
    probe->destroyed = true;
  }
  std::shared_ptr<TaskProbe> probe;
  bool log_on_destroy;
};

void PostProbeTask(kobal::TaskExecutor* executor, uint64_t delay_ms,
                   const std::shared_ptr<TaskProbe>& probe, bool log_on_destroy) {
  // Every copy of the lambda shares this state, so destroyed is set only once the executor drops
  // its last copy, whether the task ran or was discarded.
  auto state = std::make_shared<TaskState>(probe, log_on_destroy);
  // runs counts executions and stays 0 for a task that is never run.
  kobal::PostTask(executor, delay_ms, KOBAL_FROM_HERE, [state] { ++state->probe->runs; });
}

// ---- HTTP delegate driven by the host's HTTP layer ----------------------------

struct DelegateProbe {
  // One delegate callback: first and second hold a header's key and value or a chunk's bytes, and
  // number holds sizes, codes and statuses.
  struct Event {
    Event(std::string name, std::string first = "", std::string second = "", int64_t number = 0)
        : name(std::move(name)),
          first(std::move(first)),
          second(std::move(second)),
          number(number) {}
    std::string name;
    std::string first;
    std::string second;
    int64_t number;
  };

  // Locked because callbacks may arrive on native threads while Python reads events.
  void Record(Event event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }

  std::mutex mutex;
  std::vector<Event> events;
  std::string body;          // request body handed out
  int64_t extra_count = 0;   // added to every reported count
  bool read_later = false;   // keep async read completions for complete_read
  bool flush_later = false;  // keep flush completions for finish_flush
  bool online = true;
  bool log_on_destroy = false;
  // Handed to the HttpDelegate base; DelegateProbe.cancel sets it.
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  // Completion held back while read_later is on; complete_read calls it.
  std::function<void(size_t)> pending_read;
  // Buffer and size of the held-back read; complete_read writes at most pending_size bytes into
  // it, so the buffer must still be valid then.
  char* pending_buffer = nullptr;
  size_t pending_size = 0;
  // Completion held back while flush_later is on; finish_flush takes it.
  std::function<void()> pending_flush;
};

class ProbeDelegate : public kobal::HttpDelegate {
 public:
  // The base receives the probe's shared cancel flag, so Python can set it after the delegate has
  // been handed to the client.
  explicit ProbeDelegate(std::shared_ptr<DelegateProbe> probe)
      : HttpDelegate(probe->cancel_flag), probe_(std::move(probe)) {}
  ~ProbeDelegate() override {
    if (probe_->log_on_destroy) {
      // Native destructors log; a host failure there must not escape.
      const kobal::Location site("~ProbeDelegate", "hooks.cc", 99, kobal::LogLevel::kFine);
      kobal::Logf(kobal::LogLevel::kError, &site, "delegate destroyed");
    }
    // Recorded last, so events shows the destruction even after the delegate itself is gone.
    probe_->Record({"destroyed"});
  }

  size_t OnRequestDataRequested(char* buffer, size_t size) override {
    probe_->Record({"request_data", "", "", static_cast<int64_t>(size)});
    // Example: body 'abc', size 2 and extra_count 5 write 'ab' and return 7, more than the buffer
    // received.
    return Fill(buffer, size) + probe_->extra_count;
  }

  void OnRequestDataRequestedAsync(char* buffer, size_t size,
                                   std::function<void(size_t)> done) override {
    probe_->Record({"request_data_async", "", "", static_cast<int64_t>(size)});
    // The buffer is filled even when the completion is held back; complete_read may overwrite it
    // later.
    const size_t count = Fill(buffer, size) + probe_->extra_count;
    if (probe_->read_later) {
      probe_->pending_read = std::move(done);
      probe_->pending_buffer = buffer;
      probe_->pending_size = size;
      return;
    }
    done(count);
  }

  void OnResponseCodeReceived(int http_code) override {
    probe_->Record({"code", "", "", http_code});
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    probe_->Record({"header", std::move(key), std::move(value)});
  }
  void OnResponseDataChunkReceived(kobal::ChunkedBuffer buffer) override {
    // One event per chunk, so the test sees the chunk boundaries.
    for (const kobal::Buffer& chunk : buffer) {
      probe_->Record({"chunk", std::string(chunk.data() == nullptr ? "" : chunk.data(),
                                           static_cast<size_t>(chunk.size()))});
    }
  }
  void FlushReceivedDataChunksAsync(std::function<void()> done) override {
    probe_->Record({"flush"});
    if (probe_->flush_later) {
      probe_->pending_flush = std::move(done);
      return;
    }
    done();
  }
  void OnResponseComplete(vessa::ds::Status transport_status) override {
    // The status enum is recorded as its number.
    probe_->Record({"complete", "", "", transport_status});
  }
  bool IsOnline() override {
    probe_->Record({"is_online"});
    return probe_->online;
  }

 private:
  // Always copies from the start of body, so repeated reads hand out the same prefix, not the next
  // part.
  size_t Fill(char* buffer, size_t size) {
    const size_t count = std::min(size, probe_->body.size());
    std::memcpy(buffer, probe_->body.data(), count);
    return count;
  }

  std::shared_ptr<DelegateProbe> probe_;
};

// Copies the events under the lock and builds Python objects afterwards, so recording threads are
// never blocked by Python allocation.
py::list Events(DelegateProbe& probe) {
  std::vector<DelegateProbe::Event> events;
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    events = probe.events;
  }
  py::list list;
  for (const auto& event : events) {
    // Tuple shapes: ('header', key, value) and ('chunk', data) as bytes, (name, number) for sizes,
    // codes and statuses, and (name,) for the rest.
    if (event.name == "header") {
      list.append(py::make_tuple(event.name, py::bytes(event.first), py::bytes(event.second)));
    } else if (event.name == "chunk") {
      list.append(py::make_tuple(event.name, py::bytes(event.first)));
    } else if (event.name == "code" || event.name == "complete" || event.name == "request_data" ||
               event.name == "request_data_async") {
      list.append(py::make_tuple(event.name, event.number));
    } else {
      list.append(py::make_tuple(event.name));
    }
  }
  return list;
}

struct RequestSpec {
  kobal::HttpMethod method = kobal::HttpMethod::GET;
  std::string url;
  bool has_body_data_sender = false;
  bool has_async_data_reader = false;
  int64_t request_body_size = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  bool low_priority = false;
  bool short_lived = true;
  int32_t max_idle_seconds = -1;
};

// ---- Host delegates driven by native code --------------------------------------

// What native completions handed to a host delegate saw.
struct Completions {
  // Completions may be called on any thread the host completes on, so values are guarded.
  void Add(int64_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    values.push_back(value);
  }
  std::vector<int64_t> Values() {
    std::lock_guard<std::mutex> lock(mutex);
    return values;
  }
  std::mutex mutex;
  std::vector<int64_t> values;
};

// Pads the prefill with zeros up to size but never shortens it: 'ab' with size 4 gives 'ab\0\0',
// while 'abcd' with size 2 keeps all four bytes.
std::string Prefilled(const py::bytes& prefill, size_t size) {
  std::string buffer = Bytes(prefill);
  buffer.resize(std::max(size, buffer.size()), '\0');
  return buffer;
}

kobal::Location HookLocation() { return kobal::Location("DriveFromNative", "hooks.cc", 7); }

}  // namespace

PYBIND11_MODULE(kobal_test_hooks, m) {
  // Importing kobal registers TaskExecutor, HttpClient, HttpDelegate and the other bound types in
  // the shared pybind11 registry, which argument conversion below depends on.
  py::module::import("kobal");  // the types below are registered by kobal

  py::class_<TaskProbe, std::shared_ptr<TaskProbe>>(m, "TaskProbe")
      .def_property_readonly("runs", [](const TaskProbe& p) { return p.runs.load(); })
      .def_property_readonly("destroyed", [](const TaskProbe& p) { return p.destroyed.load(); });

  m.def(
      "post_task",
      [](kobal::TaskExecutor* executor, uint64_t delay_ms, bool native_thread,
         bool log_on_destroy) {
        // The probe outlives the task's copy, so Python can still read runs and destroyed
        // afterwards.
        auto probe = std::make_shared<TaskProbe>();
        // With native_thread the post happens on a thread that has never run Python code.
        Run(native_thread, [&] { PostProbeTask(executor, delay_ms, probe, log_on_destroy); });
        return probe;
      },
      py::arg("executor"), py::arg("delay_ms") = 0, py::arg("native_thread") = false,
      py::arg("log_on_destroy") = false);

  m.def(
      "log",
      [](kobal::LogLevel level, const py::bytes& text, bool native_thread) {
        // Copied before Run, so the native thread reads a std::string and never touches a Python
        // object while the lock is released.
        const std::string line = Bytes(text);
        bool logged = false;
        Run(native_thread, [&] {
          // A new call site: its level is fixed now, as at a first execution.
          const kobal::Location site("LogFromNative", "hooks.cc", 42);
          // Logf is called only when the site's level is at or below the requested one; the
          // returned flag tells the test whether it was called.
          if (site.level <= level) {
            kobal::Logf(level, &site, "%s", line.c_str());
            logged = true;
          }
        });
        return logged;
      },
      py::arg("level"), py::arg("text"), py::arg("native_thread") = false);

  m.def(
      "record_trace_event",
      [](std::shared_ptr<kobal::InstrumentationProvider> provider, const std::string& name,
         bool native_thread) {
        // The event is built on the calling thread; only the provider call goes through Run.
        kobal::TraceEvent event;
        event.set_type(kobal::TraceEvent::BEGIN);
        event.set_name(name);
        Run(native_thread, [&] { provider->RecordTraceEvent(event); });
      },
      py::arg("provider"), py::arg("name"), py::arg("native_thread") = false);

  m.def(
      "field_event",
      [](std::shared_ptr<kobal::InstrumentationProvider> provider, bool begin, int event,
         bool cancelled, uint64_t id, bool native_thread) {
        const auto field_event = static_cast<kobal::FieldEvent>(event);
        Run(native_thread, [&] {
          // cancelled is passed only to EndFieldEvent; BeginFieldEvent never receives it.
          if (begin) {
            provider->BeginFieldEvent(field_event, id);
          } else {
            provider->EndFieldEvent(field_event, cancelled, id);
          }
        });
      },
      py::arg("provider"), py::arg("begin"), py::arg("event"), py::arg("cancelled"), py::arg("id"),
      py::arg("native_thread") = false);

  m.def(
      "fail_assertion",
      [](kobal::MetricsDelegate* delegate, uint32_t id, bool native_thread) {
        Run(native_thread, [&] {
          // Reports a failure of assertion id through the delegate, with a fixed location and
          // condition text.
          kobal::internal::AssertionFailed(delegate, id, HookLocation(), "hook_condition");
        });
      },
      py::arg("metrics_delegate"), py::arg("id"), py::arg("native_thread") = false);

  m.def(
      "record_assertion",
      [](kobal::MetricsDelegate* delegate, bool native_thread) {
        Run(native_thread, [&] { delegate->RecordAssertion(HookLocation()); });
      },
      py::arg("metrics_delegate"), py::arg("native_thread") = false);

  // HTTP: native requests to the host's client.
  py::class_<DelegateProbe, std::shared_ptr<DelegateProbe>>(m, "DelegateProbe")
      .def(py::init([](const py::bytes& body, int64_t extra_count, bool read_later,
                       bool flush_later, bool online, bool log_on_destroy) {
             auto probe = std::make_shared<DelegateProbe>();
             probe->body = Bytes(body);
             probe->extra_count = extra_count;
             probe->read_later = read_later;
             probe->flush_later = flush_later;
             probe->online = online;
             probe->log_on_destroy = log_on_destroy;
             return probe;
           }),
           py::arg("body") = py::bytes(), py::arg("extra_count") = 0, py::arg("read_later") = false,
           py::arg("flush_later") = false, py::arg("online") = true,
           py::arg("log_on_destroy") = false)
      .def_property_readonly("events", &Events)
      .def("cancel", [](DelegateProbe& p) { p.cancel_flag->store(true); })
      .def(
          "complete_read",
          [](DelegateProbe& p, uint64_t count, const py::bytes& data, bool native_thread) {
            // The completion is copied, not taken, so it can be called again until release_read
            // clears it.
            std::function<void(size_t)> done = p.pending_read;
            if (!done) throw py::value_error("no pending read");
            const std::string bytes = Bytes(data);
            // Copies at most pending_size bytes: data 'xyz' with pending_size 2 writes 'xy'. count
            // is reported as given, even if it differs from the bytes copied.
            std::memcpy(p.pending_buffer, bytes.data(), std::min(bytes.size(), p.pending_size));
            Run(native_thread, [&] { done(static_cast<size_t>(count)); });
          },
          py::arg("count"), py::arg("data") = py::bytes(), py::arg("native_thread") = false)
      .def("release_read", [](DelegateProbe& p) { p.pending_read = nullptr; })
      .def(
          "finish_flush",
          [](DelegateProbe& p, bool native_thread) {
            // Taken with exchange, so each held flush completes once and a second finish_flush
            // raises.
            std::function<void()> done = std::exchange(p.pending_flush, nullptr);
            if (!done) throw py::value_error("no pending flush");
            Run(native_thread, [&] { done(); });
          },
          py::arg("native_thread") = false);

  py::class_<RequestSpec>(m, "RequestSpec")
      .def(py::init<>())
      .def_readwrite("method", &RequestSpec::method)
      .def_readwrite("url", &RequestSpec::url)
      .def_readwrite("has_body_data_sender", &RequestSpec::has_body_data_sender)
      .def_readwrite("has_async_data_reader", &RequestSpec::has_async_data_reader)
      .def_readwrite("request_body_size", &RequestSpec::request_body_size)
      .def_readwrite("headers", &RequestSpec::headers)
      .def_readwrite("low_priority", &RequestSpec::low_priority)
      .def_readwrite("short_lived", &RequestSpec::short_lived)
      .def_readwrite("max_idle_seconds", &RequestSpec::max_idle_seconds);

  // Calls client.Execute from native code with a new native delegate of
  // `probe` (none without a probe); returns the request as the native caller
  // holds it afterwards, to show the host changed only its own copy.
  m.def(
      "execute",
      [](kobal::HttpClient* client, const RequestSpec& spec, std::shared_ptr<DelegateProbe> probe,
         bool native_thread) {
        // Each call builds a fresh RequestContext from the spec.
        kobal::RequestContext request;
        request.http_method = spec.method;
        request.url = spec.url;
        request.has_body_data_sender = spec.has_body_data_sender;
        request.has_async_data_reader = spec.has_async_data_reader;
        request.request_body_size = spec.request_body_size;
        request.headers = spec.headers;
        request.low_priority = spec.low_priority;
        request.short_lived = spec.short_lived;
        request.max_idle_seconds = spec.max_idle_seconds;
        // Without a probe, Execute is given a null delegate.
        std::unique_ptr<kobal::HttpDelegate> delegate;
        if (probe) delegate = std::make_unique<ProbeDelegate>(probe);
        // The delegate is handed to the client; the probe records its destruction whenever the
        // client releases it.
        Run(native_thread, [&] { client->Execute(request, std::move(delegate)); });
        RequestSpec kept = spec;
        // Only these four fields are read back from the request; the rest of the result comes from
        // spec unchanged.
        kept.method = request.http_method;
        kept.url = request.url;
        kept.headers = request.headers;
        kept.max_idle_seconds = request.max_idle_seconds;
        return kept;
      },
      py::arg("client"), py::arg("spec"), py::arg("probe") = py::none(),
      py::arg("native_thread") = false);

  // Host delegates called by native code, operation by operation.
  py::class_<Completions, std::shared_ptr<Completions>>(m, "Completions")
      .def_property_readonly("values", &Completions::Values);

  m.def(
      "request_data",
      [](kobal::HttpDelegate* delegate, const py::bytes& prefill, uint64_t size,
         bool native_thread) {
        // The delegate writes into the padded buffer, but only the count it returns goes back to
        // Python.
        std::string buffer = Prefilled(prefill, static_cast<size_t>(size));
        size_t count = 0;
        Run(native_thread, [&] { count = delegate->OnRequestDataRequested(buffer.data(), size); });
        return count;
      },
      py::arg("delegate"), py::arg("prefill"), py::arg("size"), py::arg("native_thread") = false);
  m.def(
      "request_data_async",
      [](kobal::HttpDelegate* delegate, const py::bytes& prefill, uint64_t size,
         bool native_thread) {
        auto completions = std::make_shared<Completions>();
        // Buffer and completions are shared with the completion lambda, so both stay alive for a
        // host that completes after this call returns.
        auto buffer = std::make_shared<std::string>(Prefilled(prefill, static_cast<size_t>(size)));
        Run(native_thread, [&] {
          delegate->OnRequestDataRequestedAsync(buffer->data(), size,
                                                [completions, buffer](size_t count) {
                                                  completions->Add(static_cast<int64_t>(count));
                                                });
        });
        // Returned before a deferred completion has run; values fills in once the host completes.
        return completions;
      },
      py::arg("delegate"), py::arg("prefill"), py::arg("size"), py::arg("native_thread") = false);
  m.def(
      "response_code",
      [](kobal::HttpDelegate* delegate, int code, bool native_thread) {
        Run(native_thread, [&] { delegate->OnResponseCodeReceived(code); });
      },
      py::arg("delegate"), py::arg("code"), py::arg("native_thread") = false);
  m.def(
      "response_header",
      [](kobal::HttpDelegate* delegate, const py::bytes& key, const py::bytes& value,
         bool native_thread) {
        Run(native_thread, [&] { delegate->OnResponseHeaderReceived(Bytes(key), Bytes(value)); });
      },
      py::arg("delegate"), py::arg("key"), py::arg("value"), py::arg("native_thread") = false);
  m.def(
      "data_chunks",
      [](kobal::HttpDelegate* delegate, const std::vector<py::bytes>& chunks, bool native_thread) {
        // Each bytes object becomes one Buffer, in order, so the host receives the chunk
        // boundaries as given.
        kobal::ChunkedBuffer buffer;
        for (const py::bytes& chunk : chunks) {
          const std::string bytes = Bytes(chunk);
          buffer.Append(kobal::Buffer(bytes.data(), static_cast<int64_t>(bytes.size())));
        }
        Run(native_thread, [&] { delegate->OnResponseDataChunkReceived(std::move(buffer)); });
      },
      py::arg("delegate"), py::arg("chunks"), py::arg("native_thread") = false);
  m.def(
      "flush",
      [](kobal::HttpDelegate* delegate, bool native_thread) {
        auto completions = std::make_shared<Completions>();
        Run(native_thread, [&] {
          // Each completion adds 1, so values counts how often the host completed the flush.
          delegate->FlushReceivedDataChunksAsync([completions] { completions->Add(1); });
        });
        return completions;
      },
      py::arg("delegate"), py::arg("native_thread") = false);
  m.def(
      "complete",
      [](kobal::HttpDelegate* delegate, int status, bool native_thread) {
        Run(native_thread,
            [&] { delegate->OnResponseComplete(static_cast<vessa::ds::Status>(status)); });
      },
      py::arg("delegate"), py::arg("status"), py::arg("native_thread") = false);
  m.def(
      "is_online",
      [](kobal::HttpDelegate* delegate, bool native_thread) {
        bool online = false;
        // online stays false if IsOnline throws, but the failure is rethrown by Run anyway.
        Run(native_thread, [&] { online = delegate->IsOnline(); });
        return online;
      },
      py::arg("delegate"), py::arg("native_thread") = false);

  // How many destructions made for managers the senders hold back, and how
  // many walks of them were made so far.
  m.def("destructions_held_back", [] { return kobal::python::DestructionsHeldBackCount(); });

  // Buffers are opaque to the host; these read them for the tests.
  m.def("buffer_bytes", [](const kobal::Buffer& buffer) {
    return py::bytes(buffer.data() == nullptr ? "" : buffer.data(),
                     static_cast<size_t>(buffer.size()));
  });
  m.def("chunks", [](const kobal::ChunkedBuffer& buffer) {
    py::list chunks;
    for (const kobal::Buffer& chunk : buffer) {
      chunks.append(py::bytes(chunk.data() == nullptr ? "" : chunk.data(),
                              static_cast<size_t>(chunk.size())));
    }
    return chunks;
  });

  // Native values handed to the host, and host values read natively.
  m.def("status", [](int number) { return static_cast<vessa::ds::Status>(number); });
  // Exposes the enum's underlying number so tests can compare against host-side values.
  m.def("status_number", [](vessa::ds::Status status) { return static_cast<int>(status); });
  m.def("tolm_type_number",
        [](kobal::TolmImplementationType type) { return static_cast<int>(type); });
  m.def("credentials", [](const std::string& client_id, const std::string& security_token,
                          const std::string& version_info) {
    // Built natively and returned as the bound proto type, so the host receives a native value.
    kobal::TolmCredentials credentials;
    credentials.set_client_id(client_id);
    credentials.set_security_token(security_token);
    credentials.set_version_info(version_info);
    return credentials;
  });
  m.def(
      "token",
      [](const py::bytes& value, int64_t creation_time_ms) {
        // creation_time_ms defaults to 0 when the test does not give one.
        kobal::TolmToken token;
        token.set_value(Bytes(value));
        token.set_creation_time_ms(creation_time_ms);
        return token;
      },
      py::arg("value"), py::arg("creation_time_ms") = 0);
  m.def("credentials_fields", [](const kobal::TolmCredentials& credentials) {
    // Returned as bytes, so every byte of the string fields comes back unchanged.
    return py::make_tuple(py::bytes(credentials.client_id()),
                          py::bytes(credentials.security_token()),
                          py::bytes(credentials.version_info()));
  });

  // A function of this module that runs the argument check the front door
  // put in front of `function` (a bound function of kobal's), from a record
  // the door never saw, as one the binding library made after the walk
  // would: the check must not be looked for in vain.
  m.def("unchecked_twin", [](py::handle function) {
    PyObject* object = function.ptr();
    // A function bound as an instance method wraps the builtin; unwrap it to reach the builtin.
    if (PyInstanceMethod_Check(object)) object = PyInstanceMethod_GET_FUNCTION(object);
    // pybind11 keeps the function_record capsule as the builtin's self; any other self means the
    // argument was not one of its functions.
    PyObject* capsule = PyCFunction_Check(object) ? PyCFunction_GET_SELF(object) : nullptr;
    if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
      throw py::type_error("unchecked_twin: not a bound function");
    }
    auto* record = static_cast<py::detail::function_record*>(
        PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    if (record == nullptr) throw py::error_already_set();
    // A new function under the same name, whose record the front door never visited.
    py::cpp_function twin([](const py::args&) {}, py::name(record->name));
    auto* twin_record = static_cast<py::detail::function_record*>(PyCapsule_GetPointer(
        PyCFunction_GET_SELF(twin.ptr()), PyCapsule_GetName(PyCFunction_GET_SELF(twin.ptr()))));
    // Only impl is copied: calls to the twin dispatch through the original's impl, which carries
    // whatever check the front door put there, while the twin keeps a record of its own.
    twin_record->impl = record->impl;
    return twin;
  });

  // Its functions are host calls into kobal, like kobal's own.
  kobal::python::RequireNativeObjectsOf(m.ptr(),
                                        PyCFunction_GET_FUNCTION(py::cpp_function([] {}).ptr()));
}
