"""Parts of a host that several suites share."""

import json

from kobal.client.base.instrumentation import InstrumentationProvider
from kobal.client.base.task_executor import TaskExecutor
from kobal.invalidations.tolm import NetworkDelegate
from kobal.client.proto.invalidations_proto import TolmImplementationType
from kobal.invalidations.push_notification_manager import PushNotificationManagerOptions

# The scripted service's addresses: the first label names the service.
STREAM_BASE = "https://stream.example"
CONN_BASE = "https://conn.example"
CHECKIN_BASE = "https://checkin.example"
REG_BASE = "https://reg.example"
PIROU_BASE = "https://pirou.example"


class QuietProvider(InstrumentationProvider):
    """A provider that drops every line and event; subclasses override what
    they watch."""

    def Log(self, log_level, line):
        pass

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass


class OnlineNetwork(NetworkDelegate):
    """A network delegate that is always online and records nothing."""

    def IsOnline(self):
        return True

    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        pass

    def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
        pass

    def ListenForNetworkStatusChange(self, callback):
        callback(True)


def options(transport="stream"):
    """Options for a manager of the scripted service's endpoints, with a
    backoff from 1 s to 8 s."""
    o = PushNotificationManagerOptions()
    o.tolm_implementation_type = (TolmImplementationType.WENDLE_STREAM if transport == "stream"
                                  else TolmImplementationType.WENDLE_CONNECTION)
    o.tolm_web_api_key = "api-key"
    o.app_identifier = "org.vessa.test"
    o.wendle_stream_base_uri = STREAM_BASE
    o.wendle_connection_base_uri = CONN_BASE
    o.device_checkin_base_uri = CHECKIN_BASE
    o.device_registration_base_uri = REG_BASE
    o.pirou_base_uri = PIROU_BASE
    o.exponential_backoff_start_ms = 1000
    o.exponential_backoff_limit_ms = 8000
    o.exponential_backoff_multiplier = 2
    return o


def frame(message_id, version):
    """One message of the stream transport's downstream reply, as the
    scripted service frames it: its length, a newline, then the JSON."""
    value = json.dumps([[0, [{"message_id": message_id, "from": "/topics/t",
                              "data": {"version": version}}]]]).encode()
    return str(len(value)).encode() + b"\n" + value


def a_location():
    """A call site of kobal's, for the host's own tasks (the test-hooks
    module posts one)."""
    import kobal_test_hooks as hooks
    kept = []

    class Keeping(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            kept.append(location)

    hooks.post_task(Keeping())
    return kept[0]
