"""The collector's metrics and health endpoints over real sockets: /metrics on
the metrics listener and behind the report listener's token, the counters
that move as events arrive and the store fails, /livez and /readyz; the text
checked by promtool and scraped by a real Prometheus (Debian's `prometheus`
package), when those are installed."""

from __future__ import annotations

import json
import re
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import COLLECTOR, ROOT, Collector, collector_env, event_target, get

SAMPLE = re.compile(r"^(?P<name>[a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(?P<labels>.*)\})? (?P<value>\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
VERSION = re.search(r"project\(Tarnwick VERSION ([0-9.]+) ",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)
P = "tarnwick_collector_"


def parse(text: str) -> dict[tuple, float]:
    """Every sample: (name, sorted (label, value) pairs) -> value."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = tuple(sorted(LABEL.findall(m.group("labels") or "")))
        samples[(m.group("name"), labels)] = float(m.group("value"))
    return samples


def value(samples: dict, name: str, **labels) -> float | None:
    return samples.get((name, tuple(sorted(labels.items()))))


def metrics_port(c: Collector) -> int:
    for line in c.log:
        m = re.search(r"metrics on http://127\.0\.0\.1:(\d+)/metrics", line)
        if m:
            return int(m.group(1))
    raise AssertionError("no metrics line:\n" + "\n".join(c.log))


def report_port(c: Collector) -> int:
    for line in c.log:
        m = re.search(r"report page on http://127\.0\.0\.1:(\d+)/", line)
        if m:
            return int(m.group(1))
    raise AssertionError("no report page line:\n" + "\n".join(c.log))


def scrape(port: int, headers: str = "") -> dict:
    answer = get(port, "/metrics", headers=headers)
    assert answer.status == 200, answer
    assert answer.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    return parse(answer.body.decode("utf-8"))


def with_metrics(collector, db: str, tmp_path: Path, *args: str) -> tuple[Collector, int]:
    """A collector whose metrics listener comes from its configuration file."""
    config = tmp_path / "collector.conf"
    config.write_text("metrics-listen = 127.0.0.1:0\n")
    c = collector(db, args=["--config", str(config), *args])
    return c, metrics_port(c)


def test_counters_follow_events_and_answers(collector, sqlite_url, tmp_path):
    c, port = with_metrics(collector, sqlite_url, tmp_path)
    first = scrape(port)
    assert value(first, P + "build_info", version=VERSION) == 1
    assert value(first, P + "schema_version") == int(re.search(r"schema (\d+)",
                                                               c.ready_line).group(1))
    # Every stored-event series is there from the start, at 0.
    stored = {k: v for k, v in first.items() if k[0] == P + "events_stored_total"}
    assert len(stored) == 6 and set(stored.values()) == {0}

    sent = [(0, 849)] * 3 + [(1, 851)] * 2 + [(0, 7)] + [(1, 2147483647)]
    for i, (stand, event_id) in enumerate(sent):
        assert get(c.port, event_target(i, stand=stand, event_id=event_id)).status == 200
    assert get(c.port, "/nowhere").status == 404
    assert get(c.port, event_target(1, build_id="x")).status == 400

    after = scrape(port)
    expected = {("0", "849"): 3, ("1", "851"): 2, ("0", "other"): 1, ("1", "other"): 1,
                ("0", "851"): 0, ("1", "849"): 0}
    for (stand, event), n in expected.items():
        assert value(after, P + "events_stored_total", stand=stand, event=event) == n
    assert value(after, P + "http_requests_total", listener="ingest", code="200") == 7
    assert value(after, P + "http_requests_total", listener="ingest", code="404") == 1
    assert value(after, P + "http_requests_total", listener="ingest", code="400") == 1
    # The first scrape is counted once answered: the second sees it.
    assert value(after, P + "http_requests_total", listener="metrics", code="200") == 1
    # One request at a time: one commit per event.
    assert value(after, P + "store_batch_events_count") == 7
    assert value(after, P + "store_batch_events_sum") == 7
    assert value(after, P + "store_batch_events_bucket", le="1") == 7
    assert value(after, P + "store_commit_duration_seconds_count") == 7
    assert value(after, P + "store_commit_duration_seconds_bucket", le="+Inf") == 7
    assert 0 < value(after, P + "store_commit_duration_seconds_sum") < 7 * 10
    assert value(after, P + "writer_queued_events") == 0
    assert value(after, P + "store_errors_total") == 0
    # This scrape's own connection is the one open on the metrics listener.
    assert value(after, P + "http_open_connections", listener="metrics") == 1
    assert value(after, P + "http_connection_cap_reached_total", listener="ingest") == 0


def test_connection_cap_counted(collector, sqlite_url, tmp_path):
    c, port = with_metrics(collector, sqlite_url, tmp_path, "--max-connections", "2")
    idle = [socket.create_connection(("127.0.0.1", c.port)) for _ in range(2)]
    try:
        deadline = time.monotonic() + 10
        while value(scrape(port), P + "http_open_connections", listener="ingest") != 2:
            assert time.monotonic() < deadline, "two idle connections never counted"
            time.sleep(0.05)
        # A third connection at the cap: the longest idle one makes room.
        assert get(c.port, event_target(1)).status == 200
        samples = scrape(port)
        assert value(samples, P + "http_connection_cap_reached_total", listener="ingest") >= 1
    finally:
        for s in idle:
            s.close()


HEALTH = [("/livez", 200), ("/readyz", 200), ("/healthz", 200)]


def test_health_on_both_listeners_and_readyz_follows_the_store(collector, sqlite_url, tmp_path):
    c, port = with_metrics(collector, sqlite_url, tmp_path)
    for listener_port, paths in ((c.port, ["/livez", "/readyz", "/healthz"]),
                                 (port, ["/livez", "/readyz"])):
        for path in paths:
            assert get(listener_port, path).status == 200, (listener_port, path)
        assert get(listener_port, "/livez", method="POST").status == 405
    assert get(port, "/healthz").status == 404  # the metrics listener: its three paths alone
    assert get(c.port, "/metrics").status == 404  # not on the ingestion listener

    # The store's files removed: the batch that finds them gone fails, and the
    # store is not ready until a write succeeds; the process stays live.
    path = Path(sqlite_url[len("sqlite:"):])
    for suffix in ("", "-wal", "-shm"):
        Path(f"{path}{suffix}").unlink(missing_ok=True)
    assert get(c.port, event_target(1)).status == 503
    for listener_port in (c.port, port):
        assert get(listener_port, "/readyz").status == 503
        assert get(listener_port, "/livez").status == 200
    assert get(c.port, "/healthz").status == 503
    failed = scrape(port)
    assert value(failed, P + "store_errors_total") == 1
    assert value(failed, P + "store_recoveries_total") == 0
    assert value(failed, P + "http_requests_total", listener="ingest", code="503") == 3

    assert get(c.port, event_target(2)).status == 200
    assert get(c.port, "/readyz").status == 200
    recovered = scrape(port)
    assert value(recovered, P + "store_recoveries_total") == 1
    assert value(recovered, P + "events_stored_total", stand="0", event="849") == 1


def test_metrics_behind_the_report_token(collector, sqlite_url, tmp_path):
    token = "m3trics-t0ken-for-the-test"
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    token_file.chmod(0o600)
    c = collector(sqlite_url, args=["--report-listen", "127.0.0.1:0",
                                    "--report-token-file", str(token_file)])
    port = report_port(c)
    assert get(c.port, event_target(1)).status == 200
    refused = get(port, "/metrics")
    assert refused.status == 401 and b"tarnwick" not in refused.body
    assert get(port, "/metrics", headers="Authorization: Bearer wrong-token-0123456\r\n").status \
        == 401
    samples = scrape(port, headers=f"Authorization: Bearer {token}\r\n")
    assert value(samples, P + "events_stored_total", stand="0", event="849") == 1
    assert value(samples, P + "http_requests_total", listener="report", code="401") == 2
    assert get(port, f"/metrics?token={token}").status == 200


@pytest.mark.parametrize("address, reason", [
    ("nohost:1", "not ADDR:PORT"),
    ("127.0.0.1:{taken}", "in use"),
], ids=["malformed", "taken"])
def test_metrics_listener_that_cannot_bind_stops_the_start(tmp_path, address, reason):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        db = tmp_path / "events.db"
        out = subprocess.run(
            [str(COLLECTOR), "serve", "--listen", "127.0.0.1:0", "--db", f"sqlite:{db}",
             "--metrics-listen", address.format(taken=taken.getsockname()[1])],
            env=collector_env(), capture_output=True, text=True, timeout=60,
            stdin=subprocess.DEVNULL)
    assert out.returncode == 1, out
    assert "(--metrics-listen)" in out.stderr and reason in out.stderr, out.stderr
    assert not db.exists()  # the store it would have made is removed


# --- Prometheus's own tools -----------------------------------------------------------------


def need(tool: str) -> str:
    path = shutil.which(tool)
    if not path:
        pytest.skip(f"{tool} is not installed (Debian package prometheus)")
    return path


def busy_collector(collector, sqlite_url, tmp_path) -> tuple[Collector, int]:
    c, port = with_metrics(collector, sqlite_url, tmp_path)
    for i in range(5):
        assert get(c.port, event_target(i)).status == 200
    assert get(c.port, "/nowhere").status == 404
    return c, port


def test_promtool_accepts_the_output(collector, sqlite_url, tmp_path):
    promtool = need("promtool")
    _, port = busy_collector(collector, sqlite_url, tmp_path)
    text = get(port, "/metrics").body
    out = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                         timeout=60)
    # promtool prints lint findings (and fails) for names or help it dislikes.
    assert out.returncode == 0 and not out.stdout.strip() and not out.stderr.strip(), out


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_prometheus_scrapes_the_collector(collector, sqlite_url, tmp_path):
    prometheus = need("prometheus")
    _, port = busy_collector(collector, sqlite_url, tmp_path)
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: collector\n"
        f"    static_configs:\n      - targets: ['127.0.0.1:{port}']\n")
    web = free_port()
    proc = subprocess.Popen(
        [prometheus, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{web}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        def query(q: str) -> list:
            url = f"http://127.0.0.1:{web}/api/v1/query?" + urllib.parse.urlencode({"query": q})
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    return json.load(r)["data"]["result"]
            except OSError:
                return []  # not listening yet

        stored = P + 'events_stored_total{stand="0",event="849"}'
        deadline = time.monotonic() + 60
        while True:
            up = query('up{job="collector"}')
            got = query(stored)
            if up and up[0]["value"][1] == "1" and got and got[0]["value"][1] == "5":
                break
            assert proc.poll() is None, proc.stderr.read().decode("utf-8", "replace")[-2000:]
            assert time.monotonic() < deadline, f"not scraped within 60 s: up={up} {got}"
            time.sleep(0.5)
    finally:
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
