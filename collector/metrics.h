#pragma once
// Counters, gauges and histograms, and their text form for a scrape (the
// text exposition format, version 0.0.4). Updating a value is an atomic add
// (a histogram: a short lock that no I/O runs under), safe from any thread;
// rendering takes each family's lock while it formats, and does no I/O.
//
// A metric is a family (a name, its help, its label names) and one child per
// set of label values. Children are made on first use and live as long as
// the registry, so a caller may keep a reference to the child it updates.
// The values of labels must come from a bounded set: each one is a child
// kept for good.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::collector::metrics {

class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending (the +Inf one is implied).
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double>& bounds_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> buckets_;  // per bound, not cumulative, then one above all
  double sum_ = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labels);
  virtual ~FamilyBase() = default;
  const std::string& name() const { return name_; }
  // Appends HELP, TYPE and every child's samples.
  void Render(std::string& out) const;

 protected:
  virtual void RenderChildren(std::string& out) const = 0;
  // `name{labels,extra} value` and a line end; `extra` is one more label
  // (a histogram's "le"), already formatted, or empty.
  void Sample(std::string& out,
              std::string_view suffix,
              const std::vector<std::string>& values,
              std::string_view extra,
              std::string_view value) const;
  void CheckValues(const std::vector<std::string>& values) const;

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
  mutable std::mutex mutex_;
};

template <typename Metric>
class Family final : public FamilyBase {
 public:
  Family(std::string name,
         std::string help,
         Type type,
         std::vector<std::string> labels,
         std::vector<double> bounds = {})
      : FamilyBase(std::move(name), std::move(help), type, std::move(labels)),
        bounds_(std::move(bounds)) {}

  // The child of these label values (one per label name, in order), made on
  // first use. Throws std::invalid_argument for the wrong number of values.
  Metric& With(const std::vector<std::string>& values = {}) {
    CheckValues(values);
    std::lock_guard lock(mutex_);
    auto& child = children_[values];
    if (!child) {
      if constexpr (std::is_same_v<Metric, Histogram>) {
        child = std::make_unique<Metric>(bounds_);
      } else {
        child = std::make_unique<Metric>();
      }
    }
    return *child;
  }

 private:
  void RenderChildren(std::string& out) const override;

  const std::vector<double> bounds_;  // histograms only
  std::map<std::vector<std::string>, std::unique_ptr<Metric>> children_;
};

template <>
void Family<Counter>::RenderChildren(std::string& out) const;
template <>
void Family<Gauge>::RenderChildren(std::string& out) const;
template <>
void Family<Histogram>::RenderChildren(std::string& out) const;

class Registry {
 public:
  // Each name once; a name or label name outside the format's grammar, a
  // histogram's bounds not ascending, or a name given twice throws
  // std::invalid_argument.
  Family<Counter>& Counters(std::string name,
                            std::string help,
                            std::vector<std::string> labels = {});
  Family<Gauge>& Gauges(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& Histograms(std::string name,
                                std::string help,
                                std::vector<double> bounds,
                                std::vector<std::string> labels = {});

  // Every family, in the order they were added.
  std::string Render() const;

 private:
  void Check(const std::string& name, const std::vector<std::string>& labels) const;
  void Add(std::unique_ptr<FamilyBase> family);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

// The Content-Type of Registry::Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value or help text as the format writes it: backslash and line
// feed escaped, and in a label value the double quote too.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
// A sample value: the shortest text that reads back as `value`; +Inf, -Inf,
// NaN.
std::string FormatValue(double value);

}  // namespace tarnwick::collector::metrics
