"""windows.volumes against the in-memory platform and stand-ins of the host."""

import itertools
import logging
import os
import sys
import threading
import time
import tracemalloc

import pytest

from children import budget, run_child, where
from conftest import native_testhost_dirs, refcount_after, write_host_files

# The host modules the module imports, as small stand-ins.
HOST_FILES = {
    "common/utils.py": """
        import time
        CLOCK = [None]      # a list of values to hand out, or None for real time
        HOOK = [None]       # called on every reading
        def GetMonotonicTime():
            if HOOK[0] is not None:
                HOOK[0]()
            if CLOCK[0]:
                return CLOCK[0].pop(0)
            return time.monotonic()
    """,
    "common/volume_entry.py": """
        class DeviceType:
            UNKNOWN = "unknown"
            REMOVABLE = "removable"
            INTERNAL = "internal"
            NETWORK = "network"
            RAM = "ram"
        class VolumeEntry:
            def __init__(self, *, volume, mountpoint, device_file, device_number, uuid,
                         model, device_type, label, filesystem, size):
                self.fields = dict(volume=volume, mountpoint=mountpoint,
                                   device_file=device_file, device_number=device_number,
                                   uuid=uuid, model=model, device_type=device_type,
                                   label=label, filesystem=filesystem, size=size)
                self.volume = volume
            def __repr__(self):
                return "VolumeEntry(%r)" % (self.fields,)
    """,
    "common/service/service.py": """
        DECORATED = []
        def Singleton(cls):
            DECORATED.append(cls)
            return cls
    """,
    "platforms/platform_utils.py": """
        import threading
        EXIT_RESULT = [None]
        EXITS = []
        WAITING = [0]
        class _Lock:
            def __init__(self):
                self._lock = threading.Lock()
            def __enter__(self):
                WAITING[0] += 1
                self._lock.acquire()
                WAITING[0] -= 1
                return self
            def __exit__(self, exc_type, exc, tb):
                EXITS.append(exc_type)
                self._lock.release()
                return EXIT_RESULT[0]
        def Lock():
            return _Lock()
    """,
}


def write_host(root, skip=()):
    write_host_files(root, HOST_FILES, skip)


@pytest.fixture(scope="session")
def host_dir(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("host"))
    write_host(root)
    sys.path[:0] = [root] + native_testhost_dirs()
    return root


@pytest.fixture(scope="session")
def mod(host_dir):
    import windows.volumes
    return windows.volumes


@pytest.fixture
def wp(mod):
    import winplatform_control
    import windows.winwrap
    winplatform_control.reset_volumes()
    windows.winwrap.set_decline(False)
    del windows.winwrap.calls[:]
    from common import utils
    from platforms import platform_utils
    utils.CLOCK[0] = None
    utils.HOOK[0] = None
    platform_utils.EXIT_RESULT[0] = None
    del platform_utils.EXITS[:]
    yield winplatform_control
    windows.winwrap.set_decline(False)
    winplatform_control.reset_volumes()


@pytest.fixture
def log(caplog, mod):
    caplog.set_level(logging.DEBUG, logger="windows.volumes")

    def lines(level=None):
        return [(r.levelname, r.msg, r.args) for r in caplog.records
                if r.name == "windows.volumes" and (level is None or r.levelname == level)]
    lines.records = lambda: caplog.records
    lines.clear = caplog.clear
    return lines


def winwrap_calls():
    import windows.winwrap
    return list(windows.winwrap.calls)


def platform_calls(wp, name=None):
    return [c for c in wp.calls() if name is None or c[0] == name]


G1 = "\\\\?\\Volume{11111111-aaaa-bbbb-cccc-000000000001}\\"
G2 = "\\\\?\\Volume{22222222-aaaa-bbbb-cccc-000000000002}\\"
G3 = "\\\\?\\Volume{33333333-aaaa-bbbb-cccc-000000000003}\\"


# --- Module --------------------------------------------------------------------

