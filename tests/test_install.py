"""`cmake --install build --prefix P` gives a host everything it imports:
kobal and the windows package in P's package folder, whose modules find
their libraries beside themselves and nothing of the build tree. A fresh
interpreter with only that folder on its path (and the host's own modules)
imports every submodule and runs a short manager round."""

import os
import shutil
import sys
import textwrap

import pytest

from children import run_child
from conftest import native_testhost_dirs, write_host_files
from test_shipped_modules import search_paths, shared_objects
import test_windows_plugwatch
import test_windows_volumes

BUILD = os.environ.get("KOBAL_BUILD_DIR")
CMAKE = os.environ.get("KOBAL_CMAKE", "cmake")

pytestmark = pytest.mark.skipif(not BUILD, reason="needs the build tree (run through ctest)")

SUBMODULES = [
    "kobal.client", "kobal.client.base", "kobal.client.base.buffer",
    "kobal.client.base.chunked_buffer", "kobal.client.base.instrumentation",
    "kobal.client.base.location", "kobal.client.base.logging",
    "kobal.client.base.task_executor", "kobal.client.common",
    "kobal.client.common.http_client", "kobal.client.common.http_delegate",
    "kobal.client.common.metrics_delegate", "kobal.client.proto",
    "kobal.client.proto.field_event_proto", "kobal.client.proto.invalidations_proto",
    "kobal.client.proto.status_proto", "kobal.client.proto.trace_event_proto",
    "kobal.invalidations", "kobal.invalidations.tolm",
    "kobal.invalidations.push_notification_manager",
    "windows.volumes", "windows.plugwatch",
]

# Run in the fresh interpreter: imports, then one manager round against an
# in-process HTTP client that answers like the push service (a token, then a
# stream carrying one message, then its acknowledgement).
ROUND = """
import importlib, json, os, sys
# Each submodule comes from the installed folder (kobal's submodules live
# inside the one kobal file).
for name in SUBMODULES:
    module = importlib.import_module(name)
    path = getattr(module, "__file__", None) or sys.modules[name.split(".")[0]].__file__
    assert os.path.realpath(path).startswith(PACKAGES + os.sep), (name, path)

import kobal
K = kobal
Status = K.client.proto.status_proto.Status
calls = []   # the scheduled closures, run in order

class Executor(K.client.base.task_executor.TaskExecutor):
    def ScheduleWork(self, delay_ms, location, closure):
        calls.append(closure)

MESSAGE = json.dumps([[1, [{"message_id": "m-1", "from": "/topics/Vessa",
                            "data": {"version": "41"}}]]]).encode()

class Http(K.client.common.http_client.HttpClient):
    def __init__(self):
        K.client.common.http_client.HttpClient.__init__(self)
        self.urls = []
    def Execute(self, request, delegate):
        self.urls.append(request.url)
        calls.append(lambda: self.answer(request, delegate))
    def answer(self, request, delegate):
        if request.has_body_data_sender:
            delegate.OnRequestDataRequested(request.request_body_size)
        delegate.OnResponseCodeReceived(200)
        if "/subscribe" in request.url:
            delegate.OnResponseDataChunkReceived(b'{"token": "t-1"}')
        elif "/bind" in request.url:
            delegate.OnResponseDataChunkReceived(b"%d\\n%s\\n" % (len(MESSAGE), MESSAGE))
            return   # the stream stays open
        delegate.OnResponseComplete(Status.SUCCESS)

class Network(K.invalidations.tolm.NetworkDelegate):
    def IsOnline(self):
        return True
    def ListenForNetworkStatusChange(self, callback):
        callback(True)
    def RecordBrascoHttpError(self, kind, code):
        pass
    def RecordBrascoConnectionTimeout(self, kind):
        pass

class Metrics(K.client.common.metrics_delegate.MetricsDelegate):
    def RecordAssertionId(self, id):
        raise AssertionError("failed check %d" % id)

M = K.invalidations.push_notification_manager
options = M.PushNotificationManagerOptions()
options.exponential_backoff_start_ms = 100
options.exponential_backoff_limit_ms = 2000
options.exponential_backoff_multiplier = 2
options.wendle_stream_base_uri = "http://push.invalid/stream"
http, network, metrics, executor = Http(), Network(), Metrics(), Executor()
manager = M.PushNotificationManager(options, network, metrics, executor, http)
seen = []
manager.Start(K.invalidations.tolm.TolmAuthData(), -1,
              lambda status, auth: seen.append(("connection", int(status))),
              lambda topic, change_log: seen.append((topic, change_log)),
              lambda status: seen.append(("failure", int(status))))
while calls:
    calls.pop(0)()
assert seen == [("connection", int(Status.SUCCESS)), ("/topics/Vessa", 42)], seen
assert [u.split("?")[0].rsplit("/", 1)[1] for u in http.urls] == ["subscribe", "bind", "ack"], http.urls
manager = None
print("round ok")
"""


