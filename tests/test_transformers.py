import copy
import io
import pickle
import threading
import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import _prefix_cachecheck
import corvantis.model
from corvantis.decoding.quillane import SequenceGenerator
from corvantis.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from corvantis.utils.summary import summary
from score_catalogue import Moving, wrapped

SMALL = dict(d_model=16, num_encoder_layers=2, num_decoder_layers=2, num_encoder_heads=2,
             num_decoder_heads=2, d_ff_encoder=32, d_ff_decoder=32, max_len=20, time_reduction=2)


def speech(method="both", dropout=0.0, **kwargs):
    torch.manual_seed(0)
    return EncoderDecoderTransformer(10, 12, **{**SMALL, "dropout": dropout,
                                                "reduction_method": method, **kwargs})


def lm(dropout=0.0):
    torch.manual_seed(0)
    return DecoderOnlyTransformer(12, 16, d_model=16, num_layers=2, num_heads=2, d_ff=32,
                                  dropout=dropout)


def batch(n=3, frames=40, tokens=6):
    torch.manual_seed(1)
    return (torch.randn(n, frames, 10), torch.randint(0, 12, (n, tokens)),
            torch.tensor([frames, frames - 7, frames - 15][:n]),
            torch.tensor([tokens, tokens - 2, tokens - 3][:n]))


def test_front_exports():
    assert corvantis.model.__all__ == ["EncoderDecoderTransformer", "DecoderOnlyTransformer"]
    assert EncoderDecoderTransformer.__module__ == "corvantis.model.transformers"
    assert "reduction_method" in EncoderDecoderTransformer.__init__.__doc__
    assert "max_len" in DecoderOnlyTransformer.__init__.__doc__


def test_speech_contract():
    model = speech().eval()
    feats, targets, feat_len, tgt_len = batch()
    logits, maps, ctc = model(feats, targets, feat_len, tgt_len)
    assert logits.shape == (3, 6, 12)
    assert [k for k in maps if "dec_self" in k] == ["layer1_dec_self", "layer2_dec_self"]
    assert [k for k in maps if "dec_cross" in k] == ["layer1_dec_cross", "layer2_dec_cross"]
    frames = model.source_embedding.calculate_downsampled_length(feat_len)
    assert ctc["lengths"].dtype == torch.int64 and torch.equal(ctc["lengths"], frames)
    assert ctc["log_probs"].shape == (frames.max().item(), 3, 12)
    assert torch.allclose(ctc["log_probs"].exp().sum(-1), torch.ones(frames.max().item(), 3))
    assert (model.num_classes, model.num_ashvenny, model.num_wendlash) == (12, 2, 2)

    enc_out, pad, enc_maps, enc_ctc = model.encode(feats, feat_len)
    assert pad.dtype == torch.bool and torch.equal(pad.sum(1), enc_out.size(1) - frames)
    # score: the last position of a full-length forward pass
    full = targets[:1]
    step = model.score(full, enc_out[:1], pad[:1])
    assert torch.allclose(step, model(feats[:1], full, feat_len[:1], torch.tensor([6]))[0][:, -1],
                          atol=1e-5)


def test_speech_model_under_cpu_bfloat16_autocast():
    # the encoder's layer norms get float32 (PyTorch 1.13 refuses mixed types there)
    # and the CTC head's log-probabilities stay float32 for the loss
    model = speech().eval()
    feats, targets, feat_len, tgt_len = batch()
    plain = model(feats, targets, feat_len, tgt_len)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        logits, _, ctc = model(feats, targets, feat_len, tgt_len)
        encoded = model.encode(feats, feat_len)[0]
    assert logits.dtype == torch.bfloat16 and encoded.dtype == torch.float32
    assert ctc["log_probs"].dtype == torch.float32
    assert torch.allclose(ctc["log_probs"], plain[2]["log_probs"], atol=0.1)
    assert torch.allclose(logits.float(), plain[0], atol=0.1)


