/*
 * Runs the value-level built-ins of the template language: call_builtin picks the function, and
 * helpers do the indexing, slicing, measuring and comparing. A helper that can fail returns true
 * with its outcome in an out parameter, or false with `error` filled in, and call_builtin hands
 * that on unchanged. Arguments are read by position without a count check for most functions, so a
 * caller must apply arity first. Values taken out of an argument follow its ownership: a borrowed
 * argument gives views into the same data, an owned one gives copies.
 */
#include "lib/tmpl/funcs.h"

#include "lib/tmpl/format.h"

namespace tmpl {

namespace {

using Kind = Value::Kind;

// A sub-value of `parent`: borrowed when the parent is, copied when the parent owns it.
Value child(const Value& parent, const Value& c) { return parent.owned() ? c : c.view(); }

// Classes of values for comparison. Two values of one class can be tested for equality directly,
// and the two integer classes can be mixed with a sign check. Nil, lists, maps and structures all
// count as invalid, so code that meets invalid has to look at the value again to tell them apart.
enum class Basic { invalid, boolean, integer, unsigned_integer, floating, text };

Basic basic_kind(const Value& v) {
  switch (v.kind()) {
    case Kind::boolean:
      return Basic::boolean;
    case Kind::int64:
      return Basic::integer;
    case Kind::uint64:
      return Basic::unsigned_integer;
    case Kind::float64:
      return Basic::floating;
    case Kind::text:
      return Basic::text;
    default:
      return Basic::invalid;
  }
}

// Turns a template index into an offset. The bound is inclusive, because a slice may start or end
// at the length, so index has to refuse `x == cap` by itself. With 3 elements, 3 passes here and 4
// gives "index out of range: 4".
bool index_arg(const Value& index, std::size_t cap, std::size_t& out, std::string& error) {
  std::int64_t x;
  switch (index.kind()) {
    case Kind::int64:
      x = index.as_int();
      break;
    case Kind::uint64:
      // A uint64 above the int64 maximum turns negative here and is then refused by the `x < 0`
      // test.
      x = static_cast<std::int64_t>(index.as_uint());
      break;
    case Kind::nil:
      error = "cannot index slice/array with nil";
      return false;
    default:
      error = "cannot index slice/array with type " + type_name(index);
      return false;
  }
  if (x < 0 || static_cast<std::uint64_t>(x) > cap) {
    error = "index out of range: " + std::to_string(x);
    return false;
  }
  out = static_cast<std::size_t>(x);
  return true;
}

// Walks down one level per index: with `index m "a" 2`, "a" is looked up in m and then element 2
// is taken from what was found. `item` holds the current level, so without indexes the first
// argument itself is the result. `result` is written only after every step has succeeded.
bool index(std::span<const Value> args, Value& result, std::string& error) {
  Value item = args[0].owned() ? args[0] : args[0].view();
  if (item.is_nil()) {
    error = "index of untyped nil";
    return false;
  }
  for (const Value& idx : args.subspan(1)) {
    // An earlier step may have produced nil, which cannot be indexed further.
    if (item.is_nil()) {
      error = "index of nil pointer";
      return false;
    }
    std::size_t x;
    switch (item.kind()) {
      case Kind::list:
      case Kind::text: {
        std::size_t n = item.kind() == Kind::list ? item.as_list().size() : item.as_text().size();
        if (!index_arg(idx, n, x, error)) return false;
        if (x == n) {  // Go 1.19 checks only x > len and leaves this one to reflect
          error =
              item.kind() == Kind::list ? "reflect: slice index out of range" : "reflect: string index out of range";
          return false;
        }
        // `next` is complete before `item` is overwritten, because the element is read from
        // storage that `item` may own. An element of a text is a single byte, cast to unsigned so
        // that bytes from 0x80 up do not become negative.
        Value next = item.kind() == Kind::list ? child(item, item.as_list()[x])
                                               : Value(static_cast<std::uint8_t>(item.as_text()[x]));
        item = std::move(next);
        break;
      }
      case Kind::map: {
        // Keys are texts only; a number is refused, not converted.
        if (idx.kind() != Kind::text) {
          error = idx.is_nil() ? "value is nil; should be of type string"
                               : "value has type " + type_name(idx) + "; should be string";
          return false;
        }
        // A missing key gives the element type's zero value, as a Go map does.
        const Value* v = item.find(idx.as_text());
        Value next = v ? child(item, *v) : Value::zero(item.type() ? item.type()->elem : nullptr);
        item = std::move(next);
        break;
      }
      default:
        error = "can't index item of type " + type_name(item);
        return false;
    }
  }
  result = std::move(item);
  return true;
}

// Accepts zero to three indexes for a list and up to two for a text. Text offsets count bytes, so
// a cut can fall inside a multi-byte character.
bool slice(std::span<const Value> args, Value& result, std::string& error) {
  const Value& item = args[0];
  auto indexes = args.subspan(1);
  if (item.is_nil()) {
    error = "slice of untyped nil";
    return false;
  }
  if (indexes.size() > 3) {
    error = "too many slice indexes: " + std::to_string(indexes.size());
    return false;
  }
  std::size_t len;
  if (item.kind() == Kind::text) {
    if (indexes.size() == 3) {
      error = "cannot 3-index slice a string";
      return false;
    }
    len = item.as_text().size();
  } else if (item.kind() == Kind::list) {
    len = item.as_list().size();
  } else {
    error = "can't slice item of type " + type_name(item);
    return false;
  }
  // Defaults for omitted indexes. With 5 elements and the single index 2 this becomes {2, 5, 5},
  // which selects elements 2 to 4.
  std::size_t idx[3] = {0, len, len};
  for (std::size_t i = 0; i < indexes.size(); ++i)
    if (!index_arg(indexes[i], len, idx[i], error)) return false;
  // Neighbouring indexes must not decrease. The lower limit of 2 gets the start and end compared
  // even when one or none was given; the third index joins only when present. Without this check
  // `idx[1] - idx[0]` below could wrap around.
  for (std::size_t i = 0; i + 1 < std::max<std::size_t>(indexes.size(), 2); ++i) {
    if (idx[i] > idx[i + 1]) {
      error = "invalid slice index: " + std::to_string(idx[i]) + " > " + std::to_string(idx[i + 1]);
      return false;
    }
  }
  if (item.kind() == Kind::text) {
    auto s = item.as_text().substr(idx[0], idx[1] - idx[0]);
    result = item.owned() ? Value::text(s) : Value::text_view(s);
  } else if (item.nil_storage()) {
    result = Value::zero(item.type());  // slicing a nil slice gives a nil slice
  } else {
    auto s = item.as_list().subspan(idx[0], idx[1] - idx[0]);
    // An owned list has its selected elements copied, since a view would point into storage that
    // belongs to the argument. The list type is passed on either way.
    result = item.owned() ? Value::list(std::vector<Value>(s.begin(), s.end()), item.type())
                          : Value::list_view(s, item.type());
  }
  return true;
}

// The length of a text is its byte count, so "é" in UTF-8 has length 2.
bool length(const Value& item, Value& result, std::string& error) {
  switch (item.kind()) {
    case Kind::text:
      result = Value(static_cast<std::int64_t>(item.as_text().size()));
      return true;
    case Kind::list:
      result = Value(static_cast<std::int64_t>(item.as_list().size()));
      return true;
    case Kind::map:
      result = Value(static_cast<std::int64_t>(item.as_map().size()));
      return true;
    case Kind::nil:
      error = "len of nil pointer";
      return false;
    default:
      error = "len of type " + type_name(item);
      return false;
  }
}

// eq of two values; false with `error` set when they cannot be compared.
bool equal(const Value& a, const Value& b, bool& truth_out, std::string& error) {
  Basic k1 = basic_kind(a), k2 = basic_kind(b);
  truth_out = false;
  if (k1 != k2) {
    if (k1 == Basic::integer && k2 == Basic::unsigned_integer) {
      // The sign test must come first: cast to unsigned, -1 would become 18446744073709551615 and
      // match that uint64.
      truth_out = a.as_int() >= 0 && static_cast<std::uint64_t>(a.as_int()) == b.as_uint();
    } else if (k1 == Basic::unsigned_integer && k2 == Basic::integer) {
      truth_out = b.as_int() >= 0 && a.as_uint() == static_cast<std::uint64_t>(b.as_int());
    } else if (!a.is_nil() && !b.is_nil()) {
      error = "incompatible types for comparison";
      return false;
    }
    // Nil against a boolean, number or text ends here as plain false, without an error.
    return true;
  }
  switch (k1) {
    case Basic::boolean:
      truth_out = a.as_bool() == b.as_bool();
      return true;
    case Basic::integer:
      truth_out = a.as_int() == b.as_int();
      return true;
    case Basic::unsigned_integer:
      truth_out = a.as_uint() == b.as_uint();
      return true;
    case Basic::floating:
      truth_out = a.as_float() == b.as_float();
      return true;
    case Basic::text:
      truth_out = a.as_text() == b.as_text();
      return true;
    case Basic::invalid:
      break;
  }
  // From here on both values are of class invalid. Nil equals only nil, and a list or map compared
  // with nil is false, not an error.
  if (a.is_nil() || b.is_nil()) {
    truth_out = a.is_nil() && b.is_nil();
    if (a.kind() != b.kind() && !a.is_nil() && !b.is_nil()) return error = "incompatible types for comparison", false;
    return true;
  }
  if (a.kind() != b.kind()) {
    error = "incompatible types for comparison";
    return false;
  }
  // Two lists, two maps or two structures have no equality, so the message shows the second
  // operand and its type.
  std::string shown;
  append_print(shown, b);
  error = "non-comparable type " + shown + ": " + type_name(b);
  return false;
}

// Strict order for numbers and texts. Booleans can be equal but have no order, so they are refused
// along with nil, lists, maps and structures.
bool less(const Value& a, const Value& b, bool& truth_out, std::string& error) {
  Basic k1 = basic_kind(a), k2 = basic_kind(b);
  if (k1 == Basic::invalid || k2 == Basic::invalid) {
    error = "invalid type for comparison";
    return false;
  }
  if (k1 != k2) {
    if (k1 == Basic::integer && k2 == Basic::unsigned_integer) {
      // A negative integer is below every unsigned one, so -1 against 5 is decided by the sign
      // alone. The cast then sees only values it keeps unchanged.
      truth_out = a.as_int() < 0 || static_cast<std::uint64_t>(a.as_int()) < b.as_uint();
    } else if (k1 == Basic::unsigned_integer && k2 == Basic::integer) {
      truth_out = b.as_int() >= 0 && a.as_uint() < static_cast<std::uint64_t>(b.as_int());
    } else {
      error = "incompatible types for comparison";
      return false;
    }
    return true;
  }
  switch (k1) {
    case Basic::boolean:
      error = "invalid type for comparison";
      return false;
    case Basic::integer:
      truth_out = a.as_int() < b.as_int();
      return true;
    case Basic::unsigned_integer:
      truth_out = a.as_uint() < b.as_uint();
      return true;
    case Basic::floating:
      truth_out = a.as_float() < b.as_float();
      return true;
    case Basic::text:
      truth_out = a.as_text() < b.as_text();
      return true;
    case Basic::invalid:
      break;
  }
  return false;
}

// Builds all six comparisons from equal and less, so the rules for mixed types live in those two
// alone.
bool compare(Func f, std::span<const Value> args, Value& result, std::string& error) {
  bool t = false;
  if (f == Func::eq) {
    // arity lets eq through with one argument, so a missing second one is reported here.
    if (args.size() < 2) {
      error = "missing argument for comparison";
      return false;
    }
    // Stops at the first match, and later arguments are not looked at: `eq 1 1 "a"` is true, while
    // `eq 1 "a" 1` fails on the text.
    for (const Value& b : args.subspan(1)) {
      if (!equal(args[0], b, t, error)) return false;
      if (t) break;
    }
    result = Value(t);
    return true;
  }
  bool lt = false, eq = false;
  if (f == Func::ne) {
    if (!equal(args[0], args[1], eq, error)) return false;
    result = Value(!eq);
    return true;
  }
  if (!less(args[0], args[1], lt, error)) return false;
  if (f == Func::lt || f == Func::ge) {
    result = Value(f == Func::lt ? lt : !lt);
    return true;
  }
  // le and gt need equality only when less said no. For 2 and 2, `lt` is false and `eq` true, so
  // le gives true and gt, its negation, false.
  if (!lt && !equal(args[0], args[1], eq, error)) return false;
  result = Value(f == Func::le ? (lt || eq) : !(lt || eq));
  return true;
}

}  // namespace

// The minimum covers the arguments that call_builtin and its helpers read by position. A new
// function that reads args[0] needs a case here, since the default promises no arguments at all.
Arity arity(Func f) noexcept {
  switch (f) {
    case Func::not_:
    case Func::len:
      return {1, false};
    case Func::ne:
    case Func::lt:
    case Func::le:
    case Func::gt:
    case Func::ge:
      return {2, false};
    case Func::and_:
    case Func::or_:
    case Func::index:
    case Func::slice:
    case Func::printf:
    case Func::eq:
    case Func::call:
      return {1, true};
    default:
      return {0, true};
  }
}

bool truth(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::nil:
      return false;
    case Kind::boolean:
      return v.as_bool();
    case Kind::int64:
      return v.as_int() != 0;
    case Kind::uint64:
      return v.as_uint() != 0;
    case Kind::float64:
      return v.as_float() != 0;
    case Kind::text:
      return !v.as_text().empty();
    case Kind::list:
      return !v.as_list().empty();
    case Kind::map:
      return !v.as_map().empty();
    case Kind::structure:
      return true;
  }
  return false;
}

