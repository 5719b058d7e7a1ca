"""Reads racing renames: on a seeded schedule, a regular file, a fresh FIFO, a
directory, symlinks (to the regular file, to a FIFO, dangling) and nothing at
all take turns at one name while another thread reads it over and over."""

import os
import random
import stat
import threading
import time

# every regular file the stage makes has these permission bits and times (ns)
MODE, TIMES = 0o640, (1_500_000_000_123_456_789, 1_600_000_000_987_654_321)
KINDS = ("regular", "fifo", "directory", "link to regular", "link to fifo", "dangling link",
         "missing")


class Stage:
    """What stands at `path`: each kind is made under a new name beside it and renamed over it."""

    def __init__(self, path, content):
        self.path, self.content, self.made = path, content, 0
        self.regular = path.parent / ".race-regular"
        self.write(self.regular)
        self.fifo = path.parent / ".race-fifo"
        os.mkfifo(self.fifo)

    def make(self, kind):
        self.made += 1
        new = self.path.parent / f".race-{self.made}"
        if kind == "regular":
            self.write(new)
        elif kind == "fifo":
            os.mkfifo(new)
        elif kind == "directory":
            new.mkdir()
        else:
            target = {"link to regular": self.regular, "link to fifo": self.fifo,
                      "dangling link": self.path.parent / ".race-nothing"}[kind]
            os.symlink(target, new)
        return new

    def write(self, path):
        path.write_bytes(self.content)
        path.chmod(MODE)
        os.utime(path, ns=TIMES)

    def put(self, kind):
        new = None if kind == "missing" else self.make(kind)
        # rename() puts a directory only where no file stands, and a file where no directory does
        if new is None or kind == "directory" or self.is_directory():
            self.clear()
        if new is not None:
            os.replace(new, self.path)

    def is_directory(self):
        try:
            return stat.S_ISDIR(os.lstat(self.path).st_mode)
        except FileNotFoundError:
            return False

    def clear(self):
        try:
            (os.rmdir if self.is_directory() else os.unlink)(self.path)
        except FileNotFoundError:
            pass


def race(stage, read, seed, seconds=1.0, timeout=30.0):
    """read() over and over on a thread for `seconds` while kinds drawn with `seed` take the
    name; then the regular file is put back and read once more. Returns ("read", value) or
    ("refused", type, message) per read, the last read last. A read still running `timeout`
    seconds after the renames stopped fails the test."""
    rng = random.Random(seed)
    outcomes, stop = [], threading.Event()

    def attempt():
        try:
            outcomes.append(("read", read()))
        except Exception as e:
            outcomes.append(("refused", type(e), str(e)))

    def reader():
        while not stop.is_set():
            attempt()
        attempt()

    stage.put("regular")
    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        stage.put(rng.choice(KINDS))
    stage.put("regular")
    stop.set()
    thread.join(timeout)
    assert not thread.is_alive(), f"seed {seed}: a read still waits {timeout} s after the renames"
    return outcomes
