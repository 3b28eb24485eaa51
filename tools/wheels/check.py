"""Refuses a set of wheels unfit to publish: each must carry a manylinux tag
no newer than glibc 2.28 that auditwheel confirms from its symbol versions,
and libusb-1.0 and libfuse3 inside, linked by the extension. The set must hold a wheel
for each of CPython 3.9, 3.10 and 3.11 and a stable-ABI one, per
architecture. Prints each wheel's size.

    python check.py WHEEL_DIR
"""

import io
import os
import re
import subprocess
import sys
import zipfile

from elftools.elf.dynamic import DynamicSection  # auditwheel's own dependency
from elftools.elf.elffile import ELFFile

NEWEST_GLIBC = (2, 28)
ARCHS = ("x86_64", "aarch64")
ABIS = ("cp39-cp39", "cp310-cp310", "cp311-cp311", "cp312-abi3")


def needed(archive: zipfile.ZipFile, name: str) -> list:
    elf = ELFFile(io.BytesIO(archive.read(name)))
    return [tag.needed for section in elf.iter_sections() if isinstance(section, DynamicSection)
            for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]


def problems(wheel: str) -> list:
    found = []
    archive = zipfile.ZipFile(wheel)
    names = archive.namelist()
    extensions = [n for n in names if re.match(r"wicket/_wicket\..*so$", n)]
    linked = set(needed(archive, extensions[0])) if extensions else set()
    for library, pattern, feature in (("libusb-1.0", r"libusb-1", "USB"),
                                      ("libfuse3", r"libfuse3", "the FUSE mount")):
        bundled = {n.split("/")[-1] for n in names
                   if re.match(r"wicket\.libs/%s[^/]*\.so" % pattern, n)}
        if not bundled:
            found.append(f"no {library} inside: built without {feature}")
        elif not bundled & linked:
            found.append(f"the extension does not link the bundled {library}")
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", wheel],
                           capture_output=True, text=True, timeout=300)
    text = " ".join(shown.stdout.split())
    tag = re.search(r'consistent with the following platform tag: "manylinux_(\d+)_(\d+)_', text)
    if shown.returncode != 0 or tag is None:
        found.append("auditwheel finds no manylinux tag: " + (shown.stderr or text)[-400:])
    elif (int(tag.group(1)), int(tag.group(2))) > NEWEST_GLIBC:
        found.append("symbol versions need glibc %s.%s" % tag.groups())
    return found


def main() -> int:
    folder = sys.argv[1]
    wheels = sorted(f for f in os.listdir(folder) if f.endswith(".whl"))
    failed = False
    for arch in ARCHS:
        for abi in ABIS:
            if not any(f"-{abi}-" in w and w.endswith(f"_{arch}.whl") for w in wheels):
                print(f"missing: the {abi} wheel for {arch}")
                failed = True
    for wheel in wheels:
        path = os.path.join(folder, wheel)
        found = problems(path)
        print(f"{wheel}: {os.path.getsize(path) / 1024:.0f} KiB" +
              ("" if not found else ": REFUSED: " + "; ".join(found)))
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
