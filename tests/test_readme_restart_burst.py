"""A Restart or a purge in the middle of a burst, as the README tells it: the
message whose acknowledgement is in flight is still handed over, the messages
waiting behind it are dropped unacknowledged, and the host goes on with a new
registration. The service here, like the Tolm service toward a new
registration, sends nothing again, so the host receives nothing more: a host
that must not miss a change resyncs once `on_connection` reports the new
auth data.

The test's HTTP client holds the first acknowledgement until the host has
handed kobal the whole burst, so the burst is in kobal, behind an
acknowledgement, when the call comes. It sends the held request later, after
kobal's `Execute` has returned, from the `RequestContext` it kept: the
record stays valid."""

import pytest

from children import run_loop, until
from demo import host as H
from demo.testing import ACK, REGISTER, TRANSPORTS, road

BURST = 8   # the service's window: all of them go down the stream at once


class Recording:
    """Passes every call on to kobal's delegate, counting body bytes."""

    def __init__(self, delegate, fed):
        self._delegate, self._fed = delegate, fed
        fed.delegates.append(delegate)

    def OnResponseDataChunkReceived(self, chunk):
        self._fed.bytes += len(chunk)
        self._delegate.OnResponseDataChunkReceived(chunk)

    def __getattr__(self, name):
        return getattr(self._delegate, name)


class Fed:
    """The body bytes fed to the downstream requests, and their delegates."""

    def __init__(self):
        self.bytes = 0
        self.delegates = []


def holding_client(acks_held, fed):
    """An AiohttpClient that holds acknowledgements while `acks_held` is a
    list and counts the downstream requests' body bytes."""

    base = H.AiohttpClient

    class Client(base):
        ack_requests = 0

        def Execute(self, request, delegate):
            if request.max_idle_seconds > 0:
                delegate = Recording(delegate, fed)
            elif request.url.endswith(("/ack", ":ack")):
                type(self).ack_requests += 1
                if acks_held is not None:
                    acks_held.append((request, delegate))
                    return
            base.Execute(self, request, delegate)

    return Client


@pytest.mark.parametrize("call", ["Restart", "PurgeAuthData then Restart"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_burst_cut_by_a_new_registration_is_not_sent_again(monkeypatch, transport, call):
    async def go():
        held, fed = [], Fed()
        Client = holding_client(held, fed)
        monkeypatch.setattr(H, "AiohttpClient", Client)
        # No keepalive: the service writes nothing but the burst.
        async with road(transport, service={"keepalive": None}) as (svc, host):
            await until(host, lambda: host.connections, 10, "the first connection")
            old = host.auth_data
            msgs = [svc.publish("/topics/Vessa", v) for v in range(1, BURST + 1)]
            stream = svc.streams[-1]
            burst_bytes = sum(len(svc._encode(stream, m)) for m in msgs)
            await until(host, lambda: fed.bytes == burst_bytes and len(held) == 1, 10,
                        "the burst handed to kobal, its first acknowledgement held")
            assert host.notifications == [] and Client.ack_requests == 1
            # A host never needs to flush: kobal's delegates call back at once
            # (between a reply's code and its end; the held acknowledgement
            # has no code yet).
            flushed = []
            fed.delegates[-1].FlushReceivedDataChunksAsync(lambda: flushed.append(True))
            assert flushed == [True]

            if call == "Restart":
                host.restart()
            else:
                purged = host.purge_auth_data(old)
                assert await purged == "SUCCESS"
                host.restart()
            await until(host, lambda: len(host.connections) == 2, 10, "the new connection")
            assert host.connections[1][0] == "SUCCESS"
            assert host.auth_data.token.value() != old.token.value()
            assert svc.count(REGISTER[transport]) == 2

            # The acknowledgement in flight completes: its message is handed
            # over, and nothing that waited behind it is acknowledged.
            request, delegate = held.pop()
            super(Client, host.http).Execute(request, delegate)
            await until(host, lambda: host.notifications, 10, "the first message")
            assert host.notifications == [("/topics/Vessa", msgs[0].change_log)]
            assert Client.ack_requests == 1 and svc.count(ACK[transport]) == 1
            assert sorted(m.id for m in svc.unacked()) == sorted(m.id for m in msgs[1:])
            assert host.failures == [] and host.errors == []
    run_loop(go())
