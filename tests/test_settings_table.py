"""Every row of the settings table, with values drawn of every kind and range.

The table (binding/settings.h, read through the test-only extension
_settingscheck) says what each setting takes. `verdict` is the same rule
written independently in Python. Each drawn value is put into the setting's
real reader (dataset, factory, trainer, stage, search) and must be either
taken there (handed on unchanged where the result shows it) or refused with
the TypeError or ValueError the rule gives, naming the key, before anything is
built or trained; never an error from deeper code."""

import contextlib
import decimal
import fractions
import math
import os
import random
from collections import OrderedDict

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader

import _settingscheck
from corvantis.data.dunskell import LMDataset
from corvantis.data.pimbrook import ASRDataset
from corvantis.data.tokenizer import ZelTokenizer
from corvantis.trainers import marrowby
from corvantis.trainers.brenwick import LMTrainer
from corvantis.trainers.marrowby import ASRTrainer, ProgressiveTrainer
from corvantis.utils import create_scheduler, yarrowind
from speech_setup import (DEV, TRAIN, dataset_config, language_model, loader, run_config,
                          speech_model, write_corpus)

ROWS = _settingscheck.table()
TOKENIZER = ZelTokenizer()
SEED = 20240611

# ---- the rule, written again -----------------------------------------------------------

LIMIT = 2 ** 63


def fits(n):
    return -LIMIT <= n < LIMIT


def in_range(row, x):
    low_ok = x > row["low"] if row["low_open"] else x >= row["low"]
    high_ok = x < row["high"] if row["high_open"] else x <= row["high"]
    return low_ok and high_ok


def number_verdict(row, v):
    if type(v) is int:
        if not fits(v):
            return ValueError
        x = float(v)
    elif type(v) is float:
        x = v
    else:
        return TypeError
    return None if math.isfinite(x) and in_range(row, x) else ValueError


def integer_verdict(row, v):
    if type(v) is not int:
        return TypeError
    return None if fits(v) and in_range(row, float(v)) else ValueError


def switch_verdict(v):
    if type(v) is bool:
        return None
    if type(v) is not int:
        return TypeError
    return None if v in (0, 1) else ValueError


def items_verdict(v, item, non_empty=False):
    if type(v) not in (list, tuple):
        return TypeError
    for each in v:
        refused = item(each)
        if refused:
            return refused
    return ValueError if non_empty and not v else None


def verdict(row, v):
    """None when the rule takes v, else the exception type it refuses v with."""
    kind = row["kind"]
    if v is None and row["nullable"]:
        return None
    if kind == "any":
        return None
    if kind == "switch":
        return switch_verdict(v)
    if kind == "number":
        return number_verdict(row, v)
    if kind == "integer":
        return integer_verdict(row, v)
    if kind == "text":
        if type(v) is not str:
            return TypeError
        return None if row["choices"] is None or v in row["choices"] else ValueError
    if kind == "section":
        return None if type(v) is dict else TypeError
    if kind == "sections":
        return items_verdict(v, lambda d: None if type(d) is dict else TypeError)
    if kind == "texts":
        return items_verdict(v, lambda t: None if type(t) is str else TypeError)
    if kind == "switches":
        return items_verdict(v, switch_verdict)
    if kind == "indices":
        return items_verdict(v, lambda i: TypeError if type(i) is not int else
                             None if fits(i) else ValueError, non_empty=True)
    if kind == "pair":
        return items_verdict(v, lambda b: number_verdict(row, b)) or (
            None if len(v) == 2 else ValueError)
    if kind == "model":
        return None if all(callable(getattr(v, m, None)) for m in ("eval", "to", "score")) \
            else TypeError
    raise AssertionError(kind)


# ---- values of every kind -----------------------------------------------------------------

class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


NUMPY_REALS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
               np.float16, np.float32, np.float64, np.longdouble]


