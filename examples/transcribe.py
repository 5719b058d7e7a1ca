"""Turns WAV files into text with the recogniser that `make demo` trained.

    /usr/bin/python3 examples/transcribe.py hello.wav [more.wav ...] [--expt expts/demo-asr]

Each file (a WAV file of 8-, 16-, 24- or 32-bit PCM or 32- or 64-bit float
samples, plain or extensible, as torchaudio.save writes them; 4 to 384 kHz,
any number of channels, which are averaged; at most 60 seconds long) gets
the corpus's own treatment: silence trimmed, resampled to 16 kHz,
Kaldi-compatible log-mel filterbanks, normalised with the training
statistics. The demo's recogniser (the weights of its best checkpoint,
beside the experiment in "recogniser.pt") then reads it by beam search, its
CTC head weighed in as the demo chose on dev-clean (examples/ctc_search.py).
Prints one line per file: its name, a tab, the text. Files are read and
recognised a batch at a time (at most a minute of padded audio), each batch
printed as soon as it is recognised, so memory stays that of one batch
however many files are given. A file it cannot use (missing, not a regular file, not
such a WAV file, cut short in its header or mid-sample, longer than a minute,
silent, with less than 150 ms of sound from its first to its last sample above
the trim's threshold, or with features that are not finite numbers, as NaN
samples or absurd amplitudes give) is named on stderr with the reason; the
others are still transcribed, and the exit status is then 1.

A name is printed, on stdout and stderr alike, as it is except that a byte that
is not UTF-8 prints as \\xNN, a backslash as \\\\, tab, newline and carriage
return as \\t, \\n and \\r, and any other control character, line or paragraph
separator or character the stream's encoding cannot take as \\uXXXX or
\\UXXXXXXXX, so every line stays one line and names exactly one file
(examples/console.py).
"""

import argparse
import contextlib
import os
import pathlib
import shutil
import struct
import sys
import tempfile

import numpy as np
import torch
import yaml

EXAMPLES = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(EXAMPLES.parent))  # the built tree
sys.path.insert(0, str(EXAMPLES))

import make_corpus  # noqa: E402
from console import Name, say  # noqa: E402
from files import open_regular  # noqa: E402
from ctc_search import CtcPrefixScorer  # noqa: E402
from demo import RECOGNISER, decoding_bound  # noqa: E402
from corvantis.data.pimbrook import ASRDataset  # noqa: E402
from corvantis.data.tokenizer import ZelTokenizer  # noqa: E402
from corvantis.decoding.quillane import SequenceGenerator  # noqa: E402
from corvantis.model import EncoderDecoderTransformer  # noqa: E402

MIN_SECONDS = 0.15  # less sound gives the front-end too few frames to read a word from
MARGIN = 0.1  # seconds of silence the corpus keeps around its speech
# Longer files are refused: the encoder's memory grows with the square of the
# length (with the demo's recogniser the whole run takes 0.5 GB for 60 s of
# audio, 0.9 GB for two minutes).
MAX_SECONDS = 60
MIN_RATE, MAX_RATE = 4000, 384000  # sample rates (Hz) of real recordings
RATE_STEP = 25  # Hz; see resampled_rate
FRAMES_PER_SECOND = 100  # the filterbanks' 10 ms shift


class TranscribeError(Exception):
    """A file or model this tool cannot use: which (`path`) and why (`reason`), kept apart
    so that the name is printed escaped."""

    def __init__(self, path, reason):
        super().__init__(path, reason)
        self.path, self.reason = path, reason


def open_wav(path):
    """The file opened for reading, refused unless it is a regular file."""
    try:
        return open_regular(path)
    except FileNotFoundError:
        raise TranscribeError(path, "no such file") from None
    except IsADirectoryError:
        raise TranscribeError(path, "a directory, not a WAV file") from None
    except shutil.SpecialFileError:
        raise TranscribeError(path, "not a regular file, not a WAV file") from None
    except OSError as e:
        raise TranscribeError(path, f"cannot be opened ({e.strerror})") from None


def widen24(raw):
    """Little-endian 24-bit samples as float32 in [-1, 1)."""
    bytes3 = np.frombuffer(raw, np.uint8).reshape(-1, 3)
    wide = np.zeros((len(bytes3), 4), np.uint8)
    wide[:, 1:] = bytes3
    return wide.view("<i4").reshape(-1).astype(np.float32) / 2.0 ** 31


WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_EXTENSIBLE = 0x0001, 0x0003, 0xFFFE
# the GUID of an extensible file's subformat after its two bytes of format tag
SUBFORMAT_TAIL = bytes.fromhex("000000001000800000aa00389b71")
ENCODINGS = {WAVE_FORMAT_PCM: "PCM", WAVE_FORMAT_IEEE_FLOAT: "float", 0x0006: "A-law", 0x0007: "mu-law"}
DECODERS = {  # (format tag, bytes per sample): raw little-endian samples to float32
    (WAVE_FORMAT_PCM, 1): lambda raw: (np.frombuffer(raw, np.uint8).astype(np.float32) - 128.0) / 128.0,
    (WAVE_FORMAT_PCM, 2): lambda raw: np.frombuffer(raw, "<i2").astype(np.float32) / 2.0 ** 15,
    (WAVE_FORMAT_PCM, 3): widen24,
    (WAVE_FORMAT_PCM, 4): lambda raw: np.frombuffer(raw, "<i4").astype(np.float32) / 2.0 ** 31,
    (WAVE_FORMAT_IEEE_FLOAT, 4): lambda raw: np.frombuffer(raw, "<f4"),
    (WAVE_FORMAT_IEEE_FLOAT, 8): lambda raw: np.frombuffer(raw, "<f8").astype(np.float32),
}
READ_BYTES = 1 << 22  # the samples are read and mixed to mono this much at a time


def read_format(raw, path):
    """(encoding tag, channels, rate, bytes per sample) of a "fmt " chunk, refused unless readable."""
    if len(raw) < 16:
        raise TranscribeError(path, "its format chunk is cut short")
    tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", raw[:16])
    if tag == WAVE_FORMAT_EXTENSIBLE:
        if len(raw) < 40 or raw[26:40] != SUBFORMAT_TAIL:
            raise TranscribeError(path, "an extensible WAV file of a subformat this tool cannot read")
        tag = struct.unpack("<H", raw[24:26])[0]
    width = (bits + 7) // 8  # a container's bytes: 20-bit samples travel in 3
    if (tag, width) not in DECODERS:
        encoding = ENCODINGS.get(tag, f"format 0x{tag:04x}")
        raise TranscribeError(path, f"{bits}-bit {encoding} samples; this tool reads 8-, 16-, 24- and "
                                    "32-bit PCM and 32- and 64-bit float")
    if channels == 0 or align != channels * width:
        raise TranscribeError(path, f"its format chunk contradicts itself ({channels} channels of "
                                    f"{bits}-bit samples in frames of {align} bytes)")
    if not MIN_RATE <= rate <= MAX_RATE:
        raise TranscribeError(path, f"a sample rate of {rate:,} Hz, outside the {MIN_RATE:,} to "
                                    f"{MAX_RATE:,} Hz this tool reads")
    return tag, channels, rate, width


def find_data(f, path):
    """(format, data bytes, data bytes declared) of an open WAV file, left at its samples.

    Only the header is read: every size is checked against the file's before
    anything is allocated for the samples. A data chunk may declare more than
    the file holds, as writers that cannot seek back (to a pipe) leave it:
    what is there is read.
    """
    size = os.fstat(f.fileno()).st_size
    riff = f.read(12)
    if len(riff) < 12 or riff[:4] != b"RIFF" or riff[8:] != b"WAVE":
        raise TranscribeError(path, "not a WAV file (no RIFF/WAVE header)")
    fmt, pos = None, 12
    while True:
        head = f.read(8)
        if len(head) < 8:
            raise TranscribeError(path, "the file ends before its "
                                        + ("audio data" if fmt else "format chunk"))
        name, length = head[:4], struct.unpack("<I", head[4:])[0]
        pos += 8
        if name == b"data":
            if fmt is None:
                raise TranscribeError(path, "its audio data comes before its format chunk")
            return fmt, min(length, size - pos), length
        if length > size - pos:
            raise TranscribeError(path, f"truncated: its {name.decode('latin-1')!r} chunk declares "
                                        f"{length:,} bytes, only {size - pos:,} follow")
        if name == b"fmt ":
            fmt = read_format(f.read(min(length, 40)), path)
        pos += length + (length & 1)  # chunks are padded to even sizes
        f.seek(pos)


