"""Reading a file the user names, the one way these scripts do it: opened once, without waiting
for a writer, and read only if what was opened is a regular file, so what is checked is what is
read even if another file is put at the name meanwhile. Refusals are the OSErrors the toolkit's
own readers raise: IsADirectoryError, and shutil.SpecialFileError for a FIFO, device or socket.
"""

import errno
import os
import shutil
import stat

KINDS = ((stat.S_ISFIFO, "a named pipe"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def open_regular(path, mode="rb", **kwargs):
    """The regular file at `path` open for reading, in `mode` "rb" or "r" (`kwargs` go to the
    text layer: encoding, errors, newline)."""
    if mode not in ("rb", "r"):
        raise ValueError(f"open_regular reads only, in mode 'rb' or 'r', not {mode!r}")
    path = os.fspath(path)
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise ValueError("embedded null byte")  # as the toolkit's readers say it, str or bytes
    try:
        # O_NONBLOCK: a FIFO opens at once instead of waiting for a writer that may never come
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as e:
        if e.errno != errno.ENXIO:  # sockets, and devices without a driver, open not at all
            raise
        raise not_regular("a socket or a device", path) from None
    try:
        kind = os.fstat(fd).st_mode
        if stat.S_ISDIR(kind):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(kind):
            raise not_regular(next((what for test, what in KINDS if test(kind)), "of an unknown kind"), path)
    except BaseException:
        os.close(fd)
        raise
    return os.fdopen(fd, mode, **kwargs)  # which closes it, should it fail


def not_regular(what, path):
    return shutil.SpecialFileError(f"Not a regular file ({what}): {path!r}")


def read_bytes(path):
    with open_regular(path) as f:
        return f.read()


def read_text(path, encoding="utf-8"):
    with open_regular(path, "r", encoding=encoding) as f:
        return f.read()