def test_a_narrower_front_end_is_widened_to_the_model():
    """frontend_dim sets the front-end's width; a linear layer brings its frames to d_model."""
    feats, targets, feat_len, tgt_len = batch()
    same, narrow = speech("conv", frontend_dim=16), speech("conv", frontend_dim=8)
    assert list(same.state_dict()) == list(speech("conv").state_dict())  # d_model wide: nothing added
    assert narrow.source_embedding.embedding_dim == 8
    assert narrow.frontend_projection.in_features == 8 and narrow.frontend_projection.out_features == 16
    assert list(narrow.state_dict()).index("frontend_projection.weight") == \
        list(narrow.state_dict()).index("source_embedding.cnn.linear_out.bias") + 1
    enc_out, _, _, ctc = narrow.encode(feats, feat_len)
    front, _ = narrow.source_embedding(feats, feat_len)
    assert enc_out.shape[-1] == 16 and front.shape[-1] == 8
    logits, _, _ = narrow(feats, targets, feat_len, tgt_len)
    logits.sum().backward()
    assert narrow.frontend_projection.weight.grad is not None
    assert narrow.source_embedding.cnn.conv[0].weight.grad.abs().sum() > 0
    with pytest.raises(TypeError, match=r"^Argument 'frontend_dim' has incorrect type \(expected int, got str\)"):
        speech("conv", frontend_dim="8")


def test_speech_score_with_beams():
    model = speech().eval()
    feats, targets, feat_len, _ = batch()
    enc_out, pad, _, _ = model.encode(feats, feat_len)
    prefixes = targets[:, :3].repeat_interleave(2, 0)  # two beams per utterance
    scores = model.score(prefixes, enc_out, pad)
    assert scores.shape == (6, 12)
    for r in range(6):
        u = r // 2
        alone = model.score(prefixes[r:r + 1], enc_out[u:u + 1], pad[u:u + 1])
        assert torch.allclose(scores[r], alone[0], atol=1e-5)
    with pytest.raises(ValueError, match="needs a multiple"):
        model.score(targets[:2], enc_out, pad)


def full_pass(score, *args):
    """score() as a whole forward pass: outside a search nothing is reused. Without autograd, as
    searches score (PyTorch 2 runs attention on another path with autograd on)."""
    with torch.no_grad():
        return score(*args)


class Tok:
    eos_id, pad_id = 2, 0


def in_search(body):
    """body() run from inside a search's scoring function, where score() may reuse earlier steps."""
    out = []

    def score_fn(prefixes):
        out.append(body())
        return torch.zeros(prefixes.size(0), 12)

    SequenceGenerator(score_fn, Tok(), max_length=2, device="cpu").generate_greedy(torch.ones(1, 1, dtype=torch.long))
    return out[0]


def reuse_of(counts):
    """Per call, from the store's counts after each: "R" reused the cache (ran only the new
    position), "S" started it (the whole prefix on the cached path), "F" the full pass."""
    marks, before = [], (0, 0)
    for now in counts:
        marks.append("R" if now[1] > before[1] else "S" if now[0] > before[0] else "F")
        before = now
    return "".join(marks)


