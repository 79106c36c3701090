#!/usr/bin/env python3
"""Certificates for the HTTPS tests, made with the openssl command in a
folder of the caller's: a test CA, and a server certificate for each case a
client must tell apart.

    pki = make_pki(folder)
    pki.ca_pem, pki.ca_der          # the test CA, to trust (PEM and DER)
    pki.leaves["trusted"].cert      # PEM, the certificate alone
    pki.leaves["trusted"].key       # PEM, its private key

The cases (LEAVES): "trusted" (localhost, signed by the test CA, ECDSA
P-256), "trusted_rsa" (the same with an RSA-2048 key), "unknown_issuer"
(localhost, signed by a second CA that nobody trusts), "wrong_name"
(wrong.test, signed by the test CA), "expired" (localhost, signed by the
test CA, valid only in January 2020), "chained" (localhost, signed by an
intermediate CA under the test CA, naming where its issuer's certificate
lies as a public CA's leaf does; its .chain file holds the leaf and the
intermediate, as a server sends the full chain), "private_chained" (the
same under the CA that nobody trusts), "short_signature" (as "trusted", its
signature's r a byte shorter than its s, or the other way round) and
"short_signature_expired" (as
"expired", the same). Every certificate names its host in
subjectAltName, as clients require; the name is a DNS name, since Wine
checks a certificate for an IP address against no trusted root.

Each call makes new keys and a random serial number for each CA, so a CA
trusted by an earlier or a parallel run (in a Wine prefix, say) never
vouches for this run's certificates, and a store never takes the two CAs of
the same name for one certificate (which issuer and serial number name).

Every ECDSA signature made here, the CAs' own included, has an r and an s of
full length (Wine refuses a certificate whose r and s differ in length, one
a byte short of the other, and about 1 in 128 signatures do): `_sign` signs
again until it has. Only the "short_signature" cases have such a one, on
purpose. An r and an s both a byte short, Wine verifies: that is no short
signature here."""
import base64
import datetime
import json
import os
import secrets
import subprocess
from dataclasses import dataclass, field

OPENSSL = "openssl"
MANIFEST = "pki.json"
# Names the folder of a PKI made once for a whole test run, its CA already
# trusted in the Wine prefix.
SHARED_PKI_VARIABLE = "KESTRUNE_TEST_PKI"
HOST = "localhost"
WRONG_HOST = "wrong.test"