def odd_values():
    """Values no setting takes as they are (bar lists, dicts and text, of some)."""
    return ([None, b"1", object(), complex(1, 0), fractions.Fraction(1, 2), decimal.Decimal("0.5"),
             IntSub(1), FloatSub(0.5), StrSub("min"), OrderedDict(), {"a": 1}, [], [0.5], (1,)]
            + [t(1) for t in NUMPY_REALS] + [np.bool_(True), np.bool_(False), np.complex64(1),
                                            np.complex128(0.5), np.array(0.5), np.array(1),
                                            np.array([0.9, 0.98]), np.str_("min")]
            + [torch.tensor(0.3), torch.tensor(1), torch.tensor(True), torch.tensor([0.9, 0.98]),
               torch.tensor(2, dtype=torch.int32), torch.tensor(0.5, dtype=torch.float16),
               torch.tensor(0.5, dtype=torch.bfloat16), torch.tensor([1, 0])])


def plain_numbers(rng):
    ints = [0, 1, -1, 2, 3, 7, 2 ** 31, 2 ** 63 - 1, -(2 ** 63), 2 ** 63, 2 ** 64, 2 ** 70,
            -(2 ** 70), 2 ** 1100, True, False] + [rng.randint(-5, 100) for _ in range(3)]
    floats = [0.0, -0.0, 0.5, 1.0, 1.5, -0.5, 2.5, 8.0, 1e-300, 1e300, -1e300, float("nan"),
              float("inf"), -float("inf")] + [rng.uniform(-2, 2) for _ in range(3)]
    return ints + floats + ["1e-3", "0.5", "true", "", "min"]


def near_bounds(row, rng):
    """In and just out of the row's range; the top of a wide range only out of it (a batch of
    65536 is taken, but too slow to run here)."""
    low, high = row["low"], row["high"]
    out = []
    if math.isfinite(low):
        out += [low, low - 1e-9, low + 1e-9, int(low) - 1, int(low), int(low) + 1,
                rng.randint(int(low), int(low) + 8)]
    if math.isfinite(high):
        out += [high, high - 1e-9, high + 1e-9, int(high) + 1]
        out += [int(high)] if high <= 64 else []
    return out


def list_values(rng):
    pairs = [[0.9, 0.98], (0.0, 0.5), [0.9], [0.9, 0.98, 0.5], [1.0, 0.5], [-0.1, 0.5],
             [float("nan"), 0.5], ["0.9", "0.98"], [np.float64(0.9), 0.98], [2 ** 70, 0.5]]
    indices = [[0], [1, 0], [-1], [-2, 1], [2], [-3], [True], [0.0], [np.int64(0)], (0,),
               [2 ** 70], [0, 0]]
    flags = [[True], [True, False], (False, True), [1, 0], [2], ["no"], [np.True_], [None],
             [torch.tensor(True)]]
    texts = [["weight"], ("bias",), ["0", "1"], [1], [None], "weight"]
    return pairs + indices + flags + texts


def drawn(row, goods):
    """The values tried for one row, with `goods` of its reader: seeded, the same in every
    run."""
    rng = random.Random(f"{SEED}:{row['dictionary']}:{row['label']}")
    values = odd_values() + plain_numbers(rng) + near_bounds(row, rng) + list_values(rng)
    if row["choices"]:
        values += list(row["choices"]) + [c.upper() for c in row["choices"]] + ["x"]
    return values + goods


# ---- where each row is read ---------------------------------------------------------------

def put(config, path, value):
    *sections, key = path
    for s in sections:
        config = config[s]
    config[key] = value
    return config


class Driver:
    """How one row's value reaches its reader.

    run(value) builds, trains or searches with it and returns what it made;
    shown(made) is the value as the result holds it, where it shows it;
    names(message) whether a refusal names the key; good() values of the right
    kind for rows whose kind is not a plain number; sample: at most this many
    accepted values are run (the slow readers), all refused ones are;
    untouched(env) whether a refusal left everything as it was."""

    def __init__(self, run, shown=None, names=None, good=(), sample=None, also=(),
                 untouched=None):
        self.run, self.shown, self.names_fn = run, shown, names
        self.good_values, self.sample, self.also = good, sample, also
        self.untouched = untouched

    def good(self):
        return list(self.good_values() if callable(self.good_values) else self.good_values)

    def names(self, row, message):
        if self.names_fn:
            return self.names_fn(message)
        return row["key"] in message