def test_search_steps_reuse_the_previous_prefixes():
    """In a search, score() runs only the new position of prefixes that extend the last call's;
    every answer equals the full pass: rows re-ordered within an utterance, a search started
    again, another encoder output, weights changed, rows that extend nothing."""
    model = speech("conv").eval()
    feats, _, feat_len, _ = batch()
    enc, pad, _, _ = model.encode(feats, feat_len)
    other, other_pad, _, _ = model.encode(feats.flip(0), feat_len.flip(0))
    torch.manual_seed(3)
    rows = torch.full((6, 1), 1)
    calls = []
    for step in range(5):
        calls.append((rows, enc, pad))
        parents = torch.arange(6) // 2 * 2 + torch.randint(0, 2, (6,))
        rows = torch.cat([rows[parents], torch.randint(3, 12, (6, 1))], 1)
    calls += [(torch.full((6, 1), 1), enc, pad), (calls[1][0], enc, pad),  # again from the start
              (calls[2][0], other, other_pad), (calls[3][0], other, other_pad),  # another utterance
              (calls[3][0][torch.tensor([1, 0, 3, 2, 5, 4])], other, other_pad),  # nothing extended
              (calls[1][0][:, :1].repeat(1, 2), other, None)]  # no padding mask
    expected = [full_pass(model.score, *args) for args in calls]
    counts = []

    def scored(*args):
        out = model.score(*args)
        counts.append(_prefix_cachecheck.counts())
        return out

    def steps():
        with torch.no_grad():
            got = [scored(*args) for args in calls]
            model.final_linear.weight.add_(0.5)  # read at every call, cached or not
            return got, [scored(*args) for args in calls[:3]]

    got, after = in_search(steps)
    # another encoder output, rows that extend nothing: the whole prefix, the cache anew
    assert reuse_of(counts) == "SRRRRSRSRSSSRR"
    for i, (a, b) in enumerate(zip(got, expected)):
        assert torch.allclose(a, b, atol=1e-5), i
    for rows, enc_out, mask in calls[:3]:
        assert torch.allclose(after.pop(0), full_pass(model.score, rows, enc_out, mask), atol=1e-5)
    # greedy rows (one per utterance) and the language model, whose rows may come from any row
    prompts, rows = [torch.full((3, 1), 1)], [torch.full((4, 1), 1)]
    for step in range(3):
        prompts.append(torch.cat([prompts[-1], torch.randint(3, 12, (3, 1))], 1))
        rows.append(torch.cat([rows[-1][torch.tensor([3, 0, 0, 1])], torch.randint(3, 12, (4, 1))], 1))
    text = lm().eval()
    counts.clear()
    with torch.no_grad():
        got = in_search(lambda: ([scored(p, enc, pad) for p in prompts],
                                 [text.score(r) for r in rows] + [_prefix_cachecheck.counts()]))
    assert reuse_of(counts) == "SRRR" and got[1].pop() == (2, 6)  # and the language model's "SRRR"
    for p, a in zip(prompts, got[0]):
        assert torch.allclose(a, full_pass(model.score, p, enc, pad), atol=1e-5)
    for r, a in zip(rows, got[1]):
        assert torch.allclose(a, full_pass(text.score, r), atol=1e-5)


def test_scores_outside_a_search_are_the_full_pass():
    """Without a search (a direct caller, a server) there is no store to keep anything in."""
    model = speech("conv").eval()
    feats, targets, feat_len, _ = batch()
    enc, pad, _, _ = model.encode(feats, feat_len)
    with torch.no_grad():
        got = [model.score(targets[:, :n], enc, pad) for n in (1, 2, 3)]
        assert _prefix_cachecheck.counts() is None
    for n, a in zip((1, 2, 3), got):
        assert torch.allclose(a, model(feats, targets[:, :n], feat_len, torch.full((3,), n))[0][:, -1],
                              atol=1e-5)


