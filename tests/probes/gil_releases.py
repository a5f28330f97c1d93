"""Which key operations of the `cryptography` package let the interpreter lock go inside the
package's own code, run by hand under gdb whenever the package's range of releases moves: a
thread that the interpreter's exit ends inside one must park before any of the package's frames
is unwound (src/bind/exit_park.hpp). Releases at a switch in Python code that the package
calls (an abstract class's instance check) or in the collector's finalizers do not show here.

    python tests/probes/gil_releases.py [--python PYTHON]

For each operation the library calls (and a few it might), the operation runs in a child
interpreter under gdb, which counts the calls of PyEval_SaveThread between two marks; it
prints one line per operation: "releases" or "keeps". Needs gdb on the PATH.
"""
import argparse
import os
import subprocess
import sys
import tempfile

OPERATIONS = """
import os, sys
from cryptography.hazmat.primitives import hashes, hmac, serialization as S
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
k, k2 = ec.generate_private_key(ec.SECP384R1()), ec.generate_private_key(ec.SECP384R1())
pub, alg = k.public_key(), ec.ECDSA(hashes.SHA384())
sig = k.sign(b"x", alg)
pem = k.private_bytes(S.Encoding.PEM, S.PrivateFormat.PKCS8, S.NoEncryption())
encrypted = k.private_bytes(S.Encoding.PEM, S.PrivateFormat.PKCS8, S.BestAvailableEncryption(b"pw"))
pub_pem = pub.public_bytes(S.Encoding.PEM, S.PublicFormat.SubjectPublicKeyInfo)
pub_der = pub.public_bytes(S.Encoding.DER, S.PublicFormat.SubjectPublicKeyInfo)
OPS = {
    "generate_private_key": lambda: ec.generate_private_key(ec.SECP384R1()),
    "public_key": lambda: k.public_key(),
    "exchange": lambda: k.exchange(ec.ECDH(), k2.public_key()),
    "sign": lambda: k.sign(b"x", alg),
    "verify": lambda: pub.verify(sig, b"x", alg),
    "private_bytes": lambda: k.private_bytes(S.Encoding.PEM, S.PrivateFormat.PKCS8, S.NoEncryption()),
    "private_bytes encrypted": lambda: k.private_bytes(S.Encoding.PEM, S.PrivateFormat.PKCS8,
                                                       S.BestAvailableEncryption(b"pw")),
    "public_bytes": lambda: pub.public_bytes(S.Encoding.DER, S.PublicFormat.SubjectPublicKeyInfo),
    "load_pem_private_key": lambda: S.load_pem_private_key(pem, None),
    "load_pem_private_key encrypted": lambda: S.load_pem_private_key(encrypted, b"pw"),
    "load_pem_public_key": lambda: S.load_pem_public_key(pub_pem),
    "load_der_public_key": lambda: S.load_der_public_key(pub_der),
    "private_numbers": lambda: k.private_numbers(),
    "public_numbers": lambda: pub.public_numbers(),
    "X963KDF": lambda: X963KDF(hashes.SHA384(), 32, None).derive(b"s" * 48),
    "PBKDF2HMAC": lambda: PBKDF2HMAC(hashes.SHA384(), 32, b"salt", 1000).derive(b"pw"),
    "HMAC": lambda: hmac.HMAC(b"k" * 32, hashes.SHA384()).finalize(),
    "Hash": lambda: hashes.Hash(hashes.SHA384()).finalize(),
}
if sys.argv[1] == "--list":
    print("\\n".join(OPS))
    raise SystemExit
op = OPS[sys.argv[1]]
op()  # once before the marks: whatever it loads or caches the first time
os.getppid()
op()
os.getppid()
"""

GDB = """
set pagination off
python
import gdb
state = {"marks": 0, "releases": 0}
class Mark(gdb.Breakpoint):
    def stop(self):
        state["marks"] += 1
        return False
class Release(gdb.Breakpoint):
    def stop(self):
        if state["marks"] == 1:
            state["releases"] += 1
        return False
Mark("getppid")
Release("PyEval_SaveThread")
end
run
python print("RELEASES", state["releases"])
quit
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        script, commands = os.path.join(tmp, "ops.py"), os.path.join(tmp, "count.gdb")
        with open(script, "w") as f:
            f.write(OPERATIONS)
        with open(commands, "w") as f:
            f.write(GDB)
        version = subprocess.check_output([args.python, "-c", "import cryptography; print(cryptography.__version__)"],
                                          text=True).strip()
        print("cryptography", version)
        names = subprocess.check_output([args.python, script, "--list"], text=True).split("\n")
        for name in filter(None, names):
            out = subprocess.run(["gdb", "-q", "-batch", "-x", commands, "--args", args.python, script, name],
                                 capture_output=True, text=True, timeout=300).stdout
            counts = [line.split()[1] for line in out.splitlines() if line.startswith("RELEASES")]
            verdict = "?" if not counts else ("releases" if int(counts[0]) else "keeps")
            print("%-32s %s" % (name, verdict), flush=True)


if __name__ == "__main__":
    main()
