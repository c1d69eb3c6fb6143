/*
 * Keeps pointers to fields in a vector sorted by key, which lookups search by halves. Copying an
 * owning object shares its map; copying one that only points elsewhere gathers the fields into a
 * new map, so the copy stands alone.
 */
#include "clog/fields.h"

#include <algorithm>
#include <stdexcept>

namespace clog {
namespace {

bool KeyBefore(const Field* field, std::string_view key) { return field->first < key; }

}  // namespace

Fields::Fields(std::shared_ptr<const std::map<std::string, FieldValue>> fields)
    : owned_(std::move(fields)) {
  if (!owned_) return;
  sorted_.reserve(owned_->size());
  for (const Field& field : *owned_) sorted_.push_back(&field);
}

Fields::Fields(std::initializer_list<Field> fields)
    : Fields(std::make_shared<const std::map<std::string, FieldValue>>(fields)) {}

Fields::Fields(const Fields& other)
    : Fields(other.owned_ ? other.owned_
                          : std::make_shared<const std::map<std::string, FieldValue>>(
                                other.begin(), other.end())) {}

Fields& Fields::operator=(const Fields& other) {
  // The temporary picks the move assignment, so this does not call itself.
  if (this != &other) *this = Fields(other);
  return *this;
}

Fields Fields::With(const Field& field) const {
  // A plain merge: entries hold a handful of fields, so a scan beats a binary search.
  const size_t n = sorted_.size();
  Fields out;
  out.sorted_.reserve(n + 1);
  size_t i = 0;
  for (; i < n && sorted_[i]->first < field.first; ++i) out.sorted_.push_back(sorted_[i]);
  // The address is stored, not a copy, so `field` must not be a temporary.
  out.sorted_.push_back(&field);
  // An old field of the same key is skipped: adding b to a, b, c gives a, the new b, c.
  if (i < n && sorted_[i]->first == field.first) ++i;
  for (; i < n; ++i) out.sorted_.push_back(sorted_[i]);
  return out;
}

Fields::const_iterator Fields::find(std::string_view key) const {
  auto at = std::lower_bound(sorted_.begin(), sorted_.end(), key, KeyBefore);
  if (at == sorted_.end() || (*at)->first != key) return end();
  return const_iterator(&*at);
}

const FieldValue& Fields::at(std::string_view key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("clog::Fields::at");
  return it->second;
}

}  // namespace clog
