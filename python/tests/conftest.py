import os
import random
import subprocess

import pytest


def _text(size, seed):
    """Words in lines, as a compressor mostly meets them."""
    generator = random.Random(seed)
    words = [bytes(generator.choices(b"etaoinshrdlucmfwyp", k=generator.randint(1, 9))) for _ in range(300)]
    lines = []
    length = 0
    while length < size:
        line = b" ".join(generator.choices(words, k=generator.randint(0, 12))) + b"\n"
        lines.append(line)
        length += len(line)
    return b"".join(lines)[:size]


# Small inputs of different kinds: the coders' work grows with the input, and
# digit 0 keeps the model at 7 MB.
SAMPLES = {
    "empty": b"",
    "one byte": b"\x00",
    "text": _text(40_000, 1),
    "random": random.Random(2).randbytes(6_000),
}


@pytest.fixture(params=sorted(SAMPLES))
def sample(request):
    return SAMPLES[request.param]


@pytest.fixture(scope="session")
def text():
    return SAMPLES["text"]


@pytest.fixture(scope="session")
def program():
    """The zubrix program the build made, to compare archives with."""
    path = os.environ.get("ZUBRIX_PROGRAM")
    if not path:
        pytest.skip("ZUBRIX_PROGRAM does not name the zubrix program")
    return path


@pytest.fixture
def run_program(program, tmp_path):
    def run(arguments, data):
        source, target = tmp_path / "in", tmp_path / "out"
        source.write_bytes(data)
        if target.exists():
            target.unlink()
        subprocess.run([program, *arguments, str(source), str(target)], check=True, capture_output=True)
        return target.read_bytes()

    return run