def test_module_attributes(mod):
    from common import volume_entry
    DT = volume_entry.DeviceType
    assert mod.__doc__ == "Volume information cache service."
    assert mod.__name__ == "windows.volumes"
    assert mod.LOGGER is logging.getLogger("windows.volumes")
    assert mod.DRIVE_TYPE_MAP == {0: DT.UNKNOWN, 1: DT.UNKNOWN, 2: DT.REMOVABLE,
                                  3: DT.INTERNAL, 4: DT.NETWORK, 5: DT.REMOVABLE, 6: DT.RAM}
    assert len(mod.VOLUME_NAME_GUID_MATCHER.pattern) == 28
    for name in ("logging", "re", "utils", "volume_entry", "service", "platform_utils"):
        assert hasattr(mod, name), name
    for name in ("FAT_SET", "FAT_CACHE"):
        assert not hasattr(mod, name)


@pytest.mark.parametrize("text,group", [
    (G1, "11111111-aaaa-bbbb-cccc-000000000001"),
    ("\\\\?\\Volume{a_b-9}\\rest", "a_b-9"),       # anchored at the start only
    ("\\\\?\\Volume{}\\", None),
    ("\\\\?\\Volume{ab cd}\\", None),
    ("\\\\?\\Volume{\u00e9t\u00e9}\\", None),       # ASCII word characters only
    ("x\\\\?\\Volume{ab}\\", None),
    ("\\\\?\\Volume{ab}", None),
])
def test_guid_matcher(mod, text, group):
    m = mod.VOLUME_NAME_GUID_MATCHER.match(text)
    assert (m.group(1) if m else None) == group


# --- _ListVolumeNames -----------------------------------------------------------------

def test_list_volume_names_in_enumeration_order(wp, mod):
    for g in (G2, G1, G3):
        wp.add_volume(g)
    assert mod._ListVolumeNames() == [G2, G1, G3]
    assert wp.open_find_handles() == 0


def test_list_volume_names_stops_at_repeated_name(wp, mod, log):
    for g in (G1, G2, G2, G3):
        wp.add_volume(g)
    assert mod._ListVolumeNames() == [G1, G2]
    assert log("ERROR") == [("ERROR", "FindNextVolume improperly returned same value %s", (G2,))]
    assert wp.open_find_handles() == 0


@pytest.mark.parametrize("function,volumes,count,code", [
    ("FindFirstVolumeW", [G1], 0, 21),       # no optional values: the last error
    ("FindNextVolumeW", [G1, G2], 1, 21),    # the code read after the failure
])
def test_list_volume_names_failure(wp, mod, function, volumes, count, code):
    for g in volumes:
        wp.add_volume(g)
    wp.fail(function, 21)
    with pytest.raises(OSError) as e:
        mod._ListVolumeNames()
    assert e.value.errno == code
    assert winwrap_calls() == [(0, count, code, None)]
    assert wp.open_find_handles() == 0


def test_list_volume_names_when_service_declines(wp, mod):
    import windows.winwrap
    windows.winwrap.set_decline(True)
    wp.add_volume(G1)
    wp.add_volume(G2)
    wp.fail("FindNextVolumeW", 21)
    assert mod._ListVolumeNames() == [G1]
    wp.fail("FindFirstVolumeW", 21)
    assert mod._ListVolumeNames() == []
    assert wp.open_find_handles() == 0


# --- Volume information --------------------------------------------------------

@pytest.fixture
def volume(wp):
    wp.add_volume(G1, label="Syst\u00e8me \U0001F4BE", serial=0xDEADBEEF, file_system="NTFS",
                  mount_points=["C:\\", "C:\\mnt\\data\\"], max_component=255, flags=0x3E706FF)
    wp.set_file_handle(44, G1)
    return ("Syst\u00e8me \U0001F4BE", 0xDEADBEEF, 255, 0x3E706FF, b"NTFS")


@pytest.mark.parametrize("path,queried", [
    ("C:", "C:\\"),
    ("C:\\", "C:\\"),
    ("C:\\mnt\\data", "C:\\mnt\\data\\"),
    (G1, G1),
])
def test_get_volume_information_by_path(wp, mod, volume, path, queried):
    assert mod.GetVolumeInformation(path) == volume
    assert platform_calls(wp, "GetVolumeInformationW") == [("GetVolumeInformationW", queried)]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("handle", [44, Index(44)])
def test_get_volume_information_by_handle(wp, mod, volume, handle):
    record = mod.GetVolumeInformationByHandle(handle)
    assert record == volume
    assert [type(v) for v in record] == [str, int, int, int, bytes]


