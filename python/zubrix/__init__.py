"""Compression and decompression with zubrix, a context-mixing compressor.

The module is shaped like the standard lzma module:

    compress(data, level=6)         the archive of data, as bytes
    decompress(data)                the data of one or more archives
    ZubrixCompressor, ZubrixDecompressor
                                    incremental coding, in pieces of any size
    open(file, mode="rb", level=None)
                                    a file object that reads or writes an
                                    archive, in binary or text mode
    ZubrixError                     a damaged or cut archive, and the
                                    library's other failures
    SeekableReader(file)            random access into a segmented archive:
                                    its segments, and the bytes at any offset

The archives are those of the zubrix program: what this module writes is of
the segmented form, byte for byte what `zubrix -S SIZE LEVEL` writes for
the same data (SIZE: segment_size, 96 MiB when not given); it reads both
forms. level is the program's memory digit 0..9: 4 + 3 * 2**level MB of
model memory, the same again to decompress.

The coding runs with the GIL released, and Ctrl-C stops a long call within
64 KiB of input or output with KeyboardInterrupt.
"""

import builtins
import importlib.machinery
import io
import os
import sys

from ._zubrix import (
    SeekableReader,
    Segment,
    ZubrixCompressor,
    ZubrixDecompressor,
    ZubrixError,
    library_version,
    memory_mb,
)

__all__ = [
    "SeekableReader",
    "Segment",
    "ZubrixCompressor",
    "ZubrixDecompressor",
    "ZubrixError",
    "ZubrixFile",
    "compress",
    "decompress",
    "memory_mb",
    "open",
]

__version__ = library_version

# The first bytes of an archive: the single form, the segmented form.
_SIGNATURES = (b"kZa", b"kZs")
_SIGNATURE_SIZE = 3

# What a reader takes from the compressed file at once.
_READ_SIZE = 64 * 1024

# The codes of zubrix_c.h for bytes after an archive that begin no other.
_ERROR_ARCHIVE, _ERROR_DAMAGED_ARCHIVE = 10, 17


def _bytes_after_archive(decompressor, position):
    """The failure for bytes at position (in the input) after the archive
    that decompressor has ended that do not begin another archive, as the
    program reports it. A single-form archive records no end of its own (a
    size field lowered onto a block boundary ends it early): only what
    follows it proves that it is whole."""
    if decompressor.end_verified:
        error = ZubrixError(f"Archive damaged at {position}")
        error.code = _ERROR_DAMAGED_ARCHIVE
    else:
        error = ZubrixError(f"Archive error: x=1000 n=0 at {position}")
        error.code = _ERROR_ARCHIVE
    return error


def compress(data, level=6, *, threads=0, segment_size=None, memory_limit=None):
    """Returns the archive of data (a bytes-like object), of the segmented form.

    level is the memory digit 0..9; the other arguments are those of
    ZubrixCompressor.
    """
    compressor = ZubrixCompressor(level, threads=threads, segment_size=segment_size, memory_limit=memory_limit)
    return compressor.compress(data) + compressor.flush()


def decompress(data, *, threads=0, memory_limit=None):
    """Returns the data of the archive data (a bytes-like object).

    Archives one after another give their data one after another. Raises
    ZubrixError when an archive is damaged or cut short, and for bytes after
    an archive that do not begin another (which lzma.decompress ignores).
    """
    with memoryview(data) as view:
        size = view.nbytes
    pieces = []
    while True:
        decompressor = ZubrixDecompressor(threads=threads, memory_limit=memory_limit)
        pieces.append(decompressor.decompress(data))
        while not decompressor.eof:
            pieces.append(decompressor._finish())  # raises for a cut archive
        data = decompressor.unused_data
        if not data:
            return b"".join(pieces)
        if not data.startswith(_SIGNATURES):
            raise _bytes_after_archive(decompressor, size - len(data))


def _write_all(fp, data):
    """Writes all of data to fp. A raw file object may take fewer bytes than
    it is given (a socket or a pipe, say) and returns how many it took; the
    rest would be lost without a word. None, as file-like objects that do not
    count return, is taken as all."""
    view = memoryview(data)
    while view:
        written = fp.write(view)
        if written is None or written >= len(view):
            return
        view = view[written:]


def _check_level(level):
    if not isinstance(level, int):
        raise TypeError(f"level must be an integer, not {type(level).__name__}")
    if not 0 <= level <= 9:
        raise ValueError(f"level must be 0..9, not {level}")


