"""Shared pieces of the benchmark tools: where things are, building zubrix,
finding (or building) the corpus, and timing one command.

Paths are computed from this file's place in the repository: the build
output goes to build-bench/ at the top of the repository (BENCH_BUILD
overrides it), the corpus to corpus/ (CORPUS overrides it); the scripts that
build the inputs and the manifests lie in bench/ beside this file.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH = REPO / "bench"
BUILD = Path(os.environ.get("BENCH_BUILD", REPO / "build-bench")).resolve()
GNU_TIME = "/usr/bin/time"

MIB = 1 << 20


def log(message):
    print(message, file=sys.stderr, flush=True)


def die(message):
    log(f"error: {message}")
    sys.exit(1)


def require_tools(commands):
    missing = [c for c in commands if shutil.which(c) is None]
    if missing:
        die(f"missing {', '.join(missing)}: run bench/install-tools first")


# --- building -----------------------------------------------------------

def build_zubrix(source_dir, build_dir, extra_options=()):
    """Configures and builds a Release zubrix from source_dir in build_dir
    (without the tests, so no test library is needed) and returns the
    program's path. The build output goes to build_dir/build.log."""
    build_dir.mkdir(parents=True, exist_ok=True)
    log_path = build_dir / "build.log"
    steps = [
        ["cmake", "-S", str(source_dir), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
         "-DZUBRIX_TESTS=OFF", *extra_options],
        ["cmake", "--build", str(build_dir), "-j", str(min(6, os.cpu_count() or 2))],
    ]
    with open(log_path, "w") as build_log:
        for step in steps:
            if subprocess.run(step, stdout=build_log, stderr=subprocess.STDOUT).returncode != 0:
                build_log.close()
                sys.stderr.write(log_path.read_text()[-4000:])
                die(f"build of {source_dir} failed (log: {log_path})")
    program = build_dir / "zubrix"
    if not program.exists():
        die(f"the build in {build_dir} made no zubrix program")
    return program


def git(*args, required=True):
    """git's output; a failure ends the run, or gives "" when not required."""
    done = subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True)
    if done.returncode != 0:
        if not required:
            return ""
        die(f"git {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout.strip()


def build_working_tree():
    """Builds the working tree in build-bench/release; returns (its revision, the program)."""
    build_dir = BUILD / "release"
    log(f"building the working tree in {build_dir}")
    return revision(), build_zubrix(REPO, build_dir)


def build_revision(rev):
    """Builds commit `rev` from a temporary git worktree, which is removed
    once the program is built; the build stays in build-bench/revisions/
    for the next use of the same commit. Returns (short sha, the program)."""
    sha = git("rev-parse", "--verify", f"{rev}^{{commit}}")[:12]
    build_dir = BUILD / "revisions" / f"build-{sha}"
    program = build_dir / "zubrix"
    if program.exists():
        log(f"using the earlier build of {sha} in {build_dir}")
        return sha, program
    source = BUILD / "revisions" / f"source-{sha}"
    if source.exists():
        git("worktree", "remove", "--force", str(source))
    log(f"building {rev} ({sha}) in {build_dir}")
    git("worktree", "add", "--detach", "--quiet", str(source), sha)
    try:
        build_zubrix(source, build_dir)
    finally:
        git("worktree", "remove", "--force", str(source))
    return sha, program


def compiler_of(build_dir):
    """The C++ compiler a CMake build dir used, as its --version's first line."""
    cache = build_dir / "CMakeCache.txt"
    match = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache.read_text(), re.M) if cache.exists() else None
    if not match:
        return "unknown"
    out = subprocess.run([match.group(1), "--version"], capture_output=True, text=True).stdout
    return out.splitlines()[0] if out else "unknown"


def revision():
    """The checked-out commit, marked when the working tree has changes."""
    sha = git("rev-parse", "--short=12", "HEAD", required=False) or "unknown"
    dirty = git("status", "--porcelain", "--untracked-files=no", required=False)
    return sha + (" with uncommitted changes" if dirty else "")


# --- corpus -------------------------------------------------------------

def corpus_manifest():
    """{file name: sha256} from the corpus manifest, in its order."""
    manifest = BENCH / "corpus.sha256"
    entries = {}
    for line in manifest.read_text().splitlines():
        if line.strip():
            digest, name = line.split(None, 1)
            entries[name.strip()] = digest
    return entries


