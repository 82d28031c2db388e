#!/usr/bin/env python3
"""Local peers for the soak run: a Logstash-like TCP line listener and an
Elasticsearch-like HTTP server answering GET / and POST /_bulk. Each counts
the metric documents it receives per metric name, and the passes (counted by
scripts/lib/passes.py), and writes the counts to a JSON file every second,
so the soak script can check that every pass arrived. Started and stopped by
scripts/soak."""
import json
import os
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from passes import is_pass_document  # noqa: E402

counts = {"logstash": {}, "elasticsearch": {}, "passes": {"logstash": 0, "elasticsearch": 0}, "bulk_requests": 0}
lock = threading.Lock()


def count(peer, line):
    try:
        doc = json.loads(line)
    except ValueError:
        return
    if not isinstance(doc, dict) or "metric" not in doc:
        return
    with lock:
        c = counts[peer]
        c[doc["metric"]] = c.get(doc["metric"], 0) + 1
        if is_pass_document(doc):
            counts["passes"][peer] += 1


class LineHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for raw in self.rfile:
            count("logstash", raw.decode("utf-8", "replace"))


class ES(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply({"cluster_name": "soak", "version": {"number": "8.0.0"}})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        lines = body.split("\n")
        for i in range(1, len(lines), 2):
            count("elasticsearch", lines[i])
        with lock:
            counts["bulk_requests"] += 1
        self.reply({"took": 1, "errors": False, "items": []})


def main():
    out = sys.argv[1]
    ls = socketserver.ThreadingTCPServer(("127.0.0.1", 0), LineHandler)
    ls.daemon_threads = True
    es = ThreadingHTTPServer(("127.0.0.1", 0), ES)
    es.daemon_threads = True
    for s in (ls, es):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(out + ".ports", "w") as f:
        json.dump({"logstash": ls.server_address[1], "elasticsearch": es.server_address[1]}, f)
    while True:
        time.sleep(1)
        with lock:
            snapshot = json.dumps(counts)
        with open(out + ".tmp", "w") as f:
            f.write(snapshot)
        os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