class _VerifiedReader(io.RawIOBase):
    """What both raw readers of ZubrixFile share: a damaged or cut archive
    gives out every byte verified before the damage, and the read after the
    last of them raises ZubrixError, as does every later one.

    The buffered reader above would drop the bytes it has gathered for its
    caller when a read under it raised. So ZubrixFile says, around each of
    its reads, whether the buffer holds bytes for that call (holding), and a
    read that hands some out sets it; while it is set, a failure is kept for
    the next read, and the read gives nothing instead, which ends the
    caller's call with those bytes. Reading all (readall) never holds: a
    short result would pass for the whole.
    """

    _failure = None  # the ZubrixError once met
    _calling = False  # inside a read of ZubrixFile's
    _holding = False  # which has bytes for its caller

    def _guarded(self, decode, argument, nothing):
        """decode(argument), or nothing for a failure held for the next read."""
        if self._failure is not None:
            raise self._failure
        try:
            result = decode(argument)
        except ZubrixError as failure:
            self._failure = failure
            if not self._holding:
                raise
            return nothing
        if result and self._calling:
            self._holding = True
        return result

    def _unheld(self, read_all):
        calling, self._calling, self._holding = self._calling, False, False
        try:
            return read_all()
        finally:
            self._calling = calling


class _ArchiveReader(_VerifiedReader):
    """The data of the archives in a compressed file object, one after
    another, as a raw stream that reads and seeks (forward by reading,
    backward by starting again from the beginning)."""

    def __init__(self, fp, decompressor_options):
        self._fp = fp
        self._options = decompressor_options
        self._decompressor = ZubrixDecompressor(**self._options)
        self._eof = False
        self._pos = 0
        self._size = -1  # known once the end has been read
        self._taken = 0  # bytes read from the file

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    def close(self):
        self._decompressor = None
        return super().close()

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def readall(self):
        def read_all():
            pieces = []
            while data := self.read(-1):
                pieces.append(data)
            return b"".join(pieces)

        return self._unheld(read_all)

    def read(self, size=-1):
        return self._guarded(self._decode, size, b"")

    def _decode(self, size):
        if size == 0 or self._eof:
            return b""
        data = b""
        while not data:
            if self._decompressor.eof:
                block = self._next_archive_start()
                if block is None:
                    break
                self._decompressor = ZubrixDecompressor(**self._options)
            elif self._decompressor.needs_input:
                block = self._read_file()
                if not block:
                    # The verified rest of a cut archive, then its failure.
                    data = self._decompressor._finish(size)
                    continue
            else:
                block = b""
            # Only what is ready: the workers go on with the segments in
            # flight while the next block is read.
            data = self._decompressor._feed(block, size)
        if not data:
            self._eof = True
            self._size = self._pos
            return b""
        self._pos += len(data)
        return data

    def _read_file(self):
        block = self._fp.read(_READ_SIZE)
        self._taken += len(block)
        return block

    def _next_archive_start(self):
        """What follows the archive just read when it begins another one,
        None at the end of the file; raises ZubrixError for other bytes."""
        block = self._decompressor.unused_data
        position = self._taken - len(block)
        while len(block) < _SIGNATURE_SIZE:
            more = self._read_file()
            if not more:
                break
            block += more
        if not block:
            return None
        if not block.startswith(_SIGNATURES):
            raise _bytes_after_archive(self._decompressor, position)
        return block

    def _rewind(self):
        self._fp.seek(0)
        self._eof = False
        self._pos = 0
        self._taken = 0
        self._failure = None
        self._decompressor = ZubrixDecompressor(**self._options)

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                while self.read(io.DEFAULT_BUFFER_SIZE * 8):
                    pass
            offset = self._size + offset
        else:
            raise ValueError(f"Invalid value for whence: {whence}")
        if offset < self._pos:
            self._rewind()
        else:
            offset -= self._pos
        while offset > 0:
            data = self.read(min(io.DEFAULT_BUFFER_SIZE * 8, offset))
            if not data:
                break
            offset -= len(data)
        return self._pos

    def tell(self):
        return self._pos


