"""A process whose daemon threads are inside long library calls when it exits ends with its
main thread's exit status: no abort and no segmentation fault while the interpreter ends the
threads that ask for its lock back, whichever way the main thread ends.

Each case runs tests/probes/runtime_probe.py in a child interpreter, twice: a thread meets the
exit at a different point of its call each time, and one run was enough for most of these to
crash before they were fixed."""
import os
import signal
import subprocess
import sys

import pytest

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probes", "runtime_probe.py")
RUNS = 2

# The main thread's own outcome: a return, sys.exit(3), and an uncaught KeyboardInterrupt,
# with which the interpreter ends itself by SIGINT.
STATUS = {"return": 0, "exit": 3, "interrupt": -signal.SIGINT}

CASES = [(kind, "return") for kind in ("keyfile", "encrypt", "decrypt", "random", "fips", "flip", "store")]
CASES += [("keyfile", "exit"), ("decrypt", "exit"), ("encrypt", "interrupt"), ("fips", "interrupt"),
          ("store", "interrupt")]
# Envelope work, whose key agreement and signatures let the lock go inside the crypto library's
# own code; "get" opens a shared container fetched over the loopback broker.
CASES += [("wrap", "return"), ("unwrap", "exit"), ("ecdsa", "interrupt"), ("get", "return")]


def run_probe(*args, timeout=120):
    proc = subprocess.run([sys.executable, PROBE, *args], capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stderr


@pytest.mark.parametrize("kind,how", CASES)
def test_exit_while_threads_are_inside_calls(kind, how):
    for _ in range(RUNS):
        status, stderr = run_probe("exit", kind, how)
        assert status == STATUS[how], stderr[-2000:]
        assert "terminate called" not in stderr and "Fatal Python error" not in stderr, stderr[-2000:]


def test_the_exit_waits_only_so_long_for_a_key_operation_that_never_returns():
    # The exit waits for no key operation; the run's timeout stands for an exit that would
    # wait for good.
    status, stderr = run_probe("exit", "stuck", "exit", timeout=60)
    assert status == STATUS["exit"], stderr[-2000:]
    assert "terminate called" not in stderr and "Fatal Python error" not in stderr, stderr[-2000:]


def test_the_lock_is_let_go_only_through_the_one_helper():
    # A release of the interpreter lock written any other way takes the lock back in a way
    # that the exit's unwind can crash through: every module goes through src/bind/gil.hpp.
    import pathlib

    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    if not src.is_dir():
        pytest.skip("no source tree beside the tests")
    others = [str(path.relative_to(src)) for path in sorted(src.rglob("*.[ch]pp"))
              if path.name != "gil.hpp" and any(word in path.read_text() for word in (
                  "gil_scoped_release", "PyEval_SaveThread", "Py_BEGIN_ALLOW_THREADS", "Py_UNBLOCK_THREADS"))]
    assert others == []


# ---- every frame of every module asks the parking personality routine first

def _elf_sections(data):
    import struct
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    raw = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_at = raw[shstrndx][4]
    sections = {}
    for name, kind, _, addr, offset, size, link, _, _, entsize in raw:
        label = data[names_at + name:data.index(b"\0", names_at + name)].decode()
        sections[label] = dict(kind=kind, addr=addr, offset=offset, size=size, link=link, index=len(sections))
    return sections, raw


def _uleb(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def personality_slots(data):
    """The address of the pointer that each frame-description record's personality is read
    from, for every record that has one (x86-64 ELF, GCC's indirect pc-relative encoding)."""
    import struct
    sections, _ = _elf_sections(data)
    frames = sections[".eh_frame"]
    body = data[frames["offset"]:frames["offset"] + frames["size"]]
    at, slots = 0, []
    while at + 4 <= len(body):
        length, = struct.unpack_from("<I", body, at)
        if length == 0:
            break
        start, end = at + 4, at + 4 + length
        if struct.unpack_from("<I", body, start)[0] == 0:  # a CIE
            p = start + 5  # id, version
            augmentation = body[p:body.index(b"\0", p)].decode()
            p += len(augmentation) + 1
            _, p = _uleb(body, p)  # code alignment
            _, p = _uleb(body, p)  # data alignment (read as unsigned: only its length matters)
            _, p = _uleb(body, p)  # return-address register
            if "P" in augmentation:
                _, p = _uleb(body, p)  # augmentation length
                for letter in augmentation[1:]:
                    if letter == "P":
                        encoding = body[p]
                        assert encoding == 0x9B, hex(encoding)  # indirect | pc-relative | signed 4 bytes
                        offset, = struct.unpack_from("<i", body, p + 1)
                        slots.append(frames["addr"] + p + 1 + offset)
                        break
                    p += 1  # 'L' and 'R' carry one byte each
        at = end
    return slots


def relocations(data):
    """Each dynamic relocation's target address: (type, symbol name or None, addend)."""
    import struct
    sections, raw = _elf_sections(data)
    found = {}
    for section in sections.values():
        if section["kind"] != 4:  # SHT_RELA
            continue
        symbols = raw[section["link"]]
        names = raw[symbols[6]]
        for at in range(section["offset"], section["offset"] + section["size"], 24):
            target, info, addend = struct.unpack_from("<QQq", data, at)
            symbol = info >> 32
            name = None
            if symbol:
                name_at, = struct.unpack_from("<I", data, symbols[4] + symbol * 24)
                start = names[4] + name_at
                name = data[start:data.index(b"\0", start)].decode()
            found[target] = (info & 0xFFFFFFFF, name, addend)
    return found


def test_every_frame_of_the_modules_has_a_wrapped_personality_routine():
    # A frame whose personality routine comes from outside its module (the C++ or the C
    # runtime's own) runs its clean-ups when the interpreter ends its thread at exit, without the
    # interpreter lock, before any frame parks the thread. The routines of the modules' own
    # are the wrappers: a slot relocated within the module.
    import pathlib
    import platform

    import norvo

    if platform.system() != "Linux" or platform.machine() != "x86_64":
        pytest.skip("the personality routines are wrapped on x86-64 Linux")
    modules = sorted(pathlib.Path(norvo.__file__).parent.rglob("*.so"))
    assert modules
    outside = {}
    for module in modules:
        data = module.read_bytes()
        found = relocations(data)
        slots = personality_slots(data)
        assert slots, module
        for slot in slots:
            kind, name, _ = found[slot]
            if kind != 8:  # R_X86_64_RELATIVE: an address within the module
                outside.setdefault(name, []).append(module.name)
    assert outside == {}
