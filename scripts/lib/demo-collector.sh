# Sourced by scripts/demo.sh, after its first two cases: the collector on
# SQLite where the loopback launcher sends its events (127.0.0.1:38490 for
# stand 0, 127.0.0.1:38510 for stand 1), the launcher's failing cases run as
# three machines, the text report, the alert that their new error code
# raises (POSTed to a small webhook receiver that prints it), and the report
# page as a PNG (headless Chromium) and an HTML file under build/demo/. Uses
# demo.sh's $root, $work, $bin, $drive_c, $app_dir, configure(), run_in(),
# collector_pid and receiver_pid (which its clean-up stops).

demo_collector() {
  echo "Building the collector (cmake --preset collector) ..."
  configure collector
  cmake --build --preset collector -j2 --target tarnwick-collector >/dev/null
  local collector=$root/build/collector/collector/tarnwick-collector
  local out=$root/build/demo
  mkdir -p "$out"

  # The loopback ports are the end-to-end tests' too: wait until they are free.
  exec 9>/tmp/tarnwick-e2e.lock
  flock -w 900 9 || {
    echo "demo: ports 38490/38510 stay busy (/tmp/tarnwick-e2e.lock)" >&2
    return 1
  }

  local db="sqlite:$work/collector.db" log=$work/collector.log
  demo_history "$collector" "$db" || return 1
  demo_receiver || return 1
  echo "\$ tarnwick-collector serve --listen 127.0.0.1:38490 --listen 127.0.0.1:38510 --db $db --report-listen 127.0.0.1:0 --alert-webhook-file $work/alert-webhook --alert-rules $work/alert-rules"
  # The rules are evaluated every 2 s here (30 s in service), so that the
  # demo need not wait.
  TARNWICK_COLLECTOR_ALERT_INTERVAL_MS=2000 \
    "$collector" serve --listen 127.0.0.1:38490 --listen 127.0.0.1:38510 --db "$db" \
    --report-listen 127.0.0.1:0 --alert-webhook-file "$work/alert-webhook" \
    --alert-rules "$work/alert-rules" </dev/null 2>"$log" &
  collector_pid=$!
  local i
  for i in $(seq 100); do
    grep -q ' ready on ' "$log" && break
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.1
  done
  sed 's/^/  /' "$log"
  if ! grep -q ' ready on ' "$log"; then
    echo "demo: the collector did not start" >&2
    return 1
  fi
  local page
  page=$(sed -n 's/.*report page on \(http:[^ ]*\).*/\1/p' "$log" | head -n1)

  # Each launcher in a folder of its own: nothing else named Vandrel.exe beside it.
  rm -rf "$app_dir"
  local case name folder what
  local -A name_of what_of
  for case in "Fail849|Vandrel.exe|the application missing, launcher named Vandrel.exe: event 849" \
    "Fail851|Tarnwick.exe|launcher named Tarnwick.exe, nothing to start: the shell launch fails, event 851" \
    "Stand1|Pellorin.exe|launcher named Pellorin.exe (stand 1), nothing to start: event 851" \
    "Other|Other Name.exe|a Vandrel.exe beside the launcher that is not a program: event 851"; do
    IFS='|' read -r folder name what <<<"$case"
    name_of[$folder]=$name
    what_of[$folder]=$what
    mkdir -p "$drive_c/$folder"
    cp "$bin/Tarnwick.exe" "$drive_c/$folder/$name"
    if [ "$folder" = Other ]; then
      printf 'not a program\r\n' >"$drive_c/$folder/Vandrel.exe"
    fi
  done

  # Three machines in turn, each with a MachineGuid of its own: the registry
  # value that the launcher folds into both of its machine ids (user_id and
  # user_id2), read afresh by every run. The first machine runs every case,
  # the second two of them, the third one.
  local machine n guid cases
  for machine in "1|6d1f3a52-0c4e-4b7a-9e21-4f08b5c7d101|Fail849 Fail851 Stand1 Other" \
    "2|6d1f3a52-0c4e-4b7a-9e21-4f08b5c7d102|Fail849 Fail851" \
    "3|6d1f3a52-0c4e-4b7a-9e21-4f08b5c7d103|Fail849"; do
    IFS='|' read -r n guid cases <<<"$machine"
    wine reg add 'HKLM\Software\Microsoft\Cryptography' /v MachineGuid /t REG_SZ /d "$guid" /f /reg:64 \
      </dev/null >/dev/null 2>&1 || {
      echo "demo: could not set the MachineGuid of machine $n" >&2
      return 1
    }
    echo
    echo "---- machine $n of 3: MachineGuid $guid"
    for folder in $cases; do
      echo
      echo "-- ${what_of[$folder]}"
      run_in "$folder" "${name_of[$folder]}" ''
    done
  done

  echo
  echo "\$ tarnwick-collector report --db $db --days 7"
  "$collector" report --db "$db" --days 7

  demo_alert || return 1

  local profile=$work/chromium-profile
  mkdir -p "$profile"
  rm -f "$out/report.png" "$out/report.html"
  timeout 120 chromium --no-sandbox --headless --disable-gpu --disable-dev-shm-usage --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --hide-scrollbars \
    --virtual-time-budget=3000 \
    --user-data-dir="$profile" --window-size=1000,1900 --screenshot="$out/report.png" "$page?days=7" \
    >/dev/null 2>&1 || echo "demo: chromium could not take the screenshot" >&2
  /usr/bin/python3 -c 'import sys, urllib.request; open(sys.argv[2], "wb").write(urllib.request.urlopen(sys.argv[1]).read())' \
    "$page?days=7" "$out/report.html"
  echo
  echo "The report page was served at $page while the demo ran; kept:"
  echo "  screenshot: $out/report.png"
  echo "  the page:   file://$out/report.html"
  echo "A store's page, live: tarnwick-collector serve --listen 127.0.0.1:38490 --db sqlite:FILE --report-listen 8080,"
  echo "then open http://127.0.0.1:8080/"
  exec 9>&-
}

