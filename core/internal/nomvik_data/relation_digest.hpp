// The relation fingerprint gathered row by row, for readers that see each row
// of a table once and never hold the table.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/json.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/string_set.hpp"

namespace nomvik_data {

// The relation fingerprint of a valid table gathered row by row, for
// readers that see each row once: add every row, then finish.
class SampleRelationDigest {
 public:
  void add(const SampleRelation& row);
  std::string finish();

 private:
  struct Row {
    std::string_view observation;
    std::string_view text;  // the row's compact text, in texts_
  };
  json::Writer scratch_;
  std::vector<Row> rows_;
  StringArena observations_{std::size_t{1} << 20};
  // Blocks that never move: a large table's text is tens of megabytes, and
  // one growing buffer would be copied over and over and touch twice the
  // fresh memory.
  StringArena texts_{std::size_t{4} << 20};
};

// The hex SHA-256 of a text written in pieces: `write(w, spill)` appends the
// text to w and calls spill() now and then (between rows), which hands the
// buffer over once it holds a piece's worth. With `two_threads`, the writing
// runs on a second thread while the calling thread digests the pieces, and
// the memory held is a few pieces whatever the text's size. An exception
// thrown by `write` comes out of this call.
std::string digest_of_written_text(bool two_threads,
                                   const std::function<void(json::Writer&, const std::function<void()>&)>& write);

}  // namespace nomvik_data
