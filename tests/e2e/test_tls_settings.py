"""TLS an operator can leave alone: sessions that resume across reloads (the ticket
keys outlive the TLS context a reload makes) and -tls-policy intermediate."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import Process, TestCase, fixture, free_port
from tls import make_pair


class TLSSettings(TestCase):
    def start(self, key_type="ec", extra=()):
        folder = tempfile.mkdtemp(prefix="korvel-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        crt, key = make_pair(folder, key_type=key_type)
        self.port = free_port()
        k = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind", "",
                     "-tls-bind", "127.0.0.1:%d" % self.port, "-tls-crt", crt, "-tls-key", key] + list(extra))
        self.addCleanup(k.stop)
        k.wait_for(rb"Starting TLS server listening on ")
        return k, folder

    def s_client(self, *args):
        """One request through `openssl s_client`; its output."""
        done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-servername",
                               "localhost", "-ign_eof"] + list(args), input=b"GET / HTTP/1.0\r\n\r\n",
                              capture_output=True, timeout=30)
        return done.stdout.decode(errors="replace")

    def test_a_session_resumes_across_reloads(self):
        k, folder = self.start()
        reloads = 1
        for version in ("-tls1_3", "-tls1_2"):
            session = os.path.join(folder, "session" + version)
            self.assertIn("New, TLSv1.", self.s_client(version, "-sess_out", session))
            self.assertIn("Reused, TLSv1.", self.s_client(version, "-sess_in", session))
            k.signal(signal.SIGHUP)
            reloads += 1
            k.wait_count(b"Starting TLS server listening on ", reloads)
            out = self.s_client(version, "-sess_in", session)
            self.assertIn("Reused, TLSv1.", out, version)  # the reload kept the ticket keys
            self.assertIn("200 OK", out)

    def test_intermediate_offers_tls12_only_ecdhe_with_aead(self):
        cases = (("AES128-SHA", False), ("ECDHE-RSA-AES128-SHA", False), ("AES128-GCM-SHA256", False),
                 ("ECDHE-RSA-AES128-GCM-SHA256", True), ("ECDHE-RSA-CHACHA20-POLY1305", True))
        for extra, policy in (((), False), (("-tls-policy", "intermediate"), True)):
            k, _ = self.start("rsa", extra)
            for cipher, intermediate in cases:
                out = self.s_client("-tls1_2", "-cipher", cipher)
                accepted = ("Cipher is " + cipher) in out
                self.assertEqual(accepted, intermediate or not policy, (cipher, extra, out[-500:]))
            self.assertIn("New, TLSv1.3", self.s_client("-tls1_3"))  # TLS 1.3 unchanged
            k.stop()


if __name__ == "__main__":
    unittest.main()
