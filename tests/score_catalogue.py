"""What a scoring function may change between two steps of a search: the catalogue the
differential test of the models' score() draws from (tests/test_score_differential.py).

A change acts on a Run: the model, the encoder output and padding mask handed to score(),
the form the prefixes are handed in, and contexts entered around the next call only (thread
state, entered again where the full pass is computed). Changes outside the model (classes,
namespaces, global hooks) leave an undo step, run when the sequence ends. Most changes move
the result, some leave it as it was; none is known to be harmless to the replay.
"""

import copy
import math
import pickle
import types

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode

from corvantis.model import fallowmere, wendlash

CHANGES = []  # (name, weight, function of a Run)


def change(weight=1):
    def register(fn):
        CHANGES.append((fn.__name__, weight, fn))
        return fn
    return register


class Run:
    """One sequence's state: what score() is handed, and what the next call runs inside."""

    def __init__(self, model, inputs, rng):
        self.model, self.inputs, self.rng = model, list(inputs), rng
        self.contexts = []  # factories of context managers around the next call only
        self.prefixes = lambda x: x
        self.undo = []

    def score(self, prefixes):
        return self.model.score(self.prefixes(prefixes), *self.inputs)

    def decoder(self):
        """(name, module) of every module score() runs, as the model holds them now."""
        return [(n, m) for n, m in self.model.named_modules()
                if n.split(".")[0] in ("target_embedding", "dropout", "dec_layers", "decoder_norm",
                                       "final_linear")]

    def module(self, kinds=(nn.Module,)):
        found = [m for _, m in self.decoder() if isinstance(m, kinds)]
        return self.rng.choice(found) if found else None

    def parameter(self):
        """(module, name, tensor) of a random decoder weight."""
        slots = [(m, n, p) for _, m in self.decoder() for n, p in m._parameters.items()
                 if isinstance(p, torch.Tensor)]
        return self.rng.choice(slots) if slots else (None, None, None)

    def patch(self, owner, name, value):
        """owner.name = value until the sequence ends (a class or a module), then the name as
        it was in the owner's own namespace (absent where it was inherited or looked up)."""
        before = vars(owner).get(name, _MISSING)
        setattr(owner, name, value)
        self.undo.append(lambda: delattr(owner, name) if before is _MISSING
                         else setattr(owner, name, before))


_MISSING = object()


def pattern(t):
    """An offset no layer norm undoes (neither a constant nor a scale of the row)."""
    return 0.1 * torch.cos(torch.arange(t.shape[-1], dtype=t.dtype, device=t.device) * 1.7)


def moved(out):
    """A module's result with its first tensor offset."""
    if isinstance(out, tuple):
        return (moved(out[0]),) + out[1:]
    return out + pattern(out) if isinstance(out, torch.Tensor) and out.is_floating_point() else out


def bumped(t):
    return t * 1.25 + 0.05


def wrapped(fn, move):
    def call(*args, **kwargs):
        out = fn(*args, **kwargs)
        return moved(out) if move else out
    return call


# ---- weights ------------------------------------------------------------------------------


@change(3)
def weight_in_place(run):
    _, _, p = run.parameter()
    with torch.no_grad():
        p.mul_(1.25).add_(0.05) if run.rng.random() < 0.8 else p.copy_(p.clone())


