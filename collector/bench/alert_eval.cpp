// tarnwick-collector-alert-eval: times the alert rules' evaluation over a
// store, as the alert thread of `serve` runs it each interval: the inputs
// read from the rollups (ReadAlertInput) for the previous hour and the
// current one, and Evaluate on each. Nothing is kept or sent. For the alerts'
// benchmark (scripts/libexec/bench-alerts.sh). Not part of the service.
//
//   tarnwick-collector-alert-eval --db URL [--runs N] [--hour H]
//
// One store connection, opened once; a first round, then N evaluations (7 by
// default), each timed in wall and CPU time, with the thread's cache of the
// folded hours' figures kept across them. Prints one line:
//   "WALL_MS CPU_MS codes C fleet_hours F builds B alerts A first_round_ms W"
// the medians in milliseconds of the rounds after the first, what the last
// evaluation read (the current hour's input), how many alerts both hours
// gave, and the first round's wall time (the cache filled).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "collector/alert_rules.h"
#include "collector/alert_store.h"
#include "collector/bench/options.h"
#include "collector/store.h"

namespace {

using namespace tarnwick::collector;

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Usage(const char* why) {
  return bench::Usage("tarnwick-collector-alert-eval", "--db URL [--runs N] [--hour H]", why);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> db;
  long long runs = 7;
  std::optional<long long> hour;
  const auto fault =
      bench::ReadOptions(argc, argv, [&](const std::string& flag, const char* value) {
        if (flag == "--db")
          db = value;
        else if (flag == "--runs")
          runs = std::atoll(value);
        else if (flag == "--hour")
          hour = std::atoll(value);
        else
          return false;
        return true;
      });
  if (fault)
    return Usage(fault->c_str());
  if (!db || runs < 1)
    return Usage("bad or missing option");
  const std::int64_t now_hour = hour ? *hour
                                     : std::chrono::duration_cast<std::chrono::hours>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
  const alerts::AlertRules rules;
  try {
    auto store = OpenStore(*db, OpenMode::kExisting);
    std::vector<double> wall, cpu;
    alerts::AlertInput last;
    std::size_t fired = 0;
    // As the alert thread keeps it from one round to the next: the first
    // round reads every hour of the window, the later ones the new hours.
    alerts::AlertCache cache;
    double first_wall = 0;
    for (long long r = 0; r <= runs; ++r) {
      const double cpu_start = CpuMs();
      const auto start = std::chrono::steady_clock::now();
      fired = 0;
      for (const std::int64_t h : {now_hour - 1, now_hour}) {
        last = alerts::ReadAlertInput(*store, rules, h, &cache);
        fired += alerts::Evaluate(rules, last).size();
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (r == 0) {
        first_wall = ms;
        continue;
      }
      wall.push_back(ms);
      cpu.push_back(CpuMs() - cpu_start);
    }
    std::printf("%.1f %.1f codes %zu fleet_hours %zu builds %zu alerts %zu first_round_ms %.1f\n",
                Median(wall), Median(cpu), last.codes.size(), last.fleet_hours.size(),
                last.builds.size(), fired, first_wall);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick-collector-alert-eval: %s\n", e.what());
    return 1;
  }
  return 0;
}
