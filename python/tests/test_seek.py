"""Random access: SeekableReader, and ZubrixFile.seek() on a seekable
segmented archive, which goes straight to the segment and decodes nothing
before it."""

import io
import tarfile

import pytest

import zubrix

from conftest import _text

SEGMENT = 16384  # larger than the file object's buffer, so that a small read needs one segment
DATA = _text(12 * SEGMENT + 777, 7)
ARCHIVE = zubrix.compress(DATA, 0, segment_size=SEGMENT)


class Recording(io.RawIOBase):
    """A file object over bytes that keeps the ranges read from it."""

    def __init__(self, data):
        self._file = io.BytesIO(data)
        self.reads = []

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self._file.seek(offset, whence)

    def tell(self):
        return self._file.tell()

    def readinto(self, b):
        start = self._file.tell()
        got = self._file.readinto(b)
        if got:
            self.reads.append((start, start + got))
        return got

    def coded_reads(self):
        """The reads longer than a frame walk's: coded bytes of segments."""
        return [read for read in self.reads if read[1] - read[0] > 32]


def segments_read(recording, reader_segments):
    """The numbers of the segments whose coded bytes were read."""
    starts = {segment.frame_offset + 28: number for number, segment in enumerate(reader_segments)}
    return sorted(starts[start] for start, _ in recording.coded_reads())


def test_the_reader_lists_the_segments_and_reads_any_range_verified(tmp_path):
    path = tmp_path / "a.zbx"
    path.write_bytes(ARCHIVE)
    for source in (path, str(path), io.BytesIO(ARCHIVE)):
        reader = zubrix.SeekableReader(source, threads=2)
        assert reader.size == reader.indexed_size == len(DATA)
        segments = reader.segments()
        assert len(segments) == 13
        assert segments[12] == zubrix.Segment((12 * SEGMENT, 777, segments[12].frame_offset, segments[12].coded_length))
        assert [s.data_offset for s in segments] == [n * SEGMENT for n in range(13)]
        for offset, length in [(0, 1), (SEGMENT - 1, 2), (5 * SEGMENT, SEGMENT), (100, 9 * SEGMENT),
                               (len(DATA) - 3, 100), (len(DATA), 5), (10**12, 5), (77, 0)]:
            assert reader.read(offset, length) == DATA[offset : offset + length]
        buffer = bytearray(10)
        assert reader.readinto(SEGMENT - 5, buffer) == 10
        assert buffer == DATA[SEGMENT - 5 : SEGMENT + 5]


def test_damage_fails_only_the_reads_that_need_it():
    segments = zubrix.SeekableReader(io.BytesIO(ARCHIVE)).segments()
    damaged = bytearray(ARCHIVE)
    damaged[segments[5].frame_offset + 28 + 50] ^= 0x40
    reader = zubrix.SeekableReader(io.BytesIO(bytes(damaged)))
    assert reader.read(4 * SEGMENT, SEGMENT) == DATA[4 * SEGMENT : 5 * SEGMENT]
    assert reader.read(6 * SEGMENT, 100) == DATA[6 * SEGMENT : 6 * SEGMENT + 100]
    with pytest.raises(zubrix.ZubrixError):
        reader.read(5 * SEGMENT + 10, 10)
    with pytest.raises(zubrix.ZubrixError):
        reader.read(4 * SEGMENT, 2 * SEGMENT)  # nothing of a range that is not whole

    # Cut: the frames before the cut stay readable; the size is not known.
    cut = zubrix.SeekableReader(io.BytesIO(ARCHIVE[: segments[9].frame_offset]))
    assert cut.indexed_size == 9 * SEGMENT
    with pytest.raises(zubrix.ZubrixError, match="Unexpected end of archive"):
        cut.size
    assert cut.read(8 * SEGMENT, 10) == DATA[8 * SEGMENT : 8 * SEGMENT + 10]
    with pytest.raises(zubrix.ZubrixError, match="Unexpected end of archive"):
        cut.read(9 * SEGMENT - 1, 2)
    # Through a file object: every verified byte, then the failure.
    with zubrix.open(io.BytesIO(ARCHIVE[: segments[9].frame_offset])) as file:
        pieces = []
        with pytest.raises(zubrix.ZubrixError, match="Unexpected end of archive"):
            while piece := file.read1(5000):
                pieces.append(piece)
        assert b"".join(pieces) == DATA[: 9 * SEGMENT]


