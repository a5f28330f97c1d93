import importlib
import importlib.machinery
import json
import os
import subprocess
import sys
import textwrap

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

import norvo.crypto as crypto

MODULES = [
    "norvo.crypto",
    "norvo.crypto.p384",
    "norvo.crypto.ecdsa",
    "norvo.crypto.ecdhe",
    "norvo.crypto.aes",
    "norvo.crypto.hmac",
    "norvo.crypto.hash",
    "norvo.crypto.pbkdf2",
    "norvo.utils",
]


def run_python(code):
    """Run `code` in a fresh interpreter that sees the same norvo build; returns its stdout."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# --- loading -------------------------------------------------------------------------------

@pytest.mark.parametrize("name", MODULES)
def test_every_module_is_an_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_package_is_half_loaded_while_p384_and_ecdsa_load():
    out = run_python("""
        import importlib.abc, json, sys
        seen = {}
        class Spy(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name in ("norvo.crypto.p384", "norvo.crypto.ecdsa"):
                    pkg = sys.modules.get("norvo.crypto")
                    seen[name] = {n: hasattr(pkg, n) for n in ("__path__", "backend", "InvalidSignature",
                                                               "p384", "log", "SHA384", "random")}
                    seen[name]["in_sys_modules"] = pkg is not None
                return None
        sys.meta_path.insert(0, Spy())
        import norvo.crypto
        assert norvo.crypto.p384.backend is norvo.crypto.backend
        print(json.dumps(seen))
    """)
    seen = json.loads(out)
    assert seen["norvo.crypto.p384"] == {"in_sys_modules": True, "__path__": True, "backend": True,
                                         "InvalidSignature": True, "p384": False, "log": False, "SHA384": False,
                                         "random": False}
    assert seen["norvo.crypto.ecdsa"]["p384"] is True
    assert seen["norvo.crypto.ecdsa"]["SHA384"] is False


def test_p384_needs_backend_bound_first():
    out = run_python("""
        import sys, types, importlib.util
        import norvo
        spec = importlib.util.find_spec("norvo.crypto")
        fake = types.ModuleType("norvo.crypto")
        fake.__path__ = list(spec.submodule_search_locations)
        sys.modules["norvo.crypto"] = fake
        try:
            import norvo.crypto.p384
        except ImportError as e:
            chain = [e, e.__cause__, e.__context__]
            print("ImportError", any("backend" in str(x) for x in chain if isinstance(x, ImportError)))
    """)
    assert out.split() == ["ImportError", "True"]


def test_package_attributes():
    from cryptography.hazmat.backends.openssl import backend
    from cryptography.exceptions import InvalidSignature
    import binascii, functools, logging
    assert crypto.backend is backend
    assert crypto.InvalidSignature is InvalidSignature
    assert crypto.ec is ec and crypto.hashes is hashes and crypto.serialization is serialization
    assert crypto.X963KDF is X963KDF
    assert crypto.hexlify is binascii.hexlify and crypto.partial is functools.partial
    assert crypto.logging is logging and crypto.log is logging.getLogger("norvo.crypto")
    assert crypto.p384 is importlib.import_module("norvo.crypto.p384")
    assert crypto.ecdsa is importlib.import_module("norvo.crypto.ecdsa")
    assert crypto.__path__


# --- random --------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 1, 8, 32, 128, 65536])
def test_random_gives_exactly_n_bytes(n):
    out = crypto.random(n)
    assert type(out) is bytes and len(out) == n


def test_random_is_fresh():
    assert crypto.random(32) != crypto.random(32)


@pytest.mark.parametrize("num, error", [
    (-1, ValueError), (-(2 ** 70), ValueError), (2 ** 31, ValueError), (2 ** 100, ValueError),
    (1.0, TypeError), ("8", TypeError), (None, TypeError), (b"\x08", TypeError),
])
def test_random_refuses_bad_counts(num, error):
    with pytest.raises(error):
        crypto.random(num)


# --- hashing -------------------------------------------------------------------------------

def test_sha384_known_answer():
    # FIPS 180-2, appendix D.1
    assert crypto.SHA384(b"abc") == ("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
                                     "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7")
    assert crypto.SHA384.keywords["algo"].name == "sha384"


@pytest.mark.parametrize("data", ["", "abc", "\u00e9t\u00e9 \u2603", "x" * 100000])
def test_hash_text_equals_its_utf8_bytes(data):
    text = crypto.SHA384(data)
    assert text == crypto.SHA384(data.encode("utf-8")) == crypto._hash(data, hashes.SHA384())
    assert len(text) == 96 and set(text) <= set("0123456789abcdef")


@pytest.mark.parametrize("algo", [hashes.SHA256(), hashes.SHA512(), hashes.SHA3_256(), hashes.BLAKE2b(64),
                                  hashes.SHA512_224()])
def test_hash_other_algorithms(algo):
    h = hashes.Hash(algo)
    h.update(b"norvo")
    assert crypto._hash(b"norvo", algo) == h.finalize().hex()
    assert crypto._hash(bytearray(b"norvo"), algo) == crypto._hash(b"norvo", algo)


@pytest.mark.parametrize("data, algo, error", [
    (None, hashes.SHA384(), TypeError),
    (123, hashes.SHA384(), TypeError),
    (b"x", hashes.SHA384, TypeError),
    (b"x", None, TypeError),
    ("\ud800", hashes.SHA384(), UnicodeEncodeError),
])
def test_hash_errors(data, algo, error):
    with pytest.raises(error):
        crypto._hash(data, algo)


# --- X9.63 KDF -----------------------------------------------------------------------------

def test_kdf2_matches_x963kdf():
    x = bytes(range(48))
    expected = X963KDF(algorithm=hashes.SHA384(), length=32, sharedinfo=None).derive(x)
    assert crypto.KDF2(x) == expected
    assert crypto.KDF2(x, hashes.SHA384(), 32) == expected
    long = crypto.KDF2(x, length=48)
    assert len(long) == 48 and long[:32] == expected
    assert crypto.KDF2(x, hashes.SHA256(), 20) == X963KDF(hashes.SHA256(), 20, None).derive(x)


@pytest.mark.parametrize("x", [b"", b"\x00", bytes(48), b"k" * 1000])
@pytest.mark.parametrize("length", [1, 32, 48, 49, 200])
def test_kdf2_any_secret_and_length(x, length):
    assert crypto.KDF2(x, length=length) == X963KDF(hashes.SHA384(), length, None).derive(x)


@pytest.mark.parametrize("kwargs, error", [
    ({"x": "text"}, TypeError),
    ({"x": None}, TypeError),
    ({"x": b"k", "algorithm": hashes.SHA384}, TypeError),
    ({"x": b"k", "length": -1}, Exception),
    ({"x": b"k", "length": 2 ** 64}, Exception),
    ({"x": b"k", "length": 2 ** 40}, ValueError),
    ({"x": b"k", "length": "32"}, TypeError),
])
def test_kdf2_refuses_bad_input(kwargs, error):
    with pytest.raises(error):
        crypto.KDF2(**kwargs)


# --- serialisers ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def p384_key():
    return ec.generate_private_key(ec.SECP384R1())


def test_serialisers_round_trip(p384_key):
    pub = p384_key.public_key()
    pem, der = crypto.to_pem_private(p384_key), crypto.to_der_private(p384_key)
    assert pem.startswith(b"-----BEGIN PRIVATE KEY-----")
    for loaded in (serialization.load_pem_private_key(pem, None), serialization.load_der_private_key(der, None)):
        assert loaded.private_numbers() == p384_key.private_numbers()
    ppem, pder = crypto.to_pem_public(pub), crypto.to_der_public(pub)
    assert ppem.startswith(b"-----BEGIN PUBLIC KEY-----")
    assert serialization.load_pem_public_key(ppem) == pub == serialization.load_der_public_key(pder)
    assert pder == pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def test_serialisers_take_any_curve():
    key = ec.generate_private_key(ec.SECP256R1())
    assert serialization.load_der_private_key(crypto.to_der_private(key), None).curve.name == "secp256r1"
    assert serialization.load_pem_public_key(crypto.to_pem_public(key.public_key())) == key.public_key()


@pytest.mark.parametrize("func, message", [
    ("to_pem_private", "Can only handle EllipticCurvePrivateKey keys."),
    ("to_der_private", "Can only handle EllipticCurvePrivateKey keys."),
    ("to_pem_public", "Can only handle EllipticCurvePublicKey keys."),
    ("to_der_public", "Can only handle EllipticCurvePublicKey keys."),
])
def test_serialisers_refuse_the_wrong_class(func, message, p384_key):
    wrong = p384_key.public_key() if "private" in func else p384_key
    for value in (wrong, None, b"key"):
        with pytest.raises(ValueError) as exc:
            getattr(crypto, func)(value)
        assert str(exc.value) == message


# --- FIPS ----------------------------------------------------------------------------------

def test_failed_fips_switch_leaves_a_working_process():
    # This machine has no FIPS provider: the switch fails and must leave everything as it was.
    out = run_python("""
        import norvo.crypto as crypto
        try:
            crypto.enable_fips()
        except AssertionError as e:
            print("refused:", e)
        else:
            print("switched")
        try:
            crypto.enable_fips()
        except AssertionError as e:
            print("refused:", e)
        from cryptography.hazmat.bindings._rust import openssl
        from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
        import norvo.crypto.aes as aes, norvo.crypto.hmac as hmac, norvo.crypto.pbkdf2 as pbkdf2
        assert not openssl.is_fips_enabled()
        assert len(crypto.random(16)) == 16
        key, iv = aes.create_key(), aes.create_iv()
        assert aes.decrypt(data=aes.encrypt(data=b"plain", cipher_key=key, iv=iv), cipher_key=key, iv=iv) == b"plain"
        hmac.verify(b"k", b"data", hmac.digest(b"k", b"data"))
        assert crypto.SHA384(b"abc").startswith("cb00753f")
        assert len(pbkdf2.create_key(b"secret")) == 32
        private = crypto.p384.generate_private_key()
        crypto.ecdsa.verify(private.public_key(), b"m", crypto.ecdsa.sign(private, b"m"))
        print("working")
    """)
    assert out.splitlines() == ["refused: Unable to set FIPS mode.", "refused: Unable to set FIPS mode.", "working"]


def test_enable_fips_takes_no_arguments():
    with pytest.raises(TypeError):
        crypto.enable_fips(1)


# One FIPS mode for the whole process: every module reads OpenSSL's own process-wide state.

_FIPS_PROBES = """
    import ctypes, hashlib
    import norvo.crypto as crypto
    import norvo.crypto.aes as aes
    import norvo.crypto.container as container
    import norvo.crypto.hmac as hmac
    import norvo.crypto.pbkdf2 as pbkdf2
    libcrypto = ctypes.CDLL("libcrypto.so.3")  # the OpenSSL the extension modules use
    salt = bytes(range(16))
    expected = hashlib.pbkdf2_hmac("sha384", b"pw", salt, 100000, 32)
    sealed = container.Container(header={"a": 1}, content=b"content")
    keys = sealed.encrypt()
    key, iv = aes.create_key(), aes.create_iv()
    tag = hmac.digest(b"k", b"d")
    # Key-derivation objects are made before any switch, as a caller may hold one across it.
    engines = [pbkdf2.engines[1](salt=salt) for _ in range(3)]

    def reopened():
        c = container.Container(data=sealed.data)
        c.decrypt(keys)
        return c.content.data

    PROBES = [
        ("pbkdf2", lambda: engines.pop().derive(b"pw") == expected),
        ("hmac", lambda: hmac.digest(b"k", b"d") == tag),
        ("aes", lambda: aes.decrypt(data=aes.encrypt(data=b"p", cipher_key=key, iv=iv), cipher_key=key, iv=iv) == b"p"),
        ("container", lambda: reopened() == b"content"),
    ]

    def run_probes():
        for name, probe in PROBES:
            try:
                ok = probe()
            except Exception:
                print(name, "refused")
            else:
                print(name, "ran" if ok else "WRONG")
"""


def test_every_module_sees_the_one_fips_mode():
    # What a successful switch does to the process (OpenSSL's "fips=yes" default property) is
    # made here directly, since this machine has no FIPS provider. Every module must then
    # follow it: nothing may run on the non-FIPS fast paths or on algorithms fetched before,
    # so with no FIPS provider loaded every operation is refused. Switched back, all run again.
    out = run_python(_FIPS_PROBES + """
    if libcrypto.OSSL_PROVIDER_available(None, b"fips"):
        print("provider loaded")
        raise SystemExit
    run_probes()
    assert libcrypto.EVP_default_properties_enable_fips(None, 1) == 1
    run_probes()
    assert libcrypto.EVP_default_properties_enable_fips(None, 0) == 1
    run_probes()
    """)
    if out == "provider loaded\n":
        pytest.skip("a FIPS provider is loaded by this OpenSSL's configuration")
    ran = ["pbkdf2 ran", "hmac ran", "aes ran", "container ran"]
    refused = ["pbkdf2 refused", "hmac refused", "aes refused", "container refused"]
    assert out.splitlines() == ran + refused + ran


def test_switched_on_fips_mode_holds_in_every_module():
    out = run_python(_FIPS_PROBES + """
    try:
        crypto.enable_fips()
    except AssertionError:
        print("no provider")
        raise SystemExit
    assert libcrypto.EVP_default_properties_is_fips_enabled(None) == 1
    crypto.enable_fips()  # a second switch with the mode on changes nothing
    run_probes()
    """)
    if out == "no provider\n":
        pytest.skip("no FIPS provider is installed for the system OpenSSL on this machine")
    assert out.splitlines() == ["pbkdf2 ran", "hmac ran", "aes ran", "container ran"]