def outcome(fn, *args):
    """fn(*args), or the exception it raised."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 (compared with the full pass's)
        return e


class ShiftedNorm(torch.nn.LayerNorm):
    def forward(self, x):
        return super().forward(x) + 1.0


def scale_all(model):
    for p in model.parameters():
        p.data.mul_(1.5)


def rewrite_vector(model):
    vector = torch.nn.utils.parameters_to_vector(model.parameters())
    torch.nn.utils.vector_to_parameters(vector * 1.5, model.parameters())


def replace_layer(model):
    torch.manual_seed(9)
    model.dec_layers[0] = type(model.dec_layers[0])(16, 2, 32, 0.0).eval()


def add_hook(model):  # a layer norm undoes a scale or a shift: a permutation it cannot
    model.dec_layers[0].ffn.register_forward_hook(lambda module, args, out: out.flip(-1))


def subclass_norm(model):
    norm = model.dec_layers[0].self_attn.norm
    model.dec_layers[0].self_attn.norm = ShiftedNorm(16).eval()
    model.dec_layers[0].self_attn.norm.load_state_dict(norm.state_dict())


def more_heads(model):
    model.dec_layers[0].self_attn.mha.num_heads = 4


def train_one_dropout(model):
    model.dec_layers[0].ffn.dropout.train()


def write_data(enc, pad):
    enc.data.mul_(1.5)  # a view with a version counter of its own
    return enc, pad


def scaled_embedding(model):
    model.target_embedding.weight.data[3:].mul_(1.5)


def inference_weight(model):
    mha = model.dec_layers[0].self_attn.mha
    with torch.inference_mode():
        mha._parameters["in_proj_weight"] = mha.in_proj_weight * 1.5


def inference_weight_data_set(model):
    """Its data then set by vector_to_parameters: it keeps no version counter, which PyTorch 2
    asks for as the replay takes a view of it (the full pass takes none)."""
    inference_weight(model)
    params = list(model.parameters())
    torch.nn.utils.vector_to_parameters(torch.nn.utils.parameters_to_vector(params), params)


def made_in_inference_mode(enc, pad):
    with torch.inference_mode():
        return enc * 1.5, pad.clone()


# what may change between two steps of a search: (name, change of the model, change of
# (encoder output, padding mask) or None)
CHANGES = [
    ("p.data.mul_", scale_all, None),
    ("vector_to_parameters", rewrite_vector, None),
    ("decoder layer replaced", replace_layer, None),
    ("embedding table", scaled_embedding, None),
    ("forward hook", add_hook, None),
    ("norm subclass", subclass_norm, None),
    ("attention heads", more_heads, None),
    ("norm eps", lambda m: setattr(m.dec_layers[1].self_attn.norm, "eps", 0.5), None),
    ("sub-module in training", train_one_dropout, None),
    ("weight made in inference mode", inference_weight, None),
    ("its data then set", inference_weight_data_set, None),
    ("encoder output made in inference mode", None, made_in_inference_mode),
    ("encoder output in place", None, lambda enc, pad: (enc.mul_(1.5), pad)),
    ("encoder output through .data", None, write_data),
    ("pad mask to None", None, lambda enc, pad: (enc, None)),
    ("pad mask in place", None, lambda enc, pad: (enc, pad.fill_(False))),
]


@pytest.mark.parametrize("change_model, change_input", [c[1:] for c in CHANGES],
                         ids=[c[0] for c in CHANGES])
@pytest.mark.parametrize("kind", ["speech", "language"])
def test_search_steps_after_a_change_equal_the_full_pass(kind, change_model, change_input):
    """Whatever the scoring function changes between two steps, the next step is the full pass."""
    if kind == "language" and change_model is None:
        pytest.skip("the language model has no encoder output")
    model = speech("conv", dropout=0.2).eval() if kind == "speech" else lm(dropout=0.2).eval()
    feats, targets, feat_len, _ = batch()
    with torch.no_grad():
        enc, pad, _, _ = speech("conv").eval().encode(feats, feat_len)
    inputs = [enc, pad] if kind == "speech" else []

    def steps():
        with torch.no_grad():
            model.score(targets[:, :2], *inputs)
            if change_model:
                change_model(model)
            else:
                inputs[:] = change_input(*inputs)
            torch.manual_seed(4)
            return model.score(targets[:, :3], *inputs)

    got = outcome(in_search, steps)
    torch.manual_seed(4)
    expected = outcome(full_pass, model.score, targets[:, :3], *inputs)
    if isinstance(expected, Exception):  # PyTorch 1.13 refuses a weight with no version counter
        assert (type(got), str(got)) == (type(expected), str(expected))
        return
    assert got.dtype == expected.dtype
    if change_model is train_one_dropout:  # the dropout draws of the full pass, in the same order
        assert torch.equal(got, expected)
    assert torch.allclose(got, expected, atol=1e-5)


def forward_moved(module):
    """A forward set on the instance: the class's, its result offset."""
    module.forward = types.MethodType(wrapped(type(module).forward, True), module)


def sub_layer(model):
    return model.dec_layers[0].self_attn


def another_norm(model):
    norm = torch.nn.LayerNorm(16).eval()
    with torch.no_grad():
        norm.weight.mul_(3.0)
    object.__setattr__(sub_layer(model), "norm", norm)  # beside the registered child


def equal_subclass_weight(model):
    linear = model.dec_layers[0].ffn.ffn[0]
    linear.weight = torch.nn.Parameter(linear.weight.detach().clone().as_subclass(Moving))


def negated_view(model):
    mha = sub_layer(model).mha
    mha.in_proj_weight = torch.nn.Parameter(mha.in_proj_weight.detach()._neg_view())


def numpy_eps(value):
    return lambda model: setattr(sub_layer(model).norm, "eps", np.float64(value))


