"""The coders: compress(), decompress(), ZubrixCompressor and
ZubrixDecompressor, against each other and against the zubrix program."""
import _thread
import random
import subprocess
import sys
import signal
import threading
import time

import pytest

import zubrix

SEGMENT = 1000  # small segments, so that a few kilobytes make several


def feed_compressor(data, piece, **options):
    compressor = zubrix.ZubrixCompressor(0, **options)
    out = [compressor.compress(data[i : i + piece]) for i in range(0, len(data), piece)]
    return b"".join(out) + compressor.flush()


def feed_decompressor(archive, piece, max_length=-1):
    """The decompressor fed piece bytes at a time until its end, drained
    max_length bytes at a time: the data, the decompressor and the bytes
    after the archive."""
    decompressor = zubrix.ZubrixDecompressor()
    out = []
    for i in range(0, len(archive), piece):
        out.append(decompressor.decompress(archive[i : i + piece], max_length))
        while not decompressor.needs_input and not decompressor.eof:
            out.append(decompressor.decompress(b"", max_length))
        if decompressor.eof:
            return b"".join(out), decompressor, decompressor.unused_data + archive[i + piece :]
    return b"".join(out), decompressor, b""


def test_round_trip_through_the_coders(sample):
    archive = zubrix.compress(sample, 0)
    assert archive[:3] == b"kZs"
    assert zubrix.decompress(archive) == sample
    assert zubrix.decompress(bytearray(archive)) == sample
    assert zubrix.decompress(memoryview(archive)) == sample
    data, decompressor, unused = feed_decompressor(archive, len(archive) or 1)
    assert data == sample and decompressor.eof and unused == b""


@pytest.mark.parametrize(
    "arguments, options",
    [
        (["-S", "96M", "0"], {}),
        (["-S", str(SEGMENT), "0"], {"segment_size": SEGMENT}),
        (["-S", str(SEGMENT), "-T", "3", "0"], {"segment_size": SEGMENT, "threads": 3}),
        (["-S", "4096", "1"], {"segment_size": 4096, "level": 1}),
    ],
)
def test_archives_are_the_programs(run_program, text, arguments, options):
    options = dict(options)
    level = options.pop("level", 0)
    expected = run_program(arguments, text)
    assert zubrix.compress(text, level, **options) == expected
    assert zubrix.compress(text, level, **{**options, "threads": 1}) == expected
    assert zubrix.decompress(expected) == text


def test_the_single_form_of_the_program_is_read(run_program, sample):
    archive = run_program(["0"], sample)
    assert archive[:3] == b"kZa"
    assert zubrix.decompress(archive) == sample
    assert feed_decompressor(archive + b"after", 7)[::2] == (sample, b"after")


@pytest.mark.parametrize("piece", [1, 7, 999, 1 << 20])
def test_pieces_of_any_size(text, piece):
    archive = zubrix.compress(text, 0, segment_size=SEGMENT)
    assert feed_compressor(text, piece, segment_size=SEGMENT) == archive
    data, decompressor, unused = feed_decompressor(archive, piece)
    assert data == text and decompressor.eof and unused == b""


@pytest.mark.parametrize("max_length", [0, 1, 333, SEGMENT, 1 << 20])
def test_max_length_bounds_each_call(text, max_length):
    archive = zubrix.compress(text, 0, segment_size=SEGMENT)
    decompressor = zubrix.ZubrixDecompressor()
    pieces = [decompressor.decompress(archive, max_length)]
    assert len(pieces[0]) <= max_length
    for _ in range(len(text) + 2):
        if decompressor.eof:
            break
        if max_length == 0:
            pieces.append(decompressor.decompress(b""))  # the input was kept
            continue
        assert not decompressor.needs_input
        pieces.append(decompressor.decompress(b"", max_length))
        assert len(pieces[-1]) <= max_length
    assert b"".join(pieces) == text and decompressor.unused_data == b""


