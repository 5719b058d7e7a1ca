"""What the decoder's replay takes for torch's own: a name the snapshot holds whose object is
not the one torch defines there, whatever wraps it, means no replay.

The cases are generated: names drawn (seeded, the seed in the test id) from what the snapshot
holds (torch.nn.functional, the layer classes along their MROs, torch-level names their code
reads, modules and classes those namespaces hold), each replaced by every kind of wrapper an
instrumentation library or a user might put there.
"""

import json
import random
import types

import pytest
import torch
import torch.nn.functional as F
from torch import nn

LAYER_CLASSES = [nn.Embedding, nn.Dropout, nn.Sequential, nn.Linear, nn.GELU, nn.LayerNorm,
                 nn.MultiheadAttention, nn.ModuleList, nn.Module, torch.Tensor, nn.Parameter]
CODE_KINDS = (types.FunctionType, types.BuiltinFunctionType, types.MethodDescriptorType,
              staticmethod, classmethod, property)

# Wrappers, defined in the interpreter that applies them (so they are its own code).
WRAPPERS = """
import argparse, functools, itertools, math, types, weakref
import numpy as np
import torch
import _prefix_cachecheck

class Call:
    def __init__(self, f): self.f = f
    def __call__(self, *a, **k): return self.f(*a, **k)
    def method(self, *a, **k): return self.f(*a, **k)

class Proxy:
    def __init__(self, target): object.__setattr__(self, "_target", target)
    def __getattr__(self, name): return getattr(self._target, name)
    def __call__(self, *a, **k): return self._target(*a, **k)

class ModuleProxy(types.ModuleType):
    def __init__(self, target):
        super().__init__(target.__name__)
        self._target = target
    def __getattr__(self, name): return getattr(self._target, name)

def plain(f):
    def call(*a, **k): return f(*a, **k)
    return call

KEEP = []  # what weak references made here refer to

def weakly(o):
    KEEP.append(o)
    return weakref.ref(o)

def module_copy(m):
    copy = types.ModuleType(m.__name__)
    copy.__dict__.update(vars(m))
    return copy

ELSEWHERE = itertools.cycle([math.fsum, np.asarray, [].append, _prefix_cachecheck.counts])

CALLABLE = {
    "callable object": Call,
    "partial": functools.partial,
    "bound method": lambda f: Call(f).method,
    "staticmethod around a partial": lambda f: staticmethod(functools.partial(f)),
    "classmethod around a partial": lambda f: classmethod(functools.partial(f)),
    "proxy": Proxy,
    "builtin from elsewhere": lambda f: next(ELSEWHERE),
    "plain function": plain,
    "functools cache": functools.lru_cache(maxsize=None),
    "standard-library decorator around a wrapper": lambda f: functools.singledispatch(plain(f)),
    "torch decorator around a wrapper": lambda f: torch.no_grad()(plain(f)),
    "partialmethod": functools.partialmethod,
    "cached property": lambda f: functools.cached_property(plain(f)),
    "weak reference to a wrapper": lambda f: weakly(Call(f)),
}
MODULE = {
    "proxy": Proxy,
    "module proxy": ModuleProxy,
    "module copy": module_copy,
    "namespace": lambda m: types.SimpleNamespace(**vars(m)),
    "standard-library namespace of wrappers": lambda m: argparse.Namespace(**{
        k: plain(v) if isinstance(v, (types.FunctionType, types.BuiltinFunctionType)) else v
        for k, v in vars(m).items()}),
    "weak proxy": lambda m: weakref.proxy(m),
}
WRAP = {**CALLABLE, **MODULE}

def owner_of(module, qualname):
    import importlib
    o = importlib.import_module(module)
    for part in filter(None, qualname.split(".")):
        o = getattr(o, part)
    return o
"""


def names_read(functions):
    out = set()

    def read(code):
        out.update(code.co_names)
        for c in code.co_consts:
            if isinstance(c, types.CodeType):
                read(c)

    for f in functions:
        read(f.__code__)
    return out


def where_to_wrap():
    """(module, class qualname or "", name) by what the snapshot holds there."""
    code = [v for v in vars(F).values() if isinstance(v, types.FunctionType)]
    code += [f for c in LAYER_CLASSES for f in vars(c).values() if isinstance(f, types.FunctionType)]
    read = names_read(code)

    def callables(module, names):
        space = vars(module)
        return [(module.__name__, "", n) for n in sorted(names)
                if isinstance(space.get(n), (types.FunctionType, types.BuiltinFunctionType))]

    return {
        "functional": callables(F, vars(F)),
        "layer classes": [(c.__module__, c.__qualname__, n) for c in LAYER_CLASSES
                          for n, v in sorted(vars(c).items()) if isinstance(v, CODE_KINDS)],
        "torch-level": callables(torch, read) + callables(torch._C._nn, read),
        "modules": [("torch.nn.functional", "", "torch"), ("torch.nn.functional", "", "_VF"),
                    ("torch.nn.functional", "", "math"), ("torch", "", "_C"),
                    ("torch._C", "", "_nn"), ("torch.nn.modules.module", "", "torch")],
        "classes": [("torch.nn.functional", "", "Tensor"), ("torch.nn.modules.module", "", "Parameter"),
                    ("torch.nn.modules.activation", "", "NonDynamicallyQuantizableLinear"),
                    ("torch.nn.modules.container", "", "Module"),
                    ("torch.nn.modules.module", "", "OrderedDict")],
    }


CALLABLE_KINDS = ["callable object", "partial", "bound method", "staticmethod around a partial",
                  "classmethod around a partial", "proxy", "builtin from elsewhere", "plain function",
                  "functools cache", "standard-library decorator around a wrapper",
                  "torch decorator around a wrapper", "partialmethod", "cached property",
                  "weak reference to a wrapper"]
