#!/usr/bin/env python3
"""bench/python.py [--digits 0,6] [--files a,b] [--head BYTES] [--runs N] [--threads N]

Times the Python module against the program on the same input and digit,
both ways, side by side: `zubrix -S 96M DIGIT in out` and `zubrix d`
against zubrix.open() with shutil.copyfileobj (file to file, as the program
works) and zubrix.compress()/decompress() on the whole file in memory, each
in a process of its own under GNU time (wall time and processor time, user
and system on all threads, medians of the runs, and peak resident set). The module's archives must be the program's, byte for
byte, and every round trip the input. The runs are interleaved, each visiting
every case once in an order that rotates, so that noise hits them alike.

It builds the working tree in build-bench/release (with the module, for
/usr/bin/python3) and reads the corpus (CORPUS=DIR) as bench/run does;
--head takes the first BYTES of each file; --threads N gives both the
program (-T N) and the module (threads=N) at most N threads (0: their
default). Prints a Markdown table.
"""

import argparse
import os
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import BUILD, MIB, log  # noqa: E402

PYTHON = "/usr/bin/python3"

# What each case runs; {program}, {digit}, {source} and {target} are filled in.
COMPRESS = {
    "program": ["{program}", "-T", "{threads}", "-S", "96M", "{digit}", "{source}", "{target}"],
    "zubrix.open": [PYTHON, "-c", "import shutil, sys, zubrix\n"
                    "with open(sys.argv[2], 'rb') as s, zubrix.open(sys.argv[3], 'wb', int(sys.argv[1]), threads={threads}) as t:\n"
                    "    shutil.copyfileobj(s, t, 1 << 20)", "{digit}", "{source}", "{target}"],
    "zubrix.compress": [PYTHON, "-c", "import sys, zubrix\n"
                        "with open(sys.argv[2], 'rb') as s, open(sys.argv[3], 'wb') as t:\n"
                        "    t.write(zubrix.compress(s.read(), int(sys.argv[1]), threads={threads}))", "{digit}", "{source}", "{target}"],
}
DECOMPRESS = {
    "program": ["{program}", "-T", "{threads}", "d", "{source}", "{target}"],
    "zubrix.open": [PYTHON, "-c", "import shutil, sys, zubrix\n"
                    "with zubrix.open(sys.argv[1], threads={threads}) as s, open(sys.argv[2], 'wb') as t:\n"
                    "    shutil.copyfileobj(s, t, 1 << 20)", "{source}", "{target}"],
    "zubrix.decompress": [PYTHON, "-c", "import sys, zubrix\n"
                          "with open(sys.argv[1], 'rb') as s, open(sys.argv[2], 'wb') as t:\n"
                          "    t.write(zubrix.decompress(s.read(), threads={threads}))", "{source}", "{target}"],
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--digits", default="0,6")
    parser.add_argument("--files", default="kjv.txt,binutils-bfd.tar,raindrops.ppm")
    parser.add_argument("--head", type=int, default=4 * MIB, help="bytes of each file; 0 for all")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0)
    arguments = parser.parse_args()
    benchlib.require_tools([benchlib.GNU_TIME, PYTHON])

    revision, program = benchlib.build_working_tree()
    module_dir = program.parent / "python"
    if not (module_dir / "zubrix").is_dir():
        benchlib.die(f"the build made no Python module in {module_dir}: install python3-dev")
    os.environ["PYTHONPATH"] = str(module_dir)
    directory, _, _ = benchlib.ensure_corpus()
    work = BUILD / "python"
    inputs = benchlib.prepare_inputs(directory, benchlib.parse_list(arguments.files), arguments.head, work)
    digits = benchlib.parse_list(arguments.digits)

    # (file, digit, direction, case) -> [Usage]
    cases = [(name, path, digit, direction, case) for name, path, _ in inputs for digit in digits
             for direction, table in (("compress", COMPRESS), ("decompress", DECOMPRESS)) for case in table]
    for name, path, _ in inputs:
        for digit in digits:
            benchlib.measure([str(program), "-S", "96M", digit, str(path), str(work / f"{name}.{digit}.zbx")])
    usages = {}
    for run in range(arguments.runs):
        log(f"run {run + 1} of {arguments.runs}")
        shift = run * 7 % len(cases)
        for name, path, digit, direction, case in cases[shift:] + cases[:shift]:
            archive = work / f"{name}.{digit}.zbx"
            if direction == "compress":
                source, target = path, work / f"{name}.{digit}.{case}.zbx"
            else:
                source, target = archive, work / f"{name}.{digit}.{case}.out"
            table = COMPRESS if direction == "compress" else DECOMPRESS
            argv = [part.format(program=program, digit=digit, source=source, target=target, threads=arguments.threads)
                    for part in table[case]]
            usages.setdefault((name, digit, direction, case), []).append(benchlib.measure_usage(argv))
            expected = archive if direction == "compress" else path
            if not benchlib.same_file(target, expected):
                benchlib.die(f"{case} ({direction}, digit {digit}) on {name}: {target} differs from {expected}")
            target.unlink()

    print(f"Revision {revision}; {arguments.runs} runs, threads {arguments.threads}; wall and processor seconds "
          "(medians) and peak memory; the module's times as shares of the program's.\n")
    print("| file | bytes | digit | direction | case | seconds | vs program | processor s | vs program | peak MB |")
    print("|---|---:|---|---|---|---:|---:|---:|---:|---:|")
    for name, path, size in inputs:
        for digit in digits:
            for direction, table in (("compress", COMPRESS), ("decompress", DECOMPRESS)):
                program_runs = usages[(name, digit, direction, "program")]
                base = benchlib.median([u.seconds for u in program_runs])
                cpu_base = benchlib.median([u.cpu_seconds for u in program_runs])
                for case in table:
                    runs = usages[(name, digit, direction, case)]
                    seconds = benchlib.median([u.seconds for u in runs])
                    cpu = benchlib.median([u.cpu_seconds for u in runs])
                    peak = max(u.kib for u in runs) / 1024
                    print(f"| {name} | {size:,} | {digit} | {direction} | {case} | {seconds:.3f} | "
                          f"{seconds / base * 100:.1f}% | {cpu:.3f} | {cpu / cpu_base * 100:.1f}% | {peak:.0f} |")


if __name__ == "__main__":
    main()
