"""Writes checkpoint pickles (data.pkl of torch.save's zip format) as fuzzing
seeds for checkpoint_fuzz.cpp and reader_fuzz.cpp: a trainer-like record,
state dicts, shared tensors and views, the shapes the bounds refuse (deep
nesting, shared references that expand, empty containers in bulk, a storage
larger than its record), constructors called with sizes or data, tensors set
by their state or rebuilt through other calls, archives whose record names
differ only in case, and archives whose headers torch.save would never write
(a record deflated, its method, flags or sizes changed: a "#records" first
line, see reader_fuzz.cpp)."""

import collections
import io
import os
import pickle
import sys
import zipfile

import torch


def data_pkl(obj):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    with zipfile.ZipFile(buffer) as z:
        return next(z.read(n) for n in z.namelist() if n.endswith("/data.pkl"))


def records():
    torch.manual_seed(0)
    linear = torch.nn.Linear(3, 2)
    opt = torch.optim.Adam(linear.parameters(), lr=0.01)
    linear(torch.randn(1, 3)).sum().backward()
    opt.step()
    yield "record", {"epoch": 3, "model_state_dict": linear.state_dict(),
                     "optimizer_state_dict": opt.state_dict(), "scheduler_state_dict": None,
                     "scaler_state_dict": {"scale": 65536.0, "_growth_tracker": 0},
                     "best_metric": 0.25,
                     "training_history": [{"epoch": 0, "train": {"loss": 2.5}, "lr": 0.01}],
                     "config": {"training": {"use_wandb": False}, "data": {"num_feats": 80}}}
    x = torch.arange(8.0)
    yield "shared", {"a": x, "b": x, "view": x[2:5], "t": x.view(2, 4).t()}
    yield "parameter", {"p": torch.nn.Parameter(torch.ones(3)), "i": torch.arange(4)}
    yield "plain", {"a": [1, (2, 3), {"b": None}], "big": 2 ** 80, "s": "é", "f": -0.0}


def hostile():
    yield "deep", b"\x80\x02" + b"]" * 200 + b"a" * 199 + b"."
    yield "deep_tuple", b"\x80\x02K\x01" + b"\x85" * 200 + b"."
    doubling = b"\x80\x02]q\x00" + b"".join(
        b"]" + b"h" + bytes([i]) + b"a" + b"h" + bytes([i]) + b"aq" + bytes([i + 1])
        for i in range(40)) + b"."
    yield "expand", doubling
    yield "empty_sets", b"\x80\x04]" + b"(" + b"\x8f" * 4000 + b"e."
    yield "storage_claim", (b"\x80\x02(X\x07\x00\x00\x00storagectorch\nFloatStorage\n"
                            b"X\x01\x00\x00\x000X\x03\x00\x00\x00cpuJ\x80\x96\x98\x00tQ.")
    yield "self", b"\x80\x02]q\x00h\x00a."


class Call:
    def __init__(self, func, *args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) + (() if self.state is None else (self.state,))


def storage_pickle(obj):
    """`obj` pickled as torch.save pickles it, every storage claimed as data/0 of 16 floats."""

    class Claims(pickle.Pickler):
        def persistent_id(self, o):
            if isinstance(o, torch.storage.TypedStorage):
                return ("storage", torch.FloatStorage, "0", "cpu", 16)
            return None

    buffer = io.BytesIO()
    Claims(buffer, protocol=2).dump(obj)
    return buffer.getvalue()


def calls():
    """Constructors with sizes and data, tensor states and rebuilds through other calls."""
    s = torch.ones(16).storage()
    view = (s, 0, (4, 4), (4, 1))
    yield "ctor_size", Call(torch.FloatTensor, 3, 5)
    yield "ctor_shape", Call(torch.DoubleTensor, torch.Size([2, 3]))
    yield "ctor_data", Call(torch.LongTensor, [1, 2, 3])
    yield "storage_size", Call(torch.HalfStorage, 7)
    yield "typed_storage_size", Call(torch.storage.TypedStorage, 7)
    yield "state", Call(torch.Tensor, state=view)
    yield "state_list", Call(torch.Tensor, state=list(view))
    yield "state_tensor", Call(torch.Tensor, state=(torch.ones(16), 0, (4,), (1,)))
    yield "parameter_state", Call(torch.nn.Parameter, torch.ones(0), state=view)
    yield "from_type", Call(torch._tensor._rebuild_from_type_v2, torch._utils._rebuild_tensor_v2,
                            torch.Tensor, (s, 0, (16,), (1,), False, collections.OrderedDict()),
                            {})
    yield "from_type_ctor", Call(torch._tensor._rebuild_from_type_v2, torch.FloatTensor,
                                 torch.Tensor, (4,), {})


def rebuilt_v3():
    """A tensor of float64 over the float storage, as _rebuild_tensor_v3 rebuilds it (1.13 has
    no such function to pickle, so the v2 call is renamed)."""
    s = torch.ones(16).storage()
    obj = Call(torch._utils._rebuild_tensor_v2, s, 0, (8,), (1,), False,
               collections.OrderedDict(), torch.float64)
    return storage_pickle({"x": obj}).replace(b"\n_rebuild_tensor_v2\n", b"\n_rebuild_tensor_v3\n")


def named(records, data):
    return b"#records " + ";".join(f"{n}={size}" for n, size in records).encode() + b"\n" + data


def renamed():
    """Archives whose records differ from the pickle's names only in case."""
    record = data_pkl({"w": torch.ones(16)})
    yield "names_folded", named([("archive/data/0", 64), ("archive/DATA/0", 4)], record)
    yield "names_folder", named([("ARCHIVE/data/0", 4), ("archive/data/0", 64)], record)
    yield "names_only_folded", named([("Archive/Data/0", 64)], record)
    yield "names_dot", named([("./archive/data/0", 4), ("archive/data/0", 64)], record)


def changed():
    """Archives of data/0 (64 bytes, record 2) whose headers torch.save would never write."""
    record = data_pkl({"w": torch.ones(16)})
    for name, changes in [("deflated", "2.deflate=1"), ("pickle_deflated", "0.deflate=1"),
                          ("method", "2l.method=8;2c.method=8"), ("method_central", "2c.method=8"),
                          ("flags", "2l.flags=2048;2c.flags=2048"),
                          ("sizes", "2c.size=+4;2c.compressed=+4"),
                          ("pickle_sizes", "0c.size=-1;0c.compressed=-1;0d.size=-1;0d.compressed=-1"),
                          ("offset", "2c.offset=+1")]:
        items = ["archive/data/0=64"] + ["@" + c for c in changes.split(";")]
        yield f"changed_{name}", b"#records " + ";".join(items).encode() + b"\n" + record


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, obj in records():
        with open(os.path.join(out_dir, name + ".pkl"), "wb") as f:
            f.write(data_pkl(obj))
    for name, obj in calls():
        with open(os.path.join(out_dir, name + ".pkl"), "wb") as f:
            f.write(storage_pickle({"x": obj}))
    for name, data in [*hostile(), *renamed(), *changed(), ("v3", rebuilt_v3())]:
        with open(os.path.join(out_dir, name + ".pkl"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "seeds")
