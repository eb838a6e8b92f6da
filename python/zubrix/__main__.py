"""python3 -m zubrix: the zubrix program's conventional form, in Python.

    python3 -m zubrix [-0..-9] [-f] [-c] [--rm] FILE...   FILE -> FILE.zbx
    python3 -m zubrix -d [-f] [-c] [--rm] FILE.zbx...     FILE.zbx -> FILE (FILE.tzbx -> FILE.tar)
    python3 -m zubrix -t FILE.zbx...                       check, write nothing
    python3 -m zubrix [-d]                                 standard input -> standard output
    python3 -m zubrix --local-workers N [-d] FILE...       on a Dask cluster of N processes here
    python3 -m zubrix --scheduler ADDRESS [-d] FILE...     on the Dask cluster at ADDRESS

As the program does: the input stays unless --rm; an output that exists is
replaced only with -f; the output is written under a temporary name in its
folder and renamed over the final name once complete, with the input's
permission bits and times, so that a failure, Ctrl-C or a signal that ends
the process (SIGTERM, SIGHUP, ...) leaves no output behind; such a signal
then ends the process as it would have, SIGPIPE from an output pipe whose
reader has gone among them. Messages begin with "zubrix:", and
every failure, a bad option among them, ends with status 1.
"""
import argparse
import contextlib
import errno
import os
import secrets
import signal
import stat
import sys

import zubrix

SUFFIX = ".zbx"
# The archive suffixes and what each restores to, as the program has them.
_SUFFIXES = {SUFFIX: "", ".tzbx": ".tar"}
_CHUNK = 1 << 20
_PROGRAM = "python3 -m zubrix"

# The signals whose default action ends the process, as the program lists
# them; Python itself ignores SIGXFSZ (a write then fails), and SIGPIPE,
# which a run here takes back but on a cluster (see below).
_ENDING_SIGNALS = [getattr(signal, name) for name in (
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGXCPU", "SIGVTALRM",
    "SIGPROF") if hasattr(signal, name)]

# The temporary output while it exists, for the signal handler.
_temporary = None


def _end_on_signal(signum, frame):
    """Removes the temporary output, then ends the process by the signal
    itself, so that the parent sees what it would have seen."""
    if _temporary is not None:
        try:
            os.unlink(_temporary)
        except OSError:
            pass
    signal.signal(signum, signal.SIG_DFL)
    signal.raise_signal(signum)


def _remove_temporary_on_ending_signals(on_cluster):
    """SIGPIPE was ignored by Python itself, not by the caller, so that a
    write to a pipe whose reader has gone fails with EPIPE: the program ends
    by the signal there (head closing a -c run's output), and so does a run
    here. A run on a cluster keeps it ignored: its connections to the
    scheduler and workers are sockets, which must see the error."""
    for signum in _ENDING_SIGNALS:
        ignored = signal.getsignal(signum) == signal.SIG_IGN  # nohup's stay ignored
        if not ignored or (signum == signal.SIGPIPE and not on_cluster):
            signal.signal(signum, _end_on_signal)


def _end_if_broken_pipe(error):
    """The write that failed with EPIPE raised SIGPIPE too, whose handler
    Python runs only between two steps of the code: it ends the process now,
    before any message is printed."""
    if isinstance(error, BrokenPipeError) and signal.getsignal(signal.SIGPIPE) is _end_on_signal:
        _end_on_signal(signal.SIGPIPE, None)


