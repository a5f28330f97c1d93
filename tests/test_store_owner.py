"""The store's folders and files are its user's own, whatever another local user does first.

Another user is uid 12345 (no account of the machine): as root, the tests give her folders and
files with os.chown, or run her in a forked child that has taken her uid. A child reaches only
folders that she may enter, so those tests work in a folder of their own in the system's
temporary folder rather than below pytest's, which is private to its user.
"""
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import stat
import tempfile
import time

import pytest

from local_fixtures import close_database, open_database
from probes.root_race import HER, start_her_loop
from norvo.providers.ofs.burrow import NorvoOFSClient

pytestmark = pytest.mark.filterwarnings(r"ignore:.*use of fork\(\) may lead to deadlocks:DeprecationWarning")

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="acting as another user takes root")


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def hers(path, folder_mode=0o777):
    """A folder made by the other user, as she makes it."""
    path.mkdir()
    os.chown(path, HER, HER)
    path.chmod(folder_mode)


def in_a_child_as(uid, work, limit=20):
    """What `work()` returns (made of JSON values), run in a child forked from this process
    under `uid`; an error it raises comes back as ["raised", its type's name, its text]. The
    child ends by its own alarm if it hangs."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into the test run
        try:
            os.close(read_end)
            signal.alarm(limit)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            try:
                result = work()
            except Exception as error:
                result = ["raised", type(error).__name__, str(error)]
            os.write(write_end, json.dumps(result).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    os.waitpid(pid, 0)
    assert data, "the child said nothing"
    return json.loads(data)


@pytest.fixture
def shared_tmp():
    """A folder of this user's in the system's temporary folder that every user may enter."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="norvo-owner-")).resolve()
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def initialize(root_dir, seed=None):
    client = NorvoOFSClient()
    client.ROOT_DIR = root_dir
    try:
        client.initialize(sub_dir_seed=seed)
    except Exception as error:
        return ["raised", type(error).__name__, str(error)]
    return ["ok", str(client.root)]


# ---- the database's folders and file, planted by another user


@as_root
def test_database_folders_and_a_link_planted_by_another_user_are_refused_and_her_file_stays(
        tmp_path, ofs_user, monkeypatch):
    import norvo.providers.ofs as ofs
    from norvo.providers.ofs import database

    root = tmp_path / "shared"
    root.mkdir()
    root.chmod(0o1777)  # as /tmp is: anyone may add to it, nobody may move what is not theirs
    client = NorvoOFSClient()
    client.ROOT_DIR = str(root)
    client.initialize()
    monkeypatch.setattr(ofs, "client", client)
    # The database's place follows from the user id, which peers know: she makes its folders
    # first and puts a link to a file of her own at the file's place.
    path = database.get_file_path(ofs_user.id)
    folders = list(reversed(path.relative_to(client.root).parents))[1:]
    for relative in folders:
        hers(client.root / relative)
    trap = tmp_path / "hers"
    trap.write_bytes(b"her own bytes")
    os.chown(trap, HER, HER)
    trap.chmod(0o666)
    path.symlink_to(trap)
    os.lchown(path, HER, HER)

    first = client.root / folders[0]
    for call in (lambda: open_database(ofs_user.id), lambda: client.make_parents(path),
                 lambda: client.write_bytes(b"x", path=folders[-1] / "beside it")):
        with pytest.raises(PermissionError) as raised:
            call()
        assert str(raised.value).startswith(
            "OFS folder {!r} refused: it is owned by uid 12345, not this user (uid 0)".format(str(first)))
    assert trap.read_bytes() == b"her own bytes" and mode(trap) == 0o666
    assert path.is_symlink() and list(path.parent.iterdir()) == [path]