@pytest.mark.parametrize("call,arg,exc,text", [
    ("GetVolumeInformation", None, TypeError, "Expected str, got None"),
    ("GetVolumeInformation", b"C:\\", TypeError,
     "Argument 'path' has incorrect type (expected str, got bytes)"),
    ("GetVolumeInformation", "C:\\\x00D:\\", ValueError, "embedded null character"),
    ("GetVolumeInformationByHandle", "44", TypeError, "an integer is required"),
    ("GetVolumeInformationByHandle", 44.0, TypeError, "an integer is required"),
    ("GetVolumeInformationByHandle", 1 << 70, OverflowError, None),
    ("_GetVolumePathNamesForVolumeName", 5, TypeError,
     "Argument 'guid_path' has incorrect type (expected str or bytes, got int)"),
    ("_GetVolumePathNamesForVolumeName", G1 + "\x00", ValueError, "embedded null character"),
    ("_GetVolumePathNamesForVolumeName", b"\xff\\", UnicodeDecodeError, None),
])
def test_argument_errors(wp, mod, volume, call, arg, exc, text):
    with pytest.raises(exc) as e:
        getattr(mod, call)(arg)
    if text is not None:
        assert str(e.value) == text
    assert platform_calls(wp) == []


@pytest.mark.parametrize("call,arg,code", [
    ("GetVolumeInformation", "Q:\\", 3),             # unknown path
    ("GetVolumeInformationByHandle", 45, 6),          # not an open file
])
def test_volume_information_failures(wp, mod, volume, call, arg, code):
    with pytest.raises(OSError) as e:
        getattr(mod, call)(arg)
    assert e.value.errno == code
    assert winwrap_calls() == [(0, 0, code, None)]


# --- Mount points ----------------------------------------------------------------

@pytest.mark.parametrize("mounts", [[], ["C:\\"], ["D:\\", "C:\\data\\"]])
@pytest.mark.parametrize("as_bytes", [False, True])
def test_mount_points(wp, mod, log, mounts, as_bytes):
    wp.add_volume(G1, mount_points=mounts)
    arg = G1.encode() if as_bytes else G1
    assert mod._GetVolumePathNamesForVolumeName(arg) == mounts
    needed = sum(len(m) + 1 for m in mounts) + 1
    growth = [("DEBUG", "%s isn't big enough, allocating %s bytes.", (10, needed * 2))]
    assert log() == (growth if needed > 5 else [])


def test_mount_points_failure_is_raised(wp, mod, log):
    # An unknown volume: the query fails without reporting a count.
    with pytest.raises(OSError) as e:
        mod._GetVolumePathNamesForVolumeName(G2)
    assert e.value.errno == 2
    assert log() == [("ERROR", "Could not write path names into %s-byte buffer.", (10,))]
    assert winwrap_calls() == [(0, 0, 2, None)]


def test_mount_points_of_none(wp, mod, log):
    # None is converted to text like any other name, and the system rejects it.
    with pytest.raises(OSError) as e:
        mod._GetVolumePathNamesForVolumeName(None)
    assert e.value.errno == 123
    assert platform_calls(wp) == [("GetVolumePathNamesForVolumeNameW", "None")]
    assert log() == [("ERROR", "Could not write path names into %s-byte buffer.", (10,))]


@pytest.mark.parametrize("after,error,grown", [
    (1, 21, True),     # the second pass, into the grown buffer, fails
    (1, 234, True),    # ERROR_MORE_DATA again, without a larger count
    (0, 234, False),   # ERROR_MORE_DATA without any count
])
def test_mount_points_query_failures(wp, mod, log, after, error, grown):
    wp.add_volume(G1, mount_points=["D:\\", "C:\\data\\"])  # 14 characters, 28 bytes
    wp.fail("GetVolumePathNamesForVolumeNameW", error, times=1, after=after)
    with pytest.raises(OSError) as e:
        mod._GetVolumePathNamesForVolumeName(G1)
    assert e.value.errno == error
    size = 28 if grown else 10
    assert log() == ([("DEBUG", "%s isn't big enough, allocating %s bytes.", (10, 28))] * grown +
                     [("ERROR", "Could not write path names into %s-byte buffer.", (size,))])
    assert winwrap_calls() == [(0, 0, error, None)]
    assert len(platform_calls(wp, "GetVolumePathNamesForVolumeNameW")) == after + 1


