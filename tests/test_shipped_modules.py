"""The files of the package folder a host loads: kobal and the windows.*
modules with their platform library."""

import importlib.util
import os
import struct

# The modules every build ships; the check below must see each of them.
SHIPPED = {"kobal", os.path.join("windows", "volumes"), os.path.join("windows", "plugwatch"),
           os.path.join("windows", "libwinplatform")}

DT_NULL, DT_RPATH, DT_RUNPATH = 0, 15, 29
SHT_DYNAMIC = 6


def package_folder():
    return os.path.dirname(importlib.util.find_spec("kobal").origin)


def shared_objects(folder):
    """Every ELF file below `folder`, by path relative to it."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found[os.path.relpath(path, folder)] = path
    return found


def search_paths(path):
    """The DT_RPATH and DT_RUNPATH texts of a 64-bit little-endian ELF file,
    read from its dynamic section."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[4:6] == b"\x02\x01", "%s: not a 64-bit little-endian ELF file" % path
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    paths = []
    for _, sh_type, _, _, offset, size, link, _, _, _ in sections:
        if sh_type != SHT_DYNAMIC:
            continue
        strtab_offset = sections[link][4]
        for entry in range(offset, offset + size, 16):
            tag, value = struct.unpack_from("<qQ", data, entry)
            if tag == DT_NULL:
                break
            if tag in (DT_RPATH, DT_RUNPATH):
                end = data.index(b"\0", strtab_offset + value)
                paths.append(data[strtab_offset + value:end].decode())
    return paths


def test_search_paths_are_relative_to_the_module():
    """A search path naming a folder of the build machine would load whatever
    lies there on the host's machine, or nothing: each entry starts at the
    module's own folder."""
    found = shared_objects(package_folder())
    by_stem = {rel.split(".")[0]: path for rel, path in found.items()}
    assert SHIPPED <= set(by_stem), sorted(by_stem)
    # The windows modules find their platform library through one: the
    # reader must see it.
    assert search_paths(by_stem[os.path.join("windows", "plugwatch")]) != []
    for rel, path in sorted(found.items()):
        for text in search_paths(path):
            for entry in text.split(":"):
                assert entry.startswith(("$ORIGIN", "${ORIGIN}")), (rel, text)

