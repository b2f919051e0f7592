"""Loopback statistics endpoint for the benchmark: answers every GET at once
with 200 and an empty body, and counts the requests by their event_id.

usage: stat_endpoint.py PORT READY_FILE COUNT_FILE
Writes READY_FILE once listening; rewrites COUNT_FILE after each request
("event 849: 25, event 851: 25").
"""
import collections
import http.server
import sys
import urllib.parse


def main():
    port, ready_file, count_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    counts = collections.Counter()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            counts[query.get("event_id", ["?"])[0]] += 1
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            with open(count_file, "w") as f:
                f.write(", ".join(f"event {k}: {v}" for k, v in sorted(counts.items())))

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    with open(ready_file, "w") as f:
        f.write("ready")
    server.serve_forever()


if __name__ == "__main__":
    main()