class Env:
    def __init__(self, root):
        self.root = root
        write_corpus(root / "corpus", sizes=((TRAIN, 4), (DEV, 2)))
        part = root / "text" / "part"
        part.mkdir(parents=True)
        for i, t in enumerate(["A CAT ON A HAT", "THE SUN IS UP", "A DOG AND A CAT"]):
            np.save(part / f"{i}.npy", np.array(list(t)))
        self.text_root = str(root / "text")
        self.run_file = str(root / "run.yaml")
        (root / "run.yaml").write_text("training: {}\n")
        self.speech = {p: ASRDataset(p, dataset_config(root / "corpus"), TOKENIZER, p == TRAIN)
                       for p in (TRAIN, DEV)}
        ds = LMDataset("part", {"root": self.text_root}, TOKENIZER)
        self.text_loader = DataLoader(ds, batch_size=3, collate_fn=ds.collate_fn)
        self.lm = with_optimizer(LMTrainer(language_model(), TOKENIZER, lm_config(), "lm",
                                           self.run_file))
        self.staged = with_optimizer(ProgressiveTrainer(speech_model(layers=2), TOKENIZER,
                                                        run_config(), "staged", self.run_file))
        self.trained = []


def with_optimizer(trainer):
    trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.0)
    trainer.scheduler = torch.optim.lr_scheduler.StepLR(trainer.optimizer, 1000)
    return trainer


def lm_config():
    return {"training": {"gradient_accumulation_steps": 1}, "data": {}}


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    root = tmp_path_factory.mktemp("settings")
    here, threads = os.getcwd(), torch.get_num_threads()
    os.chdir(root)
    torch.set_num_threads(1)
    ENV_CORPUS[0], ENV_TEXT_ROOT[0] = str(root / "corpus"), str(root / "text")
    try:
        with contextlib.redirect_stdout(open(os.devnull, "w")):
            made = Env(root)
        with pytest.MonkeyPatch.context() as mp:
            # the stages' training loop: recorded, not run
            mp.setattr(ASRTrainer, "train", lambda self, train_dataloader, val_dataloader, epochs:
                       made.trained.append(epochs))
            yield made
    finally:
        os.chdir(here)
        torch.set_num_threads(threads)


# datasets

def speech_dataset(env, path, v):
    conf = dict(dataset_config(env.root / "corpus"), specaug=True)
    put(conf, path, v)
    ds = ASRDataset(TRAIN, conf, TOKENIZER, True)
    items = [ds[i] for i in range(min(2, len(ds)))]
    if items:
        ds.collate_fn(items)
    return ds


def dataset_driver(path, **kw):
    return Driver(lambda env, v: speech_dataset(env, path, v), **kw)


def text_dataset(env, v):
    return LMDataset("part", {"dataset": v}, TOKENIZER)


# optimizer

OPT_SECTIONS = {"sgd": {"momentum": 0.9, "nesterov": False, "dampening": 0.0},
                "adam": {"betas": [0.9, 0.98], "eps": 1e-8, "amsgrad": False},
                "adamw": {"betas": [0.9, 0.98], "eps": 1e-8, "amsgrad": False}}


def tiny_model():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.Linear(2, 2)))


def optimizer_config(name="adamw"):
    return {"name": name, "lr": 1e-3, "weight_decay": 0.0,
            **{k: dict(v) for k, v in OPT_SECTIONS.items()}}


def optimizer_with(change):
    def run(env, v):
        config = optimizer_config()
        change(config, v)
        return yarrowind(tiny_model(), config)
    return run


def group_with(change):
    def apply(config, v):
        group = {"name": "g", "patterns": ["0."]}
        change(group, v)
        config["param_groups"] = [group]
    return Driver(optimizer_with(apply))


