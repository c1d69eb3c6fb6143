// Text for a terminal: columns aligned under a header, and stored texts made safe to show.
//
// What the outbox holds came from payment partners, so a text is never written to a terminal
// as it stands: a control character could move the cursor or change the terminal's state.
//
// Thread-safety: a table belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolldesk::tools::outbox {

class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header);

  // Numbers read better aligned to the right.
  void AlignRight(size_t column);
  // Cells are shown with their unprintable characters escaped; missing cells are empty.
  void AddRow(std::vector<std::string> cells);
  bool empty() const { return rows_.empty(); }

  // The header and the rows, columns two blanks apart, each line without trailing blanks.
  std::string Render() const;

 private:
  std::vector<std::string> header_;
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace tolldesk::tools::outbox
