// The fields of a log entry or line: sorted by key, each key once, read as a const std::map from
// key to value is read (iteration in key order, find, contains, at, size).
//
// Fields either own their values or point into values owned elsewhere; entries build the
// second kind, so that adding a field copies pointers instead of every key and value. A copy
// always owns its values, so it may outlive what it was copied from.
//
// Thread-safety: immutable once built; may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace clog {

class LogEntry;

// A field value: text, integer, floating-point number or flag. Texts are what most fields
// hold; numbers keep their JSON type in JSON lines.
using FieldValue = std::variant<std::string, int64_t, double, bool>;
// A key and its value, as a std::map of fields holds them.
using Field = std::pair<const std::string, FieldValue>;

class Fields {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;

    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class Fields;
    explicit const_iterator(const Field* const* at) : at_(at) {}
    const Field* const* at_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = Field;
  using size_type = size_t;

  Fields() = default;
  // Owning: shares the map (nullptr: no fields).
  explicit Fields(std::shared_ptr<const std::map<std::string, FieldValue>> fields);
  // Owning; of a key given twice the first value stays, as in a std::map built from the list.
  Fields(std::initializer_list<Field> fields);
  Fields(const Fields& other);
  Fields& operator=(const Fields& other);
  Fields(Fields&&) noexcept = default;
  Fields& operator=(Fields&&) noexcept = default;

  const_iterator begin() const { return const_iterator(sorted_.data()); }
  const_iterator end() const { return const_iterator(sorted_.data() + sorted_.size()); }
  size_t size() const { return sorted_.size(); }
  bool empty() const { return sorted_.empty(); }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of the key; throws std::out_of_range when there is none, as std::map::at does.
  const FieldValue& at(std::string_view key) const;

 private:
  friend class LogEntry;

  // These fields with `field` added in its place, replacing the field of its key. The result
  // points into `field` and into these fields' values: both must outlive it.
  Fields With(const Field& field) const;

  std::vector<const Field*> sorted_;  // by key
  // The values when these fields own them; null when they point into values owned elsewhere.
  std::shared_ptr<const std::map<std::string, FieldValue>> owned_;
};

}  // namespace clog