def test_mount_points_when_service_declines(wp, mod):
    import windows.winwrap
    windows.winwrap.set_decline(True)
    wp.add_volume(G1, mount_points=["D:\\", "C:\\data\\"])
    wp.fail("GetVolumePathNamesForVolumeNameW", 21)
    assert mod._GetVolumePathNamesForVolumeName(G1) == []  # ends instead of retrying forever
    assert len(winwrap_calls()) == 1


# --- Volume identifiers and FAT ----------------------------------------------------

@pytest.mark.parametrize("serial,vid", [
    (0, b"serial:0"),
    (1234, b"serial:1234"),
    (0xFFFFFFFF, b"serial:4294967295"),
    (b"77", b"serial:77"),
])
def test_volume_id(mod, serial, vid):
    got = mod._VolumeIDFromSerialNumber(serial)
    assert got == vid
    assert got is mod._VolumeIDFromSerialNumber(serial)  # one object per identifier

    class Stat:
        st_dev = serial
    assert mod.FindVolumeID(Stat()) is got


def test_volume_ids_are_freed_once_unreferenced(mod):
    kept = mod._VolumeIDFromSerialNumber(4000000001)
    tracemalloc.start()
    try:
        for serial in range(10 ** 6, 10 ** 6 + 20000):
            mod._VolumeIDFromSerialNumber(serial)
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # 20000 kept identifiers would take more than a megabyte.
    assert held < 64 * 1024
    assert mod._VolumeIDFromSerialNumber(4000000001) is kept


def test_volume_id_errors(mod):
    with pytest.raises(TypeError, match="^Expected bytes, got str$"):
        mod._VolumeIDFromSerialNumber("12")
    with pytest.raises(AttributeError):
        mod.FindVolumeID(object())


FRESH_SERIALS = itertools.count(70000)


class H:
    def __init__(self, handle):
        self.handle = handle


@pytest.mark.parametrize("fs,answer", [
    ("FAT32", True), ("fat32", True), ("exFAT", True), ("EXFAT", True),
    ("FAT", False), ("NTFS", False), ("ReFS", False),
])
def test_is_fat(wp, mod, fs, answer):
    serial = next(FRESH_SERIALS)  # a volume the cache has not seen
    wp.add_volume(G1, serial=serial, file_system=fs)
    wp.set_file_handle(50, G1)
    assert mod.IsFAT(serial, H(50)) is answer
    assert mod.IsFAT(serial_number=serial, handle=H(50)) is answer
    assert len(platform_calls(wp, "GetVolumeInformationByHandleW")) == 1


def test_is_fat_caches_per_volume(wp, mod):
    wp.add_volume(G1, serial=8101, file_system="NTFS")
    wp.add_volume(G2, serial=8102, file_system="FAT32")
    wp.set_file_handle(51, G1)
    wp.set_file_handle(52, G2)
    assert mod.IsFAT(8101, H(51)) is False
    # The handle is trusted: the cached answer stands even for another volume.
    assert mod.IsFAT(8101, H(52)) is False
    assert mod.IsFAT(8101, object()) is False
    assert len(platform_calls(wp, "GetVolumeInformationByHandleW")) == 1


def test_calls_keep_no_references(wp, mod, info):
    wp.add_volume(G1, serial=8150, file_system="NTFS", mount_points=["C:\\"])
    wp.set_file_handle(54, G1)
    handle, raw, serial = H(54), 54 << 40, 8150 << 40
    wp.set_file_handle(raw, G1)
    handle.handle = raw
    assert refcount_after(lambda: mod.IsFAT(serial, handle), raw) == 0
    assert refcount_after(lambda: mod.GetVolumeInformation(G1), G1) == 0
    assert refcount_after(lambda: mod._GetVolumePathNamesForVolumeName(G1), G1) == 0
    assert refcount_after(lambda: info.AllVolumeEntries(True), info) == 0
    path = "C:\\data"
    assert refcount_after(lambda: pytest.raises(OSError, mod.GetVolumeInformation, path),
                          path) == 0