def corpus_dir():
    return Path(os.environ.get("CORPUS", REPO / "corpus")).resolve()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            digest.update(chunk)
    return digest.hexdigest()


def ensure_corpus():
    """Returns (corpus dir, file names in manifest order, all files match the
    manifest). Builds the corpus with bench/make-corpus when a file is
    missing."""
    directory = corpus_dir()
    manifest = corpus_manifest()
    if any(not (directory / name).is_file() for name in manifest):
        log(f"building the corpus in {directory}")
        if subprocess.run([str(BENCH / "make-corpus"), str(directory)]).returncode != 0:
            log("warning: make-corpus reported a problem; figures may not compare with older ones")
    missing = [name for name in manifest if not (directory / name).is_file()]
    if missing:
        die(f"corpus files missing in {directory}: {', '.join(missing)}")
    changed = [name for name, digest in manifest.items() if sha256_of(directory / name) != digest]
    for name in changed:
        log(f"warning: {name} differs from the corpus manifest")
    return directory, list(manifest), not changed


def reference_archives():
    """{(file name, digit character, 'all' or byte count): sha256} of the
    archives a correct zubrix writes, from bench/archives.sha256."""
    listing = BENCH / "archives.sha256"
    references = {}
    for line in listing.read_text().splitlines():
        fields = line.split()
        if len(fields) == 5 and not line.startswith("#"):
            digest, name, digit, size, _ = fields
            references[(name, digit, size)] = digest
    return references


def prepare_inputs(directory, names, head, work_dir):
    """The benchmark inputs as [(name, path, size)]: the corpus files
    themselves, or copies of their first `head` bytes in work_dir/inputs."""
    inputs = []
    for name in names:
        source = directory / name
        if not source.is_file():
            die(f"{name} is not in the corpus ({directory})")
        if head:
            cut = work_dir / "inputs" / name
            cut.parent.mkdir(parents=True, exist_ok=True)
            with open(source, "rb") as f:
                cut.write_bytes(f.read(head))
            source = cut
        inputs.append((name, source, source.stat().st_size))
    return inputs


# --- measuring ----------------------------------------------------------

class CommandFailed(Exception):
    pass


def measure(argv, stdout_path=None, messages=None):
    """Runs argv under GNU time and returns (wall seconds, peak resident set
    in KiB). Standard output goes to stdout_path (or nowhere), standard error
    is kept for the failure message, and appended to the list `messages`
    when one is given."""
    usage = measure_usage(argv, stdout_path, messages)
    return usage.seconds, usage.kib


class Usage:
    """What one run took: wall seconds, processor seconds (user and system,
    all threads), peak resident set in KiB."""

    def __init__(self, seconds, cpu_seconds, kib):
        self.seconds, self.cpu_seconds, self.kib = seconds, cpu_seconds, kib


def measure_usage(argv, stdout_path=None, messages=None):
    """measure(), also with the processor time: a Usage."""
    with tempfile.NamedTemporaryFile(prefix="bench-time-", dir=BUILD, delete=False) as report:
        report_path = Path(report.name)
    try:
        out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            done = subprocess.run([GNU_TIME, "-v", "-o", str(report_path), *argv], stdout=out,
                                  stderr=subprocess.PIPE)
            seconds = time.perf_counter() - start
        finally:
            if stdout_path:
                out.close()
        if messages is not None:
            messages.append(done.stderr.decode(errors="replace"))
        if done.returncode != 0:
            raise CommandFailed(f"{' '.join(argv)} exited with {done.returncode}: "
                                f"{done.stderr.decode(errors='replace').strip()[-500:]}")
        report_text = report_path.read_text()

        def field(pattern, convert):
            match = re.search(pattern, report_text)
            return convert(match.group(1)) if match else convert("0")

        cpu = field(r"User time \(seconds\): ([\d.]+)", float) + field(r"System time \(seconds\): ([\d.]+)", float)
        return Usage(seconds, cpu, field(r"Maximum resident set size \(kbytes\): (\d+)", int))
    finally:
        report_path.unlink(missing_ok=True)


def same_file(a, b):
    return subprocess.run(["cmp", "-s", str(a), str(b)]).returncode == 0


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def parse_list(text):
    return [item for item in text.split(",") if item]
