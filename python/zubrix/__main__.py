"""python3 -m zubrix: a small command line, as python3 -m gzip is.

    python3 -m zubrix [-0..-9] [-f] [-c] FILE...   FILE -> FILE.zbx
    python3 -m zubrix -d [-f] [-c] FILE.zbx...     FILE.zbx -> FILE
    python3 -m zubrix [-d]                          standard input -> standard output

The input files stay. An output that exists is replaced only with -f; a
failed run leaves no output file behind. Messages go to standard error and
every failure ends with status 1.
"""
import argparse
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


def _code(source, target, decompress, level, threads):
    if not decompress and target.isatty():
        raise ValueError("compressed data is not written to a terminal")
    if decompress:
        with zubrix.ZubrixFile(source, threads=threads) as reader:
            shutil.copyfileobj(reader, target, _CHUNK)
    else:
        with zubrix.ZubrixFile(target, "wb", level=level, threads=threads) as writer:
            shutil.copyfileobj(source, writer, _CHUNK)


def _code_file(name, arguments):
    """Codes one named file into its output file, or onto standard output."""
    with open(name, "rb") as source:
        if arguments.stdout:
            _code(source, sys.stdout.buffer, arguments.decompress, arguments.level, arguments.threads)
            return
        output = _output_name(name, arguments.decompress)
        if arguments.force and os.path.lexists(output):
            os.unlink(output)
        # The output may be read by whom the input may be read.
        descriptor = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_EXCL, os.fstat(source.fileno()).st_mode & 0o777)
        try:
            with open(descriptor, "wb") as target:
                _code(source, target, arguments.decompress, arguments.level, arguments.threads)
        except BaseException:
            os.unlink(output)
            raise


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
    parser.set_defaults(level=6)
    arguments = parser.parse_args(argv)

    status = 0
    for name in arguments.files or ["-"]:
        label = "standard input" if name == "-" else name
        try:
            if name == "-":
                _code(sys.stdin.buffer, sys.stdout.buffer, arguments.decompress, arguments.level, arguments.threads)
            else:
                _code_file(name, arguments)
        except (OSError, ValueError, zubrix.ZubrixError) as error:
            message = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
            where = error.filename if isinstance(error, OSError) and error.filename else label
            print(f"zubrix: {where}: {message}", file=sys.stderr)
            status = 1
        except KeyboardInterrupt:
            return 130
    try:
        sys.stdout.flush()
    except OSError as error:
        print(f"zubrix: standard output: {error.strerror}", file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
