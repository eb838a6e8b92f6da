"""zubrix on a Dask cluster: one archive coded by many machines.

    compress(source, target, client, level=6, segment_size=...)
        the archive `zubrix -S SIZE LEVEL source target` writes, byte for
        byte, its segments coded by the cluster's workers
    decompress(source, target, client)
        the data of an archive, its segments restored by the workers, each
        verified before it is written; the target appears only once the
        whole archive has checked
    read_bytes(url, lines=False), read_text(url)
        a dask.bag over the segments of one archive: each partition is one
        segment's data (or the whole lines that start in it), decoded on
        whichever worker gets it
    segments(url)
        where the segments of an archive are, from its frame headers alone
    register(client)
        makes the workers import zubrix, so that fsspec (and with it
        dask.bag.read_text, dask.dataframe.read_csv) knows the compression
        "zbx" there too

source and target are paths on storage that every worker sees under the
same name (a shared file system), or fsspec URLs. The segments are read by
the workers themselves: the input does not travel through the client, which
receives the coded segments (compressing) or only their verdicts
(decompressing), writes the frames in order and hashes the archive for its
trailer. docs/distributed.md tells how to run a cluster, how a task's
memory is declared to Dask (the worker resource "zubrix_model") and what it
costs against the program.

This module needs Dask's distributed package (Debian: python3-distributed);
importing it without raises ImportError.
"""

import builtins
import contextlib
import math
import os
import struct
import tempfile
import uuid

import dask
import dask.bag
from distributed import as_completed, default_client

from . import SeekableReader, ZubrixError, ZubrixFile
from ._zubrix import _compress_segment, _decompress_segment, _Hash, _xxh3_64

__all__ = ["compress", "decompress", "read_bytes", "read_text", "register", "segments", "RESOURCE"]

# The worker resource a task of this module asks one of, when the cluster's
# workers declare it (`dask worker --resources zubrix_model=N`): N models at
# once on that worker, whatever its threads.
RESOURCE = "zubrix_model"

DEFAULT_SEGMENT_SIZE = 96 << 20
_MAX_SEGMENT_SIZE = 2_147_483_646
_VERSION = 1
_HEADER = 17
_FRAME = 28
_TRAILER = 32
_BLOCK_BITS = 524_288
_MASK64 = (1 << 64) - 1
_CHUNK = 1 << 20

# The library's codes (zubrix_c.h) for the failures found here.
_NOT_ARCHIVE, _BAD_MEMORY_OPTION, _SIZE_CHANGED, _SAME_FILE = 7, 8, 6, 4
_UNSUPPORTED_VERSION, _DAMAGED, _CHECKSUM, _UNEXPECTED_END = 16, 17, 18, 19


def _error(code, message):
    error = ZubrixError(message)
    error.code = code
    return error


def _check_value(data, seed=0):
    return _xxh3_64(data, seed & _MASK64) & 0xFFFFFFFF


def _is_url(path):
    return isinstance(path, str) and "://" in path


def _open(path, mode, storage_options=None):
    if _is_url(path):
        import fsspec

        return fsspec.open(path, mode, **(storage_options or {})).open()
    return builtins.open(path, mode)


def _size_of(path, storage_options=None):
    if _is_url(path):
        import fsspec

        fs, _, (name,) = fsspec.get_fs_token_paths(path, storage_options=storage_options)
        return fs.size(name)
    return os.stat(path).st_size


def _read_exactly(f, size, position):
    data = f.read(size)
    if len(data) != size:
        raise _error(_UNEXPECTED_END, f"Unexpected end of archive at {position + len(data)}")
    return data


def _client(client):
    return client if client is not None else default_client()


def _task_resources(client, resources):
    """What each task asks of a worker: {RESOURCE: 1} when resources is
    "auto" and some worker declares RESOURCE, else what is given (None:
    nothing, a worker then runs as many tasks as it has threads)."""
    if resources != "auto":
        return resources
    workers = client.scheduler_info()["workers"].values()
    return {RESOURCE: 1} if any(RESOURCE in w.get("resources", {}) for w in workers) else None