# What once went unseen: (name, change before the first step, change between two steps).
UNSEEN = [
    ("forward on the attention sub-layer", lambda m: forward_moved(sub_layer(m)), None),
    ("forward on its LayerNorm", lambda m: forward_moved(sub_layer(m).norm), None),
    ("forward on its MultiheadAttention", lambda m: forward_moved(sub_layer(m).mha), None),
    ("NumPy eps changed", numpy_eps(1e-5), numpy_eps(0.5)),
    ("weight of a subclass with __torch_function__", None, equal_subclass_weight),
    ("sub-module set with object.__setattr__", None, another_norm),
    ("weight a negated view of its bytes", None, negated_view),
]


@pytest.mark.parametrize("before, between", [c[1:] for c in UNSEEN], ids=[c[0] for c in UNSEEN])
@pytest.mark.parametrize("kind", ["speech", "language"])
def test_what_the_full_pass_consults_beyond_the_replay(kind, before, between):
    model = speech("conv").eval() if kind == "speech" else lm().eval()
    feats, targets, feat_len, _ = batch()
    with torch.no_grad():
        inputs = list(model.encode(feats, feat_len)[:2]) if kind == "speech" else []
    if before:
        before(model)

    def steps():
        with torch.no_grad():
            first = model.score(targets[:, :2], *inputs)
            if between:
                between(model)
            return first, model.score(targets[:, :3], *inputs)

    first, second = in_search(steps)
    assert torch.allclose(second, full_pass(model.score, targets[:, :3], *inputs), atol=1e-5)
    if between is None:  # the model as the first step found it
        assert torch.allclose(first, full_pass(model.score, targets[:, :2], *inputs), atol=1e-5)


def moved_layer_norm(self, input):
    """LayerNorm.forward's code, its result moved (run with that method's own globals)."""
    return F.layer_norm(input, self.normalized_shape, self.weight, self.bias, self.eps) + 0.1


# torch's code changed after the models loaded: a name rebound, or a function changed in place
IN_PLACE = {
    "method rebound": lambda mp: mp.setattr(torch.nn.LayerNorm, "forward",
                                            wrapped(torch.nn.LayerNorm.forward, True)),
    "code replaced": lambda mp: mp.setattr(torch.nn.LayerNorm.forward, "__code__",
                                           moved_layer_norm.__code__),
    "defaults changed": lambda mp: mp.setattr(F.layer_norm, "__defaults__", (None, None, 0.5)),
    "keyword defaults changed": lambda mp: mp.setattr(
        F.triplet_margin_with_distance_loss, "__kwdefaults__",
        {**F.triplet_margin_with_distance_loss.__kwdefaults__, "margin": 2.0}),
    "closure cell changed": lambda mp: mp.setattr(F.max_pool1d.__closure__[0], "cell_contents",
                                                  object()),
}


@pytest.mark.parametrize("change", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_torchs_code_changed_after_loading_means_the_full_pass(monkeypatch, change):
    model = lm().eval()
    ids = torch.randint(3, 12, (2, 3))
    change(monkeypatch)

    def steps():
        with torch.no_grad():
            return model.score(ids[:, :2]), model.score(ids), _prefix_cachecheck.counts()

    *got, counts = in_search(steps)
    assert counts == (0, 0)
    for n, a in zip((2, 3), got):
        assert torch.allclose(a, full_pass(model.score, ids[:, :n]), atol=1e-5)
    monkeypatch.undo()
    assert in_search(steps)[2] == (1, 1)  # the class as it was: the cache again


@pytest.mark.parametrize("patch", [
    "import torch; torch.nn.LayerNorm.forward = lambda self, x: x",
    "import torch.nn.functional as F; own = F.linear; F.linear = lambda *a, **k: own(*a, **k)",
])
def test_what_was_patched_before_the_models_loaded_is_never_replayed(isolated, patch):
    """The snapshot of what the replay knows is taken as the models' module loads: what was
    changed before that is not taken for the original."""
    out = isolated(patch + "\nimport corvantis.model.transformers as models\nprint(models._replayable)\n")
    assert out == "None\n"


def annotations_read(model):
    """The first read of a class's __annotations__ (inspect, pydoc, typing) leaves a dict in it."""
    for module in model.modules():
        assert isinstance(type(module).__annotations__, dict)
    return model


@pytest.mark.parametrize("made", [copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m)),
                                  annotations_read], ids=["deepcopy", "pickle", "annotations read"])