def kind_setting(kind, key):
    def apply(config, v):
        config["name"] = kind
        config[kind][key] = v
    return Driver(optimizer_with(apply), shown=lambda opt: opt.defaults[key])


def kind_section(kind):
    def apply(config, v):
        config["name"] = kind
        config[kind] = v
    return Driver(optimizer_with(apply), good=lambda: [dict(OPT_SECTIONS[kind])])


# scheduler

def scheduler_with(change):
    def run(env, v):
        config = {"name": "cosine", "reduce_lr": {}, "cosine": {}, "cosine_warm": {}}
        change(config, v)
        optimizer = torch.optim.SGD(tiny_model().parameters(), lr=0.5)
        return create_scheduler(optimizer, config, [0] * 4)
    return run


def schedule_setting(kind, key, shown=None):
    def apply(config, v):
        config["name"] = kind
        config[kind][key] = v
    return Driver(scheduler_with(apply), shown=shown)


def warmup_setting(key):
    def apply(config, v):
        config["warmup"] = {"enabled": True, key: v}
    return Driver(scheduler_with(apply))


# trainers

def lm_trainer(env, change, wandb=False):
    config = lm_config()
    change(config)
    if wandb:
        config["training"]["use_wandb"] = True
    with tracking_client():
        return LMTrainer(language_model(), TOKENIZER, config, "lm", env.run_file)


@contextlib.contextmanager
def tracking_client():
    import sys
    import types

    client = types.ModuleType("wandb")
    client.init = lambda **kwargs: types.SimpleNamespace(id="run-1")
    client.finish = lambda: None
    saved = sys.modules.get("wandb")
    sys.modules["wandb"] = client
    try:
        yield
    finally:
        if saved is None:
            del sys.modules["wandb"]
        else:
            sys.modules["wandb"] = saved


def training_setting(key, wandb=False):
    return Driver(lambda env, v: lm_trainer(env, lambda c: put(c, ["training", key], v), wandb),
                  sample=3)


def accumulation(env, v):
    trainer = with_optimizer(lm_trainer(env, lambda c: put(c, ["training",
                                                               "gradient_accumulation_steps"], v)))
    trainer._train_epoch(env.text_loader)
    return trainer


def speech_trainer(env, change):
    config = run_config()
    change(config)
    return ASRTrainer(speech_model(layers=1), TOKENIZER, config, "asr", env.run_file)


def subset_workers(env, v):
    env.staged.config["data"]["NUM_WORKERS"] = v
    try:
        return env.staged.get_subset_dataloader(loader(env.speech[TRAIN]), 0.5)
    finally:
        env.staged.config["data"]["NUM_WORKERS"] = 0


# stages

BASE_STAGE = dict(name="s", epochs=1, encoder_active_layers=[0, 1], decoder_active_layers=[0],
                  dropout=0.0, label_smoothing=0.0, data_subset=0.5)


def stage_with(key):
    """The value in the second of two stages: refused before the first one trains."""
    def run(env, v):
        del env.trained[:]
        env.staged.progressive_train(loader(env.speech[TRAIN]), loader(env.speech[DEV]),
                                     [BASE_STAGE, dict(BASE_STAGE, **{key: v})])
        return env
    return run


def stage_driver(key, shown=None, **kw):
    return Driver(stage_with(key), shown=shown, untouched=lambda env: env.trained == [], **kw)


def freeze_names(message):
    return "freeze" in message


# searches

def recognition_with(key, lm=None):
    def run(env, v):
        config = dict(num_batches=1, beam_width=1, lm_weight=0.0, lm_model=lm and lm())
        config[key] = v
        return env.staged.recognize(loader(env.speech[DEV]), config, max_length=4)
    return run


def generation_with(key):
    def run(env, v):
        config = dict(num_samples=2, prompt_length=2, seed=1)
        config[key] = v
        return env.lm.generate(env.text_loader, config)
    return run


class OtherVocabulary(nn.Module):
    num_classes = 7

    def score(self, x):
        return torch.zeros(x.size(0), 7)


