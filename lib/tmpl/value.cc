#include "lib/tmpl/value.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tmpl {

int StructType::find(std::string_view field) const noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == field) return static_cast<int>(i);
  return -1;
}

int StructType::find_and_hint(std::string_view field, std::atomic<std::uint8_t>& hint) const noexcept {
  const int i = find(field);
  if (i >= 0 && i < 255) hint.store(static_cast<std::uint8_t>(i + 1), std::memory_order_relaxed);
  return i;
}

namespace {

// Whether the keys ascend strictly in byte order.
bool entries_sorted(std::span<const Value::Entry> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (!(entries[i - 1].key.as_text() < entries[i].key.as_text())) return false;
  return true;
}

// Owned arrays are allocated with new[] and adopted by the value.
template <class T>
T* adopt(std::vector<T>& items) {
  auto array = std::make_unique<T[]>(items.size());
  std::move(items.begin(), items.end(), array.get());
  return array.release();
}

}  // namespace

Value Value::text(std::string_view s) {
  Value v;
  v.kind_ = Kind::text;
  v.owned_ = true;
  char* p = new char[s.size() + 1];
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  v.ptr_ = p;
  v.size_ = s.size();
  return v;
}

Value Value::list(std::vector<Value> items, const Type* type) {
  Value v;
  v.kind_ = Kind::list;
  v.owned_ = true;
  v.type_ = type;
  v.size_ = items.size();
  v.ptr_ = adopt(items);
  return v;
}

Value Value::map(std::vector<Entry> entries, const Type* type) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key.as_text() < b.key.as_text(); });
  auto last = std::unique(entries.begin(), entries.end(),
                          [](const Entry& a, const Entry& b) { return a.key.as_text() == b.key.as_text(); });
  entries.erase(last, entries.end());
  Value v;
  v.kind_ = Kind::map;
  v.owned_ = true;
  v.type_ = type;
  v.size_ = entries.size();
  v.ptr_ = adopt(entries);
  return v;
}

Value Value::map_view(std::span<const Entry> entries, const Type* type) noexcept {
  Value v;
  v.kind_ = Kind::map;
  v.type_ = type;
  v.ptr_ = entries.data();
  v.size_ = entries.size();
  v.sorted_ = entries_sorted(entries);
  return v;
}

Value Value::structure(const StructType& type, std::vector<Value> fields) {
  fields.resize(type.fields.size());
  Value v;
  v.kind_ = Kind::structure;
  v.owned_ = true;
  v.type_ = &type;
  v.size_ = fields.size();
  v.ptr_ = adopt(fields);
  return v;
}

Value Value::structure_view(const StructType& type, std::span<const Value> fields) noexcept {
  Value v;
  v.kind_ = Kind::structure;
  v.type_ = &type;
  v.ptr_ = fields.data();
  v.size_ = std::min(fields.size(), type.fields.size());
  return v;
}

Value Value::zero(const Type* type) noexcept {
  Value v;
  if (type == nullptr || type->kind == Kind::structure) return v;
  v.kind_ = type->kind;
  v.type_ = type;
  if (v.kind_ == Kind::list || v.kind_ == Kind::map) v.ptr_ = &nil_items_;
  return v;
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  if (!other.owned_) {  // a scalar or a view: the fields are the whole copy
    release();
    kind_ = other.kind_;
    owned_ = false;
    sorted_ = other.sorted_;
    type_ = other.type_;
    size_ = other.size_;
    i_ = other.i_;
    return *this;
  }
  Value copy(other);
  *this = std::move(copy);
  return *this;
}

void Value::copy_from(const Value& other) {
  kind_ = other.kind_;
  sorted_ = other.sorted_;
  type_ = other.type_;
  size_ = other.size_;
  i_ = other.i_;
  owned_ = false;
  if (!other.owned_) return;
  switch (other.kind_) {
    case Kind::text: {
      Value t = text(other.as_text());
      ptr_ = t.ptr_;
      t.owned_ = false;
      break;
    }
    case Kind::list:
    case Kind::structure: {
      auto array = std::make_unique<Value[]>(size_);
      std::copy_n(other.as_list().data(), size_, array.get());
      ptr_ = array.release();
      break;
    }
    case Kind::map: {
      auto array = std::make_unique<Entry[]>(size_);
      std::copy_n(other.as_map().data(), size_, array.get());
      ptr_ = array.release();
      break;
    }
    default:
      return;
  }
  owned_ = true;
}

void Value::free_storage() noexcept {
  switch (kind_) {
    case Kind::text:
      delete[] static_cast<const char*>(ptr_);
      break;
    case Kind::list:
    case Kind::structure:
      delete[] static_cast<const Value*>(ptr_);
      break;
    case Kind::map:
      delete[] static_cast<const Entry*>(ptr_);
      break;
    default:
      break;
  }
  owned_ = false;
}

const Value* Value::find(std::string_view key) const noexcept {
  auto entries = as_map();
  if (sorted_) {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const Entry& e, std::string_view k) { return e.key.as_text() < k; });
    return it != entries.end() && it->key.as_text() == key ? &it->value : nullptr;
  }
  for (const Entry& e : entries)
    if (e.key.as_text() == key) return &e.value;
  return nullptr;
}

Value Value::view() const noexcept {
  Value v;
  v.kind_ = kind_;
  v.sorted_ = sorted_;
  v.type_ = type_;
  v.size_ = size_;
  v.i_ = i_;
  return v;
}

}  // namespace tmpl
