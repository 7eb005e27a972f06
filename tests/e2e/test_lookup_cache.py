"""-lookup-cache on the real binary: the same answers as without it, a reload's
databases answer at once, and every failed lookup still logs."""
import json
import os
import shutil
import signal
import tempfile
import unittest

from harness import Server, fixture


class LookupCache(unittest.TestCase):
    def test_answers_reload_and_failures(self):
        folder = tempfile.mkdtemp(prefix="korvel-cache-")
        city = os.path.join(folder, "city.mmdb")
        shutil.copy(fixture("city"), city)
        srv = Server(["-lookup-cache", "64", "-trusted-header", "X-Real-IP"], city=city)
        try:
            def where(ip):
                status, _, body = srv.get("/json", [("X-Real-IP", ip)])
                self.assertEqual(status, 200)
                doc = json.loads(body)
                return doc["city"], doc["asn_organization"]

            ips = ["198.51.100.7", "203.0.113.255", "2001:db8:1234::1", "10.0.0.1", "198.51.100.7"]
            first = [where(ip) for ip in ips]
            self.assertEqual(first[0], ("Berlin", "Example & Co"))
            self.assertEqual([where(ip) for ip in ips], first)  # now from the cache

            failure = b"maxminddb: cannot unmarshal north (string) into type float64"
            for n in range(1, 4):
                where("100.64.1.1")
                srv.wait_count(failure, n)

            # A reload with another file at the city path: its records, not the kept ones.
            shutil.copy(fixture("asn"), city + ".new")
            os.rename(city + ".new", city)
            srv.signal(signal.SIGHUP)
            srv.wait_count(b"Starting TCP server listening on ", 2)
            srv._wait_listening()
            self.assertEqual(where("198.51.100.7"), ("", "Example & Co"))
        finally:
            srv.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