# `openssl ca` rather than `openssl x509 -req`: OpenSSL 3.0 sets explicit
# start and end dates only there, and the expired certificate needs them.
CA_CONF = """\
[ca]
default_ca = this_ca

[this_ca]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
copy_extensions = none

[any_name]
commonName = supplied

[req]
distinguished_name = subject
prompt = no

[subject]
CN = placeholder

[ca_cert]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

# A server certificate's extensions, in a file of their own for each.
SERVER_EXTENSIONS = """\
[server_cert]
basicConstraints = critical, CA:FALSE
keyUsage = critical, {key_usage}
extendedKeyUsage = serverAuth
subjectAltName = DNS:{name}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
{issuer_url}"""

# Where a public CA's leaf says its issuer's certificate lies, as every
# public CA's does; a name in no DNS, so that nothing fetches it.
ISSUER_URL = "authorityInfoAccess = caIssuers;URI:http://ca.kestrune.invalid/intermediate.der\n"

# What each key may do in TLS: an ECDSA key signs the handshake; an RSA key
# may also receive the premaster secret (TLS 1.2's RSA key exchange).
KEY_USAGE = {"ec": "digitalSignature", "rsa": "digitalSignature, keyEncipherment"}
KEY_OPTIONS = {"ec": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
               "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]}

# Who signs, for which name, with which key, valid when, and whether its
# ECDSA signature is short on purpose (an r a byte shorter than its s, or the
# other way round: Wine refuses it, Windows takes it).
# (case, issuer, name, key type, valid in 2020 only, short signature)
LEAVES = [
    ("trusted", "test", HOST, "ec", False, False),
    ("trusted_rsa", "test", HOST, "rsa", False, False),
    ("unknown_issuer", "unknown", HOST, "ec", False, False),
    ("wrong_name", "test", WRONG_HOST, "ec", False, False),
    ("expired", "test", HOST, "ec", True, False),
    ("chained", "test_intermediate", HOST, "ec", False, False),
    ("private_chained", "unknown_intermediate", HOST, "ec", False, False),
    ("short_signature", "test", HOST, "ec", False, True),
    ("short_signature_expired", "test", HOST, "ec", True, True),
]
EXPIRED_DATES = ("20200101000000Z", "20200201000000Z")


class PkiError(Exception):
    pass


# Tries before giving up on a wanted signature: a full one comes 1 in 4
# times, one whose r and s differ in length about 1 in 128, so 4000 tries
# miss with odds below e**-30.
SIGNING_TRIES = 4000
CURVE_BITS = {"ec": 256}


def _der_item(data, at):
    """(tag, start of contents, end of contents) of the DER item at `at`."""
    tag, size = data[at], data[at + 1]
    at += 2
    if size & 0x80:
        count = size & 0x7F
        size = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + size > len(data):
        raise PkiError("a DER item runs past its end")
    return tag, at, at + size


def pem_der(path):
    """The DER of the first certificate in a PEM file."""
    with open(path) as f:
        text = f.read()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return base64.b64decode("".join(body.split()))


def ecdsa_signature_bits(cert_der):
    """(significant bits of r, of s) of a certificate's ECDSA signature, or
    None if it is signed another way. A DER INTEGER's leading 0x00 (its sign
    pad) is no part of the value."""
    _, at, _ = _der_item(cert_der, 0)           # Certificate
    _, _, end = _der_item(cert_der, at)         # tbsCertificate
    _, start, end = _der_item(cert_der, end)    # signatureAlgorithm
    # ecdsa-with-SHA* all begin 1.2.840.10045.4
    if b"\x06\x08\x2a\x86\x48\xce\x3d\x04" not in cert_der[start:end]:
        return None
    _, start, end = _der_item(cert_der, end)    # signatureValue, a BIT STRING
    value = cert_der[start + 1:end]             # past its unused-bits byte
    _, at, _ = _der_item(value, 0)              # Ecdsa-Sig-Value
    bits = []
    for _ in range(2):
        _, start, end = _der_item(value, at)
        bits.append(int.from_bytes(value[start:end], "big").bit_length())
        at = end
    return tuple(bits)


def signature_is(cert_path, key_type, short):
    """Whether a certificate's signature is what was asked: short, an r and
    an s of different lengths in bytes (what Wine refuses: both a byte short
    it verifies); else full, both of the curve's every bit, so never short
    by any count."""
    bits = ecdsa_signature_bits(pem_der(cert_path))
    if bits is None:
        return not short
    if short:
        return (bits[0] + 7) // 8 != (bits[1] + 7) // 8
    return min(bits) == CURVE_BITS[key_type]


@dataclass
class Leaf:
    cert: str
    key: str
    name: str
    key_type: str
    chain: str = None  # leaf and intermediate, for a leaf an intermediate signed


@dataclass
class Pki:
    folder: str
    ca_pem: str
    ca_der: str
    leaves: dict = field(default_factory=dict)


def run(args):
    p = subprocess.run([OPENSSL] + args, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise PkiError(f"openssl {args[0]} failed: {p.stderr.strip()[-500:]}")


def stamp(when):
    return when.strftime("%Y%m%d%H%M%SZ")


class _Ca:
    """One certificate authority in a folder of its own."""

    def __init__(self, folder, name, key_type="ec", serial=None, parent=None):
        """parent: the CA that signs this one, an intermediate; none: a root."""
        self.dir = folder
        self.key_type = key_type
        os.makedirs(folder)
        open(os.path.join(folder, "index.txt"), "w").close()
        with open(os.path.join(folder, "serial"), "w") as f:
            # Random unless given, as a public CA's are (63 bits: positive, never 0).
            f.write(f"{serial or secrets.randbits(62) | 1 << 62:016X}\n")
        self.conf = os.path.join(folder, "ca.cnf")
        with open(self.conf, "w") as f:
            f.write(CA_CONF.format(dir=folder))
        self.key = new_key(os.path.join(folder, "ca.key"), key_type)
        self.cert = os.path.join(folder, "ca.pem")
        csr = self._request(self.key, name)
        # Valid from 2019 on: the expired certificate's dates lie inside the
        # CA's, so only its own expiry is wrong with it.
        now = datetime.datetime.now(datetime.timezone.utc)
        signer = parent or self
        signer._sign(csr, self.cert, "ca_cert", "20190101000000Z",
                     stamp(now + datetime.timedelta(days=30)),
                     ["-cert", parent.cert, "-keyfile", parent.key] if parent
                     else ["-selfsign", "-keyfile", self.key])
        self.parent = parent

    def _request(self, key, common_name):
        csr = key[:-len(".key")] + ".csr"
        run(["req", "-new", "-config", self.conf, "-key", key, "-subj", f"/CN={common_name}",
             "-out", csr])
        return csr

    def _sign(self, csr, out, extensions, start, end, signer, short=False):
        """Signs until the signature is full length (or short, if asked):
        ECDSA signatures are random, so each try is a new draw. A try that
        is not kept is undone in the CA's books, so the certificate kept has
        the serial number the first try had (a fixed one stays fixed)."""
        books = [os.path.join(self.dir, n) for n in ("serial", "index.txt")]
        kept = []
        for book in books:
            with open(book) as f:
                kept.append(f.read())
        for _ in range(SIGNING_TRIES):
            for book, text in zip(books, kept):
                with open(book, "w") as f:
                    f.write(text)
            run(["ca", "-batch", "-notext", "-config", self.conf, "-extensions", extensions,
                 "-startdate", start, "-enddate", end, "-in", csr, "-out", out] + signer)
            if signature_is(out, self.key_type, short):
                return
        raise PkiError(f"no {'short' if short else 'full'} signature in {SIGNING_TRIES} tries")

    def issue(self, folder, case, name, key_type, expired, short=False):
        key = new_key(os.path.join(folder, f"{case}.key"), key_type)
        cert = os.path.join(folder, f"{case}.pem")
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = EXPIRED_DATES if expired else (
            stamp(now - datetime.timedelta(days=1)), stamp(now + datetime.timedelta(days=10)))
        extensions = os.path.join(folder, f"{case}.ext")
        with open(extensions, "w") as f:
            f.write(SERVER_EXTENSIONS.format(key_usage=KEY_USAGE[key_type], name=name,
                                             issuer_url=ISSUER_URL if self.parent else ""))
        self._sign(self._request(key, name), cert, "server_cert", start, end,
                   ["-cert", self.cert, "-keyfile", self.key, "-extfile", extensions],
                   short=short)
        chain = None
        if self.parent:  # what a server sends whole: the leaf, then its issuer
            chain = os.path.join(folder, f"{case}.chain.pem")
            with open(chain, "w") as out:
                for part in (cert, self.cert):
                    with open(part) as f:
                        out.write(f.read())
        return Leaf(cert, key, name, key_type, chain)


def new_key(path, key_type):
    run(["genpkey"] + KEY_OPTIONS[key_type] + ["-out", path])
    os.chmod(path, 0o600)
    return path


def make_ca_der(folder, name, serial=None):
    """A CA alone, its certificate in DER; serial: a fixed serial number."""
    ca = _Ca(folder, name, serial=serial)
    der = os.path.join(folder, "ca.der")
    run(["x509", "-in", ca.cert, "-outform", "DER", "-out", der])
    return der


def make_pki(folder):
    """Every certificate of LEAVES, in `folder` (made if missing)."""
    os.makedirs(folder, exist_ok=True)
    cas = {"test": _Ca(os.path.join(folder, "test-ca"), "Kestrune test CA"),
           "unknown": _Ca(os.path.join(folder, "unknown-ca"), "Kestrune unknown CA")}
    for root in ("test", "unknown"):
        cas[f"{root}_intermediate"] = _Ca(os.path.join(folder, f"{root}-intermediate"),
                                          f"Kestrune {root} intermediate CA",
                                          parent=cas[root])
    ca_der = os.path.join(folder, "test-ca.der")
    run(["x509", "-in", cas["test"].cert, "-outform", "DER", "-out", ca_der])
    pki = Pki(folder, cas["test"].cert, ca_der)
    for case, issuer, name, key_type, expired, short in LEAVES:
        pki.leaves[case] = cas[issuer].issue(folder, case, name, key_type, expired, short)
    # Written last: a folder with a manifest holds a whole PKI.
    with open(os.path.join(folder, MANIFEST + ".part"), "w") as f:
        json.dump({"ca_pem": pki.ca_pem, "ca_der": pki.ca_der,
                   "leaves": {case: vars(leaf) for case, leaf in pki.leaves.items()}}, f)
    os.replace(os.path.join(folder, MANIFEST + ".part"), os.path.join(folder, MANIFEST))
    return pki


def load_pki(folder):
    """The PKI make_pki left in `folder`."""
    try:
        with open(os.path.join(folder, MANIFEST)) as f:
            made = json.load(f)
    except (OSError, ValueError) as e:
        raise PkiError(f"no test PKI in {folder}: {e}")
    return Pki(folder, made["ca_pem"], made["ca_der"],
               {case: Leaf(**leaf) for case, leaf in made["leaves"].items()})


def shared_pki():
    """The run's PKI, made once and its CA trusted by the test fixture
    (tests/test_ca.py), when the environment names one; else None."""
    folder = os.environ.get(SHARED_PKI_VARIABLE)
    return load_pki(folder) if folder else None


def run_pki(folder):
    """The run's shared PKI if there is one, else a new one in `folder`."""
    return shared_pki() or make_pki(folder)


if __name__ == "__main__":
    import sys
    import tempfile
    out = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="kestrune-pki-")
    made = make_pki(out)
    print(f"test CA: {made.ca_pem}")
    for case, leaf in made.leaves.items():
        print(f"{case}: {leaf.cert} {leaf.key}")