def test_reuse_outlives_what_the_interpreter_caches_in_classes(made):
    """A copy (pickle's attribute names are not interned; copy and pickle cache the classes'
    slot names in them), the model it was made from, and the classes' annotations read."""
    model = lm().eval()
    ids = torch.randint(3, 12, (2, 4))
    for m in (made(model), model):
        def steps():
            with torch.no_grad():
                return [m.score(ids[:, :n]) for n in (2, 3, 4)], _prefix_cachecheck.counts()

        got, counts = in_search(steps)
        assert counts == (1, 2)
        for n, a in zip((2, 3, 4), got):
            assert torch.allclose(a, full_pass(m.score, ids[:, :n]), atol=1e-5)


def test_reuse_outlives_torchs_lazy_imports(isolated):
    """torch._dynamo, loaded on first use by optimizers and compile on PyTorch 2, rebinds
    torch.manual_seed: no name the layers' code reads."""
    out = isolated("""
        import importlib.util, torch
        import _prefix_cachecheck
        from corvantis.decoding.quillane import SequenceGenerator
        from corvantis.model import DecoderOnlyTransformer
        if importlib.util.find_spec("torch._dynamo"):
            import torch._dynamo
        torch.manual_seed(0)
        model = DecoderOnlyTransformer(12, 16, d_model=16, num_layers=1, num_heads=2, d_ff=32).eval()
        with torch.no_grad():
            print(_prefix_cachecheck.replayable(model, torch.ones(2, 3, dtype=torch.long)))
    """)
    assert out == "True\n"


def test_settings_that_cannot_be_compared_mean_the_full_pass():
    model = lm().eval()
    ids = torch.randint(3, 12, (2, 3))
    model.dec_layers[0].ffn.tag = (torch.ones(2),)  # == on two of these raises

    def steps():
        with torch.no_grad():
            model.score(ids[:, :2])
            model.dec_layers[0].ffn.tag = (torch.ones(2),)
            return model.score(ids)

    assert torch.allclose(in_search(steps), full_pass(model.score, ids), atol=1e-5)


@pytest.mark.parametrize("kind", ["speech", "language"])
def test_search_steps_under_autocast_give_the_full_pass_dtype(kind):
    model = speech("conv").eval() if kind == "speech" else lm().eval()
    feats, targets, feat_len, _ = batch()
    with torch.no_grad():
        enc, pad, _, _ = model.encode(feats, feat_len) if kind == "speech" else (None,) * 4
    inputs = [enc, pad] if kind == "speech" else []

    def steps():
        with torch.no_grad(), torch.autocast("cpu", dtype=torch.bfloat16):
            return [model.score(targets[:, :n], *inputs) for n in (1, 2, 3)]

    got = in_search(steps)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        expected = [full_pass(model.score, targets[:, :n], *inputs) for n in (1, 2, 3)]
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype
        assert torch.allclose(a.float(), b.float(), atol=1e-5)


def inference_copy(tensor):
    with torch.inference_mode():
        return tensor.clone()


@pytest.mark.parametrize("made", ["encoder output", "weights"])
@pytest.mark.parametrize("mode", [torch.no_grad, torch.inference_mode])
def test_inference_tensors_replay_as_ordinary_ones(made, mode):
    """An encoder output or weights made in inference mode, searched in it or out of it: the
    steps reuse the cache and give bit for bit the logits of ordinary tensors of those values."""
    model = speech("conv").eval()
    feats, targets, feat_len, _ = batch()
    with torch.no_grad():
        inputs = list(model.encode(feats, feat_len)[:2])
    other = copy.deepcopy(model)
    if made == "weights":
        for module in other.modules():
            for name, p in module._parameters.items():
                if p is not None:
                    module._parameters[name] = inference_copy(p.detach())
    else:
        inputs_other = [inference_copy(t) for t in inputs]

    def steps(m, args):
        def run():
            with mode():
                return [m.score(targets[:, :n], *args) for n in (1, 2, 3, 4)], _prefix_cachecheck.counts()

        return in_search(run)

    got, counts = steps(other, inputs if made == "weights" else inputs_other)
    expected, _ = steps(model, inputs)
    assert counts == (1, 3)
    assert all(torch.equal(a, b) for a, b in zip(got, expected))