def _complain(text):
    """Prints a message as the program does: a file name may hold any
    character, and its control characters (a newline that would start a line
    of its own, an escape that would drive the terminal) are shown as \\n,
    \\t, \\r or \\xHH, as the bytes UTF-8 gives them (the messages' own
    words have none)."""
    def shown(character):
        code = ord(character)
        if code >= 0x20 and code != 0x7F and not 0x80 <= code <= 0x9F:
            return character
        named = {"\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(character)
        return named or "".join(f"\\x{byte:02X}" for byte in character.encode())

    print("zubrix: " + "".join(map(shown, str(text))), file=sys.stderr)


class _Refusal(Exception):
    """A file that is not coded, with the program's words for why."""


def _code(source, target, arguments):
    if arguments.operation == "compress":
        with zubrix.ZubrixFile(target, "wb", level=arguments.level, threads=arguments.threads,
                               segment_size=arguments.segment_size) as writer:
            _copy(source, writer)
    else:
        with zubrix.ZubrixFile(source, threads=arguments.threads) as reader:
            _copy(reader, target)


def _copy(source, target):
    while data := source.read(_CHUNK):
        if target is not None:
            target.write(data)


def _output_name(name, arguments):
    if arguments.operation == "compress":
        suffix = next((suffix for suffix in _SUFFIXES if name.endswith(suffix)), None)
        if suffix is not None and not arguments.force:
            raise _Refusal(f"{name}: already has the {suffix} suffix, skipping")
        return name + SUFFIX
    for suffix, restored in _SUFFIXES.items():
        if name.endswith(suffix) and name != suffix and not name.endswith("/" + suffix):
            return name[: -len(suffix)] + restored
    raise _Refusal(f"{name}: unknown suffix, skipping")


def _create_temporary(directory, mode):
    """A new file beside the output, noted for the signal handler before any
    signal can come between its creation and the note."""
    global _temporary
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _ENDING_SIGNALS)
    try:
        for _ in range(100):
            name = os.path.join(directory, ".zubrix-" + "".join(
                secrets.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(12)))
            try:
                descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
            except FileExistsError:
                continue
            _temporary = name
            return descriptor, name
        raise FileExistsError(f"no free temporary name in {directory or '.'}")
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _forget_temporary(remove):
    global _temporary
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _ENDING_SIGNALS)
    try:
        if remove and _temporary is not None:
            try:
                os.unlink(_temporary)
            except FileNotFoundError:
                pass
        _temporary = None
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _take_owner(descriptor, info):
    """Gives the file the input's owner and group where this process may set
    them (root may; another user only a group it belongs to). False when the
    group could not be set: its permission bits must then be cut to those
    of others, as the caller's group may not read more than the input let it."""
    for owner in (info.st_uid, -1):
        try:
            os.fchown(descriptor, owner, info.st_gid)
            return True
        except OSError:
            pass
    return False


def _code_to_file(source, info, output, arguments):
    """Codes source into the file output through a temporary file renamed
    over it; a device or pipe (/dev/null) is written as it stands. Returns
    the bytes written."""
    try:
        existing = os.lstat(output)
    except FileNotFoundError:
        existing = None
    if existing is not None and not arguments.force and (
            stat.S_ISREG(existing.st_mode) or stat.S_ISLNK(existing.st_mode) or stat.S_ISDIR(existing.st_mode)):
        raise _Refusal(f"{output}: already exists; use -f to overwrite")
    if existing is not None and not (stat.S_ISREG(existing.st_mode) or stat.S_ISLNK(existing.st_mode)
                                     or stat.S_ISDIR(existing.st_mode)):
        with open(output, "wb") as target:
            _code(source, target, arguments)
            return target.tell()
    regular = stat.S_ISREG(info.st_mode)
    mode = stat.S_IMODE(info.st_mode) & 0o777 if regular else 0o666
    descriptor, temporary = _create_temporary(os.path.dirname(output), mode)
    try:
        with open(descriptor, "wb") as target:
            if regular:
                if not _take_owner(target.fileno(), info):
                    mode = (mode & 0o707) | (mode & mode << 3 & 0o070)
                os.fchmod(target.fileno(), mode)  # exactly the input's bits, whatever the umask took away
            _code(source, target, arguments)
            target.flush()
            written = target.tell()
            if regular:
                os.utime(target.fileno(), ns=(info.st_atime_ns, info.st_mtime_ns))
        _place(temporary, output, arguments.force)
    except BaseException:
        _forget_temporary(remove=True)
        raise
    _forget_temporary(remove=False)
    return written


def _place(temporary, output, replace):
    """Renames the finished temporary file to output. Without replace, a name
    that another process has taken since the look before the run is kept
    (FileExistsError): a hard link fails just so where a rename would replace
    it; a file system without hard links has only that look."""
    if not replace:
        try:
            os.link(temporary, output)
        except FileExistsError:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), output) from None
        except OSError:
            pass
        else:
            os.unlink(temporary)
            return
    os.rename(temporary, output)


def _note_temporary(name):
    """Told by zubrix.distributed of its temporary output (None once it is
    gone), for the signal handler."""
    global _temporary
    _temporary = name


