"""Coders across os.fork(): one that began coding in the parent raises
ZubrixError in the child at once, is freed without waiting and lets the
child exit, while coders made in the child work and the parent's goes on.
Each case runs in a child that the test forks and waits for, with a time
limit, as a hang is the fault these tests catch."""
import os
import signal
import subprocess
import sys
import time
import warnings

import pytest

import zubrix

FORKED = 23  # ZUBRIX_ERROR_FORKED
DATA = b"".join(b"line %d of the parent's data\n" % i for i in range(300))


def wait_for(pid, limit=20.0):
    """The exit status of the child pid, or None when it did not end within
    limit seconds (it is killed then: that pid alone)."""
    assert pid > 0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def in_child(action):
    """Runs action() in a forked child, which ends with os._exit(): 0 when
    action returned, 1 when it raised; the child's status."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            action()
            status = 0
        finally:
            os._exit(status)
    return wait_for(pid)


def round_trip():
    archive = zubrix.compress(DATA, 0, threads=2, segment_size=1000)
    assert zubrix.decompress(archive, threads=2) == DATA


def fails_forked(call):
    with pytest.raises(zubrix.ZubrixError) as failure:
        call()
    assert failure.value.code == FORKED and "fork()" in str(failure.value)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("touch", ["code", "end", "free"])
def test_a_compressor_started_before_fork(threads, touch):
    compressor = zubrix.ZubrixCompressor(0, threads=threads, segment_size=1000)
    archive = compressor.compress(DATA[:4500])

    def child():
        nonlocal compressor
        if touch == "code":
            fails_forked(lambda: compressor.compress(b"more"))
            fails_forked(lambda: compressor.compress(b"more"))
        elif touch == "end":
            fails_forked(compressor.flush)
        compressor = None  # freed here
        round_trip()

    assert in_child(child) == 0
    archive += compressor.compress(DATA[4500:]) + compressor.flush()
    assert zubrix.decompress(archive) == DATA


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("touch", ["code", "end", "free"])
def test_a_decompressor_started_before_fork(threads, touch):
    archive = zubrix.compress(DATA, 0, segment_size=1000)
    decompressor = zubrix.ZubrixDecompressor(threads=threads)
    restored = decompressor.decompress(archive[:700])

    def child():
        nonlocal decompressor
        if touch == "code":
            fails_forked(lambda: decompressor.decompress(archive[700:800]))
        elif touch == "end":
            fails_forked(decompressor._finish)
        decompressor = None
        round_trip()

    assert in_child(child) == 0
    restored += decompressor.decompress(archive[700:])
    assert restored == DATA and decompressor.eof


# The child ends as a program does, by leaving the script: the interpreter
# frees the coders still alive, the parent's among them.
NORMAL_EXIT = r"""
import os, signal, sys, time, warnings
import zubrix
compressor = zubrix.ZubrixCompressor(0, threads=2, segment_size=1000)
compressor.compress(b"x" * 5000)
decompressor = zubrix.ZubrixDecompressor()
decompressor.decompress(zubrix.compress(b"y" * 5000, 0, segment_size=1000)[:300])
reader = zubrix.open(sys.argv[1])
reader.read(10)
warnings.simplefilter("ignore", DeprecationWarning)
pid = os.fork()
if pid == 0:
    sys.exit(0)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done == pid:
        sys.exit(os.waitstatus_to_exitcode(status))
    time.sleep(0.01)
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
sys.exit("the child did not exit")
"""


def test_a_child_exits_normally_with_the_parents_coders_alive(tmp_path):
    path = tmp_path / "data.zbx"
    path.write_bytes(zubrix.compress(DATA, 0, segment_size=1000))
    done = subprocess.run([sys.executable, "-c", NORMAL_EXIT, str(path)], capture_output=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
