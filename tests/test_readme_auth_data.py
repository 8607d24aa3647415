"""The README's recipe that keeps the auth data between runs, run as the
README gives it: the file holds the device's credentials, so it is the
user's alone from the moment it exists, and a write cut off in its middle
leaves the file written before it whole."""

import os
import signal
import stat
import sys
import textwrap

import pytest

import kobal
from children import run_child
from readme_recipes import readme_recipe

TolmAuthData = kobal.invalidations.tolm.TolmAuthData

TITLE = "**Keeping the auth data across runs.**"


RECIPE = readme_recipe(TITLE)
NAMES = {}
exec(RECIPE, NAMES)
save_auth_data, load_auth_data = NAMES["save_auth_data"], NAMES["load_auth_data"]


def field(number, text):
    """A string field of a message, as it is on the wire."""
    data = text.encode()
    assert len(data) < 128
    return bytes([number << 3 | 2, len(data)]) + data


def auth_data(tag):
    """Auth data that a registration could have given, told apart by `tag`."""
    made = TolmAuthData()
    made.credentials.ParseFromString(field(1, "client-" + tag) + field(2, "secret-" + tag * 40))
    made.token.ParseFromString(field(1, "token-" + tag * 30))
    return made


def modes(folder):
    """The permission bits of each file in `folder`."""
    return {name: stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)
            for name in os.listdir(folder)}


@pytest.mark.parametrize("umask, before", [
    (0o022, None),            # the usual umask, the first run
    (0o000, None),            # a umask that takes nothing away
    (0o022, 0o644),           # over a file an earlier save left readable by all
])
def test_the_saved_file_is_the_users_alone(tmp_path, umask, before):
    path = str(tmp_path / "auth_data.json")
    if before is not None:
        with open(path, "w") as f:
            f.write("{}")
        os.chmod(path, before)
    previous = os.umask(umask)
    try:
        save_auth_data(path, auth_data("a"))
    finally:
        os.umask(previous)
    assert modes(str(tmp_path)) == {"auth_data.json": 0o600}
    assert load_auth_data(path) == auth_data("a")
    # Saved again: replaced, still the user's alone.
    save_auth_data(path, auth_data("b"))
    assert modes(str(tmp_path)) == {"auth_data.json": 0o600}
    assert load_auth_data(path) == auth_data("b")


def test_nothing_saved_loads_as_empty_auth_data(tmp_path):
    assert load_auth_data(str(tmp_path / "auth_data.json")) == TolmAuthData()


# A child saves auth data "a", then saves "b" with a limit on the size of the
# files it writes that the new file crosses in its middle: the kernel either
# kills it there (SIGXFSZ, as a crash would) or refuses the write (the signal
# ignored, as Python has it: the recipe's write raises). The limit applies to
# the write alone, wherever the recipe writes.
CHILD = textwrap.dedent("""
    import os, resource, signal, sys
    sys.path.insert(0, os.path.dirname(sys.argv[1]))
    from test_readme_auth_data import RECIPE, auth_data
    names = {}
    exec(RECIPE, names)
    path, how = sys.argv[2], sys.argv[3]
    names["save_auth_data"](path, auth_data("a"))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    limit = os.path.getsize(path) // 2
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    # Python starts with SIGXFSZ ignored.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL if how == "killed" else signal.SIG_IGN)
    try:
        names["save_auth_data"](path, auth_data("b"))
    except OSError as e:
        print("raised", e.errno)
        sys.exit(0)
    print("saved whole")
""")


@pytest.mark.parametrize("how", ["killed", "raises"])
def test_a_save_cut_off_in_its_middle_leaves_the_old_file_whole(tmp_path, how):
    path = str(tmp_path / "auth_data.json")
    done = run_child([sys.executable, "-c", CHILD, os.path.abspath(__file__), path, how], 30)
    if how == "killed":
        assert done.returncode == -signal.SIGXFSZ, (done.returncode, done.stdout, done.stderr)
    else:
        assert done.returncode == 0 and done.stdout.startswith("raised"), \
            (done.returncode, done.stdout, done.stderr)
    assert load_auth_data(path) == auth_data("a")
    left = modes(str(tmp_path))
    # Whatever the cut write left beside the file was never readable by
    # others; a save that raised leaves nothing of its own.
    assert set(left.values()) == {0o600}, left
    if how == "raises":
        assert list(left) == ["auth_data.json"], left
    else:
        # The temporary file the killed save wrote, in the file's folder: a
        # rename within one file system replaces the file whole.
        assert len(left) == 2 and any(name.startswith(".auth_data-") for name in left), left
