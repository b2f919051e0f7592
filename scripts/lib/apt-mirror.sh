# The Debian mirror this machine's apt is configured with, for scripts that
# fetch Debian packages themselves (mmdebstrap, apt-get download): a local
# mirror or caching proxy is then used as the machine uses it.
#
# apt_debian_mirror [APT_DIR]: prints the URI of the first entry, in apt's
# own order, that is a Debian archive, and returns 0; returns 1 and prints
# nothing when there is none. The order: APT_DIR/sources.list (one-line
# format), then APT_DIR/sources.list.d/*.list (one-line) and *.sources
# (deb822) by name. APT_DIR is /etc/apt unless given. An entry counts when it
# is of type "deb" (not only deb-src), is not disabled (deb822 "Enabled: no"),
# has an http, https or file URI, the component "main", and a suite of
# Debian's own: a release's code name or stable, testing, unstable and the
# like, alone or with -updates, -backports or -proposed-updates, never the
# -security archive (a separate archive with other contents). Of several
# URIs in one deb822 entry, the first is taken.
apt_debian_mirror() {
  local dir=${1:-/etc/apt} file
  local files=()
  [ -f "$dir/sources.list" ] && files+=("$dir/sources.list")
  # apt reads the parts by name, byte order.
  while IFS= read -r file; do
    files+=("$file")
  done < <(find "$dir/sources.list.d" -maxdepth 1 -type f \( -name '*.list' -o -name '*.sources' \) \
    2>/dev/null | LC_ALL=C sort)
  [ "${#files[@]}" -gt 0 ] || return 1
  local uri
  uri=$(LC_ALL=C awk '
    function debian_suite(s) {
      return s ~ /^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldoldstable|oldstable|stable|testing|unstable)(-updates|-backports|-proposed-updates)?$/
    }
    # Whether an entry of types T, URIs U, suites S and components C counts.
    function take(t, u, s, c,   n, i, a, ok) {
      if ((" " t " ") !~ / deb /) return 0
      if ((" " c " ") !~ / main /) return 0
      split(u, a, " ")
      if (a[1] !~ /^(https?|file):/) return 0
      n = split(s, a, " ")
      ok = 0
      for (i = 1; i <= n; i++) if (debian_suite(a[i])) ok = 1
      return ok
    }
    function first(u,   a) { split(u, a, " "); return a[1] }
    function stanza_end() {
      if (in_stanza && tolower(f["enabled"]) != "no" && take(f["types"], f["uris"], f["suites"], f["components"])) {
        print first(f["uris"]); found = 1; exit
      }
      delete f; in_stanza = 0; key = ""
    }
    FNR == 1 { if (in_stanza) stanza_end(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 {
      if ($0 ~ /^#/) next
      if ($0 ~ /^[ \t]*$/) { stanza_end(); next }
      if ($0 ~ /^[ \t]/) { if (key != "") f[key] = f[key] " " $0; next }
      i = index($0, ":")
      if (i == 0) next
      key = tolower(substr($0, 1, i - 1))
      f[key] = substr($0, i + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", f[key])
      in_stanza = 1
      next
    }
    {
      line = $0
      sub(/#.*/, "", line)
      # The options in brackets may hold spaces.
      gsub(/\[[^]]*\]/, " ", line)
      n = split(line, w, /[ \t]+/)
      j = 0
      for (i = 1; i <= n; i++) if (w[i] != "") v[++j] = w[i]
      if (j < 4 || v[1] != "deb") next
      c = ""
      for (i = 4; i <= j; i++) c = c " " v[i]
      if (take(v[1], v[2], v[3], c)) { print v[2]; found = 1; exit }
    }
    END { if (!found && in_stanza) stanza_end() }
  ' "${files[@]}")
  [ -n "$uri" ] || return 1
  printf '%s\n' "$uri"
}