def test_the_single_form_and_other_inputs_are_refused_or_read_from_the_start():
    # A segment's coded bytes are an archive of the single form.
    one = zubrix.compress(DATA, 0, segment_size=len(DATA))
    segment = zubrix.SeekableReader(io.BytesIO(one)).segments()[0]
    single = one[segment.frame_offset + 28 : segment.frame_offset + 28 + segment.coded_length]
    with pytest.raises(zubrix.ZubrixError) as refused:
        zubrix.SeekableReader(io.BytesIO(single))
    assert refused.value.code == zubrix._zubrix.ZUBRIX_ERROR_NOT_SEEKABLE
    with zubrix.open(io.BytesIO(single)) as file:  # by decoding, as before
        file.seek(5 * SEGMENT)
        assert file.read(10) == DATA[5 * SEGMENT : 5 * SEGMENT + 10]
    with pytest.raises(zubrix.ZubrixError) as refused:
        zubrix.SeekableReader(io.BytesIO(b"not an archive at all"))
    assert refused.value.code == 7
    with pytest.raises(FileNotFoundError):
        zubrix.SeekableReader("/nonexistent/a.zbx")
    with pytest.raises(ValueError):
        zubrix.SeekableReader(io.BytesIO(ARCHIVE), cache_size=0)


def test_seek_goes_straight_to_the_segment_and_the_end_is_known_without_decoding():
    recording = Recording(ARCHIVE)
    segments = zubrix.SeekableReader(io.BytesIO(ARCHIVE)).segments()
    with zubrix.open(recording, threads=1) as file:
        assert file.seek(0, io.SEEK_END) == len(DATA)
        assert file.tell() == len(DATA)
        assert recording.coded_reads() == []  # the frame headers alone
        file.seek(7 * SEGMENT + 100)
        assert file.read(50) == DATA[7 * SEGMENT + 100 : 7 * SEGMENT + 150]
        assert segments_read(recording, segments) == [7]
        assert file.tell() == 7 * SEGMENT + 150
        file.seek(-SEGMENT, io.SEEK_CUR)
        assert file.read(SEGMENT) == DATA[6 * SEGMENT + 150 : 7 * SEGMENT + 150]
        assert segments_read(recording, segments) == [6, 7]  # 7 from the cache
        file.seek(11 * SEGMENT)
        assert file.read() == DATA[11 * SEGMENT :]
        assert segments_read(recording, segments) == [6, 7, 11, 12]


@pytest.mark.parametrize("threads", [1, 3, 0])
def test_reading_on_gives_every_byte_on_any_threads(threads):
    with zubrix.open(io.BytesIO(ARCHIVE), threads=threads) as file:
        pieces = []
        while piece := file.read(1000):
            pieces.append(piece)
        assert b"".join(pieces) == DATA
        file.seek(3)
        assert file.readline() == DATA[3 : DATA.index(b"\n", 3) + 1]


def test_a_tar_member_reads_only_its_segments():
    members = {f"m{number}.txt": _text(3 * SEGMENT + 100 * number, 20 + number) for number in range(6)}
    plain = io.BytesIO()
    with tarfile.open(fileobj=plain, mode="w") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    index = {info.name: info for info in tarfile.open(fileobj=io.BytesIO(plain.getvalue())).getmembers()}
    archive = zubrix.compress(plain.getvalue(), 0, segment_size=SEGMENT)
    segments = zubrix.SeekableReader(io.BytesIO(archive)).segments()
    recording = Recording(archive)
    with zubrix.open(recording, threads=1) as file:
        tar = tarfile.open(fileobj=file, mode="r:")
        member = index["m4.txt"]
        assert tar.extractfile(member).read() == members["m4.txt"]
    first, last = member.offset_data // SEGMENT, (member.offset_data + member.size - 1) // SEGMENT
    assert segments_read(recording, segments) == [0] + list(range(first, last + 1))
