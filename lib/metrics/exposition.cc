/*
 * Formats metrics as text lines appended to one string. Each sample line is a name with its labels
 * from begin(), then a number and a newline; histogram() builds its lines from the same pieces.
 * The order of calls is not checked: the caller writes family() before the samples of that name.
 */
#include "lib/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace metrics {
namespace {

// Label values stand between double quotes and pass true; help text runs to the end of its line
// and passes false, which leaves quotes as they are.
void append_escaped(std::string& out, std::string_view value, bool quote_too) {
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote_too)
      out += "\\\"";
    else
      out += c;
  }
}

// Shortest fixed-point text that reads back as the same double (so a bucket bound is
// le="0.0001", the spelling queries use, never "1e-04"); the format's own words for
// the values that are not finite.
void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];  // the longest fixed-point double has 309 digits before the point
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

template <class N>
void append_integer(std::string& out, N v) {
  // The longest value has 20 characters: 20 digits unsigned, or a minus sign and 19 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// The extra label comes last and its value is not escaped; histogram() passes number text there.
void TextWriter::begin(std::string_view name, std::initializer_list<Label> labels, std::string_view extra_name,
                       std::string_view extra_value) {
  out_ += name;
  if (labels.size() == 0 && extra_name.empty()) {
    out_ += ' ';
    return;
  }
  // At least one label follows here, so the brace is opened by the first one and the closing brace
  // below has its partner.
  char sep = '{';
  for (const auto& [label, value] : labels) {
    out_ += sep;
    out_ += label;
    out_ += "=\"";
    append_escaped(out_, value, true);
    out_ += '"';
    sep = ',';
  }
  if (!extra_name.empty()) {
    out_ += sep;
    out_ += extra_name;
    out_ += "=\"";
    out_ += extra_value;
    out_ += '"';
  }
  out_ += "} ";
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  begin(name, labels);
  append_integer(out_, value);
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value) {
  begin(name, labels);
  append_integer(out_, value);
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  begin(name, labels);
  append_double(out_, value);
  out_ += '\n';
}

void TextWriter::histogram(std::string_view name, std::span<const double> bounds,
                           std::span<const std::uint64_t> bucket_counts, double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bucket_counts.size(); ++i) {
    // Counts 2, 0, 5 and 1 are written as 2, 2, 7 and 8.
    cumulative += bucket_counts[i];
    std::string le;
    append_double(le, i < bounds.size() ? bounds[i] : INFINITY);
    begin(bucket, {}, "le", le);
    append_integer(out_, cumulative);
    out_ += '\n';
  }
  sample(std::string(name) + "_sum", {}, sum);
  // The running total now equals the last bucket written, so the two agree.
  sample(std::string(name) + "_count", {}, cumulative);
}

}  // namespace metrics
