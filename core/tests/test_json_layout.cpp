// A vector read with a known array layout (reserved at once, its second part
// read on a second thread) must give exactly what the plain reading gives:
// the same elements, or the same first failure with its message and
// position, wherever in the array the fault lies, and even when the layout
// does not describe the text.
#include <cstdint>
#include <string>
#include <vector>

#include "nomvik_data/json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace {

struct Element {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::uint32_t> parts;
  friend bool operator==(const Element&, const Element&) = default;
};

}  // namespace

template <>
struct nomvik_data::json::RecordInfo<Element> {
  static constexpr std::string_view name = "Element";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto members = std::make_tuple(member("id", &Element::id), member("name", &Element::name),
                                                  member("parts", &Element::parts, kDefault));
};

namespace {

// The outcome as text: the elements written back, or the error with its
// position, and where the reader stopped.
std::string outcome(json::Reader& r, bool ok, const std::vector<Element>& out) {
  if (!ok) return "error: " + std::move(r).error().display();
  json::Writer w;
  json::write(w, out);
  return w.take() + " then " + std::to_string(r.index());
}

std::string read_plain(const std::string& text) {
  json::Reader r(text);
  std::vector<Element> out;
  const bool ok = json::Codec<std::vector<Element>>::read(r, out);
  return outcome(r, ok, out);
}

std::string read_with(const std::string& text, const json::Reader::ArrayLayout& layout) {
  json::Reader r(text);
  r.expect_array(layout);
  std::vector<Element> out;
  const bool ok = json::Codec<std::vector<Element>>::read(r, out);
  return outcome(r, ok, out);
}

// An array of n elements, element `broken` replaced by `fault`; the offsets
// where each element starts are returned through `starts`.
std::string array_text(int n, int broken, const std::string& fault, std::vector<std::size_t>& starts) {
  std::string t = " [";
  starts.clear();
  for (int k = 0; k < n; ++k) {
    if (k) t += k % 3 ? "," : " ,\n ";
    starts.push_back(t.size());
    if (k == broken) {
      t += fault;
    } else {
      t += "{\"id\":" + std::to_string(k) + ",\"name\":\"e\\u00e9" + std::to_string(k) + "\"";
      if (k % 4 == 0) t += ",\"parts\":[1,2," + std::to_string(k) + "]";
      t += "}";
    }
  }
  t += " ] ";
  return t;
}

json::Reader::ArrayLayout layout_of(const std::string& text, const std::vector<std::size_t>& starts, std::size_t split) {
  json::Reader::ArrayLayout layout;
  layout.at = text.find('[');
  layout.close_at = text.rfind(']');
  layout.count = starts.size();
  layout.split = split;
  layout.split_at = starts[split];
  return layout;
}

}  // namespace

int main() {
  const int n = 40;
  const std::vector<std::string> faults = {
      R"({"id":"x","name":"a"})",       // a type fault
      R"({"id":1})",                    // a missing member
      R"({"id":1,"name":"a","what":0})", // an unknown member
      R"({"id":1,"name":"a",})",        // a syntax fault inside the element
      R"(7)",                           // not a record at all
  };
  std::vector<std::size_t> starts;
  // Faults before, at and after the split, and none.
  for (const std::string& fault : faults) {
    for (int broken : {-1, 0, 19, 20, 21, 39}) {
      const std::string text = array_text(n, broken, fault, starts);
      for (std::size_t split : {1, 20, 39}) {
        const std::string where = "fault " + fault + " at " + std::to_string(broken) + ", split " + std::to_string(split);
        CHECK_EQ(read_with(text, layout_of(text, starts, split)), read_plain(text), where);
      }
    }
  }
  {
    const std::string text = array_text(n, -1, "", starts);
    CHECK_MSG(read_plain(text).starts_with("[{\"id\":0"), read_plain(text));
    // Layouts that do not describe the text: the reading still gives the
    // text's own outcome.
    json::Reader::ArrayLayout more = layout_of(text, starts, 20);
    more.count = 60;
    CHECK_EQ(read_with(text, more), read_plain(text), "layout counts more elements than there are");
    json::Reader::ArrayLayout fewer = layout_of(text, starts, 20);
    fewer.count = 30;
    CHECK_EQ(read_with(text, fewer), read_plain(text), "layout counts fewer elements than there are");
    json::Reader::ArrayLayout early = layout_of(text, starts, 20);
    early.split = 50;
    early.count = 60;
    CHECK_EQ(read_with(text, early), read_plain(text), "layout splits after the last element");
    json::Reader::ArrayLayout off = layout_of(text, starts, 20);
    off.split_at = starts[20] + 1;
    CHECK_EQ(read_with(text, off), read_plain(text), "layout's split point is not an element's start");
    json::Reader::ArrayLayout close = layout_of(text, starts, 20);
    close.close_at -= 1;
    CHECK_EQ(read_with(text, close), read_plain(text), "layout's close is not the array's");
  }
  {
    // Trailing faults after the last element are met by the closing check.
    for (const char* tail : {" ,] ", " , ", "", " }"}) {
      std::string text = array_text(n, -1, "", starts);
      text = text.substr(0, text.rfind(']')) + tail;
      json::Reader::ArrayLayout layout = layout_of(text, starts, 20);
      layout.close_at = text.size();
      CHECK_EQ(read_with(text, layout), read_plain(text), std::string("array ending in `") + tail + "`");
    }
  }
  return test_summary();
}
