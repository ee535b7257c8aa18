"""End-to-end cases of one daemon per data directory, however it is reached: beside a daemon that runs, a second
one on another data root whose "data" is the first's (a symbolic link to it, a bind mount of it in a mount
namespace of the case's own), and one with ORVIK_ROOT unset in a mount namespace of its own whose /data is the
first's, each in a network namespace of its own (where nothing else would keep it from serving), ends at once
with status 1, naming the first daemon and the data directory it holds, and writes nothing under either root; the
first keeps serving and storing; once it has ended, a daemon on the linked root serves what it stored. A second one
on a data root of its own whose "user" folder is a link to the first's, or whose "data/data" is a bind mount of it,
ends likewise, naming the store directory it reaches, and so does one whose database directory under a store root
("data/data/rc/tmp_db/0", "data/user/db/1") is a link to the first's, or one whose database a program that is not a
daemon holds; none of them writes in its own root either.
Usage: shared_data_e2e.py <case>; exit status as e2e.py."""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import NEVER, Daemon, call, check, eventually, needs_root, proc_state, root_tree, store_path  # noqa: E402
from e2e import wait_file, wait_served  # noqa: E402
from data_e2e import in_mount_namespace  # noqa: E402

# Runs the command that follows in a network namespace of its own, its loopback up: the ports of the first daemon
# do not stop the second there.
OWN_NETWORK = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


def first_daemon(root):
    """A daemon on `root` that serves and has stored one item; it."""
    first = Daemon(root, ["-s"])
    wait_served(first, 3020)
    check(call(3020, "set_item", {"args": {"key": "k", "value": "first"}}).get("result") == {}, "set_item")
    wait_file(store_path(root, "/data/user/db", "data_k"), '"first"')
    return first


def second_refused(first, roots, start_second, text):
    """Starts a second daemon (`start_second()`) while `first` is stopped (SIGSTOP: it holds its locks, and its
    stores write nothing meanwhile); checks that it ends at once with status 1 saying `text`, having written nothing
    under any of `roots`. The first goes on storing afterwards (under `roots[0]`)."""
    first.proc.send_signal(signal.SIGSTOP)
    second = None
    try:
        check(eventually(lambda: proc_state(first.proc.pid) == "T"), "the first daemon did not stop")
        kept = [root_tree(r) for r in roots]
        second = start_second()
        code = second.wait_exit(NEVER)
        check(code == 1, f"the second daemon ended with {code}:\n{second.output()}")
        check(text in second.output(), f"no refusal {text!r}:\n{second.output()}")
        check("finish init" not in second.output() and "bind" not in second.output().lower(),
              f"the second daemon went on starting:\n{second.output()}")
        check([root_tree(r) for r in roots] == kept, "the second daemon wrote in a data root")
    finally:
        if second:
            second.kill()
        first.proc.send_signal(signal.SIGCONT)
    check(first.proc.poll() is None, "the first daemon ended")
    check(call(3020, "set_item", {"args": {"key": "k", "value": "after"}}).get("result") == {},
          "set_item after the second daemon")
    wait_file(store_path(roots[0], "/data/user/db", "data_k"), '"after"')


def refused_for_the_data_directory(first, roots, seen_root, prefix=(), second_root=None):
    """A second daemon (through `prefix`, on `second_root`) refused because the data directory of its data root
    `seen_root` is held by `first`, having written nothing under any of `roots`."""
    data = os.path.join(seen_root, "data")
    second_refused(first, roots, lambda: Daemon(second_root or "", ["-s"], prefix=prefix),
                   f"ERROR velmar - the data directory {data} of the data root {seen_root} is held by process "
                   f"{first.proc.pid}: another daemon runs on it, so this one does not start")


def serves_what_the_first_stored(d):
    """Daemon `d`, on a root linked to the first daemon's, serves the item the first stored."""
    wait_served(d, 3020)
    check(call(3020, "get_item", {"args": {"key": "k"}}).get("result", {}).get("value") == "after",
          "the item the first daemon stored, read through the link")


def second_root(root):
    other = os.path.join(root, "other")
    os.makedirs(other)
    return other


