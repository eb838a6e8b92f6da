"""python3 -m zubrix: a small command line, as python3 -m gzip is.

    python3 -m zubrix [-0..-9] [-f] [-c] FILE...   FILE -> FILE.zbx
    python3 -m zubrix -d [-f] [-c] FILE.zbx...     FILE.zbx -> FILE
    python3 -m zubrix [-d]                          standard input -> standard output
    python3 -m zubrix --local-workers N [-d] FILE...
    python3 -m zubrix --scheduler ADDRESS [-d] FILE...
                                                    the same on a Dask cluster

The input files stay. An output that exists is replaced only with -f; a
failed run leaves no output file behind. Messages go to standard error and
every failure ends with status 1.
"""
import argparse
import contextlib
import errno
import os
import shutil
import sys

import zubrix

SUFFIX = ".zbx"
_CHUNK = 1 << 20


def _output_name(name, decompress):
    if not decompress:
        return name + SUFFIX
    if not name.endswith(SUFFIX) or name == SUFFIX:
        raise ValueError(f"the name does not end in {SUFFIX}")
    return name[: -len(SUFFIX)]


def _code(source, target, decompress, level, threads, segment_size=None):
    if not decompress and target.isatty():
        raise ValueError("compressed data is not written to a terminal")
    if decompress:
        with zubrix.ZubrixFile(source, threads=threads) as reader:
            shutil.copyfileobj(reader, target, _CHUNK)
    else:
        with zubrix.ZubrixFile(target, "wb", level=level, threads=threads, segment_size=segment_size) as writer:
            shutil.copyfileobj(source, writer, _CHUNK)


def _code_file(name, arguments):
    """Codes one named file into its output file, or onto standard output."""
    with open(name, "rb") as source:
        if arguments.stdout:
            _code(source, sys.stdout.buffer, arguments.decompress, arguments.level, arguments.threads,
                  arguments.segment_size)
            return
        output = _output_name(name, arguments.decompress)
        if arguments.force and os.path.lexists(output):
            os.unlink(output)
        # The output may be read by whom the input may be read.
        descriptor = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_EXCL, os.fstat(source.fileno()).st_mode & 0o777)
        try:
            with open(descriptor, "wb") as target:
                _code(source, target, arguments.decompress, arguments.level, arguments.threads, arguments.segment_size)
        except BaseException:
            os.unlink(output)
            raise


def _segment_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    try:
        return int(text[:-1]) * units[text[-1].upper()] if text[-1:].upper() in units else int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}") from None


def _cluster(arguments, stack):
    """The Dask client of --scheduler or --local-workers (closed with
    stack), or None without them."""
    if arguments.scheduler is None and arguments.local_workers is None:
        return None
    if arguments.stdout or not arguments.files or "-" in arguments.files:
        raise ValueError("a cluster codes named files, not standard input or output")
    try:
        import logging

        from distributed import Client, LocalCluster

        import zubrix.distributed
    except ImportError:
        raise ValueError("--scheduler and --local-workers need Dask (Debian: python3-distributed)") from None
    if arguments.scheduler is not None:
        return stack.enter_context(Client(arguments.scheduler, timeout="10s"))
    if arguments.local_workers < 1:
        raise ValueError("--local-workers needs at least 1 worker")
    cluster = stack.enter_context(LocalCluster(
        n_workers=arguments.local_workers, threads_per_worker=1, processes=True, dashboard_address=":0",
        silence_logs=logging.ERROR, resources={zubrix.distributed.RESOURCE: 1}))
    return stack.enter_context(Client(cluster))


def _code_file_on_cluster(name, arguments, client):
    """Codes one named file into its output file, the segments on the
    cluster's workers; the output must be on storage they all see."""
    import zubrix.distributed

    output = _output_name(name, arguments.decompress)
    if os.path.lexists(output) and not arguments.force:
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), output)
    try:
        if arguments.decompress:
            zubrix.distributed.decompress(name, output, client)
        else:
            zubrix.distributed.compress(name, output, client, arguments.level,
                                        arguments.segment_size or zubrix.distributed.DEFAULT_SEGMENT_SIZE)
    except (OSError, ValueError, zubrix.ZubrixError):
        raise
    except Exception as error:  # the cluster's own failures: a worker lost too often, ...
        raise OSError(f"the cluster failed: {type(error).__name__}: {error}") from error


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m zubrix", usage="%(prog)s [-0..-9] [-d] [-c] [-f] [-T N] [FILE ...]",
        description="Compress FILE into FILE.zbx, or restore FILE.zbx as FILE (-d).",
        epilog="-0 .. -9: the memory level, 4 + 3 * 2**N MB of model memory to compress and to "
               "decompress (7 MB for -0, 1540 MB for -9; 6 by default).")
    parser.add_argument("files", nargs="*", metavar="FILE", help="files to code; none or -: standard input")
    for digit in range(10):
        parser.add_argument(f"-{digit}", dest="level", action="store_const", const=digit, help=argparse.SUPPRESS)
    parser.add_argument("-d", "--decompress", action="store_true", help="decompress")
    parser.add_argument("-c", "--stdout", action="store_true", help="write to standard output")
    parser.add_argument("-f", "--force", action="store_true", help="replace existing output files")
    parser.add_argument("-T", "--threads", type=int, default=0, metavar="N", help="at most N threads (0: automatic)")
    parser.add_argument("-S", "--segment-size", type=_segment_size, metavar="SIZE",
                        help="segments of SIZE bytes (K, M, G: KiB, MiB, GiB; 96M by default)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="code the files on the Dask cluster at ADDRESS")
    parser.add_argument("--local-workers", type=int, metavar="N",
                        help="code the files on a Dask cluster of N worker processes on this machine")
    parser.set_defaults(level=6)
    arguments = parser.parse_args(argv)

    status = 0
    stack = contextlib.ExitStack()
    try:
        client = _cluster(arguments, stack)
    except Exception as error:
        print(f"zubrix: {error}", file=sys.stderr)
        return 1
    for name in arguments.files or ["-"]:
        label = "standard input" if name == "-" else name
        try:
            if client is not None:
                _code_file_on_cluster(name, arguments, client)
            elif name == "-":
                _code(sys.stdin.buffer, sys.stdout.buffer, arguments.decompress, arguments.level, arguments.threads,
                      arguments.segment_size)
            else:
                _code_file(name, arguments)
        except (OSError, ValueError, zubrix.ZubrixError) as error:
            message = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
            where = error.filename if isinstance(error, OSError) and error.filename else label
            print(f"zubrix: {where}: {message}", file=sys.stderr)
            status = 1
        except KeyboardInterrupt:
            stack.close()
            return 130
    stack.close()
    try:
        sys.stdout.flush()
    except OSError as error:
        print(f"zubrix: standard output: {error.strerror}", file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
