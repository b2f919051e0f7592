"""The report page's drill-down in a real browser: the alert's report path,
the links that add and drop a filter, and the quick ranges, each page's
figures against `report` with the same options; and the drill-down's
parameters refused alike by the page (400) and the command (exit 2).
The collector, its store and the browser are those of test_report_page."""

from __future__ import annotations

import json
import subprocess
import time

import pytest

from test_report_page import COLLECTOR, PAST, TODAY_EVENTS, browser, collector, status, store, today  # noqa: F401


def cli(db: str, *options: str) -> dict:
    out = subprocess.run([str(COLLECTOR), "report", "--db", db, "--format", "json", *options],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def tiles(driver) -> tuple[int, int]:
    from selenium.webdriver.common.by import By

    def number(element_id: str) -> int:
        return int("".join(c for c in driver.find_element(By.ID, element_id).text if c.isdigit()))

    return number("total-events"), number("total-machines")


def follow(driver, css: str) -> str:
    """Clicks the first link that `css` selects and waits for the next page."""
    from selenium.webdriver.common.by import By

    link = driver.find_element(By.CSS_SELECTOR, css)
    href = link.get_attribute("href")
    link.click()
    deadline = time.time() + 20
    while driver.current_url != href and time.time() < deadline:
        time.sleep(0.1)
    assert driver.current_url == href
    return href


def test_links_narrow_and_widen_the_page_as_the_command_does(collector, store, browser):
    from selenium.webdriver.common.by import By

    since, until = PAST[0], today()
    # The path an alert links to.
    browser.get(collector.url(f"build=1442&revision=44844&code=2&since={since}&until={until}"))
    want = cli(store, "--build", "1442.44844", "--code", "2", "--since", since, "--until", until)
    assert tiles(browser) == (want["failed_starts"]["events"], want["failed_starts"]["machines"])
    assert want["failed_starts"]["events"] >= 6  # today's code 2 at least
    assert {e.get_attribute("data-filter") for e in browser.find_elements(By.CSS_SELECTOR, "#filters .filter")} \
        == {"build", "code"}
    assert [r.get_attribute("data-code") for r in browser.find_elements(By.CSS_SELECTOR, "tr.code-row")] == ["2"]

    # Drop the code: the build alone.
    href = follow(browser, "#filters .filter[data-filter=code] a.drop")
    assert "code=" not in href and "build=1442" in href and f"since={since}" in href
    want = cli(store, "--build", "1442.44844", "--since", since, "--until", until)
    assert tiles(browser) == (want["failed_starts"]["events"], want["failed_starts"]["machines"])

    # A stand from its table, on top of the build.
    href = follow(browser, "#stands tr.stand-row a.filter-stand")
    stand = href.split("stand=")[1].split("&")[0]
    want = cli(store, "--build", "1442.44844", "--stand", stand, "--since", since, "--until", until)
    assert tiles(browser) == (want["failed_starts"]["events"], want["failed_starts"]["machines"])

    # Everything again, then a code from the codes table and a build from the
    # build and code table.
    follow(browser, "#drop-all")
    want = cli(store, "--since", since, "--until", until)
    assert tiles(browser) == (want["failed_starts"]["events"], want["failed_starts"]["machines"])
    assert len(browser.find_elements(By.CSS_SELECTOR, "tr.build-code-row")) > 0
    href = follow(browser, "#codes tr.code-row a.filter-code")
    code = href.split("code=")[1].split("&")[0]
    want = cli(store, "--code", code, "--since", since, "--until", until)
    assert tiles(browser) == (want["failed_starts"]["events"], want["failed_starts"]["machines"])
    pairs = browser.find_elements(By.CSS_SELECTOR, "tr.build-code-row")
    assert {p.get_attribute("data-code") for p in pairs} == {code}
    assert len(pairs) == len(want["build_codes"])
    href = follow(browser, "#build-codes a.filter-build")
    build = href.split("build=")[1].split("&")[0] + "." + href.split("revision=")[1].split("&")[0]
    want = cli(store, "--build", build, "--code", code, "--since", since, "--until", until)
    assert tiles(browser) == (want["failed_starts"]["events"], want["failed_starts"]["machines"])


def test_quick_ranges(collector, store, browser):
    from selenium.webdriver.common.by import By

    browser.get(collector.url(f"since={PAST[0]}&until={PAST[1]}&stand=0"))
    href = follow(browser, "#quick-ranges a[data-last='24h']")
    assert "last=24h" in href and "stand=0" in href and "since=" not in href
    # The hourly bars hold today's failed starts of stand 0, as the command's hours do.
    bars = browser.find_elements(By.CSS_SELECTOR, "#hour-chart rect.hour-bar")
    drawn = sum(int(b.get_attribute("data-events")) for b in bars)
    want = cli(store, "--last", "24h", "--stand", "0")
    assert drawn == sum(e["events"] for h in want["hours"] for e in h["by_event"])
    assert drawn == sum(1 for e in TODAY_EVENTS if e[0] == 0)
    assert browser.find_element(By.ID, "hour-y-axis").text == "failed starts per hour"
    assert browser.find_element(By.ID, "last-hour").text == want["hours"][-1]["hour"]
    assert "UTC" in browser.find_element(By.ID, "hour-chart").text
    for last, days in (("7d", 7), ("30d", 30), ("90d", 90)):
        follow(browser, f"#quick-ranges a[data-last='{last}']")
        assert not browser.find_elements(By.ID, "hour-chart")
        want = cli(store, "--last", last, "--stand", "0")
        assert tiles(browser) == (want["failed_starts"]["events"], want["failed_starts"]["machines"])
        assert (want["since"], want["until"]) == (lambda d: (d["since"], d["until"]))(
            cli(store, "--days", str(days)))


@pytest.mark.parametrize("query, options", [
    ("build=1442.", ["--build", "1442."]),
    ("build=x", ["--build", "x"]),
    ("build=1&revision=2.5", None),
    ("revision=1", None),
    ("stand=32768", ["--stand", "32768"]),
    ("event=1.5", ["--event", "1.5"]),
    ("code=-2", ["--code", "-2"]),
    ("code=0x00000002", ["--code", "0x00000002"]),
    ("code=1&code=1", ["--code", "1", "--code", "1"]),
    ("last=2h", ["--last", "2h"]),
    ("last=7d&days=7", ["--last", "7d", "--days", "7"]),
])
def test_bad_drill_values_are_refused(collector, store, query, options):
    assert status(collector.url(query)) == 400
    if options:
        r = subprocess.run([str(COLLECTOR), "report", "--db", store, *options], capture_output=True, text=True)
        assert r.returncode == 2, r.stderr
        assert r.stderr.count("\n") == 1 and r.stdout == ""
