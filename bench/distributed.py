#!/usr/bin/env python3
"""bench/distributed.py [--size 768M] [--segment 32M] [--digit 6] [--workers 1,3,6] [--sides program,cluster]
                        [--runs N] [--cores 0-5] [--out FILE] [--report]

Times zubrix.distributed on a LocalCluster of W single-threaded worker
processes against the program at -T W, both on the same W cores (taskset),
both ways, on the first SIZE bytes of linux.tar (LARGE=FILE, else
corpus-large/linux.tar, which bench/make-large builds) at -S SEGMENT and digit DIGIT. The cluster's archive must be the
program's byte for byte, and both restored files the input.

Each case is one record (a JSON line) appended to --out (default
build-bench/distributed.jsonl), so that runs add up (--sides program now,
--sides cluster later); --runs N repeats the whole set N times, each W's
sides side by side, in an order that alternates from one run to the next.
--report prints the Markdown table of docs/distributed.md from the records
that match the size, segment and digit, the medians of every run: the
cluster's time over the program's at equal cores, and each side's speedup
from the fewest workers to the most.

The cluster's time is that of the call (zubrix.distributed.compress or
decompress), the cluster already started; its start is recorded beside it.
The program and the module are those of the working tree, built in
build-bench/release (the module for /usr/bin/python3, which has Dask).
"""

import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import BUILD, MIB, REPO, log  # noqa: E402

PYTHON = "/usr/bin/python3"

# Runs one cluster case in a process of its own, pinned by taskset to the
# case's cores like the program: argv is the module's folder, the
# direction, the workers, digit, segment size, source and target. Prints
# the call's seconds and the cluster's start as JSON.
CLUSTER_CASE = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import os
os.environ["PYTHONPATH"] = sys.argv[1] + os.pathsep + os.environ.get("PYTHONPATH", "")
import zubrix.distributed as zd
from distributed import Client, LocalCluster
direction, workers, digit, segment, source, target = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7]
if __name__ == "__main__":
    started = time.monotonic()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                      resources={"zubrix_model": 1}) as cluster, Client(cluster) as client:
        ready = time.monotonic()
        if direction == "compress":
            zd.compress(source, target, client, level=digit, segment_size=segment)
        elif direction == "decompress":
            zd.decompress(source, target, client)
        done = time.monotonic()
    print(json.dumps({"seconds": done - ready, "start": ready - started}))
