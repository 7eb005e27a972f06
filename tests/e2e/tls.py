"""Test certificates made with the openssl command-line tool."""
import os
import subprocess
import tempfile


def make_pair(folder=None, name="server", key_type="ec"):
    """Writes a self-signed certificate for 127.0.0.1/localhost and its key; returns (crt, key)."""
    folder = folder or tempfile.mkdtemp(prefix="korvel-tls-")
    crt, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    newkey = {"ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "rsa": ["-newkey", "rsa:2048"]}[key_type]
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=" + name] + newkey +
                   ["-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", crt],
                   check=True, capture_output=True, timeout=60)
    return crt, key
