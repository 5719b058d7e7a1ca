"""Reading a file a user names (src/domain/regular_file.h), through the test-only
_regular_filecheck extension: a regular file is read whole through the one descriptor it was
opened with; anything else is refused at once, with an OSError that names it, never waited on.
The example scripts' reader (examples/files.py) gives the same for every case."""

import errno
import importlib.util
import os
import pathlib
import shutil
import socket

import pytest

import _regular_filecheck
import rename_race

_spec = importlib.util.spec_from_file_location(
    "files", pathlib.Path(__file__).resolve().parents[1] / "examples" / "files.py")
files = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(files)

DATA = bytes(range(256)) * 40


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def regular(path):
    path.write_bytes(DATA)


def link_to(make_target):
    def make(path):
        target = path.with_name("target")
        make_target(target)
        path.symlink_to(target)
    return make


def fifo(path):
    os.mkfifo(path)


def bound_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


def unreadable(path):
    regular(path)
    path.chmod(0)


def through_a_file(path):
    regular(path.parent / "file")
    return path.parent / "file" / "x"


NOT_REGULAR = shutil.SpecialFileError
# what is at the name: what read() gives (bytes), or the refusal (type, errno or words)
CASES = [
    ("regular", regular, DATA),
    ("empty", lambda p: p.write_bytes(b""), b""),
    ("link to regular", link_to(regular), DATA),
    ("directory", lambda p: p.mkdir(), (IsADirectoryError, errno.EISDIR)),
    ("fifo", fifo, (NOT_REGULAR, "Not a regular file (a named pipe)")),
    ("link to fifo", link_to(fifo), (NOT_REGULAR, "Not a regular file (a named pipe)")),
    ("device", lambda p: p.symlink_to("/dev/null"),
     (NOT_REGULAR, "Not a regular file (a character device)")),
    ("endless device", lambda p: p.symlink_to("/dev/zero"),
     (NOT_REGULAR, "Not a regular file (a character device)")),
    ("socket", bound_socket, (NOT_REGULAR, "Not a regular file (a socket or a device)")),
    ("symlink loop", lambda p: p.symlink_to(p), (OSError, errno.ELOOP)),
    ("dangling link", lambda p: p.symlink_to(p.with_name("nothing")),
     (FileNotFoundError, errno.ENOENT)),
    ("missing", lambda p: None, (FileNotFoundError, errno.ENOENT)),
    ("through a file", through_a_file, (NotADirectoryError, errno.ENOTDIR)),
    pytest.param("unreadable", unreadable, (PermissionError, errno.EACCES),
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
]


def read_natively(path):
    data, mode, size = _regular_filecheck.read(path)
    assert size == len(data) and mode & 0o170000 == 0o100000
    return data


@pytest.mark.parametrize("read", [read_natively, files.read_bytes], ids=["toolkit", "examples"])
@pytest.mark.parametrize("kind, make, expected", CASES)
def test_what_stands_at_the_name(tmp_path, kind, make, expected, read):
    path = make(tmp_path / "f") or tmp_path / "f"
    before = open_descriptors()
    if isinstance(expected, bytes):
        assert read(path) == expected
    else:
        kind_of_error, detail = expected
        with pytest.raises(OSError) as e:
            read(path)
        assert type(e.value) is kind_of_error
        if isinstance(detail, int):  # the errno's own subclass, naming the file
            assert (e.value.errno, e.value.filename) == (detail, str(path))
        else:
            assert str(e.value) == f"{detail}: {str(path)!r}"
    assert open_descriptors() == before


@pytest.mark.parametrize("read", [read_natively, files.read_bytes], ids=["toolkit", "examples"])
@pytest.mark.parametrize("form", [str, os.fsencode, lambda p: p])
def test_any_form_of_path_names_the_file_as_given(tmp_path, form, read):
    regular(tmp_path / "é")
    assert read(form(tmp_path / "é")) == DATA
    missing = form(tmp_path / "missing é")
    with pytest.raises(FileNotFoundError) as e:
        read(missing)
    assert e.value.filename == os.fspath(missing)
    with pytest.raises(ValueError, match="embedded null byte"):  # never the name cut short
        read(form(tmp_path / "é\0x"))


@pytest.mark.parametrize("change, expected", [
    # the descriptor holds the file it opened, whatever takes the name after
    (lambda p: os.replace(p.with_name("other"), p), DATA),
    (lambda p: p.unlink(), DATA),
    # a file longer than fstat said is read to that size, one shorter is never taken short
    (lambda p: os.truncate(p, len(DATA) + 4), DATA),
    (lambda p: os.truncate(p, len(DATA) // 2), "The file shrank while it was read"),
    (lambda p: os.truncate(p, 0), "The file shrank while it was read"),
])
def test_the_file_changes_after_the_open(tmp_path, change, expected):
    path = tmp_path / "f"
    regular(path)
    (tmp_path / "other").write_bytes(b"other")
    if isinstance(expected, bytes):
        assert _regular_filecheck.read_after(path, lambda: change(path)) == expected
        return
    with pytest.raises(OSError) as e:
        _regular_filecheck.read_after(path, lambda: change(path))
    assert type(e.value) is OSError and str(e.value) == f"{expected}: {str(path)!r}"


@pytest.mark.parametrize("read", [read_natively, files.read_bytes], ids=["toolkit", "examples"])
@pytest.mark.parametrize("seed", [3, 4])
def test_reads_racing_renames_return_whole_or_refused(tmp_path, read, seed):
    stage = rename_race.Stage(tmp_path / "f", DATA)
    outcomes = rename_race.race(stage, lambda: read(stage.path), seed)
    assert outcomes[-1] == ("read", DATA)
    assert {o for o in outcomes if o[0] == "read"} == {("read", DATA)}
    assert {o[1] for o in outcomes if o[0] == "refused"} <= {
        FileNotFoundError, IsADirectoryError, NOT_REGULAR}