@pytest.mark.parametrize("planted, refusal", [
    ("link to her file", "it is a symbolic link"),
    ("journal linked to her file", "it is a symbolic link"),
    ("her own file", "another user owns it"),
    ("named pipe", "it is not a regular file"),
])
def test_the_database_file_and_its_journal_are_opened_without_following_a_link(
        ofs_client, ofs_user, tmp_path, planted, refusal):
    from norvo.providers.ofs import database

    path = database.get_file_path(ofs_user.id)
    if planted == "journal linked to her file":
        close_database(open_database(ofs_user.id))
    ofs_client.make_parents(path)
    trap = tmp_path / "hers"
    trap.write_bytes(b"her own bytes")
    trap.chmod(0o666)
    if planted == "her own file":
        if os.geteuid() != 0:
            pytest.skip("giving a file to another user takes root")
        shutil.copyfile(trap, path)
        os.chown(path, HER, HER)
        path.chmod(0o666)
        trap = path
    elif planted == "named pipe":
        os.mkfifo(path, 0o600)
    else:
        (path.parent / (path.name + ("-journal" if "journal" in planted else ""))).symlink_to(trap)
    named = str(path) + ("-journal" if "journal" in planted else "")
    with pytest.raises(PermissionError, match="^OFS DB file {!r} refused: {}".format(named, refusal)):
        open_database(ofs_user.id)
    if planted != "named pipe":
        assert trap.read_bytes() == b"her own bytes" and mode(trap) == 0o666


# ---- folders below the root


@pytest.mark.parametrize("depth", [1, 11], ids=["first level", "the file's folder"])
@pytest.mark.parametrize("owner, folder_mode, refusal", [
    pytest.param(HER, 0o755, "it is owned by uid 12345, not this user", marks=as_root),
    (None, 0o770, "its group or others may write to it (mode 0770)"),
    (None, 0o1777, "its group or others may write to it (mode 1777)"),
])
def test_a_folder_below_the_root_that_is_not_the_users_own_is_refused_before_anything_is_written(
        ofs_client, depth, owner, folder_mode, refusal):
    root = ofs_client.root
    target = ofs_client.get_file_path(seed="doc")
    relative = target.relative_to(root)
    folder = root.joinpath(*relative.parts[:depth])
    folder.parent.mkdir(parents=True, exist_ok=True)
    folder.mkdir(mode=0o700)
    if owner is not None:
        os.chown(folder, owner, owner)
    folder.chmod(folder_mode)
    for call in (lambda: ofs_client.write_bytes(b"x", seed="doc"), lambda: ofs_client.write_bytes(b"x", path=relative),
                 lambda: ofs_client.get(seed="doc"), lambda: ofs_client.delete(seed="doc"),
                 lambda: ofs_client.make_parents(target)):
        with pytest.raises(PermissionError, match="^OFS folder {!r} refused: {}".format(
                str(folder), refusal.replace("(", r"\(").replace(")", r"\)"))):
            call()
    assert list(folder.iterdir()) == []


# ---- the root: a race with another user, and a root that cannot be written


@as_root
def test_a_missing_folder_that_another_user_makes_and_removes_meanwhile_is_never_taken(shared_tmp):
    base = shared_tmp / "sticky"
    base.mkdir()
    base.chmod(0o1777)
    missing, root = base / "missing", base / "missing" / "store"

    pid = start_her_loop(missing, 20)
    outcomes = []
    try:
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            client = NorvoOFSClient()
            client.ROOT_DIR = str(root)
            try:
                client.initialize()
            except PermissionError:
                outcomes.append("refused")
                continue
            # Accepted: every folder made is this user's, and stays so.
            assert client.root == root
            assert [(os.lstat(p).st_uid, mode(p)) for p in (missing, root)] == [(0, 0o700)] * 2
            outcomes.append("made")
            root.rmdir()
            missing.rmdir()
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert outcomes and set(outcomes) <= {"made", "refused"}


@as_root
def test_a_root_its_user_may_not_write_to_is_refused_at_initialize(shared_tmp):
    root = shared_tmp / "root"
    root.mkdir(mode=0o755)  # the administrator's: a folder that others may not write to
    outcomes = in_a_child_as(HER, lambda: [initialize(str(root)), initialize(str(root), seed="abc")])
    assert outcomes == [
        ["raised", "PermissionError", "OFS root {!r} refused: this user (uid 12345) may not write to it "
                                      "(Permission denied).".format(str(root))],
        ["raised", "PermissionError", "OFS root {!r} refused: this user (uid 12345) may not write to the folder {!r} "
                                      "above it (Permission denied).".format(str(root / "cb00753f"), str(root))],
    ]
    assert list(root.iterdir()) == []
    # Her own folder there is hers to write to.
    hers(root / "own", 0o700)
    assert in_a_child_as(HER, lambda: initialize(str(root / "own"))) == ["ok", str(root / "own")]


# ---- an account whose places another user took first