PLATEAU_SHOWN = {"mode": lambda s: s.mode, "factor": lambda s: s.factor,
                 "patience": lambda s: s.patience, "threshold": lambda s: s.threshold,
                 "threshold_mode": lambda s: s.threshold_mode, "cooldown": lambda s: s.cooldown,
                 "min_lr": lambda s: s.min_lrs[0], "eps": lambda s: s.eps}


DRIVERS = {
    ("dataset", "dataset"): Driver(text_dataset, good=lambda: [{"root": ENV_TEXT_ROOT[0]}]),
    ("dataset", "root"): dataset_driver(["root"], good=lambda: [ENV_CORPUS[0]]),
    ("dataset", "subset_size"): dataset_driver(["subset_size"]),
    ("dataset", "subset"): dataset_driver(["subset"]),
    ("dataset", "num_feats"): dataset_driver(["num_feats"], shown=None),
    ("dataset", "norm"): dataset_driver(["norm"]),
    ("dataset", "specaug"): dataset_driver(["specaug"]),
    ("dataset", "specaug_conf"): dataset_driver(
        ["specaug_conf"], good=lambda: [dataset_config(".")["specaug_conf"]]),
    **{("dataset", f"specaug_conf.{k}"): dataset_driver(["specaug_conf", k]) for k in (
        "time_mask_width_range", "freq_mask_width_range", "apply_freq_mask", "num_freq_mask",
        "apply_time_mask", "num_time_mask")},

    ("optimizer", "name"): Driver(optimizer_with(lambda c, v: put(c, ["name"], v)),
                                  names=lambda m: m.startswith(("name", "Unsupported")),
                                  good=["sgd", "Adam", "ADAMW", "rmsprop"]),
    ("optimizer", "lr"): Driver(optimizer_with(lambda c, v: put(c, ["lr"], v)),
                                shown=lambda opt: opt.param_groups[0]["lr"]),
    ("optimizer", "weight_decay"): Driver(optimizer_with(lambda c, v: put(c, ["weight_decay"], v)),
                                          shown=lambda opt: opt.defaults["weight_decay"]),
    ("optimizer", "param_groups"): Driver(
        optimizer_with(lambda c, v: put(c, ["param_groups"], v)),
        good=lambda: [[{"name": "g", "patterns": ["0."]}], ({"name": "h", "patterns": []},)]),
    ("optimizer", "param_groups name"): group_with(lambda g, v: put(g, ["name"], v)),
    ("optimizer", "param_groups patterns"): group_with(lambda g, v: put(g, ["patterns"], v)),
    ("optimizer", "param_groups lr"): group_with(lambda g, v: put(g, ["lr"], v)),
    ("optimizer", "param_groups layer_decay"): Driver(
        optimizer_with(lambda c, v: put(c, ["param_groups"], [{"name": "g", "patterns": ["0."],
                                                               "layer_decay": v}])),
        good=lambda: [{"enabled": True, "decay_rate": 0.5}, {}]),
    ("optimizer", "param_groups layer_decay.enabled"): group_with(
        lambda g, v: put(g, ["layer_decay"], {"enabled": v})),
    ("optimizer", "param_groups layer_decay.decay_rate"): group_with(
        lambda g, v: put(g, ["layer_decay"], {"enabled": True, "decay_rate": v})),
    ("optimizer", "layer_decay"): Driver(optimizer_with(lambda c, v: put(c, ["layer_decay"], v)),
                                         good=lambda: [{"enabled": True, "decay_rate": 0.5}, {}]),
    ("optimizer", "layer_decay.enabled"): Driver(optimizer_with(
        lambda c, v: put(c, ["layer_decay"], {"enabled": v, "decay_rate": 0.5}))),
    ("optimizer", "layer_decay.decay_rate"): Driver(optimizer_with(
        lambda c, v: put(c, ["layer_decay"], {"enabled": True, "decay_rate": v}))),
    **{("optimizer", k): kind_section(k) for k in OPT_SECTIONS},
    **{("optimizer", f"{k}.{key}"): kind_setting(k, key)
       for k, section in OPT_SECTIONS.items() for key in section},

    ("scheduler", "name"): Driver(scheduler_with(lambda c, v: put(c, ["name"], v)),
                                  names=lambda m: m.startswith(("name", "Unsupported")),
                                  good=["cosine", "COSINE_WARM", "Reduce_LR", "step"]),
    **{("scheduler", k): Driver(scheduler_with(lambda c, v, k=k: c.update(name=k, **{k: v})),
                                good=[{}]) for k in ("reduce_lr", "cosine", "cosine_warm")},
    **{("scheduler", f"reduce_lr.{k}"): schedule_setting("reduce_lr", k, shown=PLATEAU_SHOWN[k])
       for k in PLATEAU_SHOWN},
    **{("scheduler", f"cosine.{k}"): schedule_setting("cosine", k)
       for k in ("T_max", "eta_min", "last_epoch")},
    **{("scheduler", f"cosine_warm.{k}"): schedule_setting("cosine_warm", k)
       for k in ("T_0", "T_mult", "eta_min", "last_epoch")},
    ("scheduler", "warmup"): Driver(scheduler_with(lambda c, v: put(c, ["warmup"], v)),
                                    good=[{}, {"enabled": True}]),
    ("scheduler", "warmup.enabled"): Driver(scheduler_with(
        lambda c, v: put(c, ["warmup"], {"enabled": v}))),
    **{("scheduler", f"warmup.{k}"): warmup_setting(k)
       for k in ("epochs", "start_factor", "end_factor")},

    ("run", "training"): Driver(lambda env, v: lm_trainer(env, lambda c: put(c, ["training"], v)),
                                good=lambda: [lm_config()["training"]], sample=2),
    ("run", "training.use_wandb"): training_setting("use_wandb"),
    ("run", "training.wandb_run_id"): training_setting("wandb_run_id", wandb=True),
    ("run", "training.wandb_project"): training_setting("wandb_project", wandb=True),
    ("run", "training.gradient_accumulation_steps"): Driver(
        accumulation, sample=3, also=(ZeroDivisionError,)),
    ("run", "training.cpu_bfloat16"): training_setting("cpu_bfloat16"),
    ("run", "training.label_smoothing"): training_setting("label_smoothing"),
    ("run", "loss"): Driver(lambda env, v: speech_trainer(env, lambda c: put(c, ["loss"], v)),
                            good=[{}], sample=1),
    ("run", "loss.label_smoothing"): Driver(
        lambda env, v: speech_trainer(env, lambda c: put(c, ["loss", "label_smoothing"], v)),
        sample=2),
    ("run", "loss.ctc_weight"): Driver(
        lambda env, v: speech_trainer(env, lambda c: put(c, ["loss", "ctc_weight"], v)),
        sample=2),
    ("run", "data"): Driver(lambda env, v: lm_trainer(env, lambda c: put(c, ["data"], v)),
                            good=[{}], sample=2),
    ("run", "data.batch_size"): Driver(
        lambda env, v: lm_trainer(env, lambda c: put(c, ["data", "batch_size"], v)), sample=3),
    ("run", "data.num_feats"): Driver(
        lambda env, v: speech_trainer(env, lambda c: put(c, ["data", "num_feats"], v)), sample=2),
    ("run", "data.NUM_WORKERS"): Driver(subset_workers, shown=lambda dl: dl.num_workers),

    ("stage", "name"): stage_driver("name"),
    ("stage", "epochs"): stage_driver("epochs", shown=lambda env: env.trained[1]),
    ("stage", "encoder_active_layers"): stage_driver("encoder_active_layers"),
    ("stage", "decoder_active_layers"): stage_driver("decoder_active_layers"),
    ("stage", "encoder_freeze"): stage_driver("encoder_freeze", names=freeze_names),
    ("stage", "decoder_freeze"): stage_driver("decoder_freeze", names=freeze_names),
    ("stage", "dropout"): stage_driver("dropout",
                                       shown=lambda env: env.staged.model.dropout.p),
    ("stage", "label_smoothing"): stage_driver(
        "label_smoothing", shown=lambda env: env.staged.ce_criterion.label_smoothing),
    ("stage", "data_subset"): stage_driver("data_subset"),

    **{("recognition", f"recognition {k}"): Driver(recognition_with(k), sample=3)
       for k in ("num_batches", "beam_width", "temperature", "repeat_penalty")},
    ("recognition", "recognition lm_weight"): Driver(
        recognition_with("lm_weight", lm=language_model), sample=2),
    ("recognition", "recognition lm_model"): Driver(
        recognition_with("lm_model"), good=lambda: [language_model(), OtherVocabulary()],
        sample=2),

    **{("generation", f"generation {k}"): Driver(generation_with(k), sample=3)
       for k in ("num_samples", "seed", "temperature", "beam_width", "repeat_penalty", "top_k",
                 "top_p")},
    # a prompt no transcript is longer than: the dataset's own RuntimeError, naming it
    ("generation", "generation prompt_length"): Driver(generation_with("prompt_length"), sample=3,
                                                       also=(RuntimeError,)),
}

