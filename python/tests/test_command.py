"""python3 -m zubrix: the program's conventions (names, messages, statuses,
the output written under a temporary name) in Python."""
import io
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import zubrix


def run_module(arguments, cwd, data=None):
    return subprocess.run([sys.executable, "-m", "zubrix", *arguments], cwd=cwd, input=data,
                          capture_output=True)


def test_the_command_line(tmp_path, text):
    (tmp_path / "a.txt").write_bytes(text)
    assert run_module(["-0", "a.txt"], tmp_path).returncode == 0
    assert zubrix.decompress((tmp_path / "a.txt.zbx").read_bytes()) == text
    (tmp_path / "a.txt").unlink()
    assert run_module(["-d", "a.txt.zbx"], tmp_path).returncode == 0
    assert (tmp_path / "a.txt").read_bytes() == text

    piped = run_module(["-0"], tmp_path, text)
    assert piped.returncode == 0 and zubrix.decompress(piped.stdout) == text
    assert run_module(["-dc", "a.txt.zbx"], tmp_path).stdout == text
    assert run_module(["-d"], tmp_path, piped.stdout).stdout == text

    for arguments, data in [(["-d", "a.txt"], None), (["-d"], b"no archive"), (["missing"], None)]:
        failed = run_module(arguments, tmp_path, data)
        assert failed.returncode == 1 and failed.stderr.startswith(b"zubrix: "), failed.stderr


# Each case: the arguments, the status and the message on standard error, in
# a folder holding a.txt, its archive a.txt.zbx, a non-archive b.zbx and a
# folder dir; then the files the folder holds afterwards. The program (when
# the tests are given it) answers the same to all but the bad options, whose
# words are argparse's.
CASES = [
    (["--bogus"], 1, "zubrix: unrecognized arguments: --bogus (see python3 -m zubrix --help)", None),
    (["-T"], 1, "zubrix: argument -T/--threads: expected one argument (see python3 -m zubrix --help)", None),
    (["-0", "a.txt.zbx"], 1, "zubrix: a.txt.zbx: already has the .zbx suffix, skipping", None),
    (["-0", "-f", "a.txt.zbx"], 0, "", {"a.txt.zbx.zbx"}),
    (["-0", "a.txt"], 1, "zubrix: a.txt.zbx: already exists; use -f to overwrite", None),
    (["-d", "a.txt"], 1, "zubrix: a.txt: unknown suffix, skipping", None),
    (["-d", "a.txt.zbx"], 1, "zubrix: a.txt: already exists; use -f to overwrite", None),
    (["-d", "missing.zbx"], 1, "zubrix: missing.zbx: No such file or directory", None),
    (["-0", "dir"], 1, "zubrix: dir: Is a directory, skipping", None),
    (["-t", "a.txt.zbx"], 0, "", None),
    (["-t", "a.txt.zbx", "b.zbx"], 1, "zubrix: b.zbx: Not a zubrix file", None),
    (["-df", "--rm", "a.txt.zbx"], 0, "", {"-a.txt.zbx"}),
    (["-0f", "-k", "a.txt"], 0, "", None),
    (["-0f", "--rm", "a.txt"], 0, "", {"-a.txt"}),
    (["-dc", "--rm", "a.txt.zbx"], 0, "", None),  # -c keeps the input
    # link is a symbolic link to b.txt, hard a second name of it.
    (["-0", "link"], 1, "zubrix: link: Is a symbolic link, skipping", None),
    (["-0f", "link"], 0, "", {"link.zbx"}),
    (["-0c", "link"], 0, "", None),
    (["-0", "--rm", "hard"], 1, "zubrix: hard: has more than one hard link, skipping", None),
    (["-0f", "--rm", "hard"], 0, "", {"-hard", "hard.zbx"}),
    # c.tzbx is an archive of a tar file's kind.
    (["-d", "c.tzbx"], 0, "", {"c.tar"}),
    (["-0", "c.tzbx"], 1, "zubrix: c.tzbx: already has the .tzbx suffix, skipping", None),
    (["--fast", "-f", "a.txt"], 0, "", None),
    (["-0", "new\nline\x1b[2J"], 1, "zubrix: new\\nline\\x1B[2J: No such file or directory", None),
]


