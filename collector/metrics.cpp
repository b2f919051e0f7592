/*
 * Keeps named groups of counters, gauges and histograms and writes them as text for a scraper. A
 * Registry checks names and bounds when a family is added and owns it from then on; callers update
 * children through references, and Render walks the families in order. Names are written
 * unescaped, which is why they are checked on the way in, while label values and help texts are
 * escaped on the way out. Locks nest in one order, registry, then family, then histogram, and code
 * added here must keep to it.
 */
#include "collector/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tarnwick::collector::metrics {
namespace {

// Plain ASCII ranges rather than isalpha, so the result does not depend on the locale.
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

// [a-zA-Z_:][a-zA-Z0-9_:]* for metric names, the same without ":" for labels
// (and no leading "__", which the scraper keeps for itself).
bool ValidName(std::string_view name, bool label) {
  if (name.empty() || (label && name.starts_with("__"))) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit may not come first: "a9" passes, "9a" does not. The colon is tested apart from the
    // character classes, since only metric names may have it, and there in any place.
    const bool ok = (i == 0 ? IsNameStart(c) : IsNameChar(c)) || (!label && c == ':');
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Works byte by byte, so UTF-8 passes through unchanged. The backslash has to be escaped as well,
// or a text holding a backslash and an "n" would read back as a line feed.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can
  // still warn when a new Type is not handled above.
  return "untyped";
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  return Escape(value, true);
}

std::string EscapeHelp(std::string_view help) {
  return Escape(help, false);
}

std::string FormatValue(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  // Plain decimals where they are short ("0.0005", not "5e-04"), else the
  // shortest form.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // 1e-30 needs 32 characters in fixed form and is written as "1e-30" instead. A value such as
  // 1e300 does not fit the buffer at all, which to_chars reports in `ec`.
  if (result.ec != std::errc() || result.ptr - buf > 24) {
    result = std::to_chars(buf, buf + sizeof buf, value);
  }
  return std::string(buf, result.ptr);
}

// Keeps a reference to the bounds, not a copy: they belong to the Family and must outlive the
// histogram. The extra bucket takes values above the last bound.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(bounds.size() + 1, 0) {}

void Histogram::Observe(double value) {
  // The first bound at or above the value ("le"), else the +Inf bucket.
  const std::size_t i = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // One lock for both updates, so that Read sees no bucket counted without its value in the sum.
  std::lock_guard lock(mutex_);
  ++buckets_[i];
  sum_ += value;
}

// Adds up the buckets under the lock: counts of 2, 0 and 3 become 2, 2 and 5, and the last one is
// the number of observations.
Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  std::lock_guard lock(mutex_);
  snapshot.cumulative.reserve(buckets_.size());
  std::uint64_t total = 0;
  for (const std::uint64_t n : buckets_) {
    total += n;
    snapshot.cumulative.push_back(total);
  }
  snapshot.sum = sum_;
  return snapshot;
}

FamilyBase::FamilyBase(std::string name,
                       std::string help,
                       Type type,
                       std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}

// Sample indexes the values by label position, so a child with too few of them must not come into
// being.
void FamilyBase::CheckValues(const std::vector<std::string>& values) const {
  if (values.size() != labels_.size()) {
    throw std::invalid_argument(name_ + ": " + std::to_string(labels_.size()) +
                                " label values expected, " + std::to_string(values.size()) +
                                " given");
  }
}

void FamilyBase::Render(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  out += EscapeHelp(help_);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += TypeName(type_);
  out += '\n';
  // The header above needs no lock, as name, help and type are const; the map of children may grow
  // in With on another thread.
  std::lock_guard lock(mutex_);
  RenderChildren(out);
}