@pytest.mark.parametrize("piece", [1, 5, 1 << 20])
def test_bytes_after_the_archive_are_unused(text, piece):
    archive = zubrix.compress(text[:3000], 0, segment_size=SEGMENT)
    data, decompressor, unused = feed_decompressor(archive + b"kZs and more", piece)
    assert data == text[:3000] and decompressor.eof and not decompressor.needs_input
    assert unused == b"kZs and more"
    with pytest.raises(EOFError):
        decompressor.decompress(b"x")


def test_archives_one_after_another(sample, text):
    first, second = zubrix.compress(sample, 0), zubrix.compress(text, 0, segment_size=SEGMENT)
    assert zubrix.decompress(first + second + first) == sample + text + sample
    # An archive that follows must be sound (test_archive_end.py has the rest).
    with pytest.raises(zubrix.ZubrixError):
        zubrix.decompress(first + second[:-1])


def segmented(text):
    return zubrix.compress(text[:5 * SEGMENT], 0, segment_size=SEGMENT)


def check_only_verified_data(archive, expected):
    """Decompresses a damaged or cut archive a piece at a time, as it might
    arrive: it must fail, having given whole sound segments only (all of
    them when only the end of the archive is missing)."""
    decompressor = zubrix.ZubrixDecompressor()
    out = bytearray()
    with pytest.raises(zubrix.ZubrixError) as failure:
        for i in range(0, len(archive), 100):
            out += decompressor.decompress(archive[i : i + 100])
        while not decompressor.eof:
            out += decompressor._finish()
    assert str(failure.value) and isinstance(failure.value.code, int)
    assert len(out) % SEGMENT == 0 and out == expected[: len(out)]
    with pytest.raises(zubrix.ZubrixError):
        zubrix.decompress(archive)
    return failure.value


def test_damaged_archives_fail_with_sound_data_only(text):
    archive = segmented(text)
    for position in random.Random(3).sample(range(len(archive)), 24):
        damaged = bytearray(archive)
        damaged[position] ^= 0x10
        check_only_verified_data(bytes(damaged), text[: 5 * SEGMENT])


def test_cut_archives_fail_with_sound_data_only(text):
    archive = segmented(text)
    for length in [0, 1, 3, 8, 40, len(archive) // 2, len(archive) - 1]:
        check_only_verified_data(archive[:length], text[: 5 * SEGMENT])


@pytest.mark.parametrize(
    "data, code",
    [
        (b"plain text", 7),  # not an archive
        (b"kZa\x0c" + b"\x00" * 40, None),  # no digit 12
    ],
)
def test_what_is_no_archive_fails(data, code):
    with pytest.raises(zubrix.ZubrixError) as failure:
        zubrix.decompress(data)
    assert code is None or failure.value.code == code
    assert str(failure.value) == failure.value.args[0]


def test_zubrix_error_is_an_exception():
    assert issubclass(zubrix.ZubrixError, Exception)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: zubrix.compress(b"", 10), ValueError),
        (lambda: zubrix.compress(b"", -1), ValueError),
        (lambda: zubrix.compress(b"", "6"), TypeError),
        (lambda: zubrix.compress(b"", 1.5), TypeError),
        (lambda: zubrix.compress("text", 0), TypeError),
        (lambda: zubrix.compress(b"", 0, threads=-1), ValueError),
        (lambda: zubrix.compress(b"", 0, segment_size=0), ValueError),
        (lambda: zubrix.compress(b"", 0, segment_size=1 << 31), ValueError),
        (lambda: zubrix.compress(b"", 0, segment_size="1M"), TypeError),
        (lambda: zubrix.compress(b"", 0, memory_limit=-5), ValueError),
        (lambda: zubrix.ZubrixDecompressor(4), TypeError),
        (lambda: zubrix.ZubrixDecompressor().decompress("text"), TypeError),
        (lambda: zubrix.decompress(None), TypeError),
        (lambda: zubrix.memory_mb(10), ValueError),
    ],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_a_flushed_compressor_is_done():
    compressor = zubrix.ZubrixCompressor(0)
    compressor.flush()
    with pytest.raises(ValueError):
        compressor.compress(b"more")
    with pytest.raises(ValueError):
        compressor.flush()


