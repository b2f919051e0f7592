"""The report page in a real browser (Debian's chromium and chromedriver,
through Selenium), against a collector whose store holds known events: a
synthetic fleet on past days (written by tarnwick-collector-seed through the
store's write path) and events sent today through the ingestion port.

TARNWICK_COLLECTOR_BUILD names the build folder (default build/native)."""

from __future__ import annotations

import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TARNWICK_COLLECTOR_BUILD", ROOT / "build" / "native"))
COLLECTOR = BUILD / "collector" / "tarnwick-collector"
SEED = BUILD / "collector" / "tarnwick-collector-seed"
TOKEN = "t0k3n-4b1d9e-report"

# Sent today over the ingestion port: (stand, user_id2, event_id, tag).
TODAY_EVENTS = (
    [(0, 101, 851, 2)] * 3 + [(0, 102, 851, 2)] * 2 + [(1, 103, 851, 2)]  # 6 events, 3 machines
    + [(0, 104, 851, 1155), (0, 105, 851, 1155)]
    + [(0, 106, 849, None)] * 2 + [(1, 107, 849, None)]
)
PAST = ("2026-01-10", "2026-01-12")  # the seeded fleet's days


class Collector:
    """A running `tarnwick-collector serve`; its addresses come from its log."""

    def __init__(self, db: str, *extra: str) -> None:
        self.proc = subprocess.Popen(
            [str(COLLECTOR), "serve", "--listen", "127.0.0.1:0", "--db", db, "--report-listen", "127.0.0.1:0", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.log: list[str] = []
        self.ingest = self.report = None
        ready = threading.Event()

        def read() -> None:
            for line in self.proc.stderr:
                self.log.append(line.rstrip("\n"))
                m = re.search(r"report page on http://(\S+?)/", line)
                if m:
                    self.report = m.group(1)
                m = re.search(r"ready on (\S+)", line)
                if m:
                    self.ingest = m.group(1)
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(30) or not self.ingest or not self.report:
            self.stop()
            raise AssertionError("collector did not start: " + "\n".join(self.log))

    def url(self, query: str = "") -> str:
        return f"http://{self.report}/" + (f"?{query}" if query else "")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def status(url: str, headers: dict[str, str] | None = None) -> int:
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=20) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def send(ingest: str, stand: int, user_id2: int, event_id: int, tag: int | None) -> int:
    path = "/qzstat/stat.php" if stand else "/stat.php"
    query = (f"stand={stand}&build_id=1442&revision_id=44844&user_id={user_id2 + 5000}&user_id2={user_id2}"
             f"&channel_id=0&event_id={event_id}" + (f"&tag={tag}" if tag is not None else ""))
    return status(f"http://{ingest}{path}?{query}")


def today() -> str:
    return datetime.datetime.now(datetime.timezone.utc).date().isoformat()


def cli_report(db: str, since: str, until: str) -> dict:
    out = subprocess.run([str(COLLECTOR), "report", "--db", db, "--since", since, "--until", until,
                          "--format", "json"], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


@pytest.fixture(scope="module")
def store(tmp_path_factory) -> str:
    folder = tmp_path_factory.mktemp("report-page")
    db = f"sqlite:{folder / 'store.db'}"
    subprocess.run([str(SEED), "--db", db, "--events", "400", "--machines", "25", "--days", "3",
                    "--until", PAST[1], "--seed", "7"], check=True, capture_output=True)
    return db


@pytest.fixture(scope="module")
def collector(store):
    c = Collector(store)
    for event in TODAY_EVENTS:
        assert send(c.ingest, *event) == 200
    yield c
    c.stop()


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="tw-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--no-sandbox", "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1000,1200"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def figures(driver) -> dict:
    from selenium.webdriver.common.by import By

    def number(text: str) -> int:
        return int(re.sub(r"\D", "", text))

    codes = []
    for row in driver.find_elements(By.CSS_SELECTOR, "tr.code-row"):
        codes.append((row.find_element(By.CSS_SELECTOR, "td.name").text,
                      number(row.find_element(By.CSS_SELECTOR, "td.events").text),
                      number(row.find_element(By.CSS_SELECTOR, "td.machines").text)))
    return {
        "events": number(driver.find_element(By.ID, "total-events").text),
        "machines": number(driver.find_element(By.ID, "total-machines").text),
        "bars849": len(driver.find_elements(By.CSS_SELECTOR, "#day-chart rect.bar.e849")),
        "bars851": len(driver.find_elements(By.CSS_SELECTOR, "#day-chart rect.bar.e851")),
        "codes": codes,
        "builds": len(driver.find_elements(By.CSS_SELECTOR, "tr.build-row")),
    }


def test_page_shows_todays_events(collector, browser):
    day = today()
    browser.get(collector.url(f"since={day}&until={day}"))
    assert "Tarnwick failure report" in browser.title
    f = figures(browser)
    assert f["events"] == len(TODAY_EVENTS)
    assert f["machines"] == 7
    assert (f["bars849"], f["bars851"]) == (1, 1)
    assert f["codes"] == [("ERROR_FILE_NOT_FOUND", 6, 3), ("ERROR_NO_ASSOCIATION", 2, 2)]
    assert f["builds"] == 1


def test_page_matches_the_report_command(collector, store, browser):
    since, until = PAST[0], today()
    browser.get(collector.url(f"since={since}&until={until}"))
    f = figures(browser)
    want = cli_report(store, since, until)
    assert f["events"] == want["total"]["events"] == 400 + len(TODAY_EVENTS)
    assert f["machines"] == want["total"]["machines"]
    # Every day of the range is in the report; the chart, over more than 120
    # days, has one bar per week (per few weeks past 840 days) and event with
    # failures.
    first = datetime.date.fromisoformat(since)
    assert [d["day"] for d in want["days"]] == [
        (first + datetime.timedelta(days=i)).isoformat() for i in range(len(want["days"]))]
    assert want["days"][-1]["day"] == until
    span = len(want["days"])
    bucket = 7 * -(-span // 840)
    assert span > 120 and ("Failures per week" if bucket == 7 else f"Failures per {bucket // 7} weeks") \
        in browser.page_source
    weeks = {849: set(), 851: set()}
    for i, d in enumerate(want["days"]):
        for e in d["by_event"]:
            if e["events"] > 0:
                weeks[e["event_id"]].add(i // bucket)
    assert (f["bars849"], f["bars851"]) == (len(weeks[849]), len(weeks[851]))
    top = want["top_codes"][0]
    assert f["codes"][0] == (top["name"], top["events"], top["machines"])
    assert len(f["codes"]) == len(want["top_codes"])


def test_the_date_range_form_changes_the_figures(collector, store, browser):
    from selenium.webdriver.common.by import By

    browser.get(collector.url())  # the default range: the last 30 days
    before = figures(browser)
    assert before["events"] == len(TODAY_EVENTS)
    for name, value in zip(("since", "until"), PAST):
        field = browser.find_element(By.NAME, name)
        browser.execute_script("arguments[0].value = arguments[1]", field, value)
    browser.find_element(By.CSS_SELECTOR, "#range button[type=submit]").click()
    deadline = time.time() + 20
    while "since=" not in browser.current_url and time.time() < deadline:
        time.sleep(0.1)
    assert f"since={PAST[0]}&until={PAST[1]}" in browser.current_url
    after = figures(browser)
    want = cli_report(store, *PAST)
    assert after["events"] == want["total"]["events"] == 400
    assert after["machines"] == want["total"]["machines"]
    assert after["codes"][0][1] == want["top_codes"][0]["events"]
    assert (after["bars849"], after["bars851"]) == (3, 3)


def test_each_listener_serves_only_its_own(collector):
    assert status(f"http://{collector.ingest}/") == 404
    assert status(collector.url("since=2026-01-01")) == 200
    assert status(f"http://{collector.report}/stat.php?stand=0") == 404
    assert status(collector.url("since=2026-02-30")) == 400


def token_file(folder: Path, text: str, mode: int = 0o600) -> Path:
    path = folder / "token"
    path.write_text(text)
    path.chmod(mode)
    return path


def test_a_token_guards_the_page(store, browser, tmp_path):
    token_file_ = token_file(tmp_path, TOKEN + "\n")
    c = Collector(store, "--report-token-file", str(token_file_))
    try:
        assert status(c.url()) == 401
        assert status(c.url("token=wrong")) == 401
        assert status(c.url(), {"Authorization": "Bearer " + TOKEN[:-1]}) == 401
        assert status(c.url(), {"Authorization": "Bearer " + TOKEN}) == 200
        assert status(c.url("token=" + TOKEN)) == 200
        assert status(f"http://{c.report}/other", {"Authorization": "Bearer " + TOKEN}) == 404
        # In the browser, with the token in the address: the form carries it on.
        from selenium.webdriver.common.by import By
        browser.get(c.url("token=" + TOKEN))
        browser.find_element(By.CSS_SELECTOR, "#range button[type=submit]").click()
        time.sleep(0.5)
        assert "Tarnwick failure report" in browser.title
    finally:
        c.stop()
    assert not any(TOKEN in line for line in c.log), c.log


def test_no_token_no_public_page(store, tmp_path):
    r = subprocess.run([str(COLLECTOR), "serve", "--listen", "127.0.0.1:0", "--db", store,
                        "--report-listen", "0.0.0.0:0"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "without --report-token-file" in r.stderr


@pytest.mark.parametrize("mode, text, reason", [
    (0o644, TOKEN, "can be read by others (mode 0644)"),
    (0o640, TOKEN, "can be read by others (mode 0640)"),
    (0o604, TOKEN, "can be read by others (mode 0604)"),
    (0o600, "15-characters-x", "shorter than 16 characters"),
    (0o600, "\n", "holds no token"),
])
def test_a_token_file_others_could_read_or_guess_is_refused(store, tmp_path, mode, text, reason):
    path = token_file(tmp_path, text, mode)
    r = subprocess.run([str(COLLECTOR), "serve", "--listen", "127.0.0.1:0", "--db", store,
                        "--report-listen", "127.0.0.1:0", "--report-token-file", str(path)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert [line for line in r.stderr.splitlines() if "token" in line] == [
        line for line in r.stderr.splitlines() if reason in line], r.stderr
    assert reason in r.stderr and TOKEN not in r.stderr


@pytest.mark.parametrize("mode, under_credentials, starts", [
    (0o440, True, True),  # Debian 13's systemd: the service reads it through an ACL
    (0o444, True, False),
    (0o440, False, False),
])
def test_a_systemd_credential_may_show_a_group_read_bit(store, tmp_path, mode, under_credentials,
                                                       starts):
    """In the folder systemd names in CREDENTIALS_DIRECTORY the group bit is
    systemd's to set; others may still never read the token."""
    folder = tmp_path / "credentials"
    folder.mkdir()
    path = token_file(folder, TOKEN, mode)
    env = dict(os.environ, CREDENTIALS_DIRECTORY=str(folder if under_credentials else tmp_path))
    proc = subprocess.Popen([str(COLLECTOR), "serve", "--listen", "127.0.0.1:0", "--db", store,
                             "--report-listen", "127.0.0.1:0", "--report-token-file", str(path)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in proc.stderr:
            lines.append(line)
            if "ready on" in line:
                break
        assert any("ready on" in line for line in lines) == starts, lines
        if not starts:
            assert proc.wait(30) == 1
            assert any("can be read by others" in line for line in lines), lines
    finally:
        proc.terminate()
        proc.wait(30)


def test_a_refused_query_gets_one_escaped_line(collector):
    import socket

    for query, quoted in [
        ("since=2026%0D%0ASet-Cookie:%20a=b", '"2026\\r\\nSet-Cookie: a=b"'),
        ("days=%0A%0A%3Cb%3E", '"\\n\\n<b>"'),
        ("since=2026-13-01", '"2026-13-01"'),
    ]:
        host, port = collector.report.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=20) as s:
            s.sendall(f"GET /?{query} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 400"), data
        assert b"Set-Cookie" not in head
        assert body.count(b"\n") == 1 and b"\r" not in body, body
        assert quoted.encode() in body, body


def answer_then_close(address: str, request: bytes) -> tuple[bytes, bytes]:
    """Sends `request` and reads until the listener closes: the answer's head
    and body."""
    import socket

    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


PAGE_REQUESTS = [
    ("request line over 8 KiB", "GET /?" + "a" * 9000 + " HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    ("header fields over 8 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + "a" * 9000 + "\r\n\r\n",
     431),
    ("no Host", "GET / HTTP/1.1\r\n\r\n", 400),
    ("malformed", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400),
    ("a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400),
    ("POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
]


@pytest.mark.parametrize("what, request_text, code", PAGE_REQUESTS, ids=[r[0] for r in PAGE_REQUESTS])
def test_the_page_has_the_ingestion_listeners_limits(collector, what, request_text, code):
    """The page's listener holds requests to the same limits as ingestion,
    answers each refusal in one line with the page's own headers, and closes."""
    head, body = answer_then_close(collector.report, request_text.encode())
    assert head.startswith(b"HTTP/1.1 %d " % code), (what, head)
    assert re.search(rb"(?im)^cache-control: no-store\r?$", head), (what, head)
    assert body.count(b"\n") == 1 and body.endswith(b"\n"), (what, body)


def test_head_has_the_pages_fields_without_its_body(collector):
    head, body = answer_then_close(collector.report, b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    length = re.search(rb"(?im)^content-length: (\d+)\r?$", head)
    assert length and int(length.group(1)) > 1000 and body == b"", head


def test_other_event_ids_keep_the_page_small(tmp_path):
    """Anyone can send events: 300 event ids of their own give one "other" figure."""
    c = Collector(f"sqlite:{tmp_path / 'flood.db'}")
    try:
        for i in range(300):
            assert send(c.ingest, 0, 9000 + i, 1000 + i, None) == 200
        assert send(c.ingest, 0, 1, 851, 2) == 200
        with urllib.request.urlopen(c.url(), timeout=20) as r:
            page = r.read().decode()
    finally:
        c.stop()
    assert page.count('class="tile"') == 4
    assert re.search(r'id="total-events">1</div><div>failed starts', page)
    assert '<div class="n">300</div>' in page and "other events (300 event ids" in page
    assert len(page) < 24000