@pytest.mark.parametrize("arguments, status, message, changes", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_options_statuses_and_messages_are_the_programs(tmp_path, text, arguments, status, message, changes):
    def folder(name):
        where = tmp_path / name
        where.mkdir()
        (where / "a.txt").write_bytes(text[:1000])
        (where / "a.txt.zbx").write_bytes(zubrix.compress(text[:1000], 0))
        (where / "b.zbx").write_bytes(b"no archive")
        (where / "dir").mkdir()
        (where / "b.txt").write_bytes(text[:100])
        os.symlink("b.txt", where / "link")
        os.link(where / "b.txt", where / "hard")
        (where / "c.tzbx").write_bytes(zubrix.compress(text[:100], 0))
        return where

    where = folder("module")
    before = set(os.listdir(where))
    ran = run_module(arguments, where)
    assert (ran.returncode, ran.stderr.decode().strip()) == (status, message)
    expected = set(before)
    for change in changes or ():
        expected.discard(change[1:]) if change.startswith("-") else expected.add(change)
    assert set(os.listdir(where)) == expected

    program = os.environ.get("ZUBRIX_PROGRAM")
    if program and not message.endswith("--help)"):
        theirs = subprocess.run([program, *arguments], cwd=folder("program"), capture_output=True)
        assert (theirs.returncode, theirs.stderr.decode().strip()) == (status, message)


def test_the_output_takes_the_inputs_mode_and_times(tmp_path, text):
    source = tmp_path / "a.txt"
    source.write_bytes(text)
    os.chmod(source, 0o640)
    os.utime(source, ns=(1_000_000_000, 2_000_000_000))
    assert run_module(["-0", "a.txt"], tmp_path).returncode == 0
    info = os.stat(tmp_path / "a.txt.zbx")
    assert (info.st_mode & 0o7777, info.st_mtime_ns) == (0o640, 2_000_000_000)


@pytest.mark.parametrize("force", [False, True])
def test_an_output_made_meanwhile_is_kept_without_f(tmp_path, force):
    """Another process makes the output while the data is being coded, after
    the look for it found none: it stays, and the run fails, unless -f."""
    from zubrix import __main__ as command

    output = tmp_path / "a.txt.zbx"

    class Source(io.BytesIO):
        def read(self, size=-1):
            if not output.exists():
                output.write_bytes(b"theirs")
            return super().read(size)

    arguments = command._parser().parse_args(["-0"] + ["-f"] * force)

    def coding():
        command._code_to_file(Source(b"data"), os.stat(__file__), str(output), arguments)

    if force:
        coding()
        assert zubrix.decompress(output.read_bytes()) == b"data"
    else:
        with pytest.raises(FileExistsError, match="a.txt.zbx"):
            coding()
        assert output.read_bytes() == b"theirs"
    assert os.listdir(tmp_path) == ["a.txt.zbx"]  # no temporary file left


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None, reason="needs root and setpriv")
def test_a_group_the_user_may_not_give_reads_no_more_than_others(text):
    """A user compresses a file of theirs whose group they are not in: the
    archive gets the user's own group, with the bits of others for it."""
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o777)
        source = os.path.join(folder, "a.txt")
        with open(source, "wb") as file:
            file.write(text[:1000])
        os.chown(source, 1234, 2345)
        os.chmod(source, 0o640)
        ran = subprocess.run(["setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", sys.executable, "-m",
                              "zubrix", "-0", "a.txt"], cwd=folder, capture_output=True)
        assert ran.returncode == 0, ran.stderr
        info = os.stat(source + ".zbx")
        assert (info.st_uid, info.st_gid, info.st_mode & 0o777) == (1234, 1234, 0o600)


# python3 -m zubrix with the signals as a terminal's shell leaves them,
# whatever the test runner was started with (a background job ignores
# SIGINT, and so does its child unless told otherwise).
AS_FROM_A_TERMINAL = """
import runpy, signal
signal.signal(signal.SIGINT, signal.default_int_handler)
for signum in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(signum, signal.SIG_DFL)
runpy.run_module("zubrix", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda s: s.name)
def test_a_signal_leaves_no_output_and_ends_the_process_as_itself(tmp_path, signum):
    """The signal comes once the temporary output exists, while the data is
    being coded: the process removes it and ends by the signal; a second run
    then needs no -f."""
    (tmp_path / "big").write_bytes(random.Random(7).randbytes(16 << 20))
    child = subprocess.Popen([sys.executable, "-c", AS_FROM_A_TERMINAL, "-0", "big"], cwd=tmp_path,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(3000):  # at most a minute
            if any(name.startswith(".zubrix-") for name in os.listdir(tmp_path)) or child.poll() is not None:
                break
            time.sleep(0.02)
        child.send_signal(signum)
        _, stderr = child.communicate()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signum, stderr
    assert os.listdir(tmp_path) == ["big"]
    (tmp_path / "big").write_bytes(b"small")
    assert run_module(["-0", "big"], tmp_path).returncode == 0


@pytest.mark.parametrize("arguments", [["-dc", "big.zbx"], ["-0c", "big"]], ids=" ".join)
def test_a_closed_standard_output_ends_the_run_by_sigpipe_as_the_program(tmp_path, arguments):
    """The reader of the output pipe goes after a few bytes, as head does:
    the run ends by SIGPIPE with no message, as the program does, and leaves
    no file behind."""
    data = random.Random(8).randbytes(3 << 20)  # far more than a pipe holds
    (tmp_path / "big").write_bytes(data)
    (tmp_path / "big.zbx").write_bytes(zubrix.compress(data, 0))
    commands = [[sys.executable, "-m", "zubrix"]]
    if os.environ.get("ZUBRIX_PROGRAM"):
        commands.append([os.environ["ZUBRIX_PROGRAM"]])
    for command in commands:
        child = subprocess.Popen([*command, *arguments], cwd=tmp_path, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            assert len(child.stdout.read(10)) == 10
            child.stdout.close()
            stderr = child.stderr.read()
            child.wait(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert (child.returncode, stderr) == (-signal.SIGPIPE, b""), command
        assert sorted(os.listdir(tmp_path)) == ["big", "big.zbx"]
