// A small Prometheus metrics registry and its text exposition (format 0.0.4).
//
// Collectors produce metric families when the registry is gathered; Gauge, Info and CounterVec
// are the plain instruments the service itself keeps (the request metrics have their own). The
// process-wide default registry starts with the process collector (CPU time, memory,
// descriptors, start time).
//
// Thread-safety: registering, gathering and updating instruments may happen from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolldesk::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  // Written after the family's name: "_bucket", "_sum" and "_count" of a histogram.
  std::string suffix = {};
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Appends this collector's families; an error leaves the output of the gathering unusable.
  virtual base::Error Collect(std::vector<MetricFamily>& out) const = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fails when a family of the same name is already registered by another collector.
  base::Error Register(std::shared_ptr<Collector> collector);
  // Removes a registered collector; nothing when it is not registered.
  void Unregister(const Collector* collector);
  // The families of every collector, sorted by name, their samples sorted by label values
  // (a histogram's as its collector gave them: each series' buckets, sum and count in order).
  base::Result<std::vector<MetricFamily>> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // guarded by mu_
};

// The registry of the process, with the process collector registered.
Registry& DefaultRegistry();

// The text exposition: "# HELP", "# TYPE" and one line per sample.
std::string EncodeText(const std::vector<MetricFamily>& families);
// A value as the exposition writes it: shortest form, exponent from 1e+06 on ("1.048576e+06"),
// "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

class Gauge : public Collector {
 public:
  Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  void Set(double v) { value_.store(v); }
  void Add(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double value() const { return value_.load(); }
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_, help_;
  std::atomic<double> value_{0};
};

// A gauge of constant value 1 whose labels carry the information (as "..._build_info").
class Info : public Collector {
 public:
  Info(std::string name, std::string help, std::vector<std::pair<std::string, std::string>> labels)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_, help_;
  std::vector<std::pair<std::string, std::string>> labels_;
};

// A counter per value of one label; values named at construction are shown from the start.
class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::string label,
             const std::vector<std::string>& initial_values = {});
  // Adds `delta` (>= 0) to the counter of `label_value`.
  void Add(const std::string& label_value, double delta = 1);
  double value(const std::string& label_value) const;
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_, help_, label_;
  mutable std::mutex mu_;
  std::map<std::string, double> values_;  // guarded by mu_
};

}  // namespace tolldesk::metrics
