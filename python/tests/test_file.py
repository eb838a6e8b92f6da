"""zubrix.open and ZubrixFile: as lzma.open and lzma.LZMAFile behave, with
tarfile and shutil."""
import array
import io
import lzma
import os
import shutil
import tarfile

import pytest

import zubrix

SEGMENT = 1000

# Each operation's result, on a zubrix and an xz file of the same data, must
# be the same.
OPERATIONS = [
    lambda f: f.read(10),
    lambda f: f.readline(),
    lambda f: f.readline(3),
    lambda f: f.tell(),
    lambda f: f.seek(2500),
    lambda f: f.read(7),
    lambda f: f.seek(-100, io.SEEK_CUR),  # backward: read again from the start
    lambda f: f.readinto(bytearray(50)),
    lambda f: f.seek(1200, io.SEEK_CUR),
    lambda f: f.peek(1)[:1],
    lambda f: f.readlines(2),
    lambda f: f.seek(-30, io.SEEK_END),
    lambda f: f.read(),
    lambda f: f.read(5),
    lambda f: f.seek(10**6),  # past the end stops at the end
    lambda f: f.seek(0),
    lambda f: list(f)[-3:],
    lambda f: (f.readable(), f.writable(), f.seekable()),
]


def test_reading_as_lzma_file_reads(text):
    archive = zubrix.compress(text, 0, segment_size=SEGMENT)
    with zubrix.open(io.BytesIO(archive)) as ours, lzma.open(io.BytesIO(lzma.compress(text))) as theirs:
        for number, operation in enumerate(OPERATIONS):
            assert operation(ours) == operation(theirs), f"operation {number}"
    assert ours.closed
    for method in (ours.read, ours.readline, ours.tell):
        with pytest.raises(ValueError):
            method()


@pytest.mark.parametrize("mode", ["w", "wb", "x", "xb"])
def test_writing_and_reading_a_file(tmp_path, sample, mode):
    path = tmp_path / "data.zbx"
    with zubrix.open(path, mode, 0, segment_size=SEGMENT) as f:
        assert f.write(sample) == len(sample)
        assert f.write(array.array("I", [1, 2, 3])) == 12
        assert f.tell() == len(sample) + 12
        with pytest.raises(io.UnsupportedOperation):
            f.read()
    expected = sample + array.array("I", [1, 2, 3]).tobytes()
    assert path.read_bytes() == zubrix.compress(expected, 0, segment_size=SEGMENT)
    for name in (path, str(path), os.fsencode(path)):
        with zubrix.open(name) as f:
            assert f.read() == expected
            assert f.name == str(path) or f.name == os.fsencode(path)


class _SevenBytesAtATime(io.RawIOBase):
    """A raw file that takes at most 7 bytes a write, as a socket may."""

    def __init__(self):
        self.taken = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.taken += bytes(b[:7])
        return min(len(b), 7)


def test_a_file_that_takes_part_of_each_write_gets_the_whole_archive(sample):
    raw = _SevenBytesAtATime()
    with zubrix.open(raw, "wb", 0, segment_size=SEGMENT) as f:
        f.write(sample)
    assert bytes(raw.taken) == zubrix.compress(sample, 0, segment_size=SEGMENT)


def test_modes_create_append_and_refuse(tmp_path, text):
    path = tmp_path / "data.zbx"
    with zubrix.open(path, "ab", 0) as f:
        f.write(text[:100])
    with pytest.raises(FileExistsError):
        zubrix.open(path, "xb")
    with zubrix.open(path, "a", 0) as f:
        f.write(text[100:300])
    with zubrix.open(path) as f:
        assert f.read() == text[:300]
    with zubrix.open(path, "wb", 0) as f:
        f.write(b"new")
    assert zubrix.decompress(path.read_bytes()) == b"new"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: zubrix.open(p, "rw"), ValueError),
        (lambda p: zubrix.open(p, "rbt"), ValueError),
        (lambda p: zubrix.open(p, "rb", encoding="utf-8"), ValueError),
        (lambda p: zubrix.open(p, "wb", newline="\n"), ValueError),
        (lambda p: zubrix.open(p, "wb", 12), ValueError),
        (lambda p: zubrix.open(p, "wb", "9"), TypeError),
        (lambda p: zubrix.open(42, "rb"), TypeError),
        (lambda p: zubrix.ZubrixFile(p, "wt"), ValueError),
        (lambda p: zubrix.open(p / "missing"), FileNotFoundError),
    ],
)
def test_bad_arguments(tmp_path, call, error):
    with pytest.raises(error):
        call(tmp_path)


def test_text_mode(tmp_path):
    path = tmp_path / "text.zbx"
    lines = ["première ligne\n", "zweite Zeile\r\n", "last, no newline"]
    with zubrix.open(path, "wt", 0, encoding="utf-8", newline="") as f:
        f.writelines(lines)
    with zubrix.open(path, "rt", encoding="utf-8", newline="") as f:
        assert f.readlines() == lines
    with zubrix.open(path, "rt", encoding="utf-8") as f:  # universal newlines
        assert f.read() == "".join(lines).replace("\r\n", "\n")
    with zubrix.open(path, "rt", encoding="latin-1", errors="strict") as f:
        assert f.read() != "".join(lines)


def test_concatenated_archives_read_as_one(text):
    archive = zubrix.compress(text[:500], 0) + zubrix.compress(text[500:2000], 0, segment_size=SEGMENT)
    with zubrix.open(io.BytesIO(archive)) as f:
        assert f.read() == text[:2000]
    with zubrix.open(io.BytesIO(archive)) as f:
        assert [f.read(300) for _ in range(8)] == [text[i : min(i + 300, 2000)] for i in range(0, 2400, 300)]


