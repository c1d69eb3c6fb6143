/*
 * Lays out text columns in two passes. AddRow escapes the cells as it stores them, so Render
 * measures the same text that it writes. Render takes the widest cell of each column over header
 * and rows first; padding a line before that is finished would leave columns uneven.
 */
#include "tools/outbox/text_table.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace tolldesk::tools::outbox {

namespace {

// Terminal columns taken by a printable text: one for each character.
size_t Width(std::string_view s) {
  // Skips UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, two bytes, and counts once.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

TextTable::TextTable(std::vector<std::string> header)
    : header_(std::move(header)), right_(header_.size(), false) {}

void TextTable::AlignRight(size_t column) {
  if (column < right_.size()) right_[column] = true;
}

void TextTable::AddRow(std::vector<std::string> cells) {
  // Pads or cuts the row to the header's length, because Render indexes `widths` and `right_` by
  // cell.
  cells.resize(header_.size());
  for (std::string& cell : cells) cell = base::EscapeUnprintable(cell, /*keep_layout=*/false);
  rows_.push_back(std::move(cells));
}

std::string TextTable::Render() const {
  std::vector<size_t> widths(header_.size(), 0);
  const auto measure = [&](const std::vector<std::string>& row) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);

  std::string out;
  const auto write = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      const std::string pad(widths[c] - Width(row[c]), ' ');
      line += right_[c] ? pad + row[c] : row[c] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  };
  write(header_);
  for (const auto& row : rows_) write(row);
  return out;
}

}  // namespace tolldesk::tools::outbox
