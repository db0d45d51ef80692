#!/usr/bin/env python3
"""Baseline for uploads: an HTTP server that stores every POST body in a file, as a static
file server would store an upload, and answers a small JSON object. With --md5 it also
computes the MD5 of the body before it answers, as a file server that keeps digests must.

usage: transfer_sink.py ADDRESS PORT OUTFILE [--md5]
"""
import hashlib
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 1 << 20


class Sink(BaseHTTPRequestHandler):
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.md5() if MD5 else None
        with open(OUT, "wb") as f:
            while left > 0:
                data = self.rfile.read(min(CHUNK, left))
                if not data:
                    break
                f.write(data)
                if digest:
                    digest.update(data)
                left -= len(data)
        body = b'{"success": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    OUT = sys.argv[3]
    MD5 = "--md5" in sys.argv[4:]
    ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Sink).serve_forever()