# A fortnight of an earlier build's failures (five machines a day, event 851
# with code 5), imported before the collector starts, so that the alert rules
# have a past to compare with: a code is new only against days the store
# holds.
demo_history() {
  local collector=$1 db=$2 history=$work/history.jsonl
  /usr/bin/python3 - "$history" <<'PY'
import datetime, json, sys
today = datetime.datetime.now(datetime.timezone.utc).replace(hour=10, minute=0, second=0,
                                                             microsecond=0)
with open(sys.argv[1], "w") as out:
    for days_ago in range(14, 0, -1):
        for machine in range(9001, 9006):
            at = today - datetime.timedelta(days=days_ago, minutes=machine - 9000)
            out.write(json.dumps({
                "stand": 0, "build_id": 1400, "revision_id": 44000,
                "user_id": str(machine), "user_id2": str(machine), "channel_id": 0,
                "distrib_id": None, "type_id": None, "event_id": 851, "tag": "5",
                "ext_info": None,
                "received_at": at.strftime("%Y-%m-%dT%H:%M:%S.000000Z")}) + "\n")
PY
  echo "\$ tarnwick-collector import --db $db < history.jsonl   # $(wc -l <"$history") events of build 1400 over 14 days"
  "$collector" import --db "$db" <"$history" || {
    echo "demo: the history could not be imported" >&2
    return 1
  }
}

# The webhook: a receiver on loopback that prints each alert's JSON. The
# URL goes in a file only its owner reads (it is a secret where it points
# at a chat service). The rules: the defaults, but a new code needs two
# failing machines in an hour rather than three (the demo has three
# machines, two of which fail with the new code).
demo_receiver() {
  local port_file=$work/receiver.port
  /usr/bin/python3 -u - "$port_file" "$work/alerts.jsonl" <<'PY' &
import http.server, sys
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[2], "ab") as f:
            f.write(body.rstrip(b"\n") + b"\n")
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Hook)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_port))
import os; os.replace(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
  receiver_pid=$!
  local i
  for i in $(seq 50); do
    [ -s "$port_file" ] && break
    sleep 0.1
  done
  if [ ! -s "$port_file" ]; then
    echo "demo: the webhook receiver did not start" >&2
    return 1
  fi
  (umask 077 && echo "http://127.0.0.1:$(cat "$port_file")/hook" >"$work/alert-webhook")
  printf '# two machines with a code unseen for 30 days, within an hour\nnew_code.machines = 2\n' \
    >"$work/alert-rules"
  echo "A webhook receiver listens on 127.0.0.1:$(cat "$port_file") and prints what it is sent."
}

# Waits (up to 30 s) for the alert that the launchers' new code raises.
demo_alert() {
  echo
  echo "Waiting for the alert: the code of the launchers' failed starts is new in this store ..."
  local i
  for i in $(seq 300); do
    [ -s "$work/alerts.jsonl" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/alerts.jsonl" ]; then
    echo "demo: no alert arrived in 30 s; the collector's log:" >&2
    sed 's/^/  /' "$work/collector.log" >&2
    return 1
  fi
  echo "The webhook receiver got:"
  sed 's/^/  /' "$work/alerts.jsonl"
  grep 'alert' "$work/collector.log" | sed 's/^/  /' || true
}