def test_is_fat_windows_error_is_not_cached(wp, mod, log):
    wp.add_volume(G1, serial=8201, file_system="exFAT")
    wp.set_file_handle(53, G1)
    wp.fail("GetVolumeInformationByHandleW", 21, times=1)
    assert mod.IsFAT(8201, H(53)) is False
    [record] = [r for r in log.records() if r.name == "windows.volumes"]
    assert (record.levelname, record.msg, record.exc_info[0].__name__) == (
        "ERROR", "WindowsError", "WindowsError")
    assert sys.exc_info() == (None, None, None)
    assert mod.IsFAT(8201, H(53)) is True


@pytest.mark.parametrize("handle,exc", [(object(), AttributeError), (H("x"), TypeError)])
def test_is_fat_other_errors_propagate(wp, mod, handle, exc):
    with pytest.raises(exc):
        mod.IsFAT(8301, handle)


# --- VolumeInfo -----------------------------------------------------------------------

@pytest.fixture
def info(wp, mod):
    return mod.VolumeInfo()


def test_volume_info_class(mod):
    from common.service import service
    assert mod.VolumeInfo in service.DECORATED
    assert mod.VolumeInfo.__bases__ == (object,)
    assert mod.VolumeInfo.__module__ == "windows.volumes"
    assert mod.VolumeInfo.__doc__.startswith("Volume information cache service.")
    for name in ("FindVolumeID", "AllVolumeEntries"):
        assert getattr(mod.VolumeInfo, name).__doc__


def test_table_entries(wp, info):
    from common import volume_entry
    DT = volume_entry.DeviceType
    wp.add_volume(G1, label="System", serial=0x80000001, file_system="NTFS",
                  mount_points=["C:\\"], drive_type=3, total_bytes=500 << 30)
    wp.add_volume(G2, label="Stick", serial=42, file_system="FAT32",
                  mount_points=["E:\\"], drive_type=5, total_bytes=8 << 30)
    wp.add_volume(G3, label="Odd", serial=43, mount_points=["F:\\"], drive_type=9)
    table = info.AllVolumeEntries()
    assert sorted(table) == [b"serial:2147483649", b"serial:42", b"serial:43"]
    assert table[b"serial:2147483649"].fields == dict(
        volume=b"serial:2147483649", mountpoint="C:\\", device_file=G1,
        device_number=0x80000001, uuid=b"11111111-aaaa-bbbb-cccc-000000000001", model=None,
        device_type=DT.INTERNAL, label="System", filesystem=b"ntfs", size=500 << 30)
    assert table[b"serial:42"].fields["device_type"] == DT.REMOVABLE
    assert table[b"serial:42"].fields["filesystem"] == b"fat32"
    assert table[b"serial:43"].fields["device_type"] == DT.UNKNOWN
    assert info.GetVolumeEntryForVolumeID(b"serial:42") is table[b"serial:42"]
    assert info.GetVolumeEntryForDeviceNumber(42) is table[b"serial:42"]
    assert info.GetVolumeEntryForDeviceNumber(st_dev=7) is None


def test_refresh_only_when_empty_or_forced(wp, info, log):
    wp.add_volume(G1, serial=1, mount_points=["C:\\"])
    assert info.GetVolumeEntryForVolumeID(b"serial:1") is None  # never refreshed
    first = info.AllVolumeEntries()
    token = info._volume_ids
    wp.clear_calls()
    second = info.AllVolumeEntries()
    assert second == first and second is not info._volume_entries
    assert wp.calls() == []
    second.clear()  # the caller's copy only
    assert info.AllVolumeEntries() == first
    info.AllVolumeEntries(force_update=True)
    assert info._volume_ids is not token and info._volume_ids == {}
    assert [m for _, m, _ in log("INFO")].count("Refreshing volume information table.") == 2


def test_table_without_mount_points_always_refreshes(wp, info, log):
    wp.add_volume(G1, serial=1)
    assert info.AllVolumeEntries() == {}
    assert info.AllVolumeEntries() == {}
    assert ("DEBUG", "Volume %s has no mount point. Skipping.", (G1,)) in log()
    assert [m for _, m, _ in log("INFO")].count("Refreshing volume information table.") == 2


def test_refresh_log_lines(wp, info, log):
    from common import utils
    utils.CLOCK[0] = [10.0, 12.5]
    wp.add_volume(G1, serial=1, mount_points=["C:\\"])
    table = info.AllVolumeEntries()
    # logging keeps a lone dict argument as the arguments themselves.
    assert log("INFO") == [
        ("INFO", "Refreshing volume information table.", ()),
        ("INFO", "Got new volume entries: %r", table),
        ("INFO", "Volume information refresh complete in %gs.", (2.5,)),
    ]


