"""The connection protocol's wire messages, compiled from the project's own
.proto files with protoc at first use.

Generated code never enters the source tree: it goes to `KOBAL_PROTO_OUT`
when set, else to `demo_proto/` beside the `kobal` module of the build found
on `sys.path`, else to a per-user temporary folder. A stamp of the sources'
contents decides whether the output is still current.
"""

import hashlib
import importlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

SRC_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
ROOTS = ("connection/v1alpha1/connection_api.proto", "rpc/stream_body.proto")
_IMPORT = re.compile(r'^\s*import\s+(?:public\s+|weak\s+)?"([^"]+)"\s*;', re.M)

_loaded = None


def _closure(roots):
    """The root files and every project file they import, in a stable order."""
    seen, todo = [], list(roots)
    while todo:
        name = todo.pop()
        if name in seen or name.startswith("google/protobuf/"):
            continue
        seen.append(name)
        with open(os.path.join(SRC_ROOT, name), encoding="utf-8") as f:
            todo.extend(_IMPORT.findall(f.read()))
    return sorted(seen)


def _stamp(files):
    h = hashlib.sha256()
    for name in files:
        h.update(name.encode())
        with open(os.path.join(SRC_ROOT, name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def _out_dir():
    if os.environ.get("KOBAL_PROTO_OUT"):
        return os.environ["KOBAL_PROTO_OUT"]
    for entry in sys.path:
        try:
            names = os.listdir(entry or ".")
        except OSError:
            continue
        if any(n.startswith("kobal") and n.endswith(".so") for n in names):
            return os.path.join(os.path.dirname(os.path.abspath(entry)), "demo_proto")
    return os.path.join(tempfile.gettempdir(), "kobal-demo-proto-%d" % os.getuid())


def _current(out, stamp):
    try:
        with open(os.path.join(out, "STAMP")) as f:
            return f.read() == stamp
    except OSError:
        return False


def _generate(out, files, stamp):
    if _current(out, stamp):
        return
    protoc = shutil.which("protoc")
    if protoc is None:
        raise RuntimeError("protoc not found; run tools/setup")
    parent = os.path.dirname(os.path.abspath(out))
    os.makedirs(parent, exist_ok=True)
    # Built beside the target and renamed into place, so that processes
    # starting together never see half-written modules; the first to finish
    # wins and the others drop their copy.
    work = tempfile.mkdtemp(prefix=".demo_proto.", dir=parent)
    try:
        subprocess.run([protoc, "-I", SRC_ROOT, "--python_out=" + work] + files,
                       check=True, capture_output=True, text=True)
    except subprocess.CalledProcessError as e:
        shutil.rmtree(work, ignore_errors=True)
        raise RuntimeError("protoc failed: %s" % e.stderr.strip())
    with open(os.path.join(work, "STAMP"), "w") as f:
        f.write(stamp)
    if _current(out, stamp):
        shutil.rmtree(work, ignore_errors=True)
        return
    stale = None
    if os.path.exists(out):
        stale = tempfile.mkdtemp(prefix=".demo_proto.stale.", dir=parent)
        try:
            os.rename(out, os.path.join(stale, "out"))
        except OSError:
            pass
    try:
        os.rename(work, out)
    except OSError:
        shutil.rmtree(work, ignore_errors=True)
    if stale:
        shutil.rmtree(stale, ignore_errors=True)


def load():
    """Returns a namespace with the message classes the service and the bare
    client need: StreamBody, ConnectDownstreamResponse, Message, NoOp,
    AckRequest, Ack."""
    global _loaded
    if _loaded is not None:
        return _loaded
    files = _closure(ROOTS)
    out = _out_dir()
    _generate(out, files, _stamp(files))
    if out not in sys.path:
        sys.path.insert(0, out)
    conn = importlib.import_module("connection.v1alpha1.connection_api_pb2")
    body = importlib.import_module("rpc.stream_body_pb2")
    _loaded = types.SimpleNamespace(
        StreamBody=body.StreamBody,
        ConnectDownstreamResponse=conn.ConnectDownstreamResponse,
        Message=conn.Message,
        NoOp=conn.NoOp,
        AckRequest=conn.AckRequest,
        Ack=conn.Ack,
        out_dir=out,
    )
    return _loaded