@as_root
def test_an_account_whose_places_another_user_took_is_made_used_and_deleted(road, caplog):
    """Another user made the new account's key-file folder and its database's folders first, and
    put a link at the database's place: the store refuses them all, and the account is made,
    used from the broker and deleted all the same, with warnings, her file untouched."""
    from broker.accounts import create_account
    from norvo import _lifecycle, container
    from norvo import user as accounts
    from norvo.providers._local import _key_file_seed
    from norvo.providers.ofs import client, database

    root = client.root
    her_file = root.parent / "her-file"
    her_file.write_bytes(b"hers")
    os.chown(her_file, HER, HER)
    her_file.chmod(0o666)

    def register(ctx):
        reply = create_account(ctx)
        user_id = json.loads(reply.body)["userId"]
        key_file = client.get_file_path(seed=_key_file_seed(user_id))
        hers(root / key_file.relative_to(root).parts[0])
        db = database.get_file_path(user_id)
        at = root
        for part in db.relative_to(root).parts[:-1]:
            at = at / part
            if not at.exists():
                hers(at)
        (at / db.name).symlink_to(her_file)
        return reply

    road.broker.script("accounts-create", register)
    alice = accounts.create("Alice-Pa55word", "the blue notebook", "alice rescue Phrase 1")
    assert road.provider.database is None
    made = container.create({"n": 1}, b"content")
    _lifecycle.logout()
    assert _lifecycle.login(alice.id, password="Alice-Pa55word").id == alice.id
    assert container.get(made.id).content.data == b"content"
    caplog.clear()
    accounts.delete()
    assert str(alice.id) not in road.broker.state.table("accounts")
    assert road.provider.session.user is None
    left = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert any(line.startswith("What lies in the place of the local database of {}".format(alice.id)) for line in left)
    assert any(line.startswith("What lies in the place of a file of the local store is left there") for line in left)
    assert her_file.read_bytes() == b"hers" and mode(her_file) == 0o666


# ---- folders found sound, then removed and made again by another user while the client lives


def chain(root, path):
    """The folders from the first one below `root` down to `path`'s own folder."""
    return [root.joinpath(*path.relative_to(root).parts[:n]) for n in range(1, len(path.relative_to(root).parts))]


def clean_out(root):
    """What a cleaner of a shared temporary folder does: everything in it goes."""
    for entry in root.iterdir():
        shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()


def made_by_her(folders, files=()):
    """The other user makes `folders` (0777, as a careless or hostile umask gives) and writes
    `files` (path, bytes) in them, from a child that has taken her uid."""
    def work():
        os.umask(0)
        for folder in folders:
            if not os.path.isdir(folder):
                os.mkdir(folder, 0o777)
        for path, data in files:
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o666)
        return "made"

    assert in_a_child_as(HER, work) == "made"


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def everything_below(folder):
    return [folder] + [pathlib.Path(at) / name for at, dirs, files in os.walk(folder) for name in dirs + files]


@pytest.fixture
def sticky_root(shared_tmp):
    """A folder that every user may add to and nobody may move what is not theirs from, as /tmp."""
    root = shared_tmp / "sticky"
    root.mkdir()
    root.chmod(0o1777)
    return root


@as_root
def test_folders_removed_and_made_again_by_another_user_are_judged_again_in_the_same_client(sticky_root):
    client = NorvoOFSClient()
    client.ROOT_DIR = str(sticky_root)
    client.initialize()
    target = client.write_bytes(b"mine", seed="doc")
    assert client.get(seed="doc") == b"mine"
    folders = chain(client.root, target)

    # Gone, nobody took them: made again, this user's alone.
    clean_out(sticky_root)
    assert client.write_bytes(b"mine again", seed="doc") == target
    assert client.get(seed="doc") == b"mine again"
    assert [(os.lstat(f).st_uid, mode(f)) for f in folders] == [(0, 0o700)] * len(folders)

    # Gone, and the other user made them again with a file of hers at the file's place.
    clean_out(sticky_root)
    made_by_her(folders, [(target, b"her own bytes")])
    beside = folders[-1] / "beside it"
    before = open_descriptors()
    for call in (lambda: client.write_bytes(b"x", seed="doc"), lambda: client.get(seed="doc"),
                 lambda: client.delete(seed="doc"), lambda: client.make_parents(beside),
                 lambda: client.write_bytes(b"x", path=beside.relative_to(client.root)),
                 lambda: client.write_bytes(b"x", seed="doc")):
        with pytest.raises(PermissionError, match="^OFS folder {!r} refused: it is owned by uid 12345, not this "
                                                  "user".format(str(folders[0]))):
            call()
    assert open_descriptors() == before
    assert target.read_bytes() == b"her own bytes" and mode(target) == 0o666
    assert {os.lstat(p).st_uid for p in everything_below(folders[0])} == {HER}