// Expects an argument count that arity accepts. printf also needs a text as its first argument,
// because that is read as the format.
bool call_builtin(Func f, std::span<const Value> args, Value& result, std::string& error) {
  switch (f) {
    case Func::not_:
      result = Value(!truth(args[0]));
      return true;
    case Func::len:
      return length(args[0], result, error);
    case Func::index:
      return index(args, result, error);
    case Func::slice:
      return slice(args, result, error);
    case Func::eq:
    case Func::ne:
    case Func::lt:
    case Func::le:
    case Func::gt:
    case Func::ge:
      return compare(f, args, result, error);
    case Func::print:
    case Func::println:
    case Func::printf: {
      std::string s;
      if (f == Func::print)
        append_sprint(s, args);
      else if (f == Func::println)
        append_sprintln(s, args);
      else
        append_sprintf(s, args[0].as_text(), args.subspan(1));
      result = Value::text(s);
      return true;
    }
    // No kind of Value holds a function, so call can only fail; its argument just shapes the
    // message.
    case Func::call:
      error = args[0].is_nil() ? "call of nil" : "non-function of type " + type_name(args[0]);
      return false;
    default:
      error = "internal error: " + std::string(function_name(f)) + " is not a value function";
      return false;
  }
}

}  // namespace tmpl
