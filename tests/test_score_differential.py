"""score() inside a search against the full pass, over generated searches.

Each sequence (one seed) builds a small speech or language model and runs a greedy, beam or
sampling search whose scoring function makes changes drawn from tests/score_catalogue.py
between steps. Every step's result is compared with the full pass computed on a thread of
its own, where no search store exists, inside the same thread state: the same type, dtype,
device and shape and values within float rounding, or the same exception (which ends the
sequence). A sequence that changes nothing must reuse the cache at every step after its
first.

CORVANTIS_SCORE_SEQUENCES sets how many sequences run (300 by default, more under
`make fuzz`), CORVANTIS_SCORE_SEED the first seed. A failure names its seed;
CORVANTIS_SCORE_SEED=<seed> CORVANTIS_SCORE_SEQUENCES=1 runs that sequence alone.
"""

import concurrent.futures
import contextlib
import os
import random

import pytest
import torch

import _prefix_cachecheck
from corvantis.decoding.quillane import SequenceGenerator
from corvantis.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from score_catalogue import CHANGES, Run

SEQUENCES = int(os.environ.get("CORVANTIS_SCORE_SEQUENCES", "300"))
FIRST = int(os.environ.get("CORVANTIS_SCORE_SEED", "0"))
PER_CASE = 50


class Tok:
    pad_id, sos_id, eos_id = 0, 1, 2

    def __init__(self, vocab):
        self.num_classes = vocab


class Stop(Exception):
    """Both sides raised alike: the sequence ends there."""


def build(rng):
    """(model, [encoder output, padding mask] or [], utterances, vocabulary), small and random."""
    vocab, d, layers = rng.randint(6, 12), rng.choice([8, 12, 16]), rng.randint(1, 2)
    heads, d_ff = rng.choice([h for h in (1, 2, 4) if d % h == 0]), rng.choice([8, 16, 32])
    dropout, rows = rng.choice([0.0, 0.1, 0.3]), rng.randint(1, 3)
    if rng.random() < 0.5:
        return DecoderOnlyTransformer(vocab, 32, d_model=d, num_layers=layers, num_heads=heads,
                                      d_ff=d_ff, dropout=dropout).eval(), [], rows, vocab
    model = EncoderDecoderTransformer(6, vocab, d_model=d, num_encoder_layers=1,
                                      num_decoder_layers=layers, num_encoder_heads=heads,
                                      num_decoder_heads=heads, d_ff_encoder=d_ff, d_ff_decoder=d_ff,
                                      dropout=dropout, max_len=32, time_reduction=2,
                                      reduction_method="conv").eval()
    frames = rng.randint(8, 20)
    lengths = torch.tensor([frames] + [rng.randint(4, frames) for _ in range(rows - 1)])
    with torch.no_grad():
        enc, pad, _, _ = model.encode(torch.randn(rows, frames, 6), lengths)
    return model, [enc, pad], rows, vocab


def outcome(run, prefixes, seed, outer=None):
    """("value", logits) or ("error", exception) of one call inside the run's contexts."""
    with contextlib.ExitStack() as stack:
        if outer is not None:
            stack.enter_context(outer())
        for make in run.contexts:
            stack.enter_context(make())
        torch.manual_seed(seed)  # the same dropout draws on both sides
        try:
            return "value", run.score(prefixes)
        except Exception as e:  # noqa: BLE001 (compared with the full pass's)
            return "error", e


# Runs the full pass: no search ever runs on this thread, so no store and no cache exist there
# (one thread for every call, as a fresh one costs PyTorch's thread set-up each time).
ELSEWHERE = concurrent.futures.ThreadPoolExecutor(max_workers=1)


def full_pass(run, prefixes, seed, outer):
    return ELSEWHERE.submit(outcome, run, prefixes, seed, outer).result()


def plain(t):
    return t.detach().as_subclass(torch.Tensor)


