"""What follows an archive: every entry point that restores a whole input
(decompress, open().read(), python3 -m zubrix -dc) fails on bytes after an
archive that begin no other, as the program does, so that an archive which
ended early never passes for a whole one. A single-form archive records no
end of its own: a size field lowered onto a block boundary ends it there."""
import io
import os
import random
import struct
import subprocess
import sys

import pytest

import zubrix

ARCHIVE_ERROR, DAMAGED_ARCHIVE = 10, 17


def single_form(data):
    """The archive of data in the single form: the one segment of a
    segmented archive, cut out of its frame (header 17 bytes, frame header
    28, the coded length at offset 8 of the frame)."""
    segmented = zubrix.compress(data, 0, segment_size=len(data))
    (coded,) = struct.unpack(">Q", segmented[25:33])
    archive = segmented[45 : 45 + coded]
    assert archive[:3] == b"kZa" and struct.unpack(">I", archive[4:8]) == (len(data),)
    return archive


@pytest.fixture(scope="module")
def single():
    """300,000 bytes and their single-form archive."""
    data = (random.Random(5).randbytes(100_000) + b"text " * 40_000)[:300_000]
    return data, single_form(data)


def lowered(archive, size):
    return archive[:4] + struct.pack(">I", size) + archive[8:]


def flipped(archive, bit):
    damaged = bytearray(archive)
    damaged[bit // 8] ^= 1 << bit % 8
    return bytes(damaged)


def restore_ways(tmp_path):
    """Each whole-input entry point of the module, as a function of the bytes."""

    def from_file(data):
        with zubrix.open(io.BytesIO(data)) as f:
            return f.read()

    def from_small_reads(data):
        with zubrix.open(io.BytesIO(data)) as f:
            return b"".join(iter(lambda: f.read(1000), b""))

    def from_command(data):
        path = tmp_path / "in.zbx"
        path.write_bytes(data)
        done = subprocess.run([sys.executable, "-m", "zubrix", "-dc", str(path)], capture_output=True)
        if done.returncode != 0:
            assert done.returncode == 1 and done.stderr.startswith(f"zubrix: {path}: ".encode())
            raise zubrix.ZubrixError(done.stderr.decode().removeprefix(f"zubrix: {path}: ").rstrip("\n"))
        return done.stdout

    return {"decompress": zubrix.decompress, "open": from_file, "open, small reads": from_small_reads,
            "-m zubrix -dc": from_command}


def test_a_lowered_size_field_fails_everywhere(single, tmp_path):
    data, archive = single
    ways = restore_ways(tmp_path)
    for size in range(65536, 262145, 65536):
        cut = lowered(archive, size)
        decompressor = zubrix.ZubrixDecompressor()
        assert decompressor.decompress(cut) == data[:size]
        # What the decompressor alone can tell: the archive ended, unproven.
        assert decompressor.eof and not decompressor.end_verified and decompressor.unused_data
        position = len(cut) - len(decompressor.unused_data)
        for name, restore in ways.items():
            for after in (b"", archive):  # alone, or with a sound archive after it
                with pytest.raises(zubrix.ZubrixError) as failure:
                    restore(cut + after)
                assert str(failure.value) == f"Archive error: x=1000 n=0 at {position}", (size, name)
                assert name == "-m zubrix -dc" or failure.value.code == ARCHIVE_ERROR


def test_a_damaged_signature_after_an_archive_fails_everywhere(tmp_path):
    ways = restore_ways(tmp_path)
    first = zubrix.compress(b"first " * 1000, 0)
    archive = single_form(b"single " * 1000)
    second = zubrix.compress(b"second " * 1000, 0)
    decompressor = zubrix.ZubrixDecompressor()
    decompressor.decompress(first + second)
    assert decompressor.eof and decompressor.end_verified
    for leading, message, code in [(first, f"Archive damaged at {len(first)}", DAMAGED_ARCHIVE),
                                   (archive, f"Archive error: x=1000 n=0 at {len(archive)}", ARCHIVE_ERROR)]:
        for bit in range(24):
            for name, restore in ways.items():
                if name == "-m zubrix -dc" and bit % 8:
                    continue  # a few runs of the command suffice
                with pytest.raises(zubrix.ZubrixError) as failure:
                    restore(leading + flipped(second, bit))
                assert str(failure.value) == message, (bit, name)
                assert name == "-m zubrix -dc" or failure.value.code == code
    # Sound archives one after another, and a part of a signature at the end.
    assert zubrix.decompress(first + archive + second) == b"first " * 1000 + b"single " * 1000 + b"second " * 1000
    for tail in (b"k", b"kZ", b"x"):
        with pytest.raises(zubrix.ZubrixError, match=f"^Archive damaged at {len(first)}$"):
            zubrix.decompress(first + tail)


def test_an_archive_appended_to_with_a_damaged_append_fails(tmp_path):
    path = tmp_path / "log.zbx"
    for line in (b"one\n", b"two\n", b"three\n"):
        with zubrix.open(path, "a", 0) as f:
            f.write(line)
    assert zubrix.open(path).read() == b"one\ntwo\nthree\n"
    whole = path.read_bytes()
    second = len(zubrix.compress(b"one\n", 0))
    path.write_bytes(flipped(whole, 8 * second + 9))
    with zubrix.open(path) as f, pytest.raises(zubrix.ZubrixError, match=f"^Archive damaged at {second}$"):
        f.read()
    with zubrix.open(path) as f:
        assert f.read(4) == b"one\n"
        # The failure stays: a second read does not pass for the end.
        for _ in range(2):
            with pytest.raises(zubrix.ZubrixError, match=f"^Archive damaged at {second}$"):
                f.read()


def test_the_messages_are_the_programs(single, tmp_path):
    program = os.environ.get("ZUBRIX_PROGRAM")
    if not program:
        pytest.skip("ZUBRIX_PROGRAM does not name the zubrix program")
    _, archive = single
    first = zubrix.compress(b"first " * 1000, 0)
    for data in (lowered(archive, 131072), first + b"x", archive + b"kZ"):
        path = tmp_path / "in.zbx"
        path.write_bytes(data)
        done = subprocess.run([program, "-dc", str(path)], capture_output=True)
        with pytest.raises(zubrix.ZubrixError) as failure:
            zubrix.decompress(data)
        assert done.returncode == 1 and done.stderr.decode() == f"zubrix: {path}: {failure.value}\n"
