"""Folders where kestrune-probe.exe stands beside a Kestrune.dll it cannot
use, as users end up with them: none at all, a copy cut short, a text file
under the name, another DLL, and a DLL of the other bitness (from a mix of
the two ZIPs). Each case carries the exit status and the words that every
command loading the DLL (an export, selftest, --version, doctor) must name
it by, so that the commands can be checked to agree.

    for bad in bad_dlls(build_dll, empty_dll, bits, other_machine_dll, other_build_dll):
        with bad.folder(probe) as folder:
            ... run folder/kestrune-probe.exe ...
"""
import contextlib
import os
import shutil
import tempfile
from dataclasses import dataclass

NO_DLL, NO_EXPORT = 2, 3


@dataclass
class BadDll:
    name: str
    data: bytes    # the bytes of Kestrune.dll; None: no such file
    status: int    # the exit status of every command that loads it
    names: str     # the words each command names the case by
    fix: str       # the start of what to do, as the doctor's verdict says it

    @contextlib.contextmanager
    def folder(self, probe):
        """A fresh folder with a copy of `probe` and this Kestrune.dll."""
        with tempfile.TemporaryDirectory(prefix="kestrune-bad-dll-") as folder:
            shutil.copy(probe, folder)
            if self.data is not None:
                with open(os.path.join(folder, "Kestrune.dll"), "wb") as f:
                    f.write(self.data)
            yield folder


def read(path):
    with open(path, "rb") as f:
        return f.read()


def bad_dlls(build_dll, empty_dll, bits, other_machine_dll=None, other_build_dll=None):
    """The cases this build can make. other_machine_dll: a DLL built for the
    other machine (the empty test DLL); other_build_dll: the other build's
    real Kestrune.dll, used when it exists."""
    other = 96 - bits
    other_bitness = (f"Kestrune.dll here is a {other}-bit DLL; this probe and your terminal"
                     f" must be {other}-bit too")
    together = (f"keep each ZIP's files together: use this DLL with the probe from the win{other}"
                f" ZIP, or put the win{bits} ZIP's Kestrune.dll beside this probe")
    again = "copy Kestrune.dll from the ZIP again"
    cases = [
        BadDll("no Kestrune.dll", None, NO_DLL,
               "cannot load Kestrune.dll: there is none beside this probe",
               "copy Kestrune.dll from the ZIP into this folder, beside kestrune-probe.exe"),
        BadDll("a Kestrune.dll cut short (its first 1000 bytes)", read(build_dll)[:1000], NO_DLL,
               "Kestrune.dll here is cut short: its 1000 bytes end before the sections", again),
        BadDll("a text file named Kestrune.dll", b"Kestrune.dll goes here\r\n", NO_DLL,
               "Kestrune.dll here is not a DLL: its 24 bytes hold no Windows program header",
               again),
        BadDll("a DLL without the exports, named Kestrune.dll", read(empty_dll), NO_EXPORT,
               "Kestrune.dll here has no export named", again),
    ]
    if other_machine_dll:
        cases.append(BadDll(f"a {other}-bit DLL", read(other_machine_dll), NO_DLL, other_bitness,
                            together))
    else:
        print(f"skip  a {other}-bit DLL: none was built")
    if other_build_dll and os.path.exists(other_build_dll):
        cases.append(BadDll(f"the {other}-bit build's Kestrune.dll", read(other_build_dll), NO_DLL,
                            other_bitness, together))
    else:
        print(f"skip  the {other}-bit build's Kestrune.dll: not built here ({other_build_dll})")
    return cases


def swapped_exports(data, first=b"open_buy", second=b"open_sell"):
    """The bytes of a DLL whose exports `first` and `second` point at each
    other's code: it loads, every export is there, and two of them answer
    wrongly, as a DLL that fails the self-test (same arguments, so no call
    harms the stack)."""
    import struct
    data = bytearray(data)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    export_rva = struct.unpack_from("<I", data, optional + (96 if magic == 0x10B else 112))[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError(f"RVA {rva:#x} in no section")

    count, functions, names, ordinals = struct.unpack_from("<4xIIII", data,
                                                           offset(export_rva) + 20)
    slot = {}
    for i in range(count):
        name_at = offset(struct.unpack_from("<I", data, offset(names) + 4 * i)[0])
        name = bytes(data[name_at:data.index(b"\0", name_at)])
        ordinal = struct.unpack_from("<H", data, offset(ordinals) + 2 * i)[0]
        slot[name] = offset(functions) + 4 * ordinal
    a, b = slot[first], slot[second]
    data[a:a + 4], data[b:b + 4] = data[b:b + 4], data[a:a + 4]
    return bytes(data)