def case_shared_data_linked(root):
    """A second root whose "data" is a symbolic link to the running daemon's data directory: refused; once the
    first has ended, a daemon on that root serves what the first stored, through the link."""
    needs_root()
    first_root = os.path.join(root, "first")
    other = second_root(root)
    first = first_daemon(first_root)
    try:
        os.symlink(os.path.join(first_root, "data"), os.path.join(other, "data"))
        refused_for_the_data_directory(first, [first_root, other], other, OWN_NETWORK, other)
    finally:
        first.kill()
    d = Daemon(other, ["-s"])
    try:
        serves_what_the_first_stored(d)
        with open(os.path.join(first_root, "data", "orvikd.lock")) as f:
            check(f.read() == f"{d.proc.pid}\n", "the lock file does not name the daemon on the linked root")
    finally:
        d.kill()


def case_shared_data_mounted(root):
    """A second root whose "data" is a bind mount of the running daemon's data directory (in the case's own mount
    namespace): refused."""
    needs_root()
    if in_mount_namespace("shared_data_mounted"):
        return
    first_root = os.path.join(root, "first")
    other = second_root(root)
    os.makedirs(os.path.join(first_root, "data"))
    os.makedirs(os.path.join(other, "data"))
    subprocess.run(["mount", "--bind", os.path.join(first_root, "data"), os.path.join(other, "data")], check=True)
    try:
        first = first_daemon(first_root)
        try:
            refused_for_the_data_directory(first, [first_root, other], other, OWN_NETWORK, other)
        finally:
            first.kill()
    finally:
        subprocess.run(["umount", "-l", os.path.join(other, "data")])


def case_shared_data_default_root(root):
    """A second daemon with ORVIK_ROOT unset (its data root "/", which the first does not hold) in a mount
    namespace of its own whose /data is the running daemon's data directory: refused, naming /data."""
    needs_root()
    if not os.path.isdir("/data"):
        print("skipped: no /data to mount the first daemon's data directory on")
        sys.exit(77)
    first_root = os.path.join(root, "first")
    data = os.path.join(first_root, "data")
    first = first_daemon(first_root)
    try:
        own_mounts = ["unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
                      f'ip link set lo up && mount --bind {data} /data && exec env -u ORVIK_ROOT "$@"', "sh"]
        refused_for_the_data_directory(first, [first_root], "/", own_mounts)
    finally:
        first.kill()


def store_refusal(other, store, holder):
    """The refusal of a daemon on `other` whose store directory `store` ("/data/user/db", a database under a store
    root, ...) process `holder` holds, up to the holder's id."""
    return (f"ERROR velmar - the store directory {os.path.join(other, store.lstrip('/'))} of the data root {other} "
            f"is held by process {holder}")


def refused_for_a_store(first, first_root, other, store):
    """A second daemon on `other` (in a network namespace of its own) refused because the store directory `store`
    of its root is held by `first`, having written nothing under either root: not in the first's, whose stores it
    reaches, nor in its own (it used to write its lock file and folders there before it looked at the stores)."""
    second_refused(first, [first_root, other], lambda: Daemon(other, ["-s"], prefix=OWN_NETWORK),
                   f"{store_refusal(other, store, first.proc.pid)}: another daemon runs on it, so this one does not "
                   f"start")


def case_shared_store_linked(root):
    """A second root of its own data directory whose "user" folder is a symbolic link to the running daemon's:
    refused for the user data store (both wrote data/user/db/0 when only the data directory was locked); once the
    first has ended, a daemon on that root serves what the first stored, through the link."""
    needs_root()
    first_root = os.path.join(root, "first")
    other = second_root(root)
    first = first_daemon(first_root)
    try:
        os.makedirs(os.path.join(other, "data"))
        os.symlink(os.path.join(first_root, "data", "user"), os.path.join(other, "data", "user"))
        refused_for_a_store(first, first_root, other, "/data/user/db")
    finally:
        first.kill()
    d = Daemon(other, ["-s"])
    try:
        serves_what_the_first_stored(d)
    finally:
        d.kill()