def _cluster(arguments, stack):
    """The Dask client of --scheduler or --local-workers (closed with
    stack), or None without them."""
    if arguments.scheduler is None and arguments.local_workers is None:
        return None
    if arguments.stdout or arguments.operation == "test" or not arguments.files or "-" in arguments.files:
        raise _Refusal("a cluster compresses and restores named files into files (no -c, -t or standard input)")
    if arguments.local_workers is not None and arguments.local_workers < 1:
        raise _Refusal("--local-workers needs at least 1 worker")
    try:
        import logging

        from distributed import Client, LocalCluster

        import zubrix.distributed
    except ImportError:
        raise _Refusal("--scheduler and --local-workers need Dask (Debian: python3-distributed)") from None
    zubrix.distributed._on_temporary = _note_temporary
    if arguments.scheduler is not None:
        return stack.enter_context(Client(arguments.scheduler, timeout="10s"))
    cluster = stack.enter_context(LocalCluster(
        n_workers=arguments.local_workers, threads_per_worker=1, processes=True, dashboard_address=":0",
        silence_logs=logging.ERROR, resources={zubrix.distributed.RESOURCE: 1}))
    return stack.enter_context(Client(cluster))


def _one_on_cluster(name, arguments):
    """Codes one named file into its output file, the segments on the
    cluster's workers; the output must be on storage they all see."""
    import zubrix.distributed

    info = os.stat(name)
    if not stat.S_ISREG(info.st_mode):
        raise _Refusal(f"{name}: Not a regular file, skipping")
    output = _output_name(name, arguments)
    if os.path.lexists(output) and not arguments.force:
        raise _Refusal(f"{output}: already exists; use -f to overwrite")
    try:
        if arguments.operation == "compress":
            zubrix.distributed.compress(name, output, arguments.client, arguments.level,
                                        arguments.segment_size or zubrix.distributed.DEFAULT_SEGMENT_SIZE)
        else:
            zubrix.distributed.decompress(name, output, arguments.client)
    except (OSError, ValueError, zubrix.ZubrixError):
        raise
    except Exception as error:  # the cluster's own failures: a worker lost too often, ...
        raise _Refusal(f"{name}: the cluster failed: {type(error).__name__}: {error}") from error
    if arguments.remove:
        _remove_input(name, output, os.stat(output).st_size)


def _one(name, arguments):
    if arguments.client is not None:
        return _one_on_cluster(name, arguments)
    standard_input = name == "-"
    if standard_input:
        source, info = sys.stdin.buffer, None
    compressing = arguments.operation == "compress"
    to_standard_output = arguments.stdout or standard_input
    if not standard_input:
        # A run that writes a file beside its input, or removes it, takes only
        # regular files that are no links, as the program does without -f.
        read_only = to_standard_output or arguments.operation == "test"
        if stat.S_ISLNK(os.lstat(name).st_mode) and not read_only and not arguments.force:
            raise _Refusal(f"{name}: Is a symbolic link, skipping")
        info = os.stat(name)
        if stat.S_ISDIR(info.st_mode):
            raise _Refusal(f"{name}: Is a directory, skipping")
        if not stat.S_ISREG(info.st_mode) and not read_only and not arguments.force:
            raise _Refusal(f"{name}: Not a regular file, skipping")
        # --rm would remove one name of the file and leave its data.
        if info.st_nlink > 1 and arguments.remove and not read_only and not arguments.force:
            raise _Refusal(f"{name}: has more than one hard link, skipping")
    if not compressing and standard_input and sys.stdin.isatty():
        raise _Refusal("compressed data cannot be read from a terminal")
    if compressing and to_standard_output and sys.stdout.isatty():
        raise _Refusal("compressed data cannot be written to a terminal")
    if standard_input:
        _code(source, None if arguments.operation == "test" else sys.stdout.buffer, arguments)
        return
    with open(name, "rb") as source:
        if arguments.operation == "test":
            _code(source, None, arguments)
        elif to_standard_output:
            _code(source, sys.stdout.buffer, arguments)
        else:
            output = _output_name(name, arguments)
            written = _code_to_file(source, os.fstat(source.fileno()), output, arguments)
            if arguments.remove:
                _remove_input(name, output, written)


def _remove_input(name, output, written):
    """Removes the input once its output is where it belongs and holds every
    byte written."""
    try:
        info = os.stat(output)
    except OSError as error:
        raise _Refusal(f"{output}: {error.strerror}; {name} kept") from None
    if stat.S_ISREG(info.st_mode) and info.st_size != written:
        raise _Refusal(f"{output}: holds {info.st_size:,} bytes of {written:,} written; {name} kept")
    try:
        os.unlink(name)
    except OSError as error:
        raise _Refusal(f"{name}: cannot remove: {error.strerror}") from None


