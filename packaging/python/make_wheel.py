#!/usr/bin/env python3
"""Builds the Python binding as a wheel: pure Python (py3-none-any), no build tools needed.

    make_wheel.py OUTDIR

`pip install sondrik-VERSION-py3-none-any.whl` puts it into any environment (a venv, a
pyenv Python, a user site); it loads libsondrik.so.1 the way the system's loader finds it
(the libsondrik1 package), or the file SONDRIK_LIBRARY names. Prints the wheel's path."""
import base64
import hashlib
import os
import re
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "python")


def project():
    text = open(os.path.join(SOURCE, "pyproject.toml"), encoding="utf-8").read()

    def field(name):
        m = re.search(r'^%s\s*=\s*"([^"]*)"' % name, text, re.M)
        if not m:
            raise SystemExit(f"make_wheel: no {name} in pyproject.toml")
        return m.group(1)

    classifiers = re.findall(r'^\s*"([^"]+ :: [^"]+)",?$', text, re.M)
    return field("name"), field("version"), field("description"), field("requires-python"), classifiers


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_wheel.py OUTDIR")
    out = sys.argv[1]
    name, version, summary, requires, classifiers = project()
    files = []
    package = os.path.join(SOURCE, "sondrik")
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py") or entry == "py.typed":
            with open(os.path.join(package, entry), "rb") as f:
                files.append((f"sondrik/{entry}", f.read()))
    info = f"{name}-{version}.dist-info"
    readme = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    metadata = "\n".join(["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}", f"Summary: {summary}",
                          f"Requires-Python: {requires}"] + [f"Classifier: {c}" for c in classifiers] +
                         ["Description-Content-Type: text/markdown", "", readme])
    wheel = "\n".join(["Wheel-Version: 1.0", "Generator: sondrik make_wheel.py", "Root-Is-Purelib: true",
                       "Tag: py3-none-any", ""])
    files += [(f"{info}/METADATA", metadata.encode()), (f"{info}/WHEEL", wheel.encode())]
    record = "\n".join([record_line(n, d) for n, d in files] + [f"{info}/RECORD,,", ""])
    files.append((f"{info}/RECORD", record.encode()))
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, f"{name}-{version}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in files:
            entry = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))  # the same bytes every build
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, d)
    print(path)


if __name__ == "__main__":
    main()