class _SegmentReader(_VerifiedReader):
    """The data of a seekable archive of the segmented form, through a
    SeekableReader: a read decodes only the segments it needs (and those
    after them, when reading on), a seek moves without decoding, and the size
    is known from the frames."""

    def __init__(self, reader):
        self._reader = reader
        self._pos = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def close(self):
        self._reader = None
        return super().close()

    def readinto(self, b):
        return self._guarded(self._readinto, b, 0)

    def _readinto(self, b):
        # Short before a damaged segment, with the bytes verified; the next
        # read raises.
        with memoryview(b) as view, view.cast("B") as byte_view:
            got = self._reader.readinto(self._pos, byte_view)
        self._pos += got
        return got

    def readall(self):
        if self._failure is not None:
            raise self._failure
        # One byte more than the frames index, so that a failure past them
        # raises, as it does when decoding from the start.
        buffer = bytearray(max(self._reader.indexed_size - self._pos, 0) + 1)
        filled = 0
        with memoryview(buffer) as view:
            while filled < len(buffer):
                got = self._reader.readinto(self._pos, view[filled:])
                if got == 0:
                    break
                filled += got
                self._pos += got
        del buffer[filled:]
        return bytes(buffer)

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            offset += self._reader.size
        elif whence != io.SEEK_SET:
            raise ValueError(f"Invalid value for whence: {whence}")
        # Past the end stops at the end, as when reading there.
        if offset > self._reader.indexed_size:
            offset = min(offset, self._reader.size)
        self._pos = max(offset, 0)
        self._failure = None  # damage fails only the reads that meet it
        return self._pos

    def tell(self):
        return self._pos


def _segment_reader(source, fp, options):
    """A SeekableReader over the archive in fp (source: its name, or fp
    itself), or None where random access cannot be had: a file that cannot
    seek, or one that does not begin with a sound segmented archive (the
    single form, damage), which is read from the start as before."""
    try:
        if not fp.seekable():
            return None
        position = fp.tell()
    except (AttributeError, OSError, ValueError):
        return None
    try:
        return SeekableReader(source, **options)
    except ZubrixError:
        fp.seek(position)
        return None


_READ, _WRITE, _CLOSED = "read", "write", "closed"


