// tarnwick-collector-seed: fills a store with the events of a synthetic
// fleet, through the store's own write path (Append, in large batches), for
// the report's benchmark and tests. Not part of the service.
//
//   tarnwick-collector-seed --db URL --events N [--machines M] [--days D]
//                           [--until YYYY-MM-DD] [--batch B] [--seed S]
//                           [--build ID --revision ID] [--other P]
//                           [--every-machine 1]
//
// The fleet: M machines (3000 by default) whose launcher fails, each in one
// way that it repeats at every start: one build, one stand, event 849 or 851
// with one Windows error code. A machine whose application is missing keeps
// failing the same way until someone repairs it, so more events mean more
// failed starts of the same machines, not more machines. Each event is one
// of those machines, at a random time of the D days up to --until (today by
// default) but not after now, as many an hour; the events are written in
// the order of those times. With --build, every machine runs that one
// build (a new build's first days, seeded after an older fleet's).
// With --other P, P percent of the machines send an event id other than the
// launcher's (1 or 7, with a tag) instead. With --every-machine 1, the first M
// events go to the M machines in turn, so that every machine of the fleet
// sends at least one (when N >= M); the rest are drawn as above. The same
// --seed and --machines give the same machines (user_id2) whatever the other
// options, so that several runs can add days, builds or today's events to one
// fleet.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/bench/options.h"
#include "collector/clock.h"
#include "collector/machine_sets.h"
#include "collector/report.h"
#include "collector/store.h"

