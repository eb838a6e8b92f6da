"""The large mode of bench/run: one big file (linux.tar), every core.

zubrix's segmented form at digits 6 and 9, with 8 threads and with all
cores, against xz -9e -T0, zstd -19 --long=27 -T0 and zstd -22 --ultra -T0,
both ways: sizes, MB/s, peak memory, every round trip compared. Beside them
today's single-model form on one thread on a slice of the file, the speed
that the segmented form is measured against. The results go into their own
section of docs/benchmarks.md (the corpus report keeps it when it is written
again) with a plot in docs/benchmarks-large.png.

The file is LARGE=FILE, or corpus-large/linux.tar, made with
bench/make-large when it is missing. Each zubrix run gets a memory
limit (-M) of what the machine has available minus RESERVE_GIB (4 GiB), so
that others on the machine keep that much.
"""

import datetime
import json
import os
import re
import subprocess
from pathlib import Path

import benchlib
from benchlib import BUILD, MIB, REPO, BENCH, log

DIGITS = "69"
THREADS = (8, 0)
SLICE = 64 * MIB
RESERVE_GIB = 4
SECTION_BEGIN = "<!-- large mode: bench/run --large writes this section -->"
SECTION_END = "<!-- end of the large mode -->"


class LargeTool:
    """A command pair. compress(source, archive) and decompress(archive,
    restored) give (argv, the file that takes standard output or None)."""

    def __init__(self, label, key, compress, decompress, package=None, threads=None, digit=None):
        self.label, self.key, self.package = label, key, package
        self.compress, self.decompress = compress, decompress
        self.threads, self.digit = threads, digit

    @property
    def program(self):
        return self.compress(Path("in"), Path("out"))[0][0]


