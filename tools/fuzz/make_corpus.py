#!/usr/bin/env python3
"""Writes the seed corpus of link_fuzzer into the folder given (default
build-fuzz/corpus): the input files of tests/cases/*/in/ and examples/, each
folder's objects, archive and response file joined into the harness's layout
(command-line byte, a.o, libz.a, b.o, response file), once per command line."""
import hashlib
import pathlib
import shlex
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEPARATOR = b"\n~~\n"
COMMAND_LINES = 16


def folders():
    for d in sorted((ROOT / "tests" / "cases").glob("*/in")):
        yield d
    for d in sorted((ROOT / "examples").iterdir()):
        if d.is_dir():
            yield d


def seeds(folder):
    files = sorted(p for p in folder.rglob("*") if p.is_file())
    objects = [p.read_bytes() for p in files if p.suffix.lower() == ".o"]
    archives = [p.read_bytes() for p in files if p.suffix.lower() == ".a"]
    others = [p.read_bytes() for p in files if p.suffix.lower() not in (".o", ".a", ".c", ".sh")]
    response = b"\n".join(o for o in others if len(o) < 512)
    # The first object with the first archive and the second object, then
    # every other object and archive on its own, so that each file is seen.
    yield [objects[0] if objects else b"", archives[0] if archives else b"",
           objects[1] if len(objects) > 1 else b"", response]
    for o in objects[2:]:
        yield [o, b"", b"", b""]
    for a in archives[1:]:
        yield [objects[0] if objects else b"", a, b"", b""]


def case_options():
    """The options of every golden case's command lines (those naming no
    folder), as response files that link the harness's own files."""
    for cmd in sorted((ROOT / "tests" / "cases").glob("*/cmd")):
        words = shlex.split(cmd.read_text(), posix=True)
        options = [w for w in words if w.startswith("-") and "/" not in w and len(w) > 1]
        if any(o[1] in "bdFgSOWDf" for o in options):
            yield ("-R " + " ".join(shlex.quote(o) for o in options) + " a.o libz.a b.o\n").encode()


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build-fuzz" / "corpus")
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    for folder in folders():
        for parts in seeds(folder):
            body = SEPARATOR.join(parts)
            # Large seeds only slow the fuzzer down; they keep one command line.
            lines = range(COMMAND_LINES) if len(body) < 8192 else [1]
            for cmd in lines:
                data = bytes([cmd]) + body
                (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
                count += 1
    # The response file alone names the files: the command line that only reads it.
    counter = ROOT / "examples" / "counter"
    first = (counter / "vectors.o").read_bytes()
    second = (counter / "main.o").read_bytes() + (counter / "delay.o").read_bytes()
    for response in case_options():
        body = SEPARATOR.join([first, b"", second, response])
        data = bytes([12]) + body
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
    print(f"{count} seeds in {out}")


if __name__ == "__main__":
    main()
