"""zubrix.distributed on LocalClusters of worker processes: the program's
archives byte for byte, restoring, damage that leaves nothing behind, a lost
worker, the dask.bag over one archive's segments, fsspec and python3 -m
zubrix on a cluster. Skipped where Dask's distributed is not installed."""
import logging
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

distributed = pytest.importorskip("distributed", reason="python3-distributed is not installed: no Dask tests")

import dask
import dask.bag  # noqa: E402
import fsspec  # noqa: E402

import zubrix  # noqa: E402
import zubrix.distributed as zd  # noqa: E402

from conftest import _text  # noqa: E402
from test_command import CASES, case_folder, check_case  # noqa: E402
from zubrix import __main__ as command  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def start_cluster():
    return distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0",
                                    silence_logs=logging.ERROR, resources={zd.RESOURCE: 1})


@pytest.fixture(scope="module")
def client():
    with start_cluster() as cluster, distributed.Client(cluster) as client:
        yield client


TEXT = _text(40_000, 3)

# Inputs and segment sizes: none, one segment, one exactly full, many with
# a short last one, many exactly full; runs of segments per task too.
ARCHIVES = [
    (b"", 1000, 1),
    (TEXT[:5000], 8192, 1),
    (TEXT[:4096], 4096, 1),
    (TEXT, 4096, 1),
    (TEXT[:16384], 4096, 3),
    (random.Random(4).randbytes(3000), 700, "auto"),
]


@pytest.mark.parametrize("data, segment_size, per_task", ARCHIVES)
def test_archives_are_the_programs_and_restore(client, run_program, tmp_path, data, segment_size, per_task):
    source, archive, restored = tmp_path / "data", tmp_path / "data.zbx", tmp_path / "restored"
    source.write_bytes(data)
    zd.compress(str(source), str(archive), client, 0, segment_size, segments_per_task=per_task)
    assert archive.read_bytes() == run_program(["-S", str(segment_size), "0"], data)
    zd.decompress(str(archive), str(restored), client, segments_per_task=per_task)
    assert restored.read_bytes() == data
    assert [s.length for s in zd.segments(str(archive))] == [len(data[i:i + segment_size])
                                                            for i in range(0, len(data), segment_size)]
    assert b"".join(zd.read_bytes(str(archive)).compute()) == data


def test_concatenated_archives_restore_as_one(client, tmp_path):
    archive, restored = tmp_path / "all.zbx", tmp_path / "restored"
    pieces = [TEXT[:9000], b"", TEXT[9000:20000]]
    single = TEXT[20000:]
    archive.write_bytes(b"".join(zubrix.compress(p, 0, segment_size=2000) for p in pieces) +
                        zubrix._zubrix._compress_segment(single, 1) + zubrix.compress(b"after", 0))
    zd.decompress(str(archive), str(restored), client)
    assert restored.read_bytes() == TEXT + b"after"


def test_urls_and_the_single_form(client, run_program, tmp_path):
    source = tmp_path / "data"
    source.write_bytes(TEXT)
    url = f"file://{tmp_path}/data.zbx"
    zd.compress(f"file://{source}", url, client, 0, 8192)
    assert (tmp_path / "data.zbx").read_bytes() == run_program(["-S", "8K", "0"], TEXT)
    assert b"".join(zd.read_bytes(url).compute()) == TEXT
    zd.decompress(url, str(tmp_path / "restored"), client)
    assert (tmp_path / "restored").read_bytes() == TEXT
    (tmp_path / "single.zbx").write_bytes(zubrix._zubrix._compress_segment(TEXT, 0))
    zd.decompress(str(tmp_path / "single.zbx"), str(tmp_path / "from-single"), client)
    assert (tmp_path / "from-single").read_bytes() == TEXT
    with pytest.raises(zubrix.ZubrixError):
        zd.read_bytes(str(tmp_path / "single.zbx"))


def damage(archive, position, value=None):
    data = bytearray(archive)
    data[position] = value if value is not None else data[position] ^ 0x20
    return bytes(data)