def _size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    try:
        size = int(text[:-1]) * units[text[-1].upper()] if text[-1:].upper() in units else int(text)
    except ValueError:
        size = 0
    if size <= 0:
        raise argparse.ArgumentTypeError(f"bad size '{text}' (a number of bytes with an optional K, M or G)")
    return size


class _Parser(argparse.ArgumentParser):
    """Bad options end with the program's status 1 and a "zubrix:" message."""

    def error(self, message):
        self.exit(1, f"zubrix: {message} (see {_PROGRAM} --help)\n")


def _parser():
    parser = _Parser(
        prog=_PROGRAM, usage="%(prog)s [-0..-9] [-z|-d|-t] [-c] [-f] [-k|--rm] [-T N] [FILE ...]",
        description="Compress each FILE to FILE.zbx, or with -d restore FILE.zbx to FILE; the input is kept "
                    "unless --rm. No FILE, or -, reads standard input and writes standard output.",
        epilog="-0 .. -9: the memory digit, 4 + 3 * 2**N MB of model memory to compress and to decompress "
               "(7 MB for -0, 1540 MB for -9; 6 by default). Exit status: 0 when every file succeeded, "
               "1 when any failed. zubrix -l lists archives.")
    parser.add_argument("files", nargs="*", metavar="FILE", help="files to code; none or -: standard input")
    for digit in range(10):
        parser.add_argument(f"-{digit}", dest="level", action="store_const", const=digit, help=argparse.SUPPRESS)
    parser.add_argument("--fast", dest="level", action="store_const", const=0, help="-0")
    parser.add_argument("--best", dest="level", action="store_const", const=9, help="-9")
    parser.add_argument("-z", "--compress", dest="operation", action="store_const", const="compress",
                        help="compress (the default)")
    parser.add_argument("-d", "--decompress", "--uncompress", dest="operation", action="store_const",
                        const="decompress", help="restore")
    parser.add_argument("-t", "--test", dest="operation", action="store_const", const="test",
                        help="check each archive, write nothing")
    parser.add_argument("-c", "--stdout", action="store_true", help="write to standard output, keep the input")
    parser.add_argument("-k", "--keep", dest="remove", action="store_false", help="keep the input (the default)")
    parser.add_argument("--rm", dest="remove", action="store_true",
                        help="remove the input once its output is complete")
    parser.add_argument("-f", "--force", action="store_true",
                        help="overwrite outputs, take files that are not regular")
    parser.add_argument("-T", "--threads", type=int, default=0, metavar="N",
                        help="use at most N threads; 0 (the default) as many as pay")
    parser.add_argument("-S", "--segment-size", type=_size, metavar="SIZE",
                        help="segments of SIZE bytes (K, M, G: KiB, MiB, GiB; 96M by default)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="code the files on the Dask cluster at ADDRESS")
    parser.add_argument("--local-workers", type=int, metavar="N",
                        help="code the files on a Dask cluster of N worker processes on this machine")
    parser.add_argument("-V", "--version", action="version", version=f"zubrix {zubrix.__version__} (Python)")
    parser.set_defaults(level=6, operation="compress", remove=False)
    return parser


def main(argv=None):
    arguments = _parser().parse_args(argv)
    if arguments.threads < 0:
        _parser().error(f"bad thread count '{arguments.threads}' for -T (a whole number, 0 for as many as pay)")
    _remove_temporary_on_ending_signals(arguments.scheduler is not None or arguments.local_workers is not None)
    status = 0
    stack = contextlib.ExitStack()
    try:
        arguments.client = _cluster(arguments, stack)
    except _Refusal as refusal:
        _complain(refusal)
        return 1
    except OSError as error:  # no scheduler at that address, ...
        _complain(f"{arguments.scheduler}: {error}")
        return 1
    with stack:
        status = _each(arguments)
    try:
        sys.stdout.flush()
    except OSError as error:
        _end_if_broken_pipe(error)
        _complain(f"(stdout): {error.strerror}")
        status = 1
    return status


def _each(arguments):
    status = 0
    for name in arguments.files or ["-"]:
        label = "(stdin)" if name == "-" else name
        try:
            _one(name, arguments)
        except _Refusal as refusal:
            _complain(refusal)
            status = 1
        except (OSError, ValueError, zubrix.ZubrixError) as error:
            _end_if_broken_pipe(error)
            message = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
            where = error.filename if isinstance(error, OSError) and error.filename else label
            _complain(f"{where}: {message}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