@as_root
def test_a_root_removed_while_the_client_lives_is_made_again_or_refused_as_initialize_would(sticky_root):
    client = NorvoOFSClient()
    client.ROOT_DIR = str(sticky_root / "store")
    client.initialize()
    root = client.root
    client.write_bytes(b"mine", seed="doc")

    shutil.rmtree(root)  # nobody took it: made again as initialize makes it
    target = client.write_bytes(b"mine again", path="name")
    assert target.read_bytes() == b"mine again" and (os.lstat(root).st_uid, mode(root)) == (0, 0o700)

    shutil.rmtree(root)
    made_by_her([root])
    for call in (lambda: client.write_bytes(b"x", path="name"), lambda: client.write_bytes(b"x", seed="doc")):
        with pytest.raises(PermissionError, match="^OFS root {!r} refused: it is owned by uid 12345, neither this "
                                                  "user".format(str(root))):
            call()
    assert list(root.iterdir()) == []


@as_root
def test_a_login_in_the_same_client_never_uses_database_folders_another_user_made_again(
        road, sticky_root, signup, login, caplog):
    """The user's folders in a shared root are removed while the client lives, and another user
    makes them again before the user's next login: that login goes on without the local store,
    with a warning, and nothing of the user's lands in her folders."""
    from norvo import _lifecycle, container
    from norvo.providers._local import _key_file_seed
    from norvo.providers.ofs import database
    from road_fixtures import ROAD_API_KEY, ROAD_APP_NAME

    _lifecycle.initialize(ROAD_API_KEY, fips=False, app_name=ROAD_APP_NAME, server_url=road.broker.url,
                          root_dir=str(sticky_root))
    import norvo.providers.ofs as ofs

    alice = signup("alice")
    login(alice)
    _lifecycle.logout()
    db_path = database.get_file_path(alice.id)
    key_file = ofs.client.get_file_path(seed=_key_file_seed(alice.id))
    assert db_path.is_file() and key_file.is_file()

    clean_out(sticky_root)
    theirs = chain(ofs.client.root, db_path) + chain(ofs.client.root, key_file)
    made_by_her(theirs)
    caplog.clear()
    assert login(alice).id == alice.id
    made = container.create({"n": 1}, b"content")
    assert container.get(made.id).content.data == b"content"
    assert road.provider.database is None
    warned = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert any(line.startswith("The local store of <User {}> could not be opened".format(alice.id))
               for line in warned), warned
    for first in {chain(ofs.client.root, db_path)[0], chain(ofs.client.root, key_file)[0]}:
        assert {os.lstat(p).st_uid for p in everything_below(first)} == {HER}


def test_each_new_connection_of_the_database_judges_its_folder_and_the_files_beside_it(
        ofs_client, ofs_user, tmp_path):
    db = open_database(ofs_user.id)
    path = db.path
    trap = tmp_path / "hers"
    trap.write_bytes(b"her own bytes")
    trap.chmod(0o666)
    journal = pathlib.Path(str(path) + "-journal")
    journal.symlink_to(trap)
    close_database(db)  # the next use opens a new connection
    before = open_descriptors()
    with pytest.raises(PermissionError, match="^OFS DB file {!r} refused: it is a symbolic link".format(str(journal))):
        db.engine.connect()
    journal.unlink()
    db.engine.connect().close()

    # The database's folders are removed, and folders that are not the user's own stand in their
    # place with a database file of someone else's: the engine connects to none of it.
    close_database(db)
    folders = chain(ofs_client.root, path)
    shutil.rmtree(folders[0])
    for folder in folders:
        folder.mkdir(mode=0o700)
    folders[0].chmod(0o777)
    shutil.copyfile(tmp_path / "hers", path)
    path.chmod(0o666)
    with pytest.raises(PermissionError, match="^OFS folder {!r} refused: its group or others may write to it".format(
            str(folders[0]))):
        db.engine.connect()
    assert open_descriptors() == before
    assert path.read_bytes() == b"her own bytes" and not pathlib.Path(str(path) + "-journal").exists()



