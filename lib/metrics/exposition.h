// Exposition: the Prometheus text format (version 0.0.4) of a set of metric families.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// The Content-Type of the text format.
inline constexpr std::string_view text_content_type = "text/plain; version=0.0.4; charset=utf-8";

// One label of a sample: name and value (the value is escaped on output).
using Label = std::pair<std::string_view, std::string_view>;

// Appends families to a text: each family's "# HELP" and "# TYPE" lines, then its
// samples. Names must be valid metric and label names (the caller's constants);
// label values may hold any bytes: backslash, double quote and newline are escaped.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);

  // A histogram family's samples: `bucket_counts[i]` observations fell at or below
  // `bounds[i]` and above the bound before it; `bucket_counts` has one more entry,
  // for those above the last bound. Written cumulatively as name_bucket{le=...},
  // then name_sum (`sum`) and name_count.
  void histogram(std::string_view name, std::span<const double> bounds, std::span<const std::uint64_t> bucket_counts,
                 double sum);

 private:
  void begin(std::string_view name, std::initializer_list<Label> labels, std::string_view extra_name = {},
             std::string_view extra_value = {});
  std::string& out_;
};

}  // namespace metrics
