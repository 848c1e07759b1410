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


# Debug records with every derivation and base type of the COFF type strings.
TYPES = b"""XL
H 3 areas 3 global symbols
M types
A text size 8 flags 0
S main Def0000
d file src/types.c
d struct 6 pair
d field 0 a i
d field 2 b F[3:4]
d field 4 c pkc
d struct 4 .1
d field 0 x A[4:2]c
d func e main 0 fpI
d line FFFFFFFF 0
d line 5 0
d sym r n 18 l
d sym r m 20 C
d sym l p 2 kpS[pair]
d sym s q 4 A[24:2:3:4]i
d sym s w 4 A[48:1:2:3:4:5]s
d line FFFFFFFE 2
d line 6 2
d line 0 6
d stack 2
d func s helper 0 V
d line FFFFFFFF 6
d line 9 6
d line 0 8
T 00 00 80 E0 90 E0 00 00 FF CF
R 00 00 00 00
A idata size 2 flags 0
A data size 2 flags 20
S total Def0000
d sym e total 0 S[pair]
d sym e other 0 S[none]
d sym s k 0 kD
d union 2 u
d field 0 i I
"""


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
            lines = range(COMMAND_LINES) if len(body) < 8192 else [1, 3, 4, 6, 13]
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
    for cmd in range(COMMAND_LINES):
        data = bytes([cmd]) + SEPARATOR.join([TYPES, b"", b"", b"-g2 -S2\n"])
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
    print(f"{count} seeds in {out}")


if __name__ == "__main__":
    main()
