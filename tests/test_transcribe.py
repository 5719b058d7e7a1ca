"""examples/transcribe.py on generated WAV files, run in a separate interpreter.

Each run reads its files with the tiny recogniser of the demo's tests, with
its address space limited and a time limit. What each generated file should
give (a transcript, or a refusal and its reason) follows from how it was
made, not from the tool's own reading.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest
import torch
import yaml

import printed_names
from test_demo import EXAMPLES, LIMITED, riff, trained, transcribe, write_wav  # noqa: F401 (a fixture)
from test_make_corpus import mc, tone

PCM, FLOAT = 1, 3  # WAV format tags
FORMATS = [(PCM, 8), (PCM, 16), (PCM, 24), (PCM, 32), (FLOAT, 32), (FLOAT, 64)]
RATES = [4000, 8000, 11025, 16000, 22050, 44100, 48000, 96000, 384000]

# kind: (what it changes in plain speech, given the generator and the sample bits;
# None if the file is transcribed, else what stderr says of it)
KINDS = {
    "speech": (lambda rng, bits: {}, None),
    "silent": (lambda rng, bits: {"amplitude": 0.0}, "holds only silence"),
    "empty": (lambda rng, bits: {"lead": 0.0, "tone": 0.0, "tail": 0.0}, "holds no audio"),
    # the sound itself is measured, from its first to its last loud sample: a minimum of 0.15 s,
    # whether silence surrounds it or the file is cut tightly at one edge or both
    "short": (lambda rng, bits: {"lead": rng.uniform(0.15, 0.5), "tone": rng.uniform(0.02, 0.1),
                                 "tail": rng.uniform(0.15, 0.5)}, "too short to recognise"),
    "tight": (lambda rng, bits: {**cut_tightly(rng), "tone": rng.uniform(0.151, 0.4)}, None),
    "tight short": (lambda rng, bits: {**cut_tightly(rng), "tone": rng.uniform(0.02, 0.14)},
                    "too short to recognise"),
    "long": (lambda rng, bits: {"rate": 4000, "channels": 1, "tone": 60.5}, "s long; this tool reads at most 60 s"),
    "rate": (lambda rng, bits: {"rate": rng.choice([rng.randint(1, 3999), rng.randint(384001, 10 ** 6)]),
                                "tone": 0.01}, "a sample rate of"),
}
FLOAT_KINDS = {
    # below the trim's floor (2 % of 1e-9): nothing is trimmed, and the dither is what is heard
    "quiet": (lambda rng, bits: {"amplitude": 10 ** rng.uniform(-30, -12)}, None),
    # the power spectrum of a tone overflows float32 from about 1e13
    "loud": (lambda rng, bits: {"amplitude": 10 ** rng.uniform(0, 9)}, None),
    "absurd": (lambda rng, bits: {"amplitude": 10 ** rng.uniform(16, 38.5 if bits == 32 else 300)},
               "its features are not finite numbers"),
    "nan": (lambda rng, bits: {"bad": rng.choice([np.nan, np.inf, -np.inf])},
            "holds samples that are not finite numbers"),
}


def cut_tightly(rng):
    """No silence before the sound, after it, or either side, and some on the other side."""
    edges = rng.choice([("lead",), ("tail",), ("lead", "tail")])
    return {side: 0.0 if side in edges else rng.uniform(0.15, 0.5) for side in ("lead", "tail")}


def draw(rng, kind):
    """(how a file of this kind is made, None or the reason it is refused), the rest drawn at random."""
    kinds = FLOAT_KINDS if kind in FLOAT_KINDS else KINDS
    tag, bits = rng.choice([f for f in FORMATS if f[0] == FLOAT or kinds is KINDS])
    make = {"tag": tag, "bits": bits, "extensible": rng.random() < 0.3, "channels": rng.randint(1, 4),
            "rate": rng.choice(RATES) if rng.random() < 0.7 else rng.randint(4000, 384000),
            "lead": rng.uniform(0, 0.5), "tone": rng.uniform(0.4, 1.2), "tail": rng.uniform(0, 0.5),
            "amplitude": rng.uniform(0.05, 0.99), "bad": None, "at": rng.random()}
    change, reason = kinds[kind]
    make.update(change(rng, bits))
    return make, reason


def samples(tag, bits, x):
    """Interleaved samples (within [-1, 1] for PCM) as the bytes of a WAV file's data chunk."""
    if tag == FLOAT:
        return x.astype(f"<f{bits // 8}").tobytes()
    if bits == 8:
        return (np.round(x * 127) + 128).astype(np.uint8).tobytes()
    ints = np.round(x * (2 ** (bits - 1) - 1)).astype("<i2" if bits == 16 else "<i4")
    return ints.view(np.uint8).reshape(-1, 4)[:, :3].tobytes() if bits == 24 else ints.tobytes()