# the folders of the module's corpus, for the readers' good values
ENV_CORPUS, ENV_TEXT_ROOT = [None], [None]


def test_every_row_has_a_reader_and_rows_are_unique():
    keys = [(r["dictionary"], r["label"]) for r in ROWS]
    assert len(keys) == len(set(keys))
    assert set(keys) == set(DRIVERS)


@pytest.mark.parametrize("row", ROWS, ids=lambda r: f"{r['dictionary']}:{r['label']}")
def test_the_table_check_follows_the_rule(row):
    for v in drawn(row, DRIVERS[(row["dictionary"], row["label"])].good()):
        expected = verdict(row, v)
        if expected is None:
            assert _settingscheck.check(row["index"], v) is v
            continue
        with pytest.raises(expected) as e:
            _settingscheck.check(row["index"], v)
        assert str(e.value).startswith(f"{row['label']} must be {row['expected']}, got ")


def as_tuple(v):
    return tuple(v) if type(v) in (list, tuple) else v


def run_once(env, driver, v):
    try:
        with contextlib.redirect_stdout(open(os.devnull, "w")):
            return driver.run(env, v), None
    except Exception as e:  # noqa: BLE001 - what the reader raised is the subject
        return None, e


@pytest.mark.filterwarnings("ignore:This DataLoader will create")  # NUM_WORKERS up to 1024
@pytest.mark.parametrize("row", ROWS, ids=lambda r: f"{r['dictionary']}:{r['label']}")
def test_each_reader_takes_or_refuses_as_the_table_says(env, row):
    driver = DRIVERS[(row["dictionary"], row["label"])]
    goods = driver.good()
    values = drawn(row, goods)
    taken = [v for v in values if verdict(row, v) is None]
    if row["kind"] in ("text", "section", "sections", "model") and not row["choices"]:
        # of the right kind but no folder, section or model the reader can use: the table's
        # test covers them; the reader runs the good ones
        taken = [v for v in taken if any(v is g for g in goods)]
    if driver.sample is not None:
        taken = random.Random(f"{SEED}:{row['label']}").sample(taken, min(driver.sample,
                                                                          len(taken)))
    for v in [v for v in values if verdict(row, v) is not None] + taken:
        made, error = run_once(env, driver, v)
        expected = verdict(row, v)
        where = f"{row['label']} = {v!r}"
        if expected is not None:
            assert type(error) is expected, f"{where}: {error!r}"
            assert driver.names(row, str(error)), f"{where}: {error}"
            assert driver.untouched is None or driver.untouched(env), where
        elif error is not None:
            # the table took it, the reader knows more (steps, layers, the data): named too
            assert isinstance(error, (TypeError, ValueError) + driver.also), f"{where}: {error!r}"
            assert driver.names(row, str(error)), f"{where}: {error}"
        elif driver.shown is not None:
            # handed on as given (a pair as a list or a tuple alike)
            assert as_tuple(driver.shown(made)) == as_tuple(v), where