"""


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1:].upper()]
    return int(text)


def large_file():
    for candidate in (os.environ.get("LARGE"), REPO / "corpus-large" / "linux.tar"):
        if candidate and Path(candidate).is_file():
            return Path(candidate)
    benchlib.die("no linux.tar: run bench/make-large, or name one with LARGE=FILE")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 22):
            digest.update(block)
    return digest.hexdigest()


def cores_for(workers, cores):
    if len(cores) < workers:
        benchlib.die(f"{workers} workers need {workers} cores; --cores gives {len(cores)}")
    return ",".join(str(c) for c in cores[:workers])


def processor_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv, cores):
    """Runs argv on cores: its wall seconds, the processor seconds of it
    and every process it waited for (user and system), and its output."""
    started, processor = time.monotonic(), processor_seconds()
    done = subprocess.run(["taskset", "-c", cores, *argv], capture_output=True, text=True)
    seconds, processor = time.monotonic() - started, processor_seconds() - processor
    if done.returncode != 0:
        benchlib.die(f"{' '.join(argv)} failed: {done.stderr.strip()[-2000:]}")
    return seconds, processor, done.stdout


def parse_cores(text):
    cores = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.extend(range(int(first), int(last or first) + 1))
    return cores


def run_case(side, workers, arguments, program, module_dir, work, source, source_sum):
    cores = cores_for(workers, arguments.cores)
    tag = f"{arguments.size}-{arguments.segment}-{arguments.digit}"
    archive = work / f"{side}-{workers}-{tag}.zbx"
    restored = work / f"{side}-{workers}-{tag}.out"
    reference = work / f"reference-{tag}.zbx"  # the first archive made, every other must be the same
    record = {"side": side, "workers": workers, "size": arguments.size, "segment": arguments.segment,
              "digit": arguments.digit, "cores": cores, "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
              "load": os.getloadavg()[0]}
    for path in (archive, restored):
        path.unlink(missing_ok=True)
    for direction in ("compress", "decompress"):
        if side == "program":
            argv = ([str(program), "-T", str(workers), "-S", str(arguments.segment), str(arguments.digit),
                     str(source), str(archive)] if direction == "compress"
                    else [str(program), "-T", str(workers), "d", str(archive), str(restored)])
            seconds, processor, _ = timed(argv, cores)
        else:
            pair = (source, archive) if direction == "compress" else (archive, restored)
            _, processor, output = timed([PYTHON, "-c", CLUSTER_CASE, str(module_dir), direction, str(workers),
                                          str(arguments.digit), str(arguments.segment), *map(str, pair)], cores)
            timing = json.loads(output.strip().splitlines()[-1])
            seconds = timing["seconds"]
            record[f"{direction}_start"] = timing["start"]
            # The processor time of the cluster's start and stop alone, to
            # take away: its interpreters and Dask's imports.
            _, idle, _ = timed([PYTHON, "-c", CLUSTER_CASE, str(module_dir), "idle", str(workers),
                                str(arguments.digit), str(arguments.segment), *map(str, pair)], cores)
            record[f"{direction}_idle_processor"] = idle
            processor -= idle
        record[direction] = seconds
        record[f"{direction}_processor"] = processor
        log(f"{side} W={workers} {direction}: {seconds:.1f} s, {processor:.1f} s of processor time")
    record["archive_size"] = archive.stat().st_size
    record["archive_sha256"] = sha256(archive)
    if sha256(restored) != source_sum:
        benchlib.die(f"{restored} is not the input")
    if not reference.exists():
        archive.rename(reference)
    elif sha256(reference) != record["archive_sha256"]:
        benchlib.die(f"{archive} differs from the archive {reference} of an earlier case")
    restored.unlink()
    archive.unlink(missing_ok=True)
    return record


def report(arguments):
    records = []
    if arguments.out.exists():
        for line in arguments.out.read_text().splitlines():
            record = json.loads(line)
            if (record["size"], record["segment"], record["digit"]) == (arguments.size, arguments.segment, arguments.digit):
                records.append(record)
    times, processor = {}, {}
    for record in records:
        for direction in ("compress", "decompress"):
            times.setdefault((record["side"], record["workers"], direction), []).append(record[direction])
            if f"{direction}_processor" in record:
                processor.setdefault((record["side"], record["workers"], direction), []).append(
                    record[f"{direction}_processor"])
    median = {key: statistics.median(values) for key, values in times.items()}
    median_processor = {key: statistics.median(values) for key, values in processor.items()}
    workers = sorted({w for _, w, _ in median})
    print("| workers = -T | direction | runs | program, s | cluster, s | cluster / program | "
          "program MB/s | cluster MB/s | processor s, program / cluster | cluster / program |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    megabytes = arguments.size / 1e6
    for direction in ("compress", "decompress"):
        for w in workers:
            p, c = median.get(("program", w, direction)), median.get(("cluster", w, direction))
            runs = "/".join(str(len(times.get((side, w, direction), []))) for side in ("program", "cluster"))
            cells = [f"{w}", direction, runs, f"{p:.1f}" if p else "", f"{c:.1f}" if c else "",
                     f"{c / p:.3f}" if p and c else "", f"{megabytes / p:.2f}" if p else "",
                     f"{megabytes / c:.2f}" if c else ""]
            pp, cp = median_processor.get(("program", w, direction)), median_processor.get(("cluster", w, direction))
            cells += [f"{pp:.1f} / {cp:.1f}" if pp and cp else "", f"{cp / pp:.3f}" if pp and cp else ""]
            print("| " + " | ".join(cells) + " |")
    for side in ("program", "cluster"):
        for direction in ("compress", "decompress"):
            have = [w for w in workers if (side, w, direction) in median]
            if len(have) >= 2:
                first, last = median[(side, have[0], direction)], median[(side, have[-1], direction)]
                print(f"- {side} {direction}: {have[0]} → {have[-1]} workers: {first / last:.2f}× faster")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=parse_size, default=768 * MIB)
    parser.add_argument("--segment", type=parse_size, default=32 * MIB)
    parser.add_argument("--digit", type=int, default=6)
    parser.add_argument("--workers", default="1,3,6")
    parser.add_argument("--sides", default="program,cluster")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--cores", type=parse_cores, default=parse_cores("0-5"))
    parser.add_argument("--out", type=Path, default=BUILD / "distributed.jsonl")
    parser.add_argument("--report", action="store_true")
    arguments = parser.parse_args()
    if arguments.report:
        report(arguments)
        return

    _, program = benchlib.build_working_tree()
    module_dir = program.parent / "python"
    if "cluster" in arguments.sides and not (module_dir / "zubrix" / "distributed.py").exists():
        benchlib.die(f"no module in {module_dir}: install python3-dev and python3-distributed")
    work = BUILD / "distributed"
    work.mkdir(parents=True, exist_ok=True)
    source = work / f"linux-{arguments.size}.tar"
    if not source.exists() or source.stat().st_size != arguments.size:
        log(f"taking the first {arguments.size} bytes of {large_file()}")
        with open(large_file(), "rb") as whole, open(source, "wb") as part:
            left = arguments.size
            while left > 0 and (block := whole.read(min(left, 1 << 22))):
                part.write(block)
                left -= len(block)
    source_sum = sha256(source)
    arguments.out.parent.mkdir(parents=True, exist_ok=True)
    sides = arguments.sides.split(",")
    for run in range(arguments.runs):
        for workers in (int(w) for w in arguments.workers.split(",")):
            for side in sides[run % len(sides):] + sides[: run % len(sides)]:
                record = run_case(side, workers, arguments, program, module_dir, work, source, source_sum)
                with open(arguments.out, "a") as out:
                    out.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