def test_two_threads_scoring_one_model():
    """Each thread's calls, direct or inside searches of its own, are the full pass."""
    model = speech("conv").eval()
    feats, _, feat_len, _ = batch()
    with torch.no_grad():
        encoded = [model.encode(feats, feat_len)[:2], model.encode(feats.flip(0), feat_len.flip(0))[:2]]
    torch.manual_seed(6)
    prefixes = [torch.cat([torch.ones(6, 1, dtype=torch.long), torch.randint(3, 12, (6, n))], 1)
                for n in range(8)]
    expected = [[full_pass(model.score, p, *encoded[t]) for p in prefixes] for t in range(2)]
    barrier = threading.Barrier(2)
    got, failures = [[], []], []

    def run(t, searching):
        try:
            barrier.wait()
            for _ in range(10):
                with torch.no_grad():
                    calls = lambda: [model.score(p, *encoded[t]) for p in prefixes]  # noqa: E731
                    got[t].append(in_search(calls) if searching else calls())
        except BaseException as e:  # noqa: BLE001 (reported on the test's thread)
            failures.append(e)

    for searching in (True, False):
        got = [[], []]
        threads = [threading.Thread(target=run, args=(t, searching)) for t in range(2)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert not failures
        wrong = sum(not torch.allclose(a, b, atol=1e-5)
                    for t in range(2) for run_ in got[t] for a, b in zip(run_, expected[t]))
        assert wrong == 0, (searching, wrong)


def test_training_mode_scores_with_the_full_pass():
    """Dropout on: without autograd too, each call is the whole pass with every dropout."""
    model = speech("conv", dropout=0.5).train()
    feats, targets, feat_len, _ = batch()
    with torch.no_grad():
        enc, pad, _, _ = model.encode(feats, feat_len)
        model.score(targets[:, :2], enc, pad)
        torch.manual_seed(5)
        a = model.score(targets[:, :3], enc, pad)
    torch.manual_seed(5)
    assert torch.equal(a, full_pass(model.score, targets[:, :3], enc, pad))


def test_layer_containers_read_at_call_time():
    model = speech().eval()
    feats, targets, feat_len, tgt_len = batch()
    all_dec = list(model.dec_layers)
    model.enc_layers = torch.nn.ModuleList([model.enc_layers[1]])
    model.dec_layers = torch.nn.ModuleList([all_dec[0]])
    _, maps, _ = model(feats, targets, feat_len, tgt_len)
    assert list(maps) == ["layer1_enc_self", "layer1_dec_self", "layer1_dec_cross"]


def test_embedding_dropout_is_the_dropout_attribute():
    model = speech(dropout=0.0).train()
    args = batch()
    first = model(*args)[0]
    assert torch.equal(first, model(*args)[0])
    model.dropout.p = 0.5
    assert not torch.equal(first, model(*args)[0])


def test_language_model_contract():
    model = lm().eval()
    ids = torch.randint(0, 12, (3, 7))
    logits, maps = model(ids, target_lengths=torch.tensor([7, 5, 0]))
    assert logits.shape == (3, 7, 12) and list(maps) == ["layer1_dec_self", "layer2_dec_self"]
    assert torch.isfinite(logits).all()  # a zero length masks no row completely
    assert torch.all(maps["layer1_dec_self"][0].triu(1) == 0)  # causal
    assert model.max_len == 16
    assert torch.allclose(model.score(ids), model(ids)[0][:, -1], atol=1e-6)


@pytest.mark.parametrize("make, kwargs, message", [
    (lambda kw: EncoderDecoderTransformer(10, 12, **kw), dict(d_model=0), "All dimension values must be positive"),
    (lambda kw: EncoderDecoderTransformer(10, 12, **kw), dict(dropout=1.0), "Dropout rate must be between 0 and 1"),
    (lambda kw: EncoderDecoderTransformer(10, 12, **kw), dict(d_model=30, num_encoder_heads=3, num_decoder_heads=4),
     r"d_model \(30\) must be divisible by num_decoder_heads \(4\)"),
    (lambda kw: EncoderDecoderTransformer(10, 12, **kw), dict(reduction_method="cnn"),
     "reduction_method must be 'conv', 'lstm', or 'both'"),
    (lambda kw: EncoderDecoderTransformer(10, 12, **kw), dict(frontend_dim=0), "All dimension values must be positive"),
    (lambda kw: DecoderOnlyTransformer(12, **kw), dict(max_len=-1), "All dimension values must be positive"),
    (lambda kw: DecoderOnlyTransformer(12, 10, **kw), dict(num_heads=3), r"divisible by num_heads \(3\)"),
])
def test_construction_errors(make, kwargs, message):
    with pytest.raises(ValueError, match=message):
        make(kwargs)
    with pytest.raises(TypeError, match=r"^Argument 'num_classes' has incorrect type"):
        DecoderOnlyTransformer("12", 10)


def test_trainer_summary_inputs():
    text = summary(lm(), input_size=[(8, 16), (8,)], dtypes=[torch.long, torch.long], verbose=0)
    assert "DecoderOnlyTransformer" in str(text)
    model = speech(method="lstm")
    b, t = 2, 1000
    inputs = [torch.randn(b, t, 10), torch.randint(0, model.num_classes, (b, t // 10)),
              torch.randint(t // 2, t, (b,)), torch.randint(t // 20, t // 10, (b,))]
    stats = summary(model, input_data=inputs,
                    dtypes=[torch.float32, torch.long, torch.long, torch.long], verbose=0)
    assert stats.summary_list[0]["output_shape"] == [b, t // 10, 12]
    assert model.training


@pytest.mark.parametrize("dtype", [torch.float64])
def test_module_machinery(dtype):
    model = speech(method="both").eval()
    args = batch()
    reference = model(*args)[0]

    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=False)  # a whole module: pickled classes
    assert type(loaded) is EncoderDecoderTransformer
    assert torch.equal(loaded(*args)[0], reference)

    buffer = io.BytesIO()
    torch.save(model.state_dict(), buffer)
    buffer.seek(0)
    fresh = speech(method="both").eval()
    fresh.load_state_dict(torch.load(buffer))
    assert torch.equal(fresh(*args)[0], reference)

    twin = copy.deepcopy(model)
    assert torch.equal(twin(*args)[0], reference)
    twin.to(dtype)
    out = twin(args[0].to(dtype), *args[1:])[0]
    assert out.dtype == dtype and torch.allclose(out.float(), reference, atol=1e-4)

    calls = []
    model.enc_layers[0].register_forward_hook(lambda m, i, o: calls.append(o[0].shape))
    model(*args)
    assert len(calls) == 1


def train(model, step, steps=25):
    optimizer = torch.optim.Adam(model.parameters(), lr=3e-3)
    losses = []
    for _ in range(steps):
        optimizer.zero_grad()
        loss = step(model)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    return losses


def speech_step(model):
    feats, targets, feat_len, tgt_len = batch(frames=40, tokens=6)
    logits, _, ctc = model(feats, targets, feat_len, tgt_len)
    golden = torch.roll(targets, -1, 1)
    ce = torch.nn.functional.cross_entropy(logits.reshape(-1, 12), golden.reshape(-1))
    ctc_loss = torch.nn.functional.ctc_loss(ctc["log_probs"], golden, ctc["lengths"], tgt_len,
                                            blank=0, zero_infinity=True)
    return ce + 0.5 * ctc_loss


def lm_step(model):
    torch.manual_seed(2)
    ids = torch.randint(1, 12, (4, 10))
    logits, _ = model(ids[:, :-1], target_lengths=torch.full((4,), 9))
    return torch.nn.functional.cross_entropy(logits.reshape(-1, 12), ids[:, 1:].reshape(-1))


@pytest.mark.parametrize("make, step", [(lambda: speech(method="conv", dropout=0.1), speech_step),
                                        (lambda: lm(dropout=0.1), lm_step)])
def test_training_lowers_loss(make, step):
    model = make().train()
    losses = train(model, step)
    assert losses[-1] < 0.7 * losses[0]
