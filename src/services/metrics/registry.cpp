/*
 * Holds the collectors, gathers their families and writes them as Prometheus text. Gather copies
 * the list under the lock and collects outside it, then sorts the result so that the page's order
 * does not depend on the order of registration; EncodeText writes what it is given in that order.
 * Register also runs the collectors, to learn their names, but does so under the lock.
 */
#include "services/metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "services/metrics/process_collector.h"

namespace tolldesk::metrics {

namespace {

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: break;
  }
  return "untyped";
}

// Escapes backslash and newline; quotes are escaped only for label values, which stand between
// quotes, and not for help text.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (quote && c == '"') {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest digits that read back, then Go's %g choice: exponent form when the decimal
  // exponent is below -4 or at least 6 (21 digits would not be wrong, but peers expect this).
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  size_t e = s.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus is read as part
  // of the number.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // 1000000 has exponent 6 and becomes "1e+06", while 123456 has 5 and stays "123456". 0.0005 has
  // -4 and is written in full; 0.00005 becomes "5e-05".
  if (exp < -4 || exp >= 6) {
    std::string out(s.substr(0, e));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  char fixed[64];
  res = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
  return std::string(fixed, res.ptr);
}

base::Error Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<MetricFamily> mine;
  // Collected before the lock is taken; a collector that fails here is not registered.
  if (auto err = collector->Collect(mine)) return err;
  std::lock_guard lock(mu_);
  std::set<std::string> taken;
  for (const auto& c : collectors_) {
    // Runs with mu_ held, so a collector must not call back into this registry from Collect.
    std::vector<MetricFamily> fams;
    (void)c->Collect(fams);
    for (auto& f : fams) taken.insert(f.name);
  }
  for (const auto& f : mine) {
    if (taken.contains(f.name)) {
      return base::Error::New("duplicate metrics collector registration attempted: " + f.name);
    }
  }
  collectors_.push_back(std::move(collector));
  return {};
}

void Registry::Unregister(const Collector* collector) {
  std::lock_guard lock(mu_);
  std::erase_if(collectors_, [&](const auto& c) { return c.get() == collector; });
}

base::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // The copied pointers keep each collector alive through this gathering, even if it is
    // unregistered meanwhile.
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  std::vector<base::Error> errors;
  for (const auto& c : collectors) {
    if (auto err = c->Collect(out)) errors.push_back(err);
  }
  // One failing collector fails the whole gathering, and the families of the others are dropped.
  if (!errors.empty()) return base::Fail(base::Error::Join(errors));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : out) {
    // Histogram samples keep the order they were appended in. Sorted as text, the bound "10" would
    // come before "2.5" and "+Inf" before both.
    if (f.type == MetricType::kHistogram) continue;
    std::sort(f.samples.begin(), f.samples.end(),
              [](const auto& a, const auto& b) { return a.labels < b.labels; });
  }
  return out;
}

Registry& DefaultRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();  // never destroyed: handlers may gather during exit
    (void)r->Register(std::make_shared<ProcessCollector>());
    return r;
  }();
  return *registry;
}

std::string EncodeText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    // A family without samples gets no HELP or TYPE lines either.
    if (f.samples.empty()) continue;
    out.append("# HELP ").append(f.name).push_back(' ');
    AppendEscaped(out, f.help, false);
    out.append("\n# TYPE ").append(f.name).push_back(' ');
    out.append(TypeName(f.type)).push_back('\n');
    for (const auto& s : f.samples) {
      // The suffix goes before the labels, giving name_bucket{le="0.005"}, so one HELP and TYPE
      // pair covers the buckets, sum and count.
      out.append(f.name).append(s.suffix);
      if (!s.labels.empty()) {
        out.push_back('{');
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out.push_back(',');
          out.append(s.labels[i].first).append("=\"");
          AppendEscaped(out, s.labels[i].second, true);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      out.append(FormatValue(s.value)).push_back('\n');
    }
  }
  return out;
}

base::Error Info::Collect(std::vector<MetricFamily>& out) const {
  // The value is a constant 1; the information is in the labels.
  out.push_back(MetricFamily{name_, help_, MetricType::kGauge, {Sample{labels_, 1}}});
  return {};
}

// A negative `v` lowers the gauge.
void Gauge::Add(double v) { value_.fetch_add(v); }

base::Error Gauge::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(MetricFamily{name_, help_, MetricType::kGauge, {Sample{{}, value_.load()}}});
  return {};
}

CounterVec::CounterVec(std::string name, std::string help, std::string label,
                       const std::vector<std::string>& initial_values)
    : name_(std::move(name)), help_(std::move(help)), label_(std::move(label)) {
  // Values known beforehand start at 0, so their series are shown before the first Add.
  for (const auto& v : initial_values) values_[v] = 0;
}

void CounterVec::Add(const std::string& label_value, double delta) {
  if (delta < 0) return;  // a counter never goes down
  std::lock_guard lock(mu_);
  // A label value not seen before is created at 0 and then raised.
  values_[label_value] += delta;
}

double CounterVec::value(const std::string& label_value) const {
  std::lock_guard lock(mu_);
  // Looks up with find, so that asking for an unknown value does not create a series.
  auto it = values_.find(label_value);
  return it == values_.end() ? 0 : it->second;
}

base::Error CounterVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f{name_, help_, MetricType::kCounter, {}};
  {
    std::lock_guard lock(mu_);
    for (const auto& [v, n] : values_) f.samples.push_back(Sample{{{label_, v}}, n});
  }
  out.push_back(std::move(f));
  return {};
}

}  // namespace tolldesk::metrics