MODULE_KINDS = ["proxy", "module proxy", "module copy", "namespace",
                "standard-library namespace of wrappers", "weak proxy"]


def cases(seed, per_pool=3):
    rng = random.Random(seed)
    out = []
    for pool, places in where_to_wrap().items():
        kinds = MODULE_KINDS if pool == "modules" else CALLABLE_KINDS
        for place in rng.sample(places, min(per_pool, len(places))):
            out += [[*place, kind] for kind in kinds]
    return out


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_wrapper_of_any_kind_means_no_replay(isolated, seed):
    """Each case wraps one name, takes the snapshot the models' module takes as it loads (None:
    nothing replays), and puts the name back, after which the snapshot is taken again."""
    drawn = cases(seed)
    out = isolated(WRAPPERS + f"""
import json
import corvantis.model.transformers
wrong = []
for module, qualname, name, kind in json.loads({json.dumps(drawn)!r}):
    owner = owner_of(module, qualname)
    before = vars(owner)[name]
    setattr(owner, name, WRAP[kind](before))
    try:
        if _prefix_cachecheck.snapshot() is not None:
            wrong.append(f"{{module}}:{{qualname}}.{{name}} as {{kind}}: replayed")
    finally:
        setattr(owner, name, before)
    if _prefix_cachecheck.snapshot() is None:
        wrong.append(f"{{module}}:{{qualname}}.{{name}} put back: no replay")
print(json.dumps(wrong))
""", timeout=120)
    wrong = json.loads(out)
    assert not wrong, f"seed {seed}, {len(drawn)} cases:\n" + "\n".join(wrong[:20])


# Functions the full pass calls on both PyTorch lines, wrapped so that they move its result.
ON_THE_PATH = [("torch.nn.functional", "layer_norm"), ("torch.nn.functional", "embedding"),
               ("torch.nn.functional", "multi_head_attention_forward"),
               ("torch.nn.functional", "linear"), ("torch", "layer_norm")]
SEARCH_KINDS = ["callable object", "partial", "bound method", "staticmethod around a partial",
                "proxy"]


def searches(seed):
    rng = random.Random(seed)
    return [[*place, rng.choice(SEARCH_KINDS)] for place in rng.sample(ON_THE_PATH, 3)] + [None]


@pytest.mark.parametrize("case", searches(37), ids=lambda c: "unwrapped" if c is None else
                         f"{c[0]}.{c[1]} as {c[2]} (seed 37)")
def test_searches_under_a_wrapper_loaded_first_take_the_full_pass(isolated, case):
    """A wrapper that moves the result, in place before the models' module loads: every step of
    beam searches of both models gives what the full pass gives, none replayed; unwrapped, they
    replay."""
    wrap = "" if case is None else f"""
def moving(f):
    def call(*a, **k):
        out = f(*a, **k)
        first = out[0] if isinstance(out, tuple) else out
        shifted = first + 0.1 * torch.cos(torch.arange(first.shape[-1], dtype=first.dtype) * 1.7)
        return (shifted,) + out[1:] if isinstance(out, tuple) else shifted
    return call
import importlib
owner = importlib.import_module({case[0]!r})
setattr(owner, {case[1]!r}, WRAP[{case[2]!r}](moving(getattr(owner, {case[1]!r}))))
"""
    out = isolated(WRAPPERS + "import concurrent.futures, torch\n" + wrap + """
import corvantis.model.transformers as models
from corvantis.decoding.quillane import SequenceGenerator
from corvantis.model import DecoderOnlyTransformer, EncoderDecoderTransformer

class Tok:
    pad_id, sos_id, eos_id, num_classes = 0, 1, 2, 12

ELSEWHERE_THREAD = concurrent.futures.ThreadPoolExecutor(1)  # no search there: the full pass

def search(score):
    # a beam search's calls that reused (the store's count) and their largest distance from
    # the full pass, computed without autograd as searches score
    counts, worst = [], [0.0]
    def full(x):
        with torch.no_grad():
            return score(x)
    def scored(x):
        out = score(x)
        counts.append(_prefix_cachecheck.counts())
        worst[0] = max(worst[0], (out - ELSEWHERE_THREAD.submit(full, x).result()).abs().max().item())
        return out
    gen = SequenceGenerator(scored, Tok(), max_length=6, device="cpu")
    with torch.no_grad():
        gen.generate_beam(torch.ones(2, 1, dtype=torch.long), 3)
    return counts[-1][1], worst[0]

torch.manual_seed(0)
speech = EncoderDecoderTransformer(10, 12, d_model=16, num_encoder_layers=1, num_decoder_layers=2,
                                   num_encoder_heads=2, num_decoder_heads=2, d_ff_encoder=32,
                                   d_ff_decoder=32, max_len=20, time_reduction=2).eval()
text = DecoderOnlyTransformer(12, 16, d_model=16, num_layers=2, num_heads=2, d_ff=32).eval()
with torch.no_grad():
    enc, pad, _, _ = speech.encode(torch.randn(2, 30, 10), torch.tensor([30, 24]))
reused, worst = zip(*(search(score) for score in (lambda x: speech.score(x, enc, pad), text.score)))
print(models._replayable is None, sum(reused), max(worst) < 1e-4)
""", timeout=120)
    snapshot_none, reused, equal = out.split()
    assert equal == "True"
    if case is None:
        assert (snapshot_none, int(reused) > 0) == ("False", True)
    else:
        assert (snapshot_none, reused) == ("True", "0")
