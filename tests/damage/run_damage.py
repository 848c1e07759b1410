#!/usr/bin/env python3
"""Damaged inputs for skarn and skarn-import, made from valid fixtures: files
cut at several points, counts that lie, table entries of the wrong size,
bytes after the end, and odd file types (FIFO, directory, /dev/zero). Every
case must end with status 1 and a message naming the input, within a few
seconds; no input may change, an output that existed before a failed
skarn-import keeps its contents, and no half-written or temporary file is
left behind. Usage: run_damage.py BINARY_DIR SOURCE_DIR"""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

BIN = pathlib.Path(sys.argv[1])
SRC = pathlib.Path(sys.argv[2])
IMPORT_DATA = SRC / "tests" / "data" / "import"
COUNTER = SRC / "examples" / "counter"
KEPT = b"kept: the output of an earlier run\n"


def cuts(data):
    """Prefixes of a file: a few bytes, a quarter, half, all but one byte."""
    n = len(data)
    return sorted({1, 52, n // 4, n // 2, n - 1} - {0, n})


def elf_cases():
    elf = (IMPORT_DATA / "reloc.o").read_bytes()
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shnum, = struct.unpack_from("<H", elf, 0x30)
    for n in cuts(elf):
        yield f"elf cut at {n}", "in.o", elf[:n]

    def patched(fmt, at, value):
        b = bytearray(elf)
        struct.pack_into(fmt, b, at, value)
        return bytes(b)

    yield "elf e_shoff past the end", "in.o", patched("<I", 0x20, 0x7FFFFF00)
    yield "elf e_shnum 0xFFFF", "in.o", patched("<H", 0x30, 0xFFFF)
    yield "elf e_shnum too small", "in.o", patched("<H", 0x30, 3)
    yield "elf e_shentsize wrong", "in.o", patched("<H", 0x2E, 20)
    # Entry sizes of the relocation and symbol tables.
    for i in range(shnum):
        sh = shoff + 40 * i
        sh_type, = struct.unpack_from("<I", elf, sh + 4)
        if sh_type in (2, 4):  # SHT_SYMTAB, SHT_RELA
            kind = "symbol table" if sh_type == 2 else "relocations"
            for size in (0, 8, 24):
                yield f"elf {kind} {i} entsize {size}", "in.o", patched("<I", sh + 36, size)
            size_now, = struct.unpack_from("<I", elf, sh + 20)
            yield f"elf {kind} {i} size past the end", "in.o", patched("<I", sh + 20, size_now + 0x100000)
    archive = (IMPORT_DATA / "mixed.a").read_bytes()
    for n in cuts(archive)[1:]:
        yield f"archive cut at {n}", "in.a", archive[:n]
    yield "archive without members", "in.a", b"!<arch>\n"


def object_cases():
    main = (COUNTER / "main.o").read_bytes()
    lines = main.split(b"\n")
    first = next(i for i, l in enumerate(lines) if l.startswith(b"H"))
    for k in sorted({first + 2, (first + len(lines)) // 2, len(lines) - 2}):
        yield f"object cut after line {k}", b"\n".join(lines[:k]) + b"\n"
    r = next(i for i, l in enumerate(lines) if l.startswith(b"R") and len(l.split()) > 6)
    for drop in (1, 2, 3):
        cut = lines[:r] + [b" ".join(lines[r].split()[:-drop])] + lines[r + 1:]
        yield f"R record short by {drop}", b"\n".join(cut)
    h = lines[first].split()
    for at, name in ((1, "areas"), (3, "symbols")):
        lie = list(h)
        lie[at] = b"%X" % (int(h[at], 16) + 5)
        yield f"H record announces 5 more {name}", b"\n".join(lines[:first] + [b" ".join(lie)] + lines[first + 1:])
    yield "bytes after the object", main + bytes(range(256)) * 2
    yield "NUL inside a record", main.replace(b"\nA ", b"\nA \0", 1)


def snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file() and not p.is_fifo()}


class Runner:
    def __init__(self):
        self.failures = []
        self.count = 0

    def check(self, name, folder, argv, input_name, before, kept=None):
        self.count += 1
        try:
            r = subprocess.run(argv, cwd=folder, capture_output=True, timeout=10)
        except subprocess.TimeoutExpired:
            self.failures.append(f"{name}: did not end within 10 s")
            return
        err = r.stderr.decode(errors="replace") + r.stdout.decode(errors="replace")
        problems = []
        if r.returncode != 1:
            problems.append(f"status {r.returncode}")
        if input_name not in err:
            problems.append("no message naming the input")
        if "!X" in err:
            problems.append("consistency failure instead of an input error")
        after = snapshot(folder)
        for f, data in before.items():
            if after.get(f) != data:
                problems.append(f"{f} changed or lost")
        for f in after:
            if f.startswith(".skarn-import-"):
                problems.append(f"temporary file {f} left behind")
        if kept and after.get(kept) != KEPT:
            problems.append(f"{kept} not kept")
        if problems:
            self.failures.append(f"{name}: {', '.join(problems)}\n    {' '.join(map(str, argv))}\n    {err.strip()[:300]}")


def main():
    run = Runner()
    importer = str(BIN / "skarn-import")
    skarn = str(BIN / "skarn")
    with tempfile.TemporaryDirectory(prefix="skarn-damage-") as tmp:
        root = pathlib.Path(tmp)

        def fresh(i):
            d = root / f"case{i}"
            d.mkdir()
            return d

        i = 0
        have_importer = os.path.exists(importer)
        probe = fresh(0)
        shutil.copy(IMPORT_DATA / "reloc.o", probe / "p.o")
        skarn_reads_elf = subprocess.run([skarn, "-R", "-oprog", "p.o"], cwd=probe,
                                         capture_output=True).stderr.find(b"ELF") < 0
        if have_importer:
            for name, file, data in elf_cases():
                d = fresh(i := i + 1)
                (d / file).write_bytes(data)
                out = "out.a" if file.endswith(".a") else "out.o"
                (d / out).write_bytes(KEPT)
                run.check("skarn-import: " + name, d, [importer, "-o", out, file], file, snapshot(d), out)
                # skarn reads ELF objects and archives itself, through the same
                # converter (an archive without members is no damage to a link).
                if skarn_reads_elf and data != b"!<arch>\n":
                    run.check("skarn: " + name, d, [skarn, "-R", "-oprog", file], file, snapshot(d))
            # The same output and input: a failed run must not lose the only copy.
            d = fresh(i := i + 1)
            shutil.copy(COUNTER / "main.o", d / "prog.o")
            run.check("skarn-import: -o prog.o prog.o on a converted object", d,
                      [importer, "-o", "prog.o", "prog.o"], "prog.o", snapshot(d))
            d = fresh(i := i + 1)
            (d / "keep.o").write_bytes(KEPT)
            run.check("skarn-import: missing input", d, [importer, "-o", "keep.o", "typo.o"], "typo.o",
                      snapshot(d), "keep.o")
            d = fresh(i := i + 1)
            (d / "empty.o").mkdir()
            shutil.copy(IMPORT_DATA / "reloc.o", d / "in.o")
            run.check("skarn-import: output is a directory", d, [importer, "-o", "empty.o", "in.o"],
                      "empty.o", snapshot(d))
            if not (d / "empty.o").is_dir():
                run.failures.append("skarn-import: the output directory was removed")
            d = fresh(i := i + 1)
            shutil.copy(IMPORT_DATA / "err_hh8.o", d / "only.o")
            run.check("skarn-import: archive output without a convertible member", d,
                      [importer, "-o", "lib.a", "only.o"], "only.o", snapshot(d))
            if (d / "lib.a").exists():
                run.failures.append("skarn-import: a library was written without modules")
            d = fresh(i := i + 1)
            shutil.copy(IMPORT_DATA / "reloc.o", d / "in.o")
            run.check("skarn-import: -b that cannot be read", d, [importer, "-b", "((((", "-o", "x.o", "in.o"],
                      "((((", snapshot(d))

        counter = [(COUNTER / f).read_bytes() for f in ("vectors.o", "main.o", "delay.o")]
        link = [skarn, "-R", "-bdata=0x100.0x8ff", "-oprog", "vectors.o", "main.o", "delay.o"]
        for name, data in object_cases():
            d = fresh(i := i + 1)
            for f, b in zip(("vectors.o", "main.o", "delay.o"), counter):
                (d / f).write_bytes(b)
            (d / "main.o").write_bytes(data)
            run.check("skarn: " + name, d, link, "main.o", snapshot(d))

        # Odd file types, for objects, archives and response files of both programs.
        d = fresh(i := i + 1)
        os.mkfifo(d / "fifo.o")
        os.mkfifo(d / "fifo.a")
        os.mkfifo(d / "fifo.rsp")
        (d / "dir.o").mkdir()
        (d / "dir.a").mkdir()
        odd = [("fifo.o", "fifo.o"), ("fifo.a", "fifo.a"), ("@fifo.rsp", "fifo.rsp"), ("dir.o", "dir.o"),
               ("dir.a", "dir.a"), ("@/dev/zero", "/dev/zero"), ("@.", ".")]
        for arg, shown in odd:
            run.check(f"skarn: {arg}", d, [skarn, "-R", "-oprog", arg], shown, snapshot(d))
        if have_importer:
            for arg in ("fifo.o", "fifo.a", "dir.o", "/dev/zero"):
                out = "out.a" if arg.endswith(".a") else "out.o"
                (d / out).write_bytes(KEPT)
                run.check(f"skarn-import: {arg}", d, [importer, "-o", out, arg], arg, snapshot(d), out)
        # A response file with an unclosed quote.
        d = fresh(i := i + 1)
        (d / "q.rsp").write_bytes(b'-R "-oprog\n')
        run.check("skarn: unclosed quote in a response file", d, [skarn, "@q.rsp"], "q.rsp", snapshot(d))

    for f in run.failures:
        print("FAIL", f)
    print(f"{run.count} damaged inputs, {len(run.failures)} failures")
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
