#!/usr/bin/env python3
"""Random access into segmented archives: what reading a range costs.

    bench/random_access.py [options] ARCHIVE...

For each archive (made beforehand, for example `zubrix -6 -S 4M -c
linux.tar > linux-4M.zbx`): the frame walk (the reads it makes and its time,
through the library and through a Python file object), the time to decode
one segment by itself on one thread (the median of --segments of them), then
--reads ranges of --length bytes at random offsets, each read by a fresh
`zubrix -d --offset --length` and by a fresh `zubrix.open()` + seek + read
(medians, and the reads in segment times), the program's peak resident set
on those reads and on one read long enough to keep every worker busy
against the bound (workers x (model + 2 segments) + the cache of 2
segments), and the whole restore at the default threads (`zubrix -dc`, run
with --whole; otherwise estimated as segment time x segments / workers and
marked so). Prints one block of Markdown per archive.

--program is the zubrix program (default build/zubrix), --python the folder
that holds the zubrix package (default build/python).
"""

import argparse
import io
import os
import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

MIB = 1 << 20


class Counting(io.RawIOBase):
    """A file whose reads are counted."""

    def __init__(self, path):
        self._file = open(path, "rb", buffering=0)
        self.reads = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self._file.seek(offset, whence)

    def tell(self):
        return self._file.tell()

    def readinto(self, b):
        self.reads += 1
        return self._file.readinto(b)

    def close(self):
        self._file.close()
        super().close()


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def size_argument(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1].upper()] if text[-1:].upper() in units else int(text)


def report(archive, options, zubrix):
    path = Path(archive)
    reader = zubrix.SeekableReader(path)
    segments = reader.segments()
    size = reader.size
    largest = max(s.length for s in segments)
    cores = len(os.sched_getaffinity(0))
    workers = min(cores, len(segments))
    digit = open(path, "rb").read(5)[4] - ord("0")
    lines = [f"### {path.name}: {size:,} bytes in {len(segments):,} segments of {largest:,}, "
             f"{path.stat().st_size:,} bytes compressed (digit {digit})", ""]

    walk_times = [timed(lambda: zubrix.SeekableReader(path))[0] for _ in range(5)]
    counting = Counting(path)
    file_walk, _ = timed(lambda: zubrix.SeekableReader(counting))
    lines.append(f"- frame walk: {counting.reads:,} reads; {statistics.median(walk_times) * 1000:.1f} ms through "
                 f"the library (median of 5), {file_walk * 1000:.1f} ms through a Python file object")
    counting.close()

    rng = random.Random(options.seed)
    chosen = rng.sample(segments, min(options.segments, len(segments)))
    segment_times = []
    for segment in chosen:
        one = zubrix.SeekableReader(path, threads=1, cache_size=1)
        seconds, data = timed(lambda: one.read(segment.data_offset, segment.length))
        assert len(data) == segment.length
        segment_times.append(seconds)
    segment_time = statistics.median(segment_times)
    lines.append(f"- one segment decoded by itself on one thread: {segment_time:.2f} s (median of "
                 f"{len(segment_times)}; {largest / segment_time / MIB:.2f} MiB/s)")

    length = options.length
    offsets = [rng.randrange(0, size - length) for _ in range(options.reads)]
    program_times, peaks = [], []
    for offset in offsets:
        usage = benchlib.measure_usage([options.program, "-d", f"--offset={offset}", f"--length={length}", str(path)])
        program_times.append(usage.seconds)
        peaks.append(usage.kib)
    python_times = []
    for offset in offsets:
        def read_once():
            with zubrix.open(path) as f:
                f.seek(offset)
                return f.read(length)
        seconds, data = timed(read_once)
        assert len(data) == length
        python_times.append(seconds)
    program_time, python_time = statistics.median(program_times), statistics.median(python_times)

    if options.whole:
        whole = benchlib.measure_usage([options.program, "-dc", str(path)]).seconds
        whole_text = f"{whole:.1f} s (measured, zubrix -dc at the default threads)"
    else:
        whole = segment_time * len(segments) / workers
        whole_text = (f"{whole:.1f} s (estimated: segment time x {len(segments)} segments / {workers} workers; "
                      "not measured)")
    lines.append(f"- {len(offsets)} reads of {length:,} bytes at random offsets: median {program_time:.2f} s "
                 f"with zubrix -d --offset --length ({program_time / segment_time:.2f} segment times; "
                 f"min {min(program_times):.2f}, max {max(program_times):.2f}), {python_time:.2f} s through "
                 f"zubrix.open + seek + read ({python_time / segment_time:.2f} segment times)")
    lines.append(f"- whole restore: {whole_text}; a read is {whole / program_time:.0f}x faster (program), "
                 f"{whole / python_time:.0f}x (Python)")

    model = 3 * (1 << (20 + digit)) + 4 * MIB
    long_length = min(size, 2 * workers * largest)
    long_usage = benchlib.measure_usage([options.program, "-d", "--offset=0", f"--length={long_length}", str(path)])
    bound = workers * (model + 2 * largest) + 2 * largest
    lines.append(f"- peak resident set: {max(peaks) / 1024:.0f} MiB at most on the reads above; "
                 f"{long_usage.kib / 1024:.0f} MiB reading {long_length / MIB:.0f} MiB from the start "
                 f"({long_usage.seconds:.1f} s) with {workers} workers, against the bound "
                 f"{workers} x ({model / MIB:.0f} + 2 x {largest / MIB:.0f}) + 2 x {largest / MIB:.0f} = "
                 f"{bound / MIB:.0f} MiB")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("archives", nargs="+")
    parser.add_argument("--program", default=str(benchlib.REPO / "build" / "zubrix"))
    parser.add_argument("--python", default=str(benchlib.REPO / "build" / "python"))
    parser.add_argument("--reads", type=int, default=20)
    parser.add_argument("--length", type=size_argument, default=MIB)
    parser.add_argument("--segments", type=int, default=5)
    parser.add_argument("--seed", type=int, default=25)
    parser.add_argument("--whole", action="store_true", help="measure the whole restore instead of estimating it")
    options = parser.parse_args()
    sys.path.insert(0, options.python)
    import zubrix

    for archive in options.archives:
        print(report(archive, options, zubrix), flush=True)


if __name__ == "__main__":
    main()