def _slots(client, resources):
    """How many tasks the cluster runs at once."""
    total = 0
    for worker in client.scheduler_info()["workers"].values():
        if resources:
            total += min(int(worker.get("resources", {}).get(name, 0) // amount) for name, amount in resources.items())
        else:
            total += worker.get("nthreads", 1)
    return max(total, 1)


def _cancel(client, futures):
    try:
        client.cancel([f for f in futures if not f.done()])
    except Exception:  # a client that has lost its scheduler: nothing left to cancel
        pass


# A task costs the cluster about 1.5 ms (scheduling and the round trips),
# a segment at 2-5 MB/s a core about 0.3 s a MiB: tasks of at least this much
# input keep that cost below 0.2% (docs/distributed.md).
_TASK_BYTES = 4 << 20


def _per_task(segments_per_task, segment_size, count, slots):
    """The segments a task codes: one each for segments of _TASK_BYTES or
    more, else runs of _TASK_BYTES, but never so few tasks that some of
    the cluster's slots would go without (four for each at least)."""
    if segments_per_task != "auto":
        if not isinstance(segments_per_task, int) or segments_per_task < 1:
            raise ValueError(f"segments_per_task must be a positive number or 'auto', not {segments_per_task!r}")
        return segments_per_task
    return max(1, min(-(-_TASK_BYTES // segment_size), count // (4 * slots)))


def _runs(count, per_task):
    return [range(first, min(first + per_task, count)) for first in range(0, count, per_task)]


# Compressing

def _compress_run(source, segment_size, total, indices, level, threads, storage_options):
    """On a worker: codes the segments `indices` of source, each read from
    the file by this worker. Returns (length, coded bytes, checksum) each."""
    coded = []
    with _open(source, "rb", storage_options) as f:
        for index in indices:
            start = index * segment_size
            length = min(segment_size, total - start)
            f.seek(start)
            data = f.read(length)
            if len(data) != length:
                raise _error(_SIZE_CHANGED, f"{source}: the input changed size while it was compressed")
            coded.append((length, _compress_segment(data, level, threads=threads), _xxh3_64(data)))
            del data
    return coded


class _HashedWriter:
    """Writes to f and hashes what it writes."""

    def __init__(self, f):
        self.f = f
        self.hash = _Hash()
        self.position = 0

    def write(self, data):
        self.hash.update(data)
        self.f.write(data)
        self.position += len(data)


def _segmented_header(level, segment_size):
    header = b"kZs" + bytes((_VERSION, 0x30 + level)) + segment_size.to_bytes(8, "big")
    return header + _check_value(header).to_bytes(4, "big")


def _refuse_same_file(source, target):
    if not _is_url(source) and not _is_url(target) and os.path.exists(target) and os.path.samefile(source, target):
        raise _error(_SAME_FILE, "input and output are the same file")


# Told the name of each temporary output as it is made and None once it is
# renamed or removed: python3 -m zubrix removes it when a signal ends it.
_on_temporary = None


def _note_temporary(name):
    if _on_temporary is not None:
        _on_temporary(name)


class _Output:
    """The target of a run: for a path, a temporary file beside it renamed
    into place by commit(); for a URL, the file itself, removed by
    discard()."""

    def __init__(self, target, storage_options=None):
        self.target = target
        self.storage_options = storage_options
        if _is_url(target):
            self.temporary = None
            self.file = _open(target, "wb", storage_options)
        else:
            folder = os.path.dirname(os.path.abspath(target))
            descriptor, self.temporary = tempfile.mkstemp(
                prefix="." + os.path.basename(target) + ".", suffix=".part", dir=folder)
            _note_temporary(self.temporary)
            self.file = builtins.open(descriptor, "wb")

    def commit(self, source):
        """Puts the output in place, readable by whom a local source may be
        read (else as the umask allows)."""
        self.file.close()
        if self.temporary is not None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 if _is_url(source) else os.stat(source).st_mode & 0o777
            os.chmod(self.temporary, mode & ~umask)
            os.replace(self.temporary, self.target)
            _note_temporary(None)

    def discard(self):
        try:
            self.file.close()
        except OSError:
            pass
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:
                pass
            _note_temporary(None)
        else:
            import fsspec

            try:
                fs, _, (name,) = fsspec.get_fs_token_paths(self.target, storage_options=self.storage_options)
                fs.rm(name)
            except (OSError, FileNotFoundError):
                pass


def compress(source, target, client=None, level=6, segment_size=DEFAULT_SEGMENT_SIZE, *, threads=1,
             resources="auto", segments_per_task="auto", window=None, storage_options=None):
    """Writes to target the archive of source: byte for byte what
    `zubrix -S segment_size level source target` writes.

    source and target are paths that every worker sees (a shared file
    system) or fsspec URLs; client is a distributed.Client (None: the
    default one). Each task codes segments_per_task segments on threads
    threads (1: one core), each worker reading its own byte range of
    source; the client writes the frames in order and hashes the archive
    for its trailer. resources is what a task asks of a worker: "auto"
    asks one RESOURCE ("zubrix_model") when the workers declare it, else
    nothing; or a dict, or None. At most window tasks (None: twice the
    tasks the cluster runs at once) are in flight or waiting to be written,
    which bounds the client's memory to window coded runs. A failed run
    leaves no target: a path is written under a temporary name beside it
    and renamed when complete, a URL removed.
    """
    if not isinstance(level, int) or not 0 <= level <= 9:
        raise ValueError(f"level must be 0..9, not {level!r}")
    if not isinstance(segment_size, int) or not 1 <= segment_size <= _MAX_SEGMENT_SIZE:
        raise ValueError(f"segment_size must be 1..{_MAX_SEGMENT_SIZE} bytes, not {segment_size!r}")
    if not isinstance(threads, int) or threads < 0:
        raise ValueError(f"threads must be 0 (automatic) or a positive number, not {threads!r}")
    client = _client(client)
    resources = _task_resources(client, resources)
    slots = _slots(client, resources)
    window = window or 2 * slots
    total = _size_of(source, storage_options)
    _refuse_same_file(source, target)
    count = math.ceil(total / segment_size)
    runs = _runs(count, _per_task(segments_per_task, segment_size, count, slots))

    output = _Output(target, storage_options)
    token = uuid.uuid4().hex  # names this run's tasks
    futures = []
    try:
        out = _HashedWriter(output.file)
        out.write(_segmented_header(level, segment_size))
        done = as_completed()
        ready = {}
        run_of = {}
        submitted = 0
        previous = 0  # the checksum of the segment before, for the chained seed
        position = 0  # total bytes written so far
        for written in range(len(runs)):
            while submitted < len(runs) and submitted < written + window:
                future = client.submit(_compress_run, source, segment_size, total, runs[submitted], level, threads,
                                       storage_options, resources=resources, priority=-submitted, pure=False,
                                       key=f"zubrix-compress-{submitted}-{token}")
                run_of[future.key] = submitted
                futures.append(future)
                done.add(future)
                submitted += 1
            while written not in ready:
                future = next(done)
                ready[run_of.pop(future.key)] = future.result()  # raises the task's failure
                future.release()
            for offset, (length, coded, checksum) in enumerate(ready.pop(written)):
                index = runs[written].start + offset
                if length != min(segment_size, total - position):
                    raise _error(_SIZE_CHANGED, f"{source}: the input changed size while it was compressed")
                frame = struct.pack(">QQQ", length, len(coded), checksum)
                out.write(frame + _check_value(frame, index + previous).to_bytes(4, "big"))
                out.write(coded)
                previous = checksum
                position += length
        trailer = struct.pack(">QQQ", 0, count, total)
        out.write(trailer)
        output.file.write(out.hash.digest().to_bytes(8, "big"))
        output.commit(source)
    except BaseException:
        _cancel(client, futures)
        output.discard()
        raise


# Decompressing

class _Segment:
    """Where one segment of an archive is, from its frame header."""

    __slots__ = ("index", "frame_offset", "coded_offset", "coded_length", "length", "checksum", "offset", "digit")

    def __init__(self, index, frame_offset, coded_length, length, checksum, offset, digit):
        self.index, self.frame_offset, self.coded_length = index, frame_offset, coded_length
        self.coded_offset = frame_offset + _FRAME
        self.length, self.checksum, self.offset, self.digit = length, checksum, offset, digit

    def __repr__(self):
        return (f"Segment(index={self.index}, offset={self.offset}, length={self.length}, "
                f"frame_offset={self.frame_offset}, coded_length={self.coded_length})")

    def as_tuple(self):
        return (self.index, self.frame_offset, self.coded_length, self.length, self.checksum, self.offset, self.digit)


class _Tail:
    """An archive of the single form at the end: restored by one task, from
    compressed offset `position` to the end of the file, at `offset`."""

    def __init__(self, position, offset):
        self.position, self.offset = position, offset


class _Reader:
    """Reads an archive front to back, hashing every byte (hashed=True) or
    seeking past the coded segments (hashed=False)."""

    def __init__(self, f, hashed):
        self.f, self.hashed = f, hashed
        self.position = 0
        self.hash = None

    def start_hash(self):
        self.hash = _Hash() if self.hashed else None

    def read(self, size):
        data = _read_exactly(self.f, size, self.position)
        self.position += size
        if self.hash is not None:
            self.hash.update(data)
        return data

    def peek_signature(self):
        data = self.f.read(3)
        self.f.seek(self.position)
        return data

    def skip(self, size):
        if self.hashed:
            while size > 0:
                self.read(min(size, _CHUNK))
                size -= min(size, _CHUNK)
        else:
            end = self.f.seek(0, os.SEEK_END)
            if end < self.position + size:
                raise _error(_UNEXPECTED_END, f"Unexpected end of archive at {end}")
            self.position += size
            self.f.seek(self.position)


def _walk(f, hashed):
    """The segments of the archives in f, one after another, then a _Tail
    for an archive of the single form at the end, if any. Checks each
    header and frame as the program does, and with hashed the trailers'
    checksums too; raises ZubrixError at the first failure."""
    reader = _Reader(f, hashed)
    offset = 0  # of the data restored so far
    index = 0
    first = True
    while True:
        signature = reader.peek_signature()
        if not first and signature == b"":
            return
        if signature == b"kZa":
            yield _Tail(reader.position, offset)
            return
        if signature != b"kZs":
            if first:
                raise _error(_NOT_ARCHIVE, "Not a zubrix file")
            raise _error(_DAMAGED, f"Archive damaged at {reader.position}")
        first = False
        start = reader.position
        reader.start_hash()
        header = reader.read(5)
        if header[3] != _VERSION:
            raise _error(_UNSUPPORTED_VERSION, "Unsupported archive version")
        if not 0x30 <= header[4] <= 0x39:
            raise _error(_BAD_MEMORY_OPTION, "Bad memory option (not 0..9)")
        header += reader.read(_HEADER - 5)
        segment_size = int.from_bytes(header[5:13], "big")
        if int.from_bytes(header[13:17], "big") != _check_value(header[:13]) or not 1 <= segment_size <= _MAX_SEGMENT_SIZE:
            raise _error(_DAMAGED, f"Archive damaged at {start}")
        digit = header[4] - 0x30
        previous = 0
        count = 0
        archive_total = 0
        short = False
        while True:
            frame_offset = reader.position
            length = int.from_bytes(reader.read(8), "big")
            if length == 0:
                rest = reader.read(16)
                frames, data_total = struct.unpack(">QQ", rest)
                digest = reader.hash.digest() if reader.hash is not None else None
                checksum = int.from_bytes(reader.read(8), "big")
                if frames != count or data_total != archive_total:
                    raise _error(_DAMAGED, f"Archive damaged at {frame_offset}")
                if digest is not None and digest != checksum:
                    raise _error(_CHECKSUM, f"Checksum mismatch at {frame_offset + 24}")
                break
            rest = reader.read(_FRAME - 8)
            coded_length, checksum, check = struct.unpack(">QQI", rest)
            frame = length.to_bytes(8, "big") + rest[:16]
            longest = 8 + 6 * (8 * length // _BLOCK_BITS + 2) + 16 * length
            if (check != _check_value(frame, count + previous) or length > segment_size or short
                    or not 14 <= coded_length <= longest):
                raise _error(_DAMAGED, f"Archive damaged at {frame_offset}")
            yield _Segment(index, frame_offset, coded_length, length, checksum, offset, digit)
            reader.skip(coded_length)
            short = length < segment_size
            previous = checksum
            count += 1
            index += 1
            offset += length
            archive_total += length


def _restore_segment(f, segment):
    """Reads one segment's coded bytes from f and returns its data, checked
    against the frame's checksum."""
    index, frame_offset, coded_length, length, checksum, _, digit = segment
    coded_offset = frame_offset + _FRAME
    f.seek(coded_offset)
    coded = _read_exactly(f, coded_length, coded_offset)
    if coded[:3] != b"kZa" or coded[3] != 0x30 + digit or int.from_bytes(coded[4:8], "big") != length:
        raise _error(_DAMAGED, f"Archive damaged at {coded_offset}")
    data = _decompress_segment(coded, length)
    if _xxh3_64(data) != checksum:
        raise _error(_CHECKSUM, f"Checksum mismatch at {coded_offset}")
    return data


def _pwrite_all(descriptor, data, offset):
    view = memoryview(data)
    while view:
        written = os.pwrite(descriptor, view, offset)
        view = view[written:]
        offset += written


def _decompress_run(source, segments, temporary, storage_options):
    """On a worker: restores the segments, each verified, and writes them at
    their offsets of the temporary output (which must exist: a worker that
    does not see the client's storage fails rather than write elsewhere)."""
    try:
        descriptor = os.open(temporary, os.O_WRONLY)
    except FileNotFoundError:
        raise FileNotFoundError(f"{temporary}: the worker does not see the output's folder (or the run was "
                                f"given up); the target must be on storage every worker sees") from None
    try:
        with _open(source, "rb", storage_options) as f:
            for segment in segments:
                _pwrite_all(descriptor, _restore_segment(f, segment), segment[5])
    finally:
        os.close(descriptor)
    return sum(segment[3] for segment in segments)


def _decompress_tail(source, position, temporary, offset, storage_options):
    """On a worker: restores the archives from compressed offset position
    to the end of source (the single form and whatever follows) at offset."""
    descriptor = os.open(temporary, os.O_WRONLY)
    restored = 0
    try:
        with _open(source, "rb", storage_options) as f:
            f.seek(position)
            with ZubrixFile(f, threads=1) as reader:
                while block := reader.read(_CHUNK):
                    _pwrite_all(descriptor, block, offset + restored)
                    restored += len(block)
    finally:
        os.close(descriptor)
    return restored


def decompress(source, target, client=None, *, resources="auto", segments_per_task="auto", storage_options=None):
    """Restores the data of the archive source into target, the segments
    on the cluster's workers.

    The client reads the frame headers, checking each, and hands the
    segments to the workers; then it reads the archive front to back for
    the trailers (whose checksums cover every byte). Each worker reads
    its segments' coded bytes itself, restores them, checks them against
    their checksums and writes them at their offsets of a temporary file
    beside target, which is renamed into place only when every segment and
    every trailer have checked. A damaged archive raises ZubrixError and
    leaves no target. target is a path on storage every worker sees; source
    a path or an fsspec URL. Archives one after another restore as the
    concatenation of their data, as the program restores them; an archive
    of the single form (which has no segments) is restored by one task.
    resources, segments_per_task: as for compress().
    """
    if _is_url(target):
        raise ValueError("the target of decompress() is a path on storage every worker sees, not a URL")
    client = _client(client)
    resources = _task_resources(client, resources)
    slots = _slots(client, resources)
    _size_of(source, storage_options)  # a missing source fails before the output is made
    _refuse_same_file(source, target)
    output = _Output(target)
    token = uuid.uuid4().hex
    futures = []
    try:
        output.file.close()
        done = as_completed()
        with _open(source, "rb", storage_options) as f:
            # The frame headers alone first, to cut the work into tasks; then
            # every byte, for the trailers, while the workers restore.
            items = list(_walk(f, hashed=False))
            found = [item.as_tuple() for item in items if isinstance(item, _Segment)]
            per_task = _per_task(segments_per_task, found[0][3] if found else 1, len(found), slots)
            for number, run in enumerate(_runs(len(found), per_task)):
                future = client.submit(_decompress_run, source, found[run.start:run.stop], output.temporary,
                                       storage_options, resources=resources, priority=-number, pure=False,
                                       key=f"zubrix-decompress-{number}-{token}")
                futures.append(future)
                done.add(future)
            for item in items[len(found):]:
                future = client.submit(_decompress_tail, source, item.position, output.temporary, item.offset,
                                       storage_options, resources=resources, pure=False,
                                       key=f"zubrix-decompress-tail-{token}")
                futures.append(future)
                done.add(future)
            f.seek(0)
            for _ in _walk(f, hashed=True):
                while done.has_ready():  # a failure found meanwhile ends the run early
                    next(done).result()
        for future in done:
            future.result()  # raises the task's failure
        output.commit(source)
    except BaseException:
        _cancel(client, futures)
        output.discard()
        raise


# Reading one archive with the whole cluster

def _reader(url, storage_options, stack):
    """A SeekableReader over the archive at url, closed with stack: over the
    path itself, or over the fsspec file of a URL."""
    if _is_url(url):
        return SeekableReader(stack.enter_context(_open(url, "rb", storage_options)), threads=1)
    return SeekableReader(url, threads=1)


def segments(url, storage_options=None):
    """The segments of the archive(s) at url (a path or an fsspec URL), in
    order, from the frame headers alone (zubrix.SeekableReader.segments()):
    zubrix.Segment(data_offset, length, frame_offset, coded_length) each.
    Raises ZubrixError for a damaged or cut archive whose frames cannot be
    followed to the end, and for an archive of the single form, which has
    no segments (code ZUBRIX_ERROR_NOT_SEEKABLE)."""
    with contextlib.ExitStack() as stack:
        reader = _reader(url, storage_options, stack)
        reader.size  # raises when the walk did not reach the end
        return reader.segments()


def _read_segments(url, wanted, storage_options):
    """On a worker: the data of the segments wanted (data_offset, length)
    one after another, each verified, from one reader; None past the last."""
    with contextlib.ExitStack() as stack:
        reader = _reader(url, storage_options, stack)
        for offset, length in wanted:
            data = reader.read(offset, length)
            if len(data) != length:
                raise _error(_UNEXPECTED_END, f"{url}: the archive changed while it was read")
            yield data


def _read_segment(url, offset, length, storage_options):
    for data in _read_segments(url, [(offset, length)], storage_options):
        return data


def _head(data):
    """The bytes of data up to and with its first newline (all of it when
    it has none), and whether it has one."""
    end = data.find(b"\n")
    return (data, False) if end < 0 else (data[: end + 1], True)


def _as_partition(data):
    return [data]


def _last_byte(data):
    return data[-1:]


def _lines_of(data, before, heads):
    """The whole lines that start in one segment's data: before is the last
    byte of the segment before (b"" for the first), heads a callable giving
    the head of each following segment in turn (None past the last)."""
    start = 0
    if before not in (b"", b"\n"):
        start = data.find(b"\n") + 1
        if start == 0:
            return []  # the segment is inside a line that started before it
    part = data[start:]
    if part and not part.endswith(b"\n"):
        pieces = [part]
        for head, complete in heads():
            pieces.append(head)
            if complete:
                break
        part = b"".join(pieces)
    return part.splitlines(keepends=True)


def _partition_lines(url, data, before, next_head, later, storage_options):
    def heads():
        if next_head is None:
            return
        yield next_head
        if next_head[1]:
            return
        # A segment without a newline: the line goes on into the ones after.
        for following in _read_segments(url, later, storage_options):
            head = _head(following)
            yield head
            if head[1]:
                return

    return _lines_of(data, before, heads)


def read_bytes(url, lines=False, storage_options=None):
    """A dask.bag over the archive(s) at url, one partition per segment,
    each decoded and verified on the worker that computes it.

    lines=False: each partition holds one item, the segment's data (bytes).
    lines=True: each partition holds the whole lines (bytes, with their
    newlines) that start in its segment, as dask.bag.read_text cuts a file:
    a line that crosses a segment boundary belongs to the partition where
    it starts. The segments are found from the frame headers (segments());
    an archive of the single form has none and raises ZubrixError. Each
    partition's worker opens the archive with zubrix.SeekableReader, which
    reads the frame headers again (one small read each) and decodes only
    the segments it needs."""
    found = [(s.data_offset, s.length) for s in segments(url, storage_options)]
    datas = [dask.delayed(_read_segment, pure=True)(url, offset, length, storage_options,
                                                    dask_key_name=f"zubrix-segment-{k}-{_token(url, offset, length)}")
             for k, (offset, length) in enumerate(found)]
    if not lines:
        parts = [dask.delayed(_as_partition, pure=True)(d) for d in datas]
        return dask.bag.from_delayed(parts) if parts else dask.bag.from_sequence([], npartitions=1)
    lasts = [dask.delayed(_last_byte, pure=True)(d) for d in datas]
    heads = [dask.delayed(_head, pure=True)(d) for d in datas]
    parts = []
    for k, data in enumerate(datas):
        before = lasts[k - 1] if k > 0 else b""
        next_head = heads[k + 1] if k + 1 < len(datas) else None
        parts.append(dask.delayed(_partition_lines, pure=True)(url, data, before, next_head, found[k + 2:],
                                                               storage_options))
    return dask.bag.from_delayed(parts) if parts else dask.bag.from_sequence([], npartitions=1)


def _token(*values):
    return dask.base.tokenize(*values)


def read_text(url, encoding="utf-8", errors="strict", storage_options=None):
    """A dask.bag of the lines (str) of the archive(s) at url, one
    partition per segment: read_bytes(url, lines=True) decoded."""
    return read_bytes(url, lines=True, storage_options=storage_options).map(
        lambda line: line.decode(encoding, errors))


class _ImportZubrix:
    """A worker plugin that imports zubrix on each worker, which registers
    the compression "zbx" with fsspec there."""

    name = "zubrix-fsspec"

    def setup(self, worker):
        import zubrix  # noqa: F401


def register(client=None):
    """Makes every worker of the cluster, those to come too, import zubrix,
    so that fsspec knows the compression "zbx" where the tasks of
    dask.bag.read_text or dask.dataframe.read_csv open .zbx files. (Workers
    started with `dask worker --preload zubrix` need no call.)"""
    _client(client).register_worker_plugin(_ImportZubrix(), name=_ImportZubrix.name)
