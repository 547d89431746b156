#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The kinds of series the metrics page and the health check read, the registry that puts them on
// the page, and the writer of the page. Each subsystem declares its own series and adds them to
// the registry; this layer never names them. The set of series is fixed (nothing per board or per
// client), and each is a relaxed atomic: counting costs one add where the event happens, from any
// thread, whether or not anything reads them.

/// A count that only grows.
class metricCounter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// A level that is set, or moved either way.
class metricGauge {
 public:
  constexpr metricGauge() = default;
  explicit constexpr metricGauge(std::int64_t initial) : value_(initial) {}
  void set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  /// Moves the level down; returns the level before.
  std::int64_t sub(std::int64_t n) { return value_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

/// One counter for each value of a label, indexed by Kind, an enum whose values are 0 to N - 1.
template <class Kind, std::size_t N>
class metricCounters {
 public:
  void add(Kind kind, std::uint64_t n = 1) { counts_[static_cast<std::size_t>(kind)].add(n); }
  std::uint64_t value(Kind kind) const { return counts_[static_cast<std::size_t>(kind)].value(); }
  std::uint64_t value(std::size_t index) const { return counts_[index].value(); }
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const metricCounter& count : counts_) sum += count.value();
    return sum;
  }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<metricCounter, N> counts_{};
};

/// Durations counted in buckets of fixed upper bounds, in seconds; the last bucket, +Inf, is
/// implied.
template <std::size_t N>
class metricHistogram {
 public:
  explicit constexpr metricHistogram(const std::array<double, N>& bounds) : bounds_(bounds) {}
  void observe(std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t i = 0;
    while (i < N && seconds > bounds_[i]) ++i;
    buckets_[i].add();
    nanos_.add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
  }
  const std::array<double, N>& bounds() const { return bounds_; }
  /// The durations of bucket i alone (not cumulative); bucket N is beyond every bound.
  std::uint64_t bucket(std::size_t i) const { return buckets_[i].value(); }
  std::uint64_t sumNanos() const { return nanos_.value(); }

 private:
  const std::array<double, N> bounds_;
  std::array<metricCounter, N + 1> buckets_{};
  metricCounter nanos_;
};

/// Whether one of the server's listeners accepts connections: a sample of sensorgate_listening
/// once added to a registry, and a condition of its health check.
class listenerState {
 public:
  /// name is the label's value ("board"); a literal, as it is kept.
  explicit constexpr listenerState(const char* name) : name_(name) {}
  /// Once every listener of the process's registry listens, the service manager hears that the
  /// server is ready.
  void set(bool listening);
  bool listening() const { return listening_.load(); }
  const char* name() const { return name_; }

 private:
  const char* const name_;
  std::atomic<bool> listening_{false};
};

/// The text of the metrics page, one family at a time: its HELP and TYPE lines, then its samples
/// ("name{labels} value"; no braces without labels).
class metricsText {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::string_view labels, double value);
  void sample(std::string_view name, std::string_view labels, std::uint64_t value);
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

/// The health check's verdict: Text is "ok", or each reason on a line of its own.
struct healthVerdict {
  bool Healthy = false;
  std::string Text;
};

/// The series of the metrics page, in the order they were added, and the conditions of the
/// health check. Filled before the event loops start and only read once they run. Names, types
/// and help texts are kept as the views given (literals), and the series by reference: each lives
/// as long as the process.
class metricsRegistry {
 public:
  /// Writes a family's samples; nowUnixNanos is the page's time.
  using sampleWriter = std::function<void(metricsText& out, std::int64_t nowUnixNanos)>;
  /// A condition of the health check: why the server is unhealthy, or none.
  using healthCondition = std::function<std::optional<std::string>()>;

  /// A family whose samples write writes; type is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help,
              sampleWriter write);
  void counter(std::string_view name, std::string_view help, const metricCounter& counter);
  /// A gauge that shows a level below zero (a close counted before its open) as 0.
  void gauge(std::string_view name, std::string_view help, const metricGauge& gauge);
  /// A counter family with label="values[i]" on its counter i, in that order.
  template <class Kind, std::size_t N>
  void counters(std::string_view name, std::string_view help,
                const metricCounters<Kind, N>& counters, std::string_view label,
                const std::array<std::string_view, N>& values) {
    family(name, "counter", help, [name, label, values, &counters](metricsText& out, std::int64_t) {
      for (std::size_t i = 0; i < N; ++i)
        out.sample(name, labelText(label, values[i]), counters.value(i));
    });
  }
  /// The cumulative buckets (le="bound", then +Inf), then _sum in seconds and _count.
  template <std::size_t N>
  void histogram(std::string_view name, std::string_view help, const metricHistogram<N>& h) {
    family(name, "histogram", help, [name, &h](metricsText& out, std::int64_t) {
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i <= N; ++i) {
        cumulative += h.bucket(i);
        writeBucket(out, name, i < N ? std::optional<double>(h.bounds()[i]) : std::nullopt,
                    cumulative);
      }
      writeHistogramEnd(out, name, h.sumNanos(), cumulative);
    });
  }
  /// A listener: a sample of sensorgate_listening, and a condition of the health check ahead of
  /// those healthCheck adds ("the board listener is not accepting connections").
  void listener(const listenerState& state);
  /// A condition of the health check, after those added before it.
  void healthCheck(healthCondition trouble);
  /// A line the health check adds to its answer, after the verdict, without making the server
  /// unhealthy: a state worth saying that is no reason to take the server out of service.
  void healthNote(healthCondition note);

  /// The listeners first, then the conditions, each in the order they were added.
  healthVerdict health() const;
  /// True when every listener added listens (and when none was added).
  bool everyListenerListens() const;
  /// The page in the Prometheus text exposition format (version 0.0.4), read at nowUnixNanos: the
  /// program's version and health, the listeners, the families added, the process's figures.
  std::string render(std::int64_t nowUnixNanos) const;

  /// label="value".
  static std::string labelText(std::string_view label, std::string_view value);

 private:
  struct entry {
    std::string_view Name, Type, Help;
    sampleWriter Write;
  };
  static void writeBucket(metricsText& out, std::string_view name, std::optional<double> bound,
                          std::uint64_t cumulative);
  static void writeHistogramEnd(metricsText& out, std::string_view name, std::uint64_t sumNanos,
                                std::uint64_t count);

  std::vector<entry> families_;
  std::vector<const listenerState*> listeners_;
  std::vector<healthCondition> conditions_;
  std::vector<healthCondition> notes_;
};

/// The process's registry, which main fills and the metrics listener reads.
metricsRegistry& processMetrics();

/// Notes the process's start time; called once, first thing in main.
void markProcessStart();

/// The version of this program, as its package names it.
const char* programVersion();