def install(prefix):
    run_child([CMAKE, "--install", BUILD, "--prefix", prefix], 60, check=True)


def package_folder(prefix):
    """The one folder of the prefix that holds kobal."""
    found = [root for root, _, names in os.walk(prefix)
             if any(n.startswith("kobal.") and n.endswith(".so") for n in names)]
    assert len(found) == 1, found
    return found[0]


def test_the_prefix_holds_the_package_folder_and_nothing_else(tmp_path):
    prefix = str(tmp_path / "prefix")
    install(prefix)
    packages = package_folder(prefix)
    rel = os.path.relpath(packages, prefix)
    assert rel.startswith("lib" + os.sep) and rel.endswith(("dist-packages", "site-packages")), rel
    everything = sorted(os.path.relpath(os.path.join(root, n), packages)
                        for root, _, names in os.walk(prefix) for n in names)
    stems = sorted(p.split(".")[0] for p in everything)
    assert stems == ["kobal", os.path.join("windows", "libwinplatform"),
                     os.path.join("windows", "plugwatch"),
                     os.path.join("windows", "volumes")], everything
    # Each search path is the module's own folder: none names the build tree.
    for rel_path, path in shared_objects(packages).items():
        for text in search_paths(path):
            assert text == "$ORIGIN", (rel_path, text)
    for module in ("plugwatch", "volumes"):
        path = [p for r, p in shared_objects(packages).items()
                if r.startswith(os.path.join("windows", module + "."))][0]
        assert search_paths(path) == ["$ORIGIN"], module


def host_folder(root):
    """The host's own modules the windows package imports: the Python
    stand-ins of the windows suites and their native windows.winwrap."""
    write_host_files(root, test_windows_volumes.HOST_FILES)
    write_host_files(root, test_windows_plugwatch.HOST_FILES)
    testhost = native_testhost_dirs()
    assert testhost, "the windows suites' native stand-ins are missing"
    winwrap = [n for n in os.listdir(os.path.join(testhost[0], "windows"))
               if n.startswith("winwrap.")]
    os.makedirs(os.path.join(root, "windows"), exist_ok=True)
    shutil.copy(os.path.join(testhost[0], "windows", winwrap[0]),
                os.path.join(root, "windows", winwrap[0]))
    return root


def test_a_fresh_interpreter_imports_everything_and_runs_a_round(tmp_path):
    prefix = str(tmp_path / "prefix")
    install(prefix)
    packages = package_folder(prefix)
    host = host_folder(str(tmp_path / "host"))
    script = "SUBMODULES = %r\nPACKAGES = %r\n%s" % (SUBMODULES, os.path.realpath(packages),
                                                     textwrap.dedent(ROUND))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # The installed folder first; the host's folder holds no kobal module.
    env["PYTHONPATH"] = os.pathsep.join([packages, host])
    result = run_child([sys.executable, "-s", "-B", "-c", script], 30, env=env,
                       cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("round ok"), (result.stdout, result.stderr)