def test_stale_token_returns_current_one(wp, info, log):
    wp.add_volume(G1, serial=1, mount_points=["C:\\"])
    info.AllVolumeEntries()
    log.clear()
    wp.clear_calls()
    assert info._PopulateVolumeTable({}) is info._volume_ids
    assert log() == [] and wp.calls() == []


def test_shortest_mount_point_wins(wp, info, log):
    wp.add_volume(G1, serial=1, mount_points=["C:\\data\\", "D:\\", "E:\\"])
    entry = info.AllVolumeEntries()[b"serial:1"]
    assert entry.fields["mountpoint"] == "D:\\"
    assert ("DEBUG", "Got multiple mounts for %s: %s",
            (G1, ["D:\\", "E:\\", "C:\\data\\"])) in log()


def test_per_volume_failures_are_skipped(wp, info, log):
    wp.add_volume(G1, serial=1, mount_points=["C:\\"])
    wp.add_volume(G2, serial=2, mount_points=["D:\\"])
    wp.add_volume(G3, serial=3, mount_points=["E:\\"])
    wp.fail("GetVolumeInformationW", 21, match=G2)
    wp.fail("GetVolumePathNamesForVolumeNameW", 21, match=G3)
    wp.fail("GetDiskFreeSpaceExW", 21, match=G1)
    table = info.AllVolumeEntries()
    assert list(table) == [b"serial:1"]
    assert table[b"serial:1"].fields["size"] == 0
    errors = [(m, a) for lvl, m, a in log() if lvl == "ERROR"]
    assert ("Unable to fetch volume info for %r, skipping.", ("D:\\",)) in errors
    assert ("Could not determine mount point for %s", (G3,)) in errors
    assert ("DEBUG", "Could not determine volume capacity for %r", ("C:\\",)) in log()


def test_bad_record_is_skipped(wp, mod, info, log, monkeypatch):
    wp.add_volume(G1, serial=1, mount_points=["C:\\"])
    monkeypatch.setattr(mod, "GetVolumeInformation", lambda path: ("label", 1))
    assert info.AllVolumeEntries() == {}
    assert ("ERROR", "Unable to fetch volume info for %r, skipping.", ("C:\\",)) in log()


def test_guid_path_without_match_has_no_uuid(wp, info):
    odd = "\\\\?\\Volume{not a guid}\\"
    wp.add_volume(odd, serial=5, mount_points=["G:\\"])
    assert info.AllVolumeEntries()[b"serial:5"].fields["uuid"] is None


def test_same_serial_keeps_later_volume(wp, info):
    wp.add_volume(G1, serial=9, mount_points=["C:\\"])
    wp.add_volume(G2, serial=9, mount_points=["D:\\"])
    table = info.AllVolumeEntries()
    assert list(table) == [b"serial:9"]
    assert table[b"serial:9"].fields["device_file"] == G2


def test_refresh_empties_fat_cache(wp, mod, info):
    wp.add_volume(G1, serial=9001, file_system="FAT32", mount_points=["C:\\"])
    wp.set_file_handle(60, G1)
    assert mod.IsFAT(9001, H(60)) is True
    info.AllVolumeEntries()
    wp.clear_calls()
    assert mod.IsFAT(9001, H(60)) is True
    assert len(platform_calls(wp, "GetVolumeInformationByHandleW")) == 1


def test_failed_refresh_keeps_previous_state(wp, mod, info):
    from platforms import platform_utils
    wp.add_volume(G1, serial=9101, file_system="FAT32", mount_points=["C:\\"])
    wp.set_file_handle(61, G1)
    table = info.AllVolumeEntries()
    token = info._volume_ids
    mod.IsFAT(9101, H(61))
    wp.fail("FindFirstVolumeW", 21)
    with pytest.raises(OSError):
        info.AllVolumeEntries(True)
    assert info._volume_ids is token and info.AllVolumeEntries() == table
    assert platform_utils.EXITS[-1].__name__ == "WindowsError"
    wp.clear_calls()
    mod.IsFAT(9101, H(61))
    assert platform_calls(wp, "GetVolumeInformationByHandleW") == []
    # A lock that swallows the exception makes the rebuild return None.
    platform_utils.EXIT_RESULT[0] = True
    assert info._PopulateVolumeTable(info._volume_ids) is None
    assert info._volume_ids is token


