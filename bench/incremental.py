#!/usr/bin/env python3
"""bench/incremental.py [--files a,b] [--digits 0,6] [--runs N] [--piece BYTES]

The incremental interface against the program on the same input, digit and
segment size, both ways: bench/stream_driver.c codes each corpus file
through zubrix_stream_code() in pieces of --piece bytes (64 KiB), the
program runs `zubrix -S SIZE N` and `zubrix d` on the same files. The runs
alternate between the two, so that noise on the machine hits both alike;
the report gives the median times, their ratio (driver / program), the peak
resident sets, and checks that the archives are the same bytes and that
both restore the input exactly.
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import BUILD, REPO, log  # noqa: E402

SEGMENT = 96 << 20  # the default segment size


def build_driver(program):
    driver = BUILD / "stream_driver"
    build_dir = program.parent
    subprocess.run(["cc", "-O2", "-std=c99", "-Wall", "-Werror", str(REPO / "bench" / "stream_driver.c"),
                    f"-I{REPO / 'include'}", f"-L{build_dir}", "-lzubrix", f"-Wl,-rpath,{build_dir}",
                    "-o", str(driver)], check=True)
    return driver


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", default="kjv.txt,binutils-bfd.tar")
    parser.add_argument("--digits", default="0,6")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--piece", type=int, default=1 << 16)
    args = parser.parse_args()
    benchlib.require_tools([benchlib.GNU_TIME, "cc", "cmp"])
    _, program = benchlib.build_working_tree()
    driver = build_driver(program)
    corpus, _, _ = benchlib.ensure_corpus()
    rows = []
    with tempfile.TemporaryDirectory(prefix="incremental-", dir=BUILD) as work:
        work = Path(work)
        for name in benchlib.parse_list(args.files):
            source = corpus / name
            for digit in benchlib.parse_list(args.digits):
                times = {key: [] for key in ("pc", "dc", "pd", "dd")}
                memory = dict.fromkeys(times, 0)
                for run in range(args.runs):
                    steps = [
                        ("pc", [str(program), "-S", str(SEGMENT), digit, str(source), str(work / "p.zbs")]),
                        ("dc", [str(driver), "c", digit, str(SEGMENT), str(args.piece), str(source),
                                str(work / "d.zbs")]),
                        ("pd", [str(program), "d", str(work / "p.zbs"), str(work / "p.out")]),
                        ("dd", [str(driver), "d", str(args.piece), str(work / "d.zbs"), str(work / "d.out")]),
                    ]
                    # Alternate which side goes first.
                    order = [0, 1, 2, 3] if run % 2 == 0 else [1, 0, 3, 2]
                    for index in order:
                        key, argv = steps[index]
                        seconds, kib = benchlib.measure(argv)
                        times[key].append(seconds)
                        memory[key] = max(memory[key], kib)
                    if not benchlib.same_file(work / "p.zbs", work / "d.zbs"):
                        benchlib.die(f"{name} at {digit}: the archives differ")
                    for out in ("p.out", "d.out"):
                        if not benchlib.same_file(source, work / out):
                            benchlib.die(f"{name} at {digit}: {out} differs from the input")
                    log(f"{name} at {digit}: run {run + 1} of {args.runs}")
                medians = {key: benchlib.median(values) for key, values in times.items()}
                rows.append((name, digit, medians, memory))
    print(f"| file | digit | compress: program | driver | ratio | peak MiB | decompress: program | driver | ratio"
          f" | peak MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, digit, m, kib in rows:
        print(f"| {name} | {digit} | {m['pc']:.2f} s | {m['dc']:.2f} s | {m['dc'] / m['pc']:.3f} | "
              f"{kib['pc'] / 1024:.0f} / {kib['dc'] / 1024:.0f} | {m['pd']:.2f} s | {m['dd']:.2f} s | "
              f"{m['dd'] / m['pd']:.3f} | {kib['pd'] / 1024:.0f} / {kib['dd'] / 1024:.0f} |")


if __name__ == "__main__":
    main()