class ZubrixFile(io.BufferedIOBase):
    """A file object that reads or writes zubrix archives, as lzma.LZMAFile
    does for xz files.

    ZubrixFile(filename, mode="r", *, level=None, threads=0, segment_size=None,
    memory_limit=None)

    filename is a path (str, bytes or os.PathLike) or a file object opened in
    binary mode. mode is "r" (or "rb") to read, "w" to write a new file
    (emptying an existing one), "x" to create one that must not exist, and
    "a" to append an archive to what the file holds; "b" may follow. Reading
    gives the data of all archives in the file one after another (bytes
    after an archive that begin no other raise ZubrixError); it supports
    readline(), iteration and seek(). On a file that can seek and begins
    with an archive of the segmented form, seek() goes straight to the
    segment that holds the position, and seek(0, io.SEEK_END) and tell() are
    exact without decoding (a SeekableReader does the reading); otherwise
    seek() goes forward by reading and backward by reading again from the
    beginning, which is slow. Writing
    writes one archive of the segmented form, ended when the file is closed.
    level, segment_size and memory_limit are as for ZubrixCompressor (level
    only when writing: None is 6), threads as for both coders.
    """

    def __init__(self, filename, mode="r", *, level=None, threads=0, segment_size=None, memory_limit=None):
        self._fp = None
        self._close_fp = False
        self._mode = _CLOSED
        if mode in ("r", "rb"):
            if level is not None:
                raise ValueError("Cannot specify a level when opening a file for reading")
            mode_code = _READ
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            level = 6 if level is None else level
            _check_level(level)
            mode_code = _WRITE
        else:
            raise ValueError(f"Invalid mode: {mode!r}")

        named = isinstance(filename, (str, bytes, os.PathLike))
        if named:
            self._fp = builtins.open(filename, mode[0] + "b")
            self._close_fp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, os.PathLike or file object")

        try:
            if mode_code == _READ:
                options = {"threads": threads, "memory_limit": memory_limit}
                reader = _segment_reader(filename if named else self._fp, self._fp, options)
                raw = _SegmentReader(reader) if reader is not None else _ArchiveReader(self._fp, options)
                self._buffer = io.BufferedReader(raw)
            else:
                self._compressor = ZubrixCompressor(
                    level, threads=threads, segment_size=segment_size, memory_limit=memory_limit
                )
                self._pos = 0
        except BaseException:
            if self._close_fp:
                self._fp.close()
            self._fp = None
            raise
        self._mode = mode_code

    def close(self):
        """Ends the archive when writing, and closes the file when this
        object opened it."""
        if self._mode == _CLOSED:
            return
        try:
            if self._mode == _READ:
                self._buffer.close()
                self._buffer = None
            else:
                _write_all(self._fp, self._compressor.flush())
                self._compressor = None
        finally:
            try:
                if self._close_fp:
                    self._fp.close()
            finally:
                self._fp = None
                self._close_fp = False
                self._mode = _CLOSED

    @property
    def closed(self):
        return self._mode == _CLOSED

    @property
    def name(self):
        self._check_not_closed()
        return self._fp.name

    def fileno(self):
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _WRITE

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        if not self.readable():
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        if not self.writable():
            raise io.UnsupportedOperation("File not open for writing")

    def _read_with(self, method, *arguments):
        """Calls the buffer's read method, telling the raw reader whether the
        buffer holds bytes for this call already (see _ArchiveReader)."""
        self._check_can_read()
        raw = self._buffer.raw
        raw._calling = True
        raw._holding = raw.tell() > self._buffer.tell()
        try:
            return getattr(self._buffer, method)(*arguments)
        finally:
            raw._calling = raw._holding = False

    def peek(self, size=-1):
        """Returns buffered data without advancing the position: at least one
        byte unless at the end, possibly more than size."""
        return self._read_with("peek", size)

    def read(self, size=-1):
        """Reads up to size uncompressed bytes, all up to the end when size
        is negative or None; b"" at the end. A damaged or cut file gives
        every verified byte before the damage, then raises ZubrixError on
        the next read (at once when reading all)."""
        return self._read_with("read", size)

    def read1(self, size=-1):
        """Reads up to size uncompressed bytes (a buffer's worth when size is
        negative), decoding no more than once; b"" at the end."""
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._read_with("read1", size)

    def readinto(self, b):
        return self._read_with("readinto", b)

    def readline(self, size=-1):
        """Reads a line of uncompressed bytes, at most size of them when size
        is not negative."""
        return self._read_with("readline", size)

    def write(self, data):
        """Compresses data (a bytes-like object) and returns the number of
        uncompressed bytes written. Some of the archive may be held back
        until the file is closed."""
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        _write_all(self._fp, self._compressor.compress(data))
        self._pos += length
        return length

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to the uncompressed position offset (relative to whence);
        reading only. In a seekable segmented archive the next read decodes
        from the segment that holds it; elsewhere backward moves read the
        file again from its start."""
        self._check_can_read()
        if not self.seekable():
            raise io.UnsupportedOperation("The underlying file object does not support seeking")
        return self._buffer.seek(offset, whence)

    def tell(self):
        """The uncompressed position."""
        self._check_not_closed()
        if self._mode == _READ:
            return self._buffer.tell()
        return self._pos


def open(filename, mode="rb", level=None, *, threads=0, segment_size=None, memory_limit=None,
         encoding=None, errors=None, newline=None):
    """Opens a zubrix archive in binary or text mode; returns a file object.

    filename is a path (str, bytes or os.PathLike) or a file object to read
    or write. mode is "r", "rb", "w", "wb", "x", "xb", "a" or "ab" for binary
    mode (a ZubrixFile), or "rt", "wt", "xt" or "at" for text mode, which
    wraps it in an io.TextIOWrapper with encoding, errors and newline. The
    other arguments are those of ZubrixFile.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")

    binary_file = ZubrixFile(filename, mode.replace("t", ""), level=level, threads=threads,
                             segment_size=segment_size, memory_limit=memory_limit)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file



def _open_for_fsspec(f, mode="rb", **kwargs):
    return ZubrixFile(f, mode, **kwargs)


def _register_with_fsspec(compression):
    if "zbx" not in compression.compr:
        compression.register_compression("zbx", _open_for_fsspec, "zbx")


class _FsspecFinder:
    """Registers the compression "zbx" with fsspec when fsspec is imported
    after zubrix, so that fsspec.open("f.csv.zbx", compression="infer"),
    dask.bag.read_text and dask.dataframe.read_csv read .zbx files as they
    read .xz ones, without zubrix importing fsspec itself (50 ms)."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "fsspec.compression":
            return None
        sys.meta_path.remove(cls)
        found = importlib.machinery.PathFinder.find_spec(name, path)
        if found is not None and found.loader is not None:
            execute = found.loader.exec_module

            def exec_module(module):
                execute(module)
                _register_with_fsspec(module)

            found.loader.exec_module = exec_module
        return found


if "fsspec.compression" in sys.modules:
    _register_with_fsspec(sys.modules["fsspec.compression"])
else:
    sys.meta_path.insert(0, _FsspecFinder)