@pytest.mark.parametrize("cut", [1, 20, -1])
def test_a_cut_or_damaged_file_raises(text, cut):
    archive = zubrix.compress(text[:3000], 0, segment_size=SEGMENT)
    with zubrix.open(io.BytesIO(archive[:cut])) as f:
        with pytest.raises(zubrix.ZubrixError):
            f.read()
    damaged = bytearray(archive)
    damaged[len(archive) // 2] ^= 1
    with zubrix.open(io.BytesIO(bytes(damaged))) as f:
        with pytest.raises(zubrix.ZubrixError):
            while f.read(100):
                pass


def verified_segments(archive, damaged_at):
    """The bytes of the segments of an archive whose frames all lie before
    damaged_at: what a reader must give out before it fails."""
    verified, at = 0, 17
    while (length := int.from_bytes(archive[at : at + 8], "big")) != 0:
        at += 28 + int.from_bytes(archive[at + 8 : at + 16], "big")
        if at > damaged_at:
            break
        verified += length
    return verified


class Unseekable(io.RawIOBase):
    """A file object that reads forward only, as a pipe does."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self.data.readinto(b)


@pytest.mark.parametrize("size", [100, 1000, 10**6])
@pytest.mark.parametrize("source", [io.BytesIO, Unseekable])
def test_a_cut_or_damaged_file_gives_every_verified_segment_then_raises(text, source, size):
    """As LZMAFile: reads of any size hand out all that was verified before
    the damage, and only the read after them raises; reading all at once
    raises, as a short result would pass for the whole. A file that can
    seek is read by segments, one that cannot from its start."""
    data = text[:2000]
    archive = zubrix.compress(data, 0, segment_size=200)
    damaged = []
    for cut in [100, 250, 1000]:
        damaged.append((archive[:-cut], len(archive) - cut))
    for position in [600, 1100, len(archive) - 20]:
        flipped = bytearray(archive)
        flipped[position] ^= 0x40
        damaged.append((bytes(flipped), position))
    for bad, position in damaged:
        expected = data[: verified_segments(archive, position)]
        with zubrix.open(source(bad)) as f:
            got = b""
            with pytest.raises(zubrix.ZubrixError):
                while piece := f.read(size):
                    got += piece
            assert got == expected, position
            with pytest.raises(zubrix.ZubrixError):
                f.read(size)
        with zubrix.open(source(bad)) as f:
            with pytest.raises(zubrix.ZubrixError):
                f.read()


def test_a_level_is_refused_when_reading(text):
    archive = io.BytesIO(zubrix.compress(text[:100], 0))
    for level in [10, 99, 6]:
        with pytest.raises(ValueError):
            zubrix.open(archive, "rb", level)
        with pytest.raises(ValueError):
            zubrix.ZubrixFile(archive, level=level)
    with zubrix.open(archive, "rb") as f:
        assert f.read() == text[:100]


# A hostile frame: 1 MiB segments at digit 0, a frame declaring 12,582,968
# coded bytes (the longest the encoder makes of 1 MiB), junk after the
# segment's own header, its first block already bad.
HOSTILE_HEAD = bytes.fromhex(
    "6b5a73013000000000001000006837e2be00000000001000000000000000c0003800000000000000008798af4b"
    "6b5a613000100000"
)


class _Hostile(io.RawIOBase):
    """The hostile frame as a file, counting the bytes it hands out."""

    def __init__(self):
        self.served = 0
        self.length = 17 + 28 + 12_582_968

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.length - self.served)
        head = HOSTILE_HEAD[self.served : self.served + n]
        buffer[:n] = head + b"\x55" * (n - len(head))
        self.served += n
        return n


def test_a_hostile_frame_fails_before_its_coded_bytes_are_read():
    # Its 12 MiB do not fit beside the model (7 MiB) and the segment within
    # the limit: they are decoded as they come, and the first block fails.
    for read in (lambda source: zubrix.open(source, memory_limit=12 << 20).read(),
                 lambda source: zubrix.ZubrixDecompressor(memory_limit=12 << 20).decompress(source.read(1 << 20))):
        source = _Hostile()
        with pytest.raises(zubrix.ZubrixError, match="Archive error: x=555555 n=524288 at 56"):
            read(source)
        assert source.served <= 1 << 20


def test_tarfile_and_copyfileobj(tmp_path, text):
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.txt").write_bytes(text)
    (tmp_path / "tree" / "empty").write_bytes(b"")
    archive = tmp_path / "tree.tar.zbx"
    with zubrix.open(archive, "wb", 0) as f, tarfile.open(fileobj=f, mode="w|") as tar:
        tar.add(tmp_path / "tree", arcname="tree")
    with zubrix.open(archive, "rb") as f, tarfile.open(fileobj=f, mode="r|") as tar:
        tar.extractall(tmp_path / "out")
    assert (tmp_path / "out" / "tree" / "a.txt").read_bytes() == text
    assert (tmp_path / "out" / "tree" / "empty").read_bytes() == b""

    with zubrix.open(archive) as source, open(tmp_path / "tree.tar", "wb") as target:
        shutil.copyfileobj(source, target)
    with open(tmp_path / "tree.tar", "rb") as source, zubrix.open(tmp_path / "copy.zbx", "wb", 0) as target:
        shutil.copyfileobj(source, target)
    assert (tmp_path / "copy.zbx").read_bytes() == archive.read_bytes()


def test_an_unseekable_file_reads_forward_only(text):
    with zubrix.open(Unseekable(zubrix.compress(text, 0))) as f:
        assert not f.seekable()
        assert f.read(10) == text[:10]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
