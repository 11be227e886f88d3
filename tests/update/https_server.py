#!/usr/bin/env python3
"""Loopback HTTPS server for the self-updater's tests.

usage: https_server.py CERT KEY ROUTES LOG

Listens on 127.0.0.1 at a free port and prints the port on the first line of
standard output. Every GET is appended to LOG as one JSON line
{"path": ..., "accept": ...}, then answered from ROUTES (read afresh for each
request), a JSON object keyed by the request path:
  {"status": 200, "file": "/path/to/body"}   or   {"body": "text"}
  optional "delay": seconds to wait first, "location": a redirect target.
A path without a route answers 404. The server ends when its standard input
closes, so it never outlives the test that started it.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

cert, key, routes_path, log_path = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with log_lock, open(log_path, "a") as log:
            log.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept")}) + "\n")
        try:
            with open(routes_path) as f:
                route = json.load(f).get(self.path)
        except (OSError, ValueError):
            route = None
        if route is None:
            route = {"status": 404, "body": "not found"}
        time.sleep(route.get("delay", 0))
        status = route.get("status", 200)
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(status)
        if "location" in route:
            self.send_header("Location", route["location"])
        if status == 204:
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that gave up (time limits, size caps) are expected


def end_with_parent():
    sys.stdin.read()
    os._exit(0)


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=end_with_parent, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