def read_wav(path):
    """(samples as float32 mono, sample rate) of a WAV file: channels are averaged."""
    with open_wav(path) as f:
        (tag, channels, rate, width), length, declared = find_data(f, path)
        frame = channels * width
        if length % frame:
            cut = f"truncated: its data chunk declares {declared:,} bytes, " if length < declared else ""
            raise TranscribeError(path, f"{cut}its audio data ends mid-sample ({length:,} bytes, "
                                        f"not a whole number of {frame}-byte frames)")
        frames = length // frame
        if frames > MAX_SECONDS * rate:
            raise TranscribeError(path, f"{frames / rate:,.1f} s long; this tool reads at most "
                                        f"{MAX_SECONDS} s")
        if frames == 0:
            raise TranscribeError(path, "holds no audio")
        decode = DECODERS[tag, width]
        samples = np.empty(frames, np.float32)
        step = max(READ_BYTES // frame, 1)
        for start in range(0, frames, step):
            count = min(step, frames - start)
            raw = f.read(count * frame)
            if len(raw) < count * frame:
                raise TranscribeError(path, "the file ended while it was read")
            # overflow becomes infinity, refused below, not a warning on stderr
            with np.errstate(over="ignore", invalid="ignore"):
                mono = decode(raw).reshape(count, channels).mean(axis=1)
            if not np.isfinite(mono).all():
                raise not_finite_samples(path, raw, tag, width)
            samples[start:start + count] = mono
    return samples, rate


def not_features(path, peak):
    """The refusal of a file whose features are not finite numbers, with its loudest sample."""
    return TranscribeError(path, "its features are not finite numbers (its samples reach an "
                                 f"amplitude of {peak:.3g}; full scale is 1)")


def not_finite_samples(path, raw, tag, width):
    """Why samples read and mixed to mono are not all finite: stored so, or too large for float32."""
    if tag == WAVE_FORMAT_IEEE_FLOAT:
        stored = np.frombuffer(raw, f"<f{width}")
        if np.isfinite(stored).all():
            return not_features(path, np.abs(stored).max())
    return TranscribeError(path, "holds samples that are not finite numbers")


def resampled_rate(rate):
    """The rate the features read audio of `rate` at: the nearest multiple of 25 Hz.

    The resampler's filter holds about (16000 / g) x (rate / g) taps, g their
    greatest common divisor: every usual rate is a multiple of 25 Hz (a few
    megabytes at most), where a rate like 44,101 Hz would take gigabytes. Off
    by at most 12.5 Hz, the speech is played at most 0.3 % faster or slower.
    """
    return int(round(rate / RATE_STEP)) * RATE_STEP


def features(path, bins):
    """(bins, frames) filterbanks of the file's speech, as the corpus makes them."""
    samples, rate = read_wav(path)
    peak = np.abs(samples).max()
    if not peak > 0:
        raise TranscribeError(path, "holds only silence")
    # the sound itself, not the margins the trim keeps, which a tightly cut file has none of
    first, end = make_corpus.loud_span(samples)
    sound_ms = round(1000 * (end - first) / rate)
    if sound_ms < 1000 * MIN_SECONDS:
        raise TranscribeError(path, f"{sound_ms} ms of sound, too short to recognise "
                                    f"(at least {1000 * MIN_SECONDS:.0f} ms)")
    speech = make_corpus.trim_silence(samples, rate, margin=MARGIN)
    feats = make_corpus.fbank_features(speech, resampled_rate(rate), seed=0, bins=bins)
    # finite samples far above full scale overflow the resampler or the power spectrum
    if not np.isfinite(feats).all():
        raise not_features(path, peak)
    return feats


class Recogniser:
    """The demo's trained speech model with its settings, statistics and tokenizer."""

    def __init__(self, expt):
        expt = pathlib.Path(expt)
        try:
            with open_regular(expt / "config.yaml") as f:
                self.config = yaml.safe_load(f)
            with open_regular(expt / RECOGNISER) as f:
                state = torch.load(f, map_location="cpu", weights_only=True)
        except OSError:
            raise TranscribeError(expt, f"no trained recogniser here (it needs {RECOGNISER} and "
                                        "config.yaml): run `make demo` first, or pass --expt") from None
        self.tok = ZelTokenizer()
        self.bins = int(self.config["data"]["num_feats"])
        self.max_len = int(state["max_len"])
        # the training statistics, saved when the features were normalised with them
        self.stats = (state["global_mean"], state["global_std"]) if "global_mean" in state else None
        self.ctc_weight = float(state.get("ctc_weight", 0.0))  # the CTC weight the demo searched with
        self.model = EncoderDecoderTransformer(input_dim=self.bins, num_classes=self.tok.num_classes,
                                               max_len=self.max_len, **self.config["model"])
        self.model.load_state_dict(state["model_state_dict"])
        self.model.eval()

    def dataset(self, feats, folder):
        """The features as a transcript-free partition, read and normalised as in training."""
        partition = pathlib.Path(folder) / "test-clean" / "fbank"
        partition.mkdir(parents=True)
        for i, f in enumerate(feats):
            np.save(partition / f"{i:05d}.npy", f)
        data = dict(self.config["data"]["dataset"], root=str(folder), subset_size=-1, specaug=False)
        return ASRDataset("test-clean", data, self.tok, False, self.stats)

    def batch(self, feats):
        """(padded batch, finite): the features normalised as in training, as the model reads
        them; the batch leaves out those not all finite (and is None when that is all of them)."""
        # the dataset reports its loading on stdout, which carries only the transcripts here
        with tempfile.TemporaryDirectory(prefix="transcribe-") as folder, \
                contextlib.redirect_stdout(sys.stderr):
            data = self.dataset(feats, folder)
            items = [data[i] for i in range(len(data))]
            finite = [bool(torch.isfinite(item[0]).all()) for item in items]
            kept = [item for item, ok in zip(items, finite) if ok]
            return (data.collate_fn(kept) if kept else None), finite

    @torch.inference_mode()
    def transcribe(self, batch, beam_width):
        x, x_len = batch[0], batch[3]
        encoded, pad_mask, _, ctc = self.model.encode(x, x_len)
        per_char = self.config.get("demo", {}).get("min_frames_per_char", 3)
        bound = decoding_bound(int(x_len.max()), per_char, self.max_len)
        ctc_scores = CtcPrefixScorer(ctc["log_probs"], ctc["lengths"], self.tok.pad_id, self.tok.eos_id)

        def score(prefixes):
            logits = self.model.score(prefixes, encoded, pad_mask)
            return logits + self.ctc_weight * ctc_scores(prefixes) if self.ctc_weight else logits

        gen = SequenceGenerator(score_fn=score, tokenizer=self.tok, max_length=bound)
        prompts = torch.full((x.size(0), 1), self.tok.sos_id, dtype=torch.long)
        if beam_width > 1:
            seqs, _ = gen.generate_beam(prompts, beam_width=beam_width)
            seqs = seqs[:, 0]
        else:
            seqs, _ = gen.generate_greedy(prompts)
        return [self.tok.decode(s.tolist(), skip_special_tokens=True)
                for s in gen.post_process_sequence(seqs, self.tok)]


def batches(feats, frames):
    """Runs of consecutive (index, features) whose padded batch holds at most `frames` frames.

    One batch of every file would take the encoder's memory of all of them
    together; a file longer than the budget goes alone.
    """
    batch, longest = [], 0
    for item in feats:
        length = item[1].shape[1]
        if batch and max(longest, length) * (len(batch) + 1) > frames:
            yield batch
            batch, longest = [], 0
        batch.append(item)
        longest = max(longest, length)
    if batch:
        yield batch


def featurised(paths, bins, refuse):
    """(index, features) of each usable file in turn, read only when asked for; the others go to `refuse`."""
    for i, path in enumerate(paths):
        try:
            yield i, features(path, bins)
        except TranscribeError as e:
            refuse(e)


def recognise(recogniser, batch, beam, paths, refuse):
    """Prints the transcripts of a batch of (index, features), in order, and flushes them."""
    padded, finite = recogniser.batch([f for _, f in batch])
    for (i, _), ok in zip(batch, finite):
        if not ok:
            refuse(TranscribeError(paths[i], "its features are not finite numbers once normalised"))
    if padded is not None:
        kept = [i for (i, _), ok in zip(batch, finite) if ok]
        for i, text in zip(kept, recogniser.transcribe(padded, beam)):
            say(Name(paths[i]), "\t", text)
    sys.stdout.flush()


def print_refusal(error):
    """Names on stderr what cannot be used, and why."""
    say("transcribe: ", Name(error.path), ": ", error.reason, file=sys.stderr)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wavs", nargs="+", type=pathlib.Path,
                        help=f"WAV files (PCM or float, {MIN_RATE:,} to {MAX_RATE:,} Hz, "
                             f"at most {MAX_SECONDS} s each)")
    parser.add_argument("--expt", type=pathlib.Path, default=pathlib.Path("expts") / "demo-asr",
                        help="the demo's speech experiment (default: expts/demo-asr)")
    parser.add_argument("--beam", type=int, default=None, help="beam width (default: the demo's)")
    args = parser.parse_args(argv)
    try:
        recogniser = Recogniser(args.expt)
    except TranscribeError as e:
        print_refusal(e)
        return 1
    beam = args.beam or int(recogniser.config.get("demo", {}).get("beam_width", 4))
    refused = 0

    def refuse(error):
        nonlocal refused
        refused += 1
        print_refusal(error)

    # files are read as batches take them (one past a full batch): memory holds one batch at a time
    for batch in batches(featurised(args.wavs, recogniser.bins, refuse), MAX_SECONDS * FRAMES_PER_SECOND):
        recognise(recogniser, batch, beam, args.wavs, refuse)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