def memory_limit():
    """MemAvailable minus the reserve, in MiB, for -M."""
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable"):
            return max(int(line.split()[1]) // 1024 - RESERVE_GIB * 1024, 64)
    benchlib.die("no MemAvailable in /proc/meminfo")


def zubrix_segmented(program, digit, threads):
    def options():
        return [str(program), f"-T{threads}", "-M", f"{memory_limit()}M"]
    return LargeTool(f"zubrix --segmented {digit} -T{threads}", f"seg{digit}t{threads}",
                     lambda s, a: ([*options(), "--segmented", digit, str(s), str(a)], None),
                     lambda a, r: ([*options(), "d", str(a), str(r)], None), threads=threads, digit=digit)


def zubrix_single(program, digit):
    return LargeTool(f"zubrix {digit} -T1 (single model)", f"one{digit}",
                     lambda s, a: ([str(program), "-T1", digit, str(s), str(a)], None),
                     lambda a, r: ([str(program), "-T1", "d", str(a), str(r)], None), threads=1, digit=digit)


def tools(program):
    """The tools on the whole file, the most wanted first (a run cut short
    keeps what it measured), and the single-model ones for the slice."""
    segmented = {t: [zubrix_segmented(program, d, t) for d in DIGITS] for t in THREADS}
    return segmented[8] + everyday_tools() + segmented[0], [zubrix_single(program, d) for d in DIGITS]


def everyday_tools():
    def piped(label, key, package, compress_args, decompress_args):
        return LargeTool(label, key, lambda s, a: ([*compress_args, str(s)], a),
                         lambda a, r: ([*decompress_args, str(a)], r), package=package)
    return [
        piped("xz -9e -T0", "xz", "xz-utils", ["xz", "-9e", "-T0", "-c"], ["xz", "-d", "-T0", "-c"]),
        piped("zstd -19 --long=27 -T0", "zst19", "zstd", ["zstd", "-q", "-19", "--long=27", "-T0", "-c"],
              ["zstd", "-q", "-d", "--long=27", "-c"]),
        piped("zstd -22 --ultra -T0", "zst22", "zstd", ["zstd", "-q", "--ultra", "-22", "-T0", "-c"],
              ["zstd", "-q", "-d", "--long=27", "-c"]),
    ]


def large_file():
    if os.environ.get("LARGE"):
        path = Path(os.environ["LARGE"]).resolve()
        if not path.is_file():
            benchlib.die(f"LARGE={path} is not a file")
        return path
    directory = REPO / "corpus-large"
    path = directory / "linux.tar"
    if not path.is_file():
        log(f"building linux.tar in {directory}")
        if subprocess.run([str(BENCH / "make-large"), str(directory)]).returncode != 0 or not path.is_file():
            benchlib.die("make-large did not make linux.tar")
    return path


def run_once(tool, source, work_dir, result):
    archive, restored = work_dir / f"archive.{tool.key}", work_dir / f"restored.{tool.key}"
    messages = []
    seconds, kib = benchlib.measure(*tool.compress(source, archive), messages=messages)
    result["compress_seconds"].append(seconds)
    result["compress_kib"] = max(result["compress_kib"], kib)
    size = archive.stat().st_size
    if result["size"] not in (None, size):
        raise benchlib.CommandFailed(f"{tool.label} wrote {size} bytes, {result['size']} in an earlier run")
    result["size"] = size
    seconds, kib = benchlib.measure(*tool.decompress(archive, restored), messages=messages)
    result["decompress_seconds"].append(seconds)
    result["decompress_kib"] = max(result["decompress_kib"], kib)
    if not benchlib.same_file(source, restored):
        raise benchlib.CommandFailed(f"{tool.label}: the round trip differs from the input")
    # zubrix's note when memory allowed fewer workers than asked.
    result["notes"] += [line for text in messages for line in text.splitlines() if "worker" in line]
    archive.unlink()
    restored.unlink()


def measure_all(tools, source, runs, work_dir, results, save):
    """Runs each tool `runs` times into results[tool key], calling save()
    after each run so that the record holds every finished measurement."""
    for run in range(runs):
        turn = run % len(tools)
        for tool in tools[turn:] + tools[:turn]:
            log(f"run {run + 1}/{runs}  {tool.label:34} (available: {memory_limit() + RESERVE_GIB * 1024} MiB)")
            r = results.get(tool.key) or {"size": None, "compress_seconds": [], "decompress_seconds": [],
                                          "compress_kib": 0, "decompress_kib": 0, "notes": []}
            run_once(tool, source, work_dir, r)
            results[tool.key] = r
            save()
            log(f"run {run + 1}/{runs}  {tool.label:34} {r['size']:>13,} B  c {r['compress_seconds'][-1]:8.2f} s  "
                f"d {r['decompress_seconds'][-1]:8.2f} s  peak {max(r['compress_kib'], r['decompress_kib']) / 1024:7.0f} MiB")


def measure(options, program, machine, saved):
    source = large_file()
    work_dir = BUILD / "work-large"
    work_dir.mkdir(parents=True, exist_ok=True)
    slice_path = work_dir / f"{source.name}.first-{SLICE // MIB}MiB"
    with open(source, "rb") as f, open(slice_path, "wb") as out:
        out.write(f.read(SLICE))
    version_file = source.with_name(source.name + ".version")
    record = {
        "name": source.name, "size": source.stat().st_size,
        "version": version_file.read_text().strip() if version_file.exists() else "unknown",
        "slice": slice_path.stat().st_size, "runs": options.runs, "reserve_gib": RESERVE_GIB,
        "segment_size": segment_size(program), "command": f"bench/run --large --runs {options.runs}",
        "machine": machine, "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "results": {}, "baseline": {},
    }
    def save():
        saved.write_text(json.dumps(record, indent=1))
    whole, single = tools(program)
    try:
        measure_all(single, slice_path, options.runs, work_dir, record["baseline"], save)
        measure_all(whole, source, options.runs, work_dir, record["results"], save)
    except benchlib.CommandFailed as failure:
        benchlib.die(str(failure))
    slice_path.unlink()
    return record


# --- the report ------------------------------------------------------------

def speed(size, seconds):
    return size / benchlib.median(seconds) / 1e6


def segment_size(program):
    """The default segment size in bytes, from the help text."""
    help_text = subprocess.run([str(program), "--help"], capture_output=True, text=True).stdout
    match = re.search(r"segments of (\d+) MiB", help_text)
    return int(match.group(1)) * MIB if match else None


def plot(record, labels, png_path):
    """Bits per byte against speed, compression and decompression."""
    data = BUILD / "plot-large.dat"
    size = record["size"]
    with open(data, "w") as f:
        for direction in ("compress", "decompress"):
            for zubrix in (True, False):
                rows = [(labels[key], speed(size, r[direction + "_seconds"]), 8 * r["size"] / size)
                        for key, r in record["results"].items() if key.startswith("seg") == zubrix]
                # zubrix's points lie close together: their labels go one
                # above the other, in the order of the points' speeds.
                rows.sort(key=lambda row: row[1])
                for i, (label, mbps, bpb) in enumerate(rows):
                    label_y = bpb + (0.012 * (i - (len(rows) - 1) / 2) if zubrix else 0.006)
                    f.write(f'"{label}" {mbps:.4f} {bpb:.4f} {label_y:.4f}\n')
                f.write("\n\n")
    script = f"""
set terminal pngcairo size 960,640 noenhanced font "sans,11"
set output "{png_path}"
set title "{record['name']} ({size / 1e9:.2f} GB): bits per byte against speed, all cores"
set xlabel "MB/s (log scale)"
set ylabel "bits per byte"
set logscale x
set grid
set key below horizontal
set offsets graph 0.1, graph 0.3, graph 0.1, graph 0.1
plot "{data}" index 0 using 2:3 with points pt 7 ps 1.6 lc rgb "#c0392b" title "zubrix, compression", \\
     "{data}" index 2 using 2:3 with points pt 6 ps 1.6 lc rgb "#c0392b" title "zubrix, decompression", \\
     "{data}" index 1 using 2:3 with points pt 5 ps 1.4 lc rgb "#2c6fbb" title "others, compression", \\
     "{data}" index 3 using 2:3 with points pt 4 ps 1.4 lc rgb "#2c6fbb" title "others, decompression", \\
     "{data}" index 0 using ($2*1.15):4:1 with labels left notitle, \\
     "{data}" index 1 using ($2*1.15):4:1 with labels left notitle
"""
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if done.returncode != 0:
        benchlib.die(f"gnuplot failed: {done.stderr.strip()}")


def workers_used(result, threads):
    """The workers a zubrix run used: fewer than asked when its note says so."""
    for note in result["notes"]:
        match = re.search(r"(\d+) of \d+ worker", note)
        if match:
            return int(match.group(1))
    return threads


def section(record, png_name):
    size, results, baseline = record["size"], record["results"], record["baseline"]
    slice_size = record["slice"]
    whole, single = tools("zubrix")
    labels = {t.key: t.label for t in whole + single}
    short = {key: label.replace("zubrix --segmented ", "seg ") for key, label in labels.items()}

    def row(key, r, input_size):
        return [labels[key], f"{r['size']:,}", f"{8 * r['size'] / input_size:.3f}",
                f"{speed(input_size, r['compress_seconds']):.2f}", f"{speed(input_size, r['decompress_seconds']):.2f}",
                f"{r['compress_kib'] / 1024:.0f}", f"{r['decompress_kib'] / 1024:.0f}"]

    header = ["tool", "compressed bytes", "bits per byte", "compress MB/s", "decompress MB/s",
              "peak MiB compress", "peak MiB decompress"]
    align = ["---", "---:", "---:", "---:", "---:", "---:", "---:"]

    def met(ok):
        return "yes" if ok else "no"

    targets = []
    segment = record["segment_size"]
    xz = results.get("xz")
    for digit in DIGITS:
        one, seg8 = baseline.get(f"one{digit}"), results.get(f"seg{digit}t8")
        if one and seg8:
            for direction in ("compress", "decompress"):
                ratio = speed(size, seg8[f"{direction}_seconds"]) / speed(slice_size, one[f"{direction}_seconds"])
                targets.append([f"digit {digit} -T8 {direction}ion speed / today's form -T1 on the slice",
                                f"{ratio:.2f}", "≥ 6", met(ratio >= 6)])
    for digit in DIGITS:
        for threads in THREADS:
            r = results.get(f"seg{digit}t{threads}")
            if r and xz:
                ratio = speed(size, r["decompress_seconds"]) / speed(size, xz["compress_seconds"])
                targets.append([f"digit {digit} -T{threads} decompression speed / xz -9e -T0 compression speed",
                                f"{ratio:.2f}", "> 1", met(ratio > 1)])
    for digit in DIGITS:
        r = results.get(f"seg{digit}t8")
        if r and xz:
            ratio = r["size"] / xz["size"]
            targets.append([f"digit {digit} size / xz -9e size", f"{ratio:.3f}", "≤ 0.85", met(ratio <= 0.85)])
    for digit in DIGITS:
        r = results.get(f"seg{digit}t8")
        if r and segment:
            workers = workers_used(r, 8)
            model = 3 * 2 ** int(digit) + 4
            bound = workers * (model + 2 * segment / MIB) + 64
            peak = max(r["compress_kib"], r["decompress_kib"]) / 1024
            targets.append([f"digit {digit} -T8 peak memory, MiB ({workers} workers)", f"{peak:.0f}",
                            f"≤ {bound:.0f} = {workers} × ({model} + 2 × {segment // MIB}) + 64", met(peak <= bound)])

    notes = sorted({f"{labels[key]}: {note}" for key, r in results.items() for note in r["notes"]})
    lines = [
        SECTION_BEGIN,
        f"## Large input: {record['name']}, every core",
        "",
        f"{record['name']} ({size:,} bytes; {record['version']}; `bench/make-large` does not pin the "
        "version, so compare only figures of one run) with every tool on all cores, side by side in one run of "
        f"{record['runs']} round{'s' if record['runs'] > 1 else ''} (the tools in a rotating order); every round trip "
        "compared with `cmp`. Speeds are MB/s (10^6 bytes of uncompressed data per second of wall time, the median "
        "of the rounds), peak memory GNU time's maximum resident set. Every zubrix run had the memory limit "
        f"`-M` of what the machine had available when it started minus {record['reserve_gib']} GiB "
        "(the machine is shared). "
        f"The single-model rows ran on the first {slice_size:,} bytes of the file, on one thread: "
        "the speed of today's form that the segmented form is measured against.",
        "",
        f"- reproduce with `{record['command']}` (`LARGE=FILE` names another file)",
        *record["machine"],
        "",
        table(header, [row(k, r, size) for k, r in results.items()] +
              [row(k, r, slice_size) for k, r in baseline.items()], align),
        "",
        f"![bits per byte against speed on {record['name']}]({png_name})",
        "",
        "### Targets",
        "",
        table(["measure", "measured", "target", "met"], targets, ["---", "---:", "---", "---"]),
        "",
    ]
    if notes:
        lines += ["Notes the runs printed:", ""] + [f"- {n}" for n in notes] + [""]
    # Measurements made by hand beside the run, kept in the record's "also".
    if record.get("also"):
        lines += ["Also measured beside this run:", ""] + [f"- {line}" for line in record["also"]] + [""]
    lines.append(SECTION_END)
    return "\n".join(lines) + "\n", {k: v for k, v in short.items() if k in results}


def table(header, rows, align):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join(align) + "|"]
    return "\n".join(out + ["| " + " | ".join(r) + " |" for r in rows])


def kept_section(report):
    """The large-mode section of an existing report, or ""."""
    if not report.exists():
        return ""
    text = report.read_text()
    begin, end = text.find(SECTION_BEGIN), text.find(SECTION_END)
    return text[begin:end + len(SECTION_END)] + "\n" if 0 <= begin < end else ""


def write_section(report, record):
    png = report.with_name(report.stem + "-large.png")
    text, short = section(record, png.name)
    plot(record, short, png)
    old = report.read_text() if report.exists() else "# Benchmarks\n"
    begin, end = old.find(SECTION_BEGIN), old.find(SECTION_END)
    if 0 <= begin < end:
        new = old[:begin] + text + old[end + len(SECTION_END):].lstrip("\n")
    else:
        new = old.rstrip("\n") + "\n\n" + text
    report.write_text(new)
    return png


def run(options, program, machine):
    """Measures (or reads the record of --from-results) and writes the section."""
    if options.from_results:
        record = json.loads(options.from_results.read_text())
    else:
        saved = BUILD / "results-large.json"
        record = measure(options, program, machine, saved)
        log(f"kept the measurements in {saved}")
    png = write_section(options.report, record)
    log(f"wrote the large section of {options.report} and {png}")