void FamilyBase::Sample(std::string& out,
                        std::string_view suffix,
                        const std::vector<std::string>& values,
                        std::string_view extra,
                        std::string_view value) const {
  out += name_;
  out += suffix;
  // Braces are written only when there is something to put in them: a family without labels gives
  // "name 5", its histogram buckets still get {le="..."}.
  if (!labels_.empty() || !extra.empty()) {
    out += '{';
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += labels_[i];
      out += "=\"";
      out += EscapeLabelValue(values[i]);
      out += '"';
    }
    if (!extra.empty()) {
      if (!labels_.empty()) {
        out += ',';
      }
      out += extra;
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

template <>
void Family<Counter>::RenderChildren(std::string& out) const {
  for (const auto& [values, child] : children_) {
    Sample(out, "", values, "", std::to_string(child->value()));
  }
}

template <>
void Family<Gauge>::RenderChildren(std::string& out) const {
  for (const auto& [values, child] : children_) {
    Sample(out, "", values, "", std::to_string(child->value()));
  }
}

template <>
void Family<Histogram>::RenderChildren(std::string& out) const {
  for (const auto& [values, child] : children_) {
    const Histogram::Snapshot snapshot = child->Read();
    // One line more than there are bounds, the last for +Inf; it matches the length of
    // `cumulative`.
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      const std::string le =
          "le=\"" + (i < bounds_.size() ? FormatValue(bounds_[i]) : std::string("+Inf")) + "\"";
      Sample(out, "_bucket", values, le, std::to_string(snapshot.cumulative[i]));
    }
    Sample(out, "_sum", values, "", FormatValue(snapshot.sum));
    // Taken from the same snapshot as the buckets, so _count equals the +Inf bucket even while
    // other threads observe values.
    Sample(out, "_count", values, "", std::to_string(snapshot.cumulative.back()));
  }
}

void Registry::Check(const std::string& name, const std::vector<std::string>& labels) const {
  if (!ValidName(name, false)) {
    throw std::invalid_argument("not a metric name: \"" + name + "\"");
  }
  for (const std::string& label : labels) {
    // "le" is refused for each kind of metric, since a histogram adds that label itself.
    if (!ValidName(label, true) || label == "le" ||
        std::count(labels.begin(), labels.end(), label) > 1) {
      throw std::invalid_argument(name + ": not a label name, or twice: \"" + label + "\"");
    }
  }
}

void Registry::Add(std::unique_ptr<FamilyBase> family) {
  // The search and the insertion share one lock, so two threads cannot both add the same name.
  std::lock_guard lock(mutex_);
  for (const auto& f : families_) {
    if (f->name() == family->name()) {
      throw std::invalid_argument("metric \"" + family->name() + "\" added twice");
    }
  }
  families_.push_back(std::move(family));
}

Family<Counter>& Registry::Counters(std::string name,
                                    std::string help,
                                    std::vector<std::string> labels) {
  Check(name, labels);
  auto family = std::make_unique<Family<Counter>>(std::move(name), std::move(help), Type::kCounter,
                                                  std::move(labels));
  // The reference stays valid after the move, because only the pointer moves into the registry,
  // not the family on the heap.
  auto& ref = *family;
  Add(std::move(family));
  return ref;
}

Family<Gauge>& Registry::Gauges(std::string name,
                                std::string help,
                                std::vector<std::string> labels) {
  Check(name, labels);
  auto family = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), Type::kGauge,
                                                std::move(labels));
  auto& ref = *family;
  Add(std::move(family));
  return ref;
}

Family<Histogram>& Registry::Histograms(std::string name,
                                        std::string help,
                                        std::vector<double> bounds,
                                        std::vector<std::string> labels) {
  Check(name, labels);
  // Checked before `bounds` is moved into the family. Observe's binary search relies on this
  // order; equal neighbours are refused too, and an empty list leaves just the +Inf bucket.
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (std::isnan(bounds[i]) || std::isinf(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      throw std::invalid_argument(name + ": bucket bounds must be finite and ascending");
    }
  }
  auto family = std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), Type::kHistogram, std::move(labels), std::move(bounds));
  auto& ref = *family;
  Add(std::move(family));
  return ref;
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lock(mutex_);
  for (const auto& family : families_) {
    family->Render(out);
  }
  return out;
}

}  // namespace tarnwick::collector::metrics