def wav_bytes(tag, bits, extensible, channels, rate, lead, tone, tail, amplitude, bad, at):
    """A tone between silences, the same in every channel; `bad` put in at fraction `at` of the data."""
    made_at = rate if 4000 <= rate <= 384000 else 8000  # a refused rate is read from the header alone
    t = np.arange(round(tone * made_at)) / made_at
    mono = np.concatenate([np.zeros(round(lead * made_at)), amplitude * np.sin(2 * np.pi * 300 * t),
                           np.zeros(round(tail * made_at))])
    x = np.repeat(mono, channels)
    if bad is not None:
        x[int(at * len(x))] = bad
    with np.errstate(over="ignore"):  # float32 holds every amplitude drawn for it
        data = samples(tag, bits, x)
    return riff(tag, channels, rate, bits, data, extensible=extensible)


TIMEOUT = 300  # seconds; a run killed then fails its test


def run(files, expt, **env):
    """transcribe.py over `files` in a separate interpreter, killed after TIMEOUT seconds, with
    `env` added to its environment.

    Its stdout is a pipe to read as it goes; stderr goes to a file, so a test
    that reads stdout line by line never leaves the other pipe full.
    """
    err = tempfile.TemporaryFile("w+")
    # torch's small per-file operations on every core spin against other busy processes
    # (the many-file run took 250 s instead of 15 on a loaded machine)
    threads = os.environ.get("OMP_NUM_THREADS", "2")
    proc = subprocess.Popen([sys.executable, "-c", LIMITED, str(EXAMPLES / "transcribe.py"),
                             *map(os.fsencode, files), "--expt", str(expt)], stdout=subprocess.PIPE,
                            stderr=err, text=True, env=dict(os.environ, OMP_NUM_THREADS=threads, **env))
    proc.err, proc.timer = err, threading.Timer(TIMEOUT, proc.kill)
    proc.timer.daemon = True  # a test that fails first leaves no thread waiting
    proc.timer.start()
    return proc


def finish(proc):
    """(stdout lines, stderr, status) of a run."""
    with proc.stdout:
        out = proc.stdout.read()
    proc.wait()
    proc.timer.cancel()
    with proc.err:
        proc.err.seek(0)
        err = proc.err.read()
    assert proc.returncode >= 0, f"transcribe.py killed by signal {-proc.returncode}\n{err[-4000:]}"
    return out.splitlines(), err, proc.returncode


def refusals(err):
    """{file: message} of the refusals on stderr; a file named twice fails."""
    said = {}
    for line in err.splitlines():
        if line.startswith("transcribe: "):
            path, message = line[len("transcribe: "):].split(": ", 1)
            assert path not in said, f"{path} refused twice"
            said[path] = message
    return said


def peak_traced(err):
    return int(err.splitlines()[-1].removeprefix("peak traced memory: "))


@pytest.mark.parametrize("seed", range(3))
def test_transcribe_transcribes_or_refuses_each_generated_file_in_order(trained, tmp_path, seed):
    rng = random.Random(seed)
    kinds = list(KINDS) + list(FLOAT_KINDS) + rng.choices(["speech", "quiet", "loud"], k=8)
    rng.shuffle(kinds)
    files = []
    for i, kind in enumerate(kinds):
        make, reason = draw(rng, kind)
        path = tmp_path / f"{i:02d}-{kind}.wav"
        path.write_bytes(wav_bytes(**make))
        files.append((str(path), reason))
    out, err, status = finish(run([f for f, _ in files], trained[1] / "expts" / "demo-asr"))
    assert "Traceback" not in err and "Warning" not in err
    assert [line.split("\t")[0] for line in out] == [f for f, reason in files if reason is None]
    said = refusals(err)
    expected = {f: reason for f, reason in files if reason is not None}
    assert set(said) == set(expected)
    for path, reason in expected.items():
        assert reason in said[path], (path, said[path])
    assert status == 1