def test_judging_a_new_connection_keeps_the_locks_that_this_process_holds_on_the_database(ofs_client, ofs_user):
    """Another descriptor of the database that this process closed would take with it the locks
    of every connection of the process (POSIX locks are the process's). The other process is a
    new one: SQLite's record of its own locks would come along with a fork."""
    import subprocess
    import sys

    take_the_write_lock = ("import sqlite3, sys\n"
                           "other = sqlite3.connect(sys.argv[1], timeout=0)\n"
                           "try:\n"
                           "    other.execute('BEGIN IMMEDIATE')\n"
                           "    print('taken')\n"
                           "except sqlite3.OperationalError as error:\n"
                           "    print(error)\n")

    def another_process():
        return subprocess.run([sys.executable, "-c", take_the_write_lock, str(db.path)], capture_output=True,
                              text=True, timeout=60).stdout.strip()

    db = open_database(ofs_user.id)
    holder = db.engine.connect()
    try:
        holder.exec_driver_sql("BEGIN IMMEDIATE")
        db.engine.connect().close()  # a new connection of the pool, judged as it is opened
        assert another_process() == "database is locked"
    finally:
        holder.rollback()
        holder.close()
        close_database(db)
    assert another_process() == "taken"

# ---- a root below a folder that its user may pass through but not list


@as_root
@pytest.mark.parametrize("passage_owner", [0, 23456], ids=["the administrator's", "another user's"])
def test_a_root_below_a_folder_its_user_may_pass_but_not_list(shared_tmp, passage_owner):
    """As service folders and some home folders are: 0711. The user is the other uid here, in a
    child that drops root after the test has imported what it uses."""
    import uuid

    import norvo.providers.ofs as ofs
    from norvo.providers.ofs import models  # noqa: F401  (declares the tables before the child runs)

    passage = shared_tmp / "passage"
    passage.mkdir()
    os.chown(passage, passage_owner, passage_owner)
    passage.chmod(0o711)
    hers(passage / "home", 0o700)
    root = passage / "home" / "store"
    user_id = uuid.UUID("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")

    def work():
        client = NorvoOFSClient()
        client.ROOT_DIR = str(root)
        client.initialize(sub_dir_seed="abc")
        written = client.write_bytes(b"hers", seed="doc")
        ofs.client = client
        db = open_database(user_id)
        close_database(db)
        return [str(client.root), client.get(seed="doc").decode(), written.parent.is_dir(),
                [mode(p) for p in (root, client.root, written.parent, db.path.parent)],
                sorted(os.listdir(root))]

    outcome = in_a_child_as(HER, work)
    if passage_owner == 0:
        assert outcome == [str(root / "cb00753f"), "hers", True, [0o700] * 4, ["cb00753f"]]
    else:  # someone else's folder on the way: whoever owns it could move the store aside
        assert outcome == ["raised", "PermissionError",
                           "OFS root {!r} refused: the folder {!r} above it is owned by uid 23456, neither this "
                           "user (uid 12345) nor the administrator; whoever may write there could move the store "
                           "aside and put another in its place.".format(str(root / "cb00753f"), str(passage))]
        assert not root.exists()


# ---- after a clear while the client lives: no pooled connection, and no read, trusts a path


def her_hot_journal(work_folder):
    """The bytes of a hot journal of a database of the other user's: her database has two pages
    (8 KiB) when a write begins whose rows outgrow a cache of a few pages, so SQLite writes pages
    to the file before the commit, and she copies the journal meanwhile. Put beside another
    database, it would roll that one back to her two pages."""
    hers(work_folder, 0o700)

    def work():
        path = os.path.join(work_folder, "hers.db")
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA cache_size=2")
        db.execute("CREATE TABLE hers (n INTEGER, pad BLOB)")
        db.execute("BEGIN")
        db.executemany("INSERT INTO hers VALUES (?, ?)", [(n, bytes(1000)) for n in range(200)])
        shutil.copyfile(path + "-journal", os.path.join(work_folder, "copy"))
        db.execute("ROLLBACK")
        db.close()
        return os.path.getsize(path)

    assert in_a_child_as(HER, work) == 8192
    return (work_folder / "copy").read_bytes()