@change(2)
def weight_through_data(run):
    _, _, p = run.parameter()
    view = p.data[: max(1, p.shape[0] // 2)] if run.rng.random() < 0.5 else p.data
    view.mul_(1.5)


@change()
def vector_to_parameters(run):
    params = [p for _, m in run.decoder() for p in m._parameters.values() if p is not None]
    vector = nn.utils.parameters_to_vector(params)
    nn.utils.vector_to_parameters(vector * 1.1 if run.rng.random() < 0.8 else vector, params)


@change()
def data_replaced(run):
    _, _, p = run.parameter()
    p.data = bumped(p.data) if run.rng.random() < 0.5 else p.data.clone()


@change(2)
def weight_replaced(run):
    """Another tensor in the slot: a new Parameter, a plain tensor, a transposed layout, an
    expanded view, an inference tensor, another dtype."""
    module, name, p = run.parameter()
    with torch.no_grad():
        same = p.detach().clone()
        forms = [lambda: nn.Parameter(bumped(same)), lambda: nn.Parameter(same), lambda: same,
                 lambda: same.t().contiguous().t() if same.dim() == 2 else same.flip(0),
                 lambda: same[:1].expand_as(same), lambda: same.double()]
    if run.rng.random() < 0.2:
        with torch.inference_mode():
            module._parameters[name] = p.detach().clone()
        return
    module._parameters[name] = run.rng.choice(forms)()


class Plain(torch.Tensor):
    pass


class Moving(torch.Tensor):
    """Equal values, but the layers' functions give other results through it."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        out = super().__torch_function__(func, types, args, kwargs or {})
        if func in (F.linear, F.layer_norm, F.embedding, torch.layer_norm):
            out = moved(out.as_subclass(torch.Tensor))
        return out


class OwnParameter(nn.Parameter):
    pass


@change(2)
def weight_of_another_kind(run):
    """An equal tensor of a subclass, a negated view of the same bytes, or one of equal values
    with a negative bit."""
    module, name, p = run.parameter()
    same = p.detach().clone()
    forms = [lambda: same.as_subclass(Plain), lambda: same.as_subclass(Moving),
             lambda: OwnParameter(same), lambda: same._neg_view(),
             lambda: same.neg()._neg_view()]
    module._parameters[name] = run.rng.choice(forms)()


@change()
def requires_grad_off(run):
    _, _, p = run.parameter()
    p.requires_grad_(False)


# ---- settings -----------------------------------------------------------------------------


SETTINGS = {
    nn.LayerNorm: {"eps": [1e-5, 1e-3, 0.5, np.float64(1e-5), np.float32(0.5), 1, torch.tensor(0.5)]},
    nn.MultiheadAttention: {"dropout": [0.0, 0.3, np.float64(0.0)], "batch_first": [True, 1, np.bool_(True)],
                            "add_zero_attn": [False, True]},
    nn.Dropout: {"p": [0.0, 0.3, np.float64(0.0), 1.5], "inplace": [False, True]},
    nn.GELU: {"approximate": ["none", "tanh"]},
    nn.Embedding: {"padding_idx": [None, 0], "max_norm": [None, 1.0]},
    nn.Linear: {"in_features": [3]},
}


@change(3)
def setting_changed(run):
    module = run.module(tuple(SETTINGS))
    if module is None:
        return
    table = next(t for cls, t in SETTINGS.items() if isinstance(module, cls))
    name = run.rng.choice(sorted(table))
    setattr(module, name, run.rng.choice(table[name]))


@change()
def heads_changed(run):
    mha = run.module(nn.MultiheadAttention)
    d = mha.embed_dim
    mha.num_heads = run.rng.choice([h for h in (1, 2, 4, np.int64(2)) if d % int(h) == 0])


@change()
def norm_shape_changed(run):
    norm = run.module(nn.LayerNorm)
    d = norm.normalized_shape[0]
    norm.normalized_shape = run.rng.choice([[d], (np.int64(d),), (d,)])


@change()
def attribute_added(run):
    """An attribute the module's class does not set: plain, or one that cannot be compared."""
    module = run.module()
    module.tag = run.rng.choice([3, (torch.ones(2),), "x"])


@change(weight=0.3)
def setting_deleted(run):
    norm = run.module(nn.LayerNorm)
    del norm.eps


# ---- methods --------------------------------------------------------------------------------


@change(2)
def forward_on_instance(run):
    module = run.module()
    own = type(module).forward
    module.forward = types.MethodType(wrapped(own, run.rng.random() < 0.7), module)


CLASSES = [nn.LayerNorm, nn.Linear, nn.MultiheadAttention, nn.Embedding, nn.Dropout, nn.GELU,
           nn.Sequential, fallowmere.SelfAttentionLayer, fallowmere.CrossAttentionLayer,
           fallowmere.FeedForwardLayer, wendlash.SelfAttentionDecoderLayer,
           wendlash.CrossAttentionDecoderLayer]


@change(2)
def forward_on_class(run):
    cls = run.rng.choice(CLASSES)
    run.patch(cls, "forward", wrapped(cls.__dict__["forward"], run.rng.random() < 0.7))


@change()
def module_method_on_class(run):
    """nn.Module's call machinery replaced by code that does the same."""
    name = run.rng.choice(["__call__", "_call_impl", "__getattr__"])
    own = nn.Module.__dict__[name]
    run.patch(nn.Module, name, lambda self, *a, **k: own(self, *a, **k))


@change(2)
def function_patched(run):
    """A function the modules' forward calls, in the namespace they call it from."""
    owner, name = run.rng.choice([(F, "layer_norm"), (F, "linear"), (F, "dropout"), (F, "embedding"),
                                  (F, "gelu"), (F, "multi_head_attention_forward"),
                                  (F, "softmax"), (torch, "layer_norm"), (torch, "bmm"),
                                  (torch._VF, "dropout")])
    run.patch(owner, name, wrapped(getattr(owner, name), run.rng.random() < 0.7))


# Methods' code as torch's, their results moved: each runs with the globals of the method whose
# code it replaces (F there is torch.nn.functional too).
def _linear_moved(self, input):
    return F.linear(input, self.weight, self.bias) + 0.1


def _layer_norm_moved(self, input):
    return F.layer_norm(input, self.normalized_shape, self.weight, self.bias, self.eps) + 0.1


def _dropout_moved(self, input):
    return F.dropout(input, self.p, self.training, self.inplace) * 1.25


@change()
def function_changed_in_place(run):
    """A function the modules call changed where it stands: its code, or its defaults."""
    kind = run.rng.choice(["code", "defaults"])
    if kind == "code":
        owner, code = run.rng.choice([(nn.Linear, _linear_moved), (nn.LayerNorm, _layer_norm_moved),
                                      (nn.Dropout, _dropout_moved)])
        fn, field, value = owner.forward, "__code__", code.__code__
    else:
        fn, field = run.rng.choice([F.layer_norm, F.dropout, F.multi_head_attention_forward]), "__defaults__"
        value = fn.__defaults__[:-1] + (not fn.__defaults__[-1],)
    before = getattr(fn, field)
    setattr(fn, field, value)
    run.undo.append(lambda: setattr(fn, field, before))


@change()
def tensor_method_patched(run):
    run.patch(torch.Tensor, "softmax", wrapped(torch.Tensor.softmax, True))


@change()
def class_attribute_shadows_a_child(run):
    """A class attribute named like a child: found before nn.Module.__getattr__ looks."""
    layer = run.module((fallowmere.SelfAttentionLayer, fallowmere.FeedForwardLayer))
    norm = copy.deepcopy(layer.norm)
    with torch.no_grad():
        norm.weight.mul_(2.0)
    run.patch(type(layer), "norm", norm)


# ---- hooks ----------------------------------------------------------------------------------


@change(2)
def hook_added(run):
    module = run.module()
    move = run.rng.random() < 0.7
    kind = run.rng.choice(["forward", "pre", "backward"])
    if kind == "forward":
        module.register_forward_hook(lambda m, args, out: moved(out) if move else None)
    elif kind == "pre":
        module.register_forward_pre_hook(lambda m, args: None)
    else:
        module.register_full_backward_hook(lambda m, gi, go: None)


@change()
def hooks_removed(run):
    for _, m in run.decoder():
        m._forward_hooks.clear()
        m._forward_pre_hooks.clear()


@change()
def global_hook(run):
    move = run.rng.random() < 0.7
    hooks = nn.modules.module
    handle = (hooks.register_module_forward_hook(lambda m, a, out: moved(out) if move else None)
              if run.rng.random() < 0.7 else hooks.register_module_forward_pre_hook(lambda m, a: None))
    run.undo.append(handle.remove)


# ---- sub-modules ------------------------------------------------------------------------------


class ShiftedNorm(nn.LayerNorm):
    def forward(self, x):
        return moved(super().forward(x))


class SameNorm(nn.LayerNorm):
    pass


def a_copy(module, rng):
    other = copy.deepcopy(module)
    if rng.random() < 0.5:
        with torch.no_grad():
            for p in other.parameters():
                p.mul_(1.25)
    return other


@change(3)
def child_replaced(run):
    """A child swapped by every route: attribute, object.__setattr__, the _modules or
    instance dict, add_module; a copy, a subclass, another kind of module."""
    parents = [(m, n) for _, m in run.decoder() for n, c in m._modules.items() if c is not None]
    parent, name = run.rng.choice(parents)
    child = parent._modules[name]
    other = a_copy(child, run.rng)
    r = run.rng.random()
    if isinstance(child, nn.LayerNorm) and r < 0.3:
        other = (ShiftedNorm if r < 0.15 else SameNorm)(child.normalized_shape)
        other.load_state_dict(child.state_dict())
        other.eval()
    elif isinstance(child, nn.Dropout) and r < 0.3:
        other = nn.Identity()
    route = run.rng.choice(["setattr", "object", "modules", "dict", "add_module"])
    if route == "setattr":
        setattr(parent, name, other)
    elif route == "object":
        object.__setattr__(parent, name, other)
    elif route == "modules":
        parent._modules[name] = other
    elif route == "dict":
        parent.__dict__[name] = other
    else:
        parent.add_module(name, other)


@change()
def layers_rearranged(run):
    layers = list(run.model.dec_layers)
    r = run.rng.random()
    if r < 0.3:
        run.model.dec_layers = nn.ModuleList(reversed(layers))
    elif r < 0.5:
        run.model.dec_layers.append(a_copy(layers[-1], run.rng))
    elif r < 0.7 and len(layers) > 1:
        del run.model.dec_layers[-1]
    elif r < 0.85:
        run.model.dec_layers[0] = a_copy(layers[0], run.rng)
    else:
        object.__setattr__(run.model, "dec_layers", layers)  # a plain list


@change()
def feed_forward_altered(run):
    ffn = run.module(nn.Sequential)
    if run.rng.random() < 0.5:
        ffn.append(nn.Identity())
    else:
        ffn[1] = nn.ReLU()


@change()
def model_copied(run):
    """Another model object: a deep copy, or one unpickled (its attribute names not interned)."""
    run.model = (copy.deepcopy(run.model) if run.rng.random() < 0.5
                 else pickle.loads(pickle.dumps(run.model)))


# ---- modes, dtypes and training mode ----------------------------------------------------------


class MovingFunctions(TorchFunctionMode):
    def __init__(self, move):
        super().__init__()
        self.move = move

    def __torch_function__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        return moved(out) if self.move and func is F.linear else out


class MovingDispatch(TorchDispatchMode):
    def __init__(self, move):
        super().__init__()
        self.move = move

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        if self.move and func is torch.ops.aten.native_layer_norm.default:
            out = (moved(out[0]),) + tuple(out[1:])
        return out


@change(3)
def mode_next_call(run):
    move = run.rng.random() < 0.7
    run.contexts.append(run.rng.choice([
        lambda: MovingFunctions(move), lambda: MovingDispatch(move),
        lambda: torch.autocast("cpu", dtype=torch.bfloat16), torch.enable_grad,
        torch.inference_mode]))


@change()
def dtype_changed(run):
    dtype = run.rng.choice([torch.float64, torch.float32, torch.bfloat16])
    run.model.to(dtype)
    if run.inputs and run.rng.random() < 0.8:
        run.inputs[0] = run.inputs[0].to(dtype)


@change(2)
def training_mode(run):
    target = run.model if run.rng.random() < 0.3 else run.module()
    target.train(run.rng.random() < 0.6)
    if run.rng.random() < 0.3:
        run.model.eval()


# ---- what score() is handed -----------------------------------------------------------------


@change(2)
def encoder_output_changed(run):
    if not run.inputs:
        return
    enc, pad = run.inputs
    r = run.rng.random()
    with torch.no_grad():
        if r < 0.2:
            enc.mul_(1.25)
        elif r < 0.35:
            enc.data[0].add_(0.5)
        elif r < 0.5:
            run.inputs[0] = enc.clone()
        elif r < 0.6:
            run.inputs[0] = enc.transpose(0, 1).contiguous().transpose(0, 1)
        elif r < 0.7:
            run.inputs[0] = enc.clone().as_subclass(run.rng.choice([Plain, Moving]))
        elif r < 0.8:
            run.inputs[0] = enc.neg()._neg_view()
        elif r < 0.85:
            run.inputs[0] = nn.Parameter(enc.clone())
        elif r < 0.93:
            with torch.inference_mode():  # as an encoder run in inference mode hands it over
                run.inputs[0] = enc.clone()
        else:
            run.inputs[0] = enc.double()


@change(2)
def padding_mask_changed(run):
    if not run.inputs or run.inputs[1] is None:
        return
    pad = run.inputs[1]
    r = run.rng.random()
    if r < 0.3:
        pad[:, -1:].fill_(False)
    elif r < 0.5:
        run.inputs[1] = None
    elif r < 0.7:
        run.inputs[1] = torch.zeros(pad.shape).masked_fill(pad, -math.inf)  # additive
    else:
        run.inputs[1] = pad.clone().as_subclass(Plain)


@change()
def prefixes_of_another_form(run):
    run.prefixes = run.rng.choice([
        lambda x: x.as_subclass(Plain), lambda x: x.as_subclass(Moving), lambda x: x.int(),
        lambda x: x.t().contiguous().t(), lambda x: x])