def test_non_exception_failures_end_the_rebuild(wp, mod, info, monkeypatch):
    class Stop(BaseException):
        pass

    def boom(path):
        raise Stop()
    wp.add_volume(G1, serial=1, mount_points=["C:\\"])
    monkeypatch.setattr(mod, "_GetVolumePathNamesForVolumeName", boom)
    with pytest.raises(Stop):
        info.AllVolumeEntries()


def test_subclass_may_replace_id_lookup(wp, mod):
    class Mapped(mod.VolumeInfo):
        def _FindVolumeIDForDeviceNumber(self, st_dev):
            return b"serial:1"
    wp.add_volume(G1, serial=1, mount_points=["C:\\"])
    info = Mapped()
    info.AllVolumeEntries()
    assert info.GetVolumeEntryForDeviceNumber(12345).fields["device_number"] == 1


def test_concurrent_requests_fold_into_one_rebuild(wp, info, log):
    from common import utils
    from platforms import platform_utils
    wp.add_volume(G1, serial=1, mount_points=["C:\\"])
    inside, go = threading.Event(), threading.Event()

    def hold_first_rebuild():
        if not inside.is_set():
            inside.set()
            assert go.wait(budget(10))
    utils.HOOK[0] = hold_first_rebuild
    results = []
    first = threading.Thread(target=lambda: results.append(info.AllVolumeEntries()))
    first.start()
    assert inside.wait(budget(10)), where()
    second = threading.Thread(target=lambda: results.append(info.AllVolumeEntries(True)))
    second.start()
    deadline = time.monotonic() + budget(10)
    while platform_utils.WAITING[0] == 0:  # the forced request waits for the lock
        assert time.monotonic() < deadline, where()
        threading.Event().wait(0.01)
    go.set()
    first.join(budget(10))
    second.join(budget(10))
    assert len(results) == 2 and results[0] == results[1]
    assert [m for _, m, _ in log("INFO")].count("Refreshing volume information table.") == 1


# --- Import ----------------------------------------------------------------------

IMPORT_CASES = [
    ("common/utils.py", "ImportError: cannot import name 'utils' from 'common'"),
    ("common/volume_entry.py", "ImportError: cannot import name 'volume_entry' from 'common'"),
    ("common/service/service.py", "No module named 'common.service'"),
    ("platforms/platform_utils.py", "No module named 'platforms'"),
    ("winwrap", "No module named 'windows.winwrap'"),
    ("capsule-missing",
     "ImportError: windows.winwrap does not export expected C function RaiseWindowsError"),
    ("capsule-renamed",
     "TypeError: C function windows.winwrap.RaiseWindowsError has wrong signature (expected "
     "PyObject *(int __pyx_skip_dispatch, struct __pyx_opt_args_7windows_7winwrap_"
     "RaiseWindowsError *__pyx_optional_args), got PyObject *(int)"),
]


@pytest.mark.parametrize("missing,message", IMPORT_CASES)
def test_import_fails_without_host(mod, host_dir, tmp_path, missing, message):
    import windows.winwrap
    testhost = os.path.dirname(os.path.dirname(windows.winwrap.__file__))
    write_host(str(tmp_path), skip=(missing,))
    paths = [str(tmp_path)] + [p for p in sys.path if p and p != host_dir and
                               (missing != "winwrap" or p != testhost)]
    prelude = ""
    if missing == "capsule-missing":
        prelude = "import windows.winwrap as w\ndel w.__pyx_capi__['RaiseWindowsError']\n"
    elif missing == "capsule-renamed":
        prelude = ("import windows.winwrap as w\n"
                   "w.__pyx_capi__['RaiseWindowsError'] = w.capsule('PyObject *(int)')\n")
    code = "import sys\nsys.path[:0] = %r\n%simport windows.volumes\n" % (paths, prelude)
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # the child's path is exactly `paths`
    proc = run_child([sys.executable, "-c", code], 30, env=env)
    assert proc.returncode != 0
    assert message in proc.stderr, proc.stderr