def test_transcribe_prints_as_it_reads_and_holds_one_batch(trained, tmp_path):
    """Hundreds of files: the first transcript is out before the last file exists, and three
    times as many files hold less than a quarter of the extra files' features."""
    expt = trained[1] / "expts" / "demo-asr"
    speech, rate = tone("HELLO THERE " * 3, None, 1.0, 0, None)
    files = [write_wav(tmp_path / f"{i:03d}.wav", speech, rate) for i in range(300)]
    late = tmp_path / "late.wav"
    proc = run([*files, late], expt)
    first = proc.stdout.readline()
    shutil.copy(files[0], late)  # created only once a transcript is out
    out, err, status = finish(proc)
    assert "Traceback" not in err and status == 0
    assert [line.split("\t")[0] for line in [first, *out]] == [str(f) for f in [*files, late]]
    small_out, small_err, small_status = finish(run(files[:100], expt))
    assert small_status == 0 and len(small_out) == 100
    bins = yaml.safe_load((expt / "config.yaml").read_text())["data"]["num_feats"]
    held = bins * 4 * 100 * len(speech) / rate  # bytes of one file's features: 100 frames a second
    # every file held would cost `held`; its argument alone costs far less
    grown = peak_traced(err) - peak_traced(small_err)
    assert grown < 200 * held / 4, (grown, held)


def test_transcribe_refuses_features_not_finite_once_normalised(trained, tmp_path, capsys):
    """Statistics that make the model's input NaN: every file is named, none transcribed."""
    expt = tmp_path / "expt"
    shutil.copytree(trained[1] / "expts" / "demo-asr", expt)
    config = yaml.safe_load((expt / "config.yaml").read_text())
    config["data"]["dataset"]["norm"] = "global_mvn"
    (expt / "config.yaml").write_text(yaml.safe_dump(config))
    state = torch.load(expt / transcribe.RECOGNISER, weights_only=True)
    bins = config["data"]["num_feats"]
    state["global_mean"], state["global_std"] = torch.zeros(bins), torch.ones(bins)
    state["global_mean"][3] = float("nan")
    torch.save(state, expt / transcribe.RECOGNISER)
    speech, rate = tone("HELLO THERE", None, 1.0, 0, None)
    files = [str(write_wav(tmp_path / f"{i}.wav", speech, rate)) for i in range(3)]
    assert transcribe.main([*files, "--expt", str(expt)]) == 1
    out, err = capsys.readouterr()
    assert not out
    assert refusals(err) == dict.fromkeys(files, "its features are not finite numbers once normalised")


@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("encoding", ["utf-8", "ascii"])
def test_transcribe_names_files_of_any_bytes_on_one_line_each_that_maps_back(trained, tmp_path, seed,
                                                                              encoding):
    """Generated names, each the audio of a good file, missing, or not a WAV file, on strict
    streams: every file is named on a line of its own, by a name that stands for it alone."""
    speech, rate = tone("HELLO THERE", None, 1.0, 0, None)
    audio = write_wav(tmp_path / "good.wav", speech, rate).read_bytes()
    folder = os.fsencode(tmp_path / "named")
    os.mkdir(folder)
    reasons = [None, "no such file", None, "not a WAV file (no RIFF/WAVE header)"]
    files = []
    for i, name in enumerate(printed_names.names(seed)):
        path, reason = os.path.join(folder, name), reasons[i % len(reasons)]
        if reason != "no such file":
            with open(path, "wb") as f:
                f.write(audio if reason is None else b"not a wave file")
        files.append((path, reason))
    out, err, status = finish(run([path for path, _ in files], trained[1] / "expts" / "demo-asr",
                                  PYTHONIOENCODING=f"{encoding}:strict"))
    assert "Traceback" not in err and status == 1
    "\n".join([*out, err]).encode(encoding)  # nothing the stream could not take

    def file(printed):
        return os.fsencode(printed_names.unescape(printed))

    transcripts = [line.split("\t", 1) for line in out]
    assert [file(name) for name, _ in transcripts] == [path for path, reason in files if reason is None]
    assert all(set(text) <= mc.ALPHABET for _, text in transcripts)
    said = [line.removeprefix("transcribe: ").rsplit(": ", 1) for line in err.splitlines()
            if line.startswith("transcribe: ")]
    assert [(file(name), reason) for name, reason in said] == [f for f in files if f[1] is not None]


@pytest.mark.parametrize("swapped", ["config.yaml", transcribe.RECOGNISER])
def test_transcribe_refuses_a_recogniser_file_that_is_not_regular(trained, tmp_path, swapped):
    """A FIFO in place of one of the recogniser's files is refused at once, never waited on."""
    expt = tmp_path / "expt"
    shutil.copytree(trained[1] / "expts" / "demo-asr", expt)
    (expt / swapped).unlink()
    os.mkfifo(expt / swapped)
    out, err, status = finish(run([tmp_path / "unread.wav"], expt))
    assert status == 1 and not out
    assert f"transcribe: {expt}: no trained recogniser here (it needs recogniser.pt and config.yaml)" in err
