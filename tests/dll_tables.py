"""A PE file's tables as `objdump -p` prints them: its format, its exported
names, its imports per DLL, how many addresses it exports, its DLL
characteristics, its base relocations and its x64 function table (.pdata)."""
import collections
import re
import subprocess

DllTables = collections.namedtuple(
    "DllTables", "format exports imports rvas dll_characteristics relocs_stripped "
    "relocations unwind_ranges")

# IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE: the loader may move the image.
DYNAMIC_BASE = 0x40


def read_tables(dll, objdump="i686-w64-mingw32-objdump"):
    """DllTables: exports in table order, imports as {DLL: [functions]}, the
    number of base relocations, and the .pdata ranges as sorted (begin, end)
    addresses, end exclusive (none on 32-bit x86)."""
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    characteristics = re.search(r"^DllCharacteristics\s+([0-9a-f]+)", text, re.M)
    relocations = len(re.findall(r"^\s+reloc\s+\d+ offset\s+[0-9a-f]+ \[[0-9a-f]+\] "
                                 r"(?!ABSOLUTE)", text, re.M))
    unwind_ranges, table = [], text.partition("The Function Table (interpreted .pdata")[2]
    for line in table.splitlines()[2:]:
        m = re.match(r"\s*[0-9a-f]+:\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s*$", line)
        if not m:
            break
        unwind_ranges.append((int(m.group(1), 16), int(m.group(2), 16)))
    fmt = re.search(r"file format (\S+)", text)
    rvas = len(re.findall(r"\+base\[\s*\d+\]\s+\S+\s+Export RVA", text))
    imports, current = {}, None
    exports, in_names = [], False
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = imports.setdefault(m.group(1), [])
            continue
        if current is not None:
            m = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)", line)
            if m:
                current.append(m.group(1))
                continue
            if not line.strip().startswith("vma:"):
                current = None  # a blank line ends the DLL's list
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if m:
                exports.append(m.group(1))
            else:
                in_names = False
    return DllTables(fmt.group(1) if fmt else None, exports, imports, rvas,
                     int(characteristics.group(1), 16) if characteristics else 0,
                     "relocations stripped" in text, relocations, sorted(unwind_ranges))