namespace {

using namespace tarnwick::collector;

std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Weighted {
  std::uint64_t value;
  int weight;
};

std::uint64_t Pick(std::uint64_t r, const std::vector<Weighted>& table) {
  int total = 0;
  for (const auto& w : table)
    total += w.weight;
  int x = static_cast<int>(r % static_cast<std::uint64_t>(total));
  for (const auto& w : table) {
    if (x < w.weight)
      return w.value;
    x -= w.weight;
  }
  return table.back().value;
}

int Usage(const char* why) {
  return bench::Usage("tarnwick-collector-seed",
                      "--db URL --events N [--machines M] [--days D] [--until YYYY-MM-DD] "
                      "[--batch B] [--seed S] [--build ID --revision ID] [--other P] "
                      "[--every-machine 1]",
                      why);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> db, until_text;
  long long events = -1, machines = 3000, days = 7, batch = 10000, seed = 1;
  long long only_build = -1, only_revision = -1, other = 0, every_machine = 0;
  const auto fault =
      bench::ReadOptions(argc, argv, [&](const std::string& flag, const char* value) {
        if (flag == "--db")
          db = value;
        else if (flag == "--until")
          until_text = value;
        else if (flag == "--events")
          events = std::atoll(value);
        else if (flag == "--machines")
          machines = std::atoll(value);
        else if (flag == "--days")
          days = std::atoll(value);
        else if (flag == "--batch")
          batch = std::atoll(value);
        else if (flag == "--seed")
          seed = std::atoll(value);
        else if (flag == "--build")
          only_build = std::atoll(value);
        else if (flag == "--revision")
          only_revision = std::atoll(value);
        else if (flag == "--other")
          other = std::atoll(value);
        else if (flag == "--every-machine")
          every_machine = std::atoll(value);
        else
          return false;
        return true;
      });
  if (fault)
    return Usage(fault->c_str());
  if (!db || events < 0 || machines < 1 || days < 1 || batch < 1 ||
      (only_build < 0) != (only_revision < 0) || other < 0 || other > 100)
    return Usage("bad or missing option");
  std::int64_t until = report::Today();
  if (until_text) {
    const auto d = ParseDay(*until_text);
    if (!d)
      return Usage("--until: expected YYYY-MM-DD");
    until = *d;
  }

  struct Machine {
    Event event;
  };
  const std::vector<Weighted> builds = {{0, 6}, {1, 3}, {2, 1}};
  const std::uint32_t build_ids[] = {1442, 1441, 1440};
  const std::uint32_t revision_ids[] = {44844, 44790, 44702};
  const std::vector<Weighted> codes = {{2, 30},    {3, 15},   {5, 12},   {193, 10},
                                       {1155, 10}, {740, 6},  {1223, 5}, {216, 4},
                                       {4551, 3},  {1392, 2}, {87, 2},   {0x1234567, 1}};
  std::uint64_t state = static_cast<std::uint64_t>(seed);
  std::uint64_t other_state = state ^ 0x0E7E1D5ULL;
  std::vector<Machine> fleet(static_cast<std::size_t>(machines));
  for (auto& m : fleet) {
    Event& e = m.event;
    const auto b = Pick(SplitMix(state), builds);
    e.build_id = build_ids[b];
    e.revision_id = revision_ids[b];
    if (only_build >= 0) {
      e.build_id = static_cast<std::uint32_t>(only_build);
      e.revision_id = static_cast<std::uint32_t>(only_revision);
    }
    e.stand = SplitMix(state) % 100 < 15 ? 1 : 0;
    e.user_id = SplitMix(state);
    e.user_id2 = SplitMix(state);
    if (SplitMix(state) % 100 < 35) {
      e.event_id = report::kEventAppNotFound;
    } else {
      e.event_id = report::kEventStartFailed;
      e.tag = Pick(SplitMix(state), codes);
    }
    // From a stream of their own, so that the machines stay the same.
    if (other > 0 && SplitMix(other_state) % 100 < static_cast<std::uint64_t>(other)) {
      e.event_id = SplitMix(other_state) % 2 ? 7 : 1;
      e.tag = 9;
    }
  }

  std::unique_ptr<Store> store;
  try {
    store = OpenStore(*db, OpenMode::kCreate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick-collector-seed: %s\n", e.what());
    return 1;
  }
  // Every event drawn first, then written in the order of its time, as a
  // collector receives them: a period's rows lie together in the store, as
  // they do in a served one.
  constexpr std::int64_t kDayUs = 86400LL * 1000000;
  const std::int64_t now_us = NowMicros();
  // A time of the days, never after now (what a collector receives), as
  // many an hour: a fleet failing at a steady rate.
  const std::int64_t first_us = (until - days + 1) * kDayUs;
  const std::int64_t span =
      std::clamp<std::int64_t>(now_us, first_us + 1, (until + 1) * kDayUs) - first_us;
  std::vector<std::pair<std::int64_t, std::uint32_t>> drawn;  // its time, its machine
  drawn.reserve(static_cast<std::size_t>(events));
  for (long long i = 0; i < events; ++i) {
    const std::uint64_t pick = SplitMix(state);
    const auto m = static_cast<std::uint32_t>(
        every_machine && i < machines ? static_cast<std::size_t>(i) : pick % fleet.size());
    const std::int64_t at =
        first_us + static_cast<std::int64_t>(SplitMix(state) % static_cast<std::uint64_t>(span));
    drawn.emplace_back(at, m);
  }
  std::stable_sort(drawn.begin(), drawn.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto start = std::chrono::steady_clock::now();
  std::vector<ReceivedEvent> chunk;
  chunk.reserve(static_cast<std::size_t>(batch));
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    chunk.push_back({fleet[drawn[i].second].event, drawn[i].first});
    if (static_cast<long long>(chunk.size()) == batch || i + 1 == drawn.size()) {
      try {
        store->Append(chunk);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick-collector-seed: %s\n", e.what());
        return 1;
      }
      chunk.clear();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "seeded %lld events from %lld machines over %lld days up to %s in %.1f s (%.0f events/s)\n",
      events, machines, days, FormatDay(until).c_str(), seconds,
      seconds > 0 ? events / seconds : 0.0);
  // The days that are over folded into bitmaps, as serve's sealer would.
  try {
    const auto fold_start = std::chrono::steady_clock::now();
    const Folded folded = SealAll(*store, NowMicros());
    std::printf("folded %d days and %d hours of machines into bitmaps in %.1f s\n", folded.days,
                folded.hours,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - fold_start)
                    .count());
    // PostgreSQL plans from its statistics, which autovacuum gathers a while
    // after a load this size: gathered now, so that what is timed next reads
    // the store as a served one would be read, not in the minute after a bulk
    // load.
    if (store->Backend() == "postgresql") {
      store->Transact(true, [](const SqlRun& run) { run("ANALYZE", {}, [](SqlCells) {}); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick-collector-seed: %s\n", e.what());
    return 1;
  }
  return 0;
}