def test_memory_mb():
    assert [zubrix.memory_mb(level) for level in (0, 6, 9)] == [7, 196, 1540]


def test_threads_share_no_stream_and_code_side_by_side(text):
    """Two threads on one compressor take turns (its lock); others code
    their own streams at the same time."""
    expected = zubrix.compress(text, 0, segment_size=SEGMENT)
    shared = zubrix.ZubrixCompressor(0, segment_size=SEGMENT)
    results, errors = [], []

    def work():
        try:
            results.append(zubrix.decompress(zubrix.compress(text, 0, segment_size=SEGMENT)))
            shared.compress(text[:10])
        except BaseException as error:  # reported below
            errors.append(error)

    workers = [threading.Thread(target=work) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not errors and results == [text] * 4
    assert zubrix.decompress(shared.flush()) == text[:10] * 4
    assert zubrix.compress(text, 0, segment_size=SEGMENT) == expected


def test_other_threads_run_while_a_call_codes():
    """The GIL is released while coding: this thread, asleep when the call
    starts, wakes and runs before the call ends (holding the GIL, the call
    would keep it from waking until then)."""
    compressor = zubrix.ZubrixCompressor(0, threads=1)
    compressor.compress(random.Random(5).randbytes(2 << 20))  # taken in, coded by flush()
    inside, done = threading.Event(), threading.Event()

    def code():
        inside.set()
        compressor.flush()
        done.set()

    worker = threading.Thread(target=code)
    worker.start()
    inside.wait()
    time.sleep(0.05)
    woke_during_the_call = not done.is_set()
    worker.join()
    assert woke_during_the_call


def test_ctrl_c_stops_a_long_call():
    """An interrupt arriving while the coders run stops them within 64 KiB.
    It repeats until seen, so that one landing before the call starts does
    not leave the call running for long; the handler raises only once."""
    data = random.Random(4).randbytes(16 << 20)
    armed, seen = [True], threading.Event()

    def handler(signum, frame):
        if armed.pop() if armed else False:
            raise KeyboardInterrupt

    def interrupt():
        while not seen.wait(0.05):
            _thread.interrupt_main()

    compressor = zubrix.ZubrixCompressor(0, threads=1)
    previous = signal.signal(signal.SIGINT, handler)
    interrupter = threading.Thread(target=interrupt)
    try:
        try:
            interrupter.start()
            compressor.compress(data)
            compressor.flush()
            stopped = False
        except KeyboardInterrupt:
            stopped = True
        assert stopped
    finally:
        seen.set()
        interrupter.join()
        signal.signal(signal.SIGINT, previous)


# A child that codes a large input on the default threads and says "ready"
# just before the call; the test interrupts it there. What it prints next
# tells whether the call ended by the interrupt, and its delay (the time
# from the signal to the exception) is printed by the parent for whoever
# measures it: tests assert no timings.
INTERRUPTED_CHILD = """
import random, signal, sys, zubrix
signal.signal(signal.SIGINT, signal.default_int_handler)  # as from a terminal, whoever started the tests
direction, threads = sys.argv[1], int(sys.argv[2])
data = random.Random(6).randbytes(16 << 20)
if direction == "decompress":
    archive = zubrix.compress(data, 0, segment_size=4 << 20)
print("ready", flush=True)
try:
    if direction == "compress":
        zubrix.compress(data, 0, threads=threads)
    else:
        zubrix.decompress(archive, threads=threads)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("direction, threads", [("compress", 0), ("compress", 2), ("decompress", 0)])
def test_ctrl_c_stops_the_workers_too(direction, threads):
    """SIGINT stops a call whose segments are being coded on worker threads,
    without waiting for them to finish their segments."""
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, direction, str(threads)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        said = child.stdout.readline()
        print(f"{direction}, threads={threads}: interrupted {time.monotonic() - sent:.3f} s after SIGINT")
        assert said == "interrupted\n"
        assert child.wait() == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