def case_shared_store_mounted(root):
    """A second root of its own data directory whose "data" folder under it is a bind mount of the running daemon's
    (in the case's own mount namespace): refused for the first store there (a task's output landed in the first's
    task store when only the data directory was locked)."""
    needs_root()
    if in_mount_namespace("shared_store_mounted"):
        return
    first_root = os.path.join(root, "first")
    other = second_root(root)
    first = first_daemon(first_root)
    try:
        os.makedirs(os.path.join(other, "data", "data"))
        subprocess.run(["mount", "--bind", os.path.join(first_root, "data", "data"),
                        os.path.join(other, "data", "data")], check=True)
        try:
            refused_for_a_store(first, first_root, other, "/data/data/rc/arm_cfg")
        finally:
            subprocess.run(["umount", "-l", os.path.join(other, "data", "data")])
    finally:
        first.kill()


def linked_database(first_root, other, database):
    """Makes `other` a data root of its own whose database directory `database` ("/data/data/rc/tmp_db/0") is a
    symbolic link to the first's."""
    mine = os.path.join(other, database.lstrip("/"))
    os.makedirs(os.path.dirname(mine))
    os.symlink(os.path.join(first_root, database.lstrip("/")), mine)


def case_shared_db_linked(root):
    """A second root of its own whose task store's database ("data/data/rc/tmp_db/0") is a symbolic link to the
    running daemon's: refused, naming that database. (It used to log that the store was not opened and serve,
    running programs whose tasks it never recorded: after its restart their list was empty.)"""
    needs_root()
    first_root = os.path.join(root, "first")
    other = second_root(root)
    first = first_daemon(first_root)
    try:
        linked_database(first_root, other, "/data/data/rc/tmp_db/0")
        refused_for_a_store(first, first_root, other, "/data/data/rc/tmp_db/0")
    finally:
        first.kill()


def case_shared_dir_db_linked(root):
    """A second root of its own whose user directory's database ("data/user/db/1", made by the first's create_dir)
    is a symbolic link to the running daemon's: refused, naming that database."""
    needs_root()
    first_root = os.path.join(root, "first")
    other = second_root(root)
    first = first_daemon(first_root)
    try:
        check(call(3020, "create_dir", {"args": {"name": "cell"}}).get("result") == {}, "create_dir")
        check(os.path.isdir(os.path.join(first_root, "data/user/db/1")), "no database of the directory")
        linked_database(first_root, other, "/data/user/db/1")
        refused_for_a_store(first, first_root, other, "/data/user/db/1")
    finally:
        first.kill()


def case_shared_db_other_program(root):
    """A database directory held by a program that is not a daemon (flock(1), which takes the lock a daemon takes on
    it): a daemon on that root is refused, naming the program, and writes nothing; once the program has let the
    directory go, the daemon serves."""
    needs_root()
    database = os.path.join(root, "data/data/rc/tmp_db/0")
    os.makedirs(database)
    ready = os.path.join(root, "held")  # made by the locker once it holds the lock
    # flock holds the lock itself (--close: the command it runs keeps no descriptor of the directory).
    locker = subprocess.Popen(["flock", "--nonblock", "--close", database,
                               "sh", "-c", f': > "{ready}" && exec sleep 600'], start_new_session=True)
    try:
        check(eventually(lambda: os.path.exists(ready)), "flock did not take the database's lock")
        kept = root_tree(root)
        d = Daemon(root, ["-s"])
        try:
            code = d.wait_exit(NEVER)
            check(code == 1, f"the daemon ended with {code}:\n{d.output()}")
            text = (f"{store_refusal(root, '/data/data/rc/tmp_db/0', locker.pid)} (flock), which is not a daemon but "
                    f"holds its lock: this one does not start until it lets it go")
            check(text in d.output(), f"no refusal {text!r}:\n{d.output()}")
            check(root_tree(root) == kept, "the refused daemon wrote in its data root")
        finally:
            d.kill()
    finally:
        os.killpg(locker.pid, signal.SIGKILL)
        locker.wait()
    d = Daemon(root, ["-s"])
    try:
        wait_served(d, 3020)
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-shared-data-"))