def test_damaged_archives_fail_and_leave_nothing(client, program, tmp_path):
    sound = zubrix.compress(TEXT, 0, segment_size=4096)
    cases = {
        "header": damage(sound, 8),
        "first frame's length": damage(sound, 17 + 7),
        "a frame's checksum": damage(sound, 17 + 28 + 800 + 16),
        "coded bytes": damage(sound, len(sound) // 2),
        "trailer's count": damage(sound, len(sound) - 17),
        "trailer's checksum": damage(sound, len(sound) - 1),
        "cut in a segment": sound[: len(sound) // 3],
        "cut in the trailer": sound[:-5],
        "bytes after the trailer": sound + b"xyz",
        "not an archive": b"plain text",
        "empty": b"",
    }
    for name, broken in cases.items():
        folder = tmp_path / name.replace(" ", "-").replace("'", "")
        folder.mkdir()
        archive, target = folder / "data.zbx", folder / "data"
        archive.write_bytes(broken)
        with pytest.raises(zubrix.ZubrixError):
            zd.decompress(str(archive), str(target), client)
        assert sorted(os.listdir(folder)) == ["data.zbx"], name
        assert subprocess.run([program, "d", str(archive), str(target)], capture_output=True).returncode == 1, name


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def end_a_worker_while(client, run):
    """Runs run() on a thread and ends one worker process of the cluster
    this test started while one of the run's tasks is on it."""
    pids = client.run(os.getpid)
    address, pid = sorted(pids.items())[0]
    # A worker process of this cluster: its nanny lives in this process.
    assert pid > 0 and pid != os.getpid() and parent_of(pid) == os.getpid()
    failure = []

    def target():
        try:
            run()
        except BaseException as error:  # for the test's thread to raise
            failure.append(error)

    thread = threading.Thread(target=target)
    thread.start()
    deadline = time.monotonic() + 30
    while not client.processing(workers=[address])[address] and time.monotonic() < deadline:
        time.sleep(0.002)
    assert thread.is_alive(), "the run ended before the worker could be ended"
    os.kill(pid, signal.SIGKILL)
    thread.join()
    if failure:
        raise failure[0]
    client.wait_for_workers(3, timeout=30)  # the nanny starts another


def test_a_lost_worker_leaves_the_archive_exact(run_program, tmp_path):
    data = random.Random(5).randbytes(3 << 20)
    source, archive, restored = tmp_path / "data", tmp_path / "data.zbx", tmp_path / "restored"
    source.write_bytes(data)
    with start_cluster() as cluster, distributed.Client(cluster) as client:
        end_a_worker_while(client, lambda: zd.compress(str(source), str(archive), client, 1, 65536,
                                                       segments_per_task=1))
        assert archive.read_bytes() == run_program(["-S", "64K", "1"], data)
        end_a_worker_while(client, lambda: zd.decompress(str(archive), str(restored), client, segments_per_task=1))
        assert restored.read_bytes() == data


def test_the_bag_of_lines_cuts_where_the_lines_start(client, tmp_path):
    # Lines that cross one boundary and several, a segment with no newline,
    # one that ends on a newline, and no newline at the end.
    data = b"ab\ncdefgh\n" + b"x" * 25 + b"\n\nlast line"
    archive = tmp_path / "lines.zbx"
    archive.write_bytes(zubrix.compress(data, 0, segment_size=5))
    bag = zd.read_bytes(str(archive), lines=True)
    assert bag.npartitions == len(range(0, len(data), 5))
    parts = dask.compute(*bag.to_delayed())
    assert sum(map(list, parts), []) == data.splitlines(keepends=True)
    start = 0
    for k, lines in enumerate(parts):
        for line in lines:
            assert 5 * k <= start < 5 * (k + 1), (line, k)
            start += len(line)
    assert zd.read_text(str(archive)).compute() == data.decode().splitlines(keepends=True)


def test_fsspec_and_dask_read_zbx_files(client, tmp_path):
    zd.register(client)  # the workers open the files
    assert all(client.run(lambda: "zbx" in __import__("fsspec.compression").compression.compr).values())
    rows = b"".join(b"%d,%d\n" % (i, i * i) for i in range(2000))
    for name in ("a", "b"):
        with fsspec.open(str(tmp_path / f"{name}.csv.zbx"), "wb", compression="infer") as f:
            f.write(b"n,square\n" + rows)
    assert zubrix.decompress((tmp_path / "a.csv.zbx").read_bytes()) == b"n,square\n" + rows
    with fsspec.open(str(tmp_path / "a.csv.zbx"), "rt", compression="infer") as f:
        assert f.readline() == "n,square\n"
    lines = dask.bag.read_text(str(tmp_path / "*.zbx")).compute()
    assert len(lines) == 2 * 2001 and lines[1] == "0,0\n"
    pandas = pytest.importorskip("pandas", reason="python3-pandas is not installed: no read_csv test")
    dataframe = pytest.importorskip("dask.dataframe")
    frame = dataframe.read_csv(str(tmp_path / "*.csv.zbx"), blocksize=None).compute()
    assert len(frame) == 4000 and int(frame["square"].sum()) == 2 * sum(i * i for i in range(2000))
    assert isinstance(frame, pandas.DataFrame)


def test_the_command_line_on_a_local_cluster(program, tmp_path):
    source = tmp_path / "notes.txt"
    source.write_bytes(TEXT)
    source.chmod(0o640)
    command = [sys.executable, "-m", "zubrix", "--local-workers", "2"]
    subprocess.run([*command, "-0", "-S", "4K", str(source)], check=True, capture_output=True)
    subprocess.run([program, "-S", "4K", "0", str(source), str(tmp_path / "program.zbx")], check=True)
    assert (tmp_path / "notes.txt.zbx").read_bytes() == (tmp_path / "program.zbx").read_bytes()
    assert (tmp_path / "notes.txt.zbx").stat().st_mode & 0o777 == 0o640
    source.unlink()
    subprocess.run([*command, "-d", str(tmp_path / "notes.txt.zbx")], check=True, capture_output=True)
    assert source.read_bytes() == TEXT
    refused = subprocess.run([*command, "-c", str(source)], capture_output=True, text=True)
    assert refused.returncode == 1 and refused.stderr.startswith("zubrix: ")


def test_refusals_leave_the_files_as_they_were(client, tmp_path):
    source = tmp_path / "data"
    source.write_bytes(TEXT)
    with pytest.raises(zubrix.ZubrixError, match="same file"):
        zd.compress(str(source), str(source), client, 0)
    with pytest.raises(FileNotFoundError):
        zd.decompress(str(tmp_path / "missing.zbx"), str(tmp_path / "out"), client)
    with pytest.raises(ValueError):
        zd.compress(str(source), str(tmp_path / "out.zbx"), client, 10)
    assert sorted(os.listdir(tmp_path)) == ["data"] and source.read_bytes() == TEXT


def on_a_cluster(case):
    """A case of the command's table that a cluster runs: named files into
    files, no bad option, -c or -t."""
    arguments, _, message, _ = case
    if message.endswith("--help)"):
        return False
    parsed = command._parser().parse_args(arguments)
    return not parsed.stdout and parsed.operation != "test"


# And what only a cluster refuses: -f takes a FIFO here, not there.
CLUSTER_CASES = list(filter(on_a_cluster, CASES)) + [
    (["-0f", "fifo"], 1, "zubrix: fifo: Not a regular file, skipping", None),
]


@pytest.mark.parametrize("arguments, status, message, changes", CLUSTER_CASES,
                         ids=[" ".join(c[0]) for c in CLUSTER_CASES])
def test_the_command_on_a_cluster_skips_and_refuses_as_it_does_here(client, tmp_path, arguments, status, message,
                                                                    changes):
    check_case([sys.executable, "-m", "zubrix", "--scheduler", client.scheduler.address, *arguments],
               case_folder(tmp_path / "cluster", TEXT), status, message, changes)