def compare(got, want, where):
    if got[0] == want[0] == "error":
        assert (type(got[1]), str(got[1])) == (type(want[1]), str(want[1])), where
        raise Stop
    assert got[0] == want[0] == "value", f"{where}: {got!r} against the full pass's {want!r}"
    a, b = got[1], want[1]
    assert (type(a), a.dtype, a.device, a.shape) == (type(b), b.dtype, b.device, b.shape), where
    tol = {torch.float64: 1e-9, torch.float32: 1e-4}.get(a.dtype, 2e-2)  # rounding only
    a, b = plain(a).double(), plain(b).double()
    assert torch.allclose(a, b, rtol=tol, atol=tol, equal_nan=True), \
        f"{where}: {(a - b).abs().nan_to_num().max().item():.3g} from the full pass"


def draw(run, rng, applied):
    name, _, fn = rng.choices(CHANGES, weights=[w for _, w, _ in CHANGES])[0]
    try:
        fn(run)
        applied.append(name)
    except Exception:  # noqa: BLE001 (a change that does not apply to this model's state)
        applied.append(name + " (not applied)")


def sequence(seed):
    rng = random.Random(seed)
    torch.manual_seed(seed)
    model, inputs, rows, vocab = build(rng)
    kind = "speech" if inputs else "language"
    method = rng.choice(["greedy", "beam", "sample"])
    width = rng.randint(2, 3)
    clean = rng.random() < 0.15
    if inputs and method == "beam" and not clean and rng.random() < 0.15:
        inputs = [inputs[0].repeat_interleave(width, 0), inputs[1].repeat_interleave(width, 0)]
    run = Run(model, inputs, rng)
    outer = rng.choice([torch.no_grad, torch.inference_mode])
    prompt = torch.cat([torch.full((rows, 1), Tok.sos_id),
                        torch.randint(3, vocab, (rows, rng.randint(0, 2)))], 1)
    length = prompt.size(1) + rng.randint(2, 7)
    endless = rng.random() < 0.8
    applied, counts = [], []

    def score_fn(prefixes):
        step = len(counts)
        if step and not clean and rng.random() < 0.6:
            for _ in range(rng.choice([1, 1, 2])):
                draw(run, rng, applied)
        seed_ = rng.randrange(2**31)
        got = outcome(run, prefixes, seed_)
        counts.append(_prefix_cachecheck.counts())
        where = f"seed {seed} ({kind} model, {method} search), step {step} after {applied}"
        compare(got, full_pass(run, prefixes, seed_, outer), where)
        run.contexts = []
        out = torch.nan_to_num(plain(got[1]).float(), nan=0.0, posinf=1e4, neginf=-1e4)
        if endless:
            out[:, Tok.eos_id] = -float("inf")
        return out

    gen = SequenceGenerator(score_fn, Tok(vocab), length, "cpu")
    try:
        with outer():
            if method == "greedy":
                gen.generate_greedy(prompt)
            elif method == "beam":
                gen.generate_beam(prompt, width)
            else:
                gen.generate_sample(prompt, top_k=rng.choice([0, 3]))
    except Stop:
        pass
    finally:
        for undo in reversed(run.undo):
            undo()
    if clean:  # nothing changed: every step after the first runs only the new position
        assert counts == [(1, i) for i in range(len(counts))], f"seed {seed}: {counts}"


def still_replayable():
    """A fresh model takes the cached path: every sequence undid what it changed globally."""
    torch.manual_seed(0)
    model = DecoderOnlyTransformer(8, 16, d_model=8, num_layers=1, num_heads=2, d_ff=16).eval()
    with torch.no_grad():
        return _prefix_cachecheck.replayable(model, torch.ones(2, 3, dtype=torch.long))


@pytest.mark.parametrize("first", range(FIRST, FIRST + SEQUENCES, PER_CASE))
def test_search_steps_equal_the_full_pass(first):
    failures = []
    for seed in range(first, min(first + PER_CASE, FIRST + SEQUENCES)):
        try:
            sequence(seed)
        except AssertionError as e:
            failures.append(str(e).splitlines()[0])
    assert still_replayable()
    assert not failures, "\n".join(failures[:10])