@as_root
@pytest.mark.parametrize("clear", ["removed", "moved to a trash folder"])
def test_pooled_connections_never_play_a_journal_that_another_user_put_in_a_remade_folder(
        road, shared_tmp, sticky_root, signup, login, clear):
    """The application clears the store's folders while its user stays logged in, and another
    user makes the database's folders again with a hot journal of hers at the journal's name:
    neither the pool's connections nor the one a session holds read or roll back anything."""
    import sqlalchemy as sa

    from norvo import _lifecycle, container
    from norvo.providers.ofs import database
    from road_fixtures import ROAD_API_KEY, ROAD_APP_NAME

    _lifecycle.initialize(ROAD_API_KEY, fips=False, app_name=ROAD_APP_NAME, server_url=road.broker.url,
                          root_dir=str(sticky_root))
    import norvo.providers.ofs as ofs

    journal = her_hot_journal(shared_tmp / "her work")
    alice = signup("alice")
    login(alice)
    made = container.create({"n": 1}, b"content")
    held = road.provider.database.session
    count = sa.text("SELECT count(*) FROM containers")
    assert held.execute(count).scalar() == 1  # the session holds a connection
    assert container.local_ids() == [made.id]  # and another waits in the pool
    db_path = database.get_file_path(alice.id)
    before = db_path.read_bytes()

    trash = shared_tmp / "trash"
    trash.mkdir(mode=0o700)
    if clear == "removed":
        clean_out(sticky_root)
    else:
        for entry in sticky_root.iterdir():
            os.rename(entry, trash / entry.name)
    planted = pathlib.Path(str(db_path) + "-journal")
    # SQLite opens a journal only beside a file of the database's name, whatever it holds.
    made_by_her(chain(ofs.client.root, db_path), [(db_path, b""), (planted, journal)])

    first = chain(ofs.client.root, db_path)[0]
    # The pool's connection, the session's, then new ones.
    for read in (container.local_ids, lambda: held.execute(count).scalar(), lambda: container.get(made.id, local=True),
                 lambda: road.provider.database.engine.raw_connection().cursor().execute(str(count)).fetchone()):
        with pytest.raises(PermissionError, match="^OFS folder {!r} refused: it is owned by uid 12345".format(
                str(first))):
            read()
    assert planted.read_bytes() == journal and db_path.read_bytes() == b""
    if clear != "removed":
        assert (trash / db_path.relative_to(sticky_root)).read_bytes() == before


@as_root
def test_a_read_never_returns_a_file_of_the_users_that_another_user_moved_into_a_remade_folder(
        sticky_root, shared_tmp):
    """She made the seed's folders again after a clear and moved into the seed's place a file
    that the user had left in her drop folder: this user's, one link, and not the seed's."""
    client = NorvoOFSClient()
    client.ROOT_DIR = str(sticky_root)
    client.initialize()
    target = client.write_bytes(b"the seed's content", seed="doc")
    assert client.get(seed="doc") == b"the seed's content"
    drop = shared_tmp / "drop"
    hers(drop, 0o733)
    letter = drop / "letter"
    letter.write_bytes(b"a letter of the user's")
    letter.chmod(0o600)

    clean_out(sticky_root)
    folders = chain(client.root, target)

    def work():
        os.umask(0)
        for folder in folders:
            os.mkdir(folder, 0o777)
        os.rename(letter, target)
        return "moved"

    assert in_a_child_as(HER, work) == "moved"
    assert (os.lstat(target).st_uid, os.lstat(target).st_nlink) == (0, 1)
    with pytest.raises(PermissionError, match="^OFS folder {!r} refused: it is owned by uid 12345".format(
            str(folders[0]))):
        client.get(seed="doc")


def test_a_read_judges_again_a_remembered_folder_that_its_owner_opened_to_others(ofs_client):
    target = ofs_client.write_bytes(b"mine", seed="doc")
    assert ofs_client.get(seed="doc") == b"mine"
    target.parent.chmod(0o777)
    with pytest.raises(PermissionError, match=r"^OFS folder {!r} refused: its group or others may write to it "
                                              r"\(mode 0777\)".format(str(target.parent))):
        ofs_client.get(seed="doc")
