/*
 * Reads and writes coordinate values as JSON tagged by a kind member, and validates the dataset
 * schema and its parts: coordinates, axes, representations, shape contracts, sources, metadata
 * schema, groups and folds. The reader accepts two forms: an object whose kind may appear among
 * its members in any position, or an array whose first element is the kind. Values are buffered
 * until the tag is known. Each validator returns the first fault found as a DataError carrying a
 * path local to the checked value, and callers wrap nested checks with NVD_TRY_WITHIN, naming the
 * member they sit under. DatasetSchema::validate runs the parts in a fixed order, gathering source
 * ids before groups and group ids before folds so their references can be checked.
 */
#include "nomvik_data/model.hpp"
#include "nomvik_data/model_json.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "nomvik_data/text.hpp"
#include "nomvik_data/json.hpp"

namespace nomvik_data {

// ===========================================================================
// JSON: coordinate values, tagged by "kind"
// ===========================================================================

namespace json {

namespace {

// A name's index here is its CoordinateKind value, so this array and the enum below must stay in
// the same order.
constexpr std::array<std::string_view, 2> kCoordinateKinds = {"explicit", "regular_grid"};
enum CoordinateKind : std::size_t { kExplicit = 0, kRegularGrid = 1 };

// What each variant is made of, in declaration order, and how the array
// form names it in a length message.
constexpr std::array<std::string_view, 1> kExplicitMembers = {"values"};
// The index of a name here is the k handed to take_regular_grid: 0 fills start and 1 fills step.
constexpr std::array<std::string_view, 2> kRegularGridMembers = {"start", "step"};
// These names appear only in the array form's too-short length message.
constexpr std::string_view kExplicitName = "struct variant CoordinateValues::Explicit";
constexpr std::string_view kRegularGridName = "struct variant CoordinateValues::RegularGrid";

// Decides which members are buffered. A key belonging to either variant is kept even if the tag
// later picks the other variant; variant_from_members then passes over it without a fault.
bool is_variant_member(std::string_view key) {
  return key == kExplicitMembers[0] || key == kRegularGridMembers[0] || key == kRegularGridMembers[1];
}

// The tag is a plain string naming a variant.
bool read_tag(Reader& r, CoordinateKind& kind) {
  // The tag must be a JSON string. Any other type fails inside read_string.
  std::string_view s;
  if (!r.read_string(s, "variant identifier")) return false;
  for (std::size_t k = 0; k < kCoordinateKinds.size(); ++k) {
    if (kCoordinateKinds[k] == s) {
      kind = static_cast<CoordinateKind>(k);
      return true;
    }
  }
  // The message lists every accepted kind, so the caller can see the choices.
  r.fail("unknown variant `" + std::string(s) + "`, expected " +
         name_list(kCoordinateKinds.data(), kCoordinateKinds.size()));
  return r.fix_position();
}

// Members met before the tag cannot be judged yet (the tag decides which
// variant they belong to), so the variant members are kept, in document
// order and with repeats, and judged once the object is closed. Any other
// member belongs to no variant and is only checked for syntax.
using Members = std::vector<std::pair<std::string, Value>>;

// Reads members until the object closes. A second kind fails at once. Variant members are only
// parsed and stored. A missing kind is reported at the closing brace, once every member has been
// read.
bool read_tagged_object(Reader& r, std::optional<CoordinateKind>& kind, Members& members) {
  bool first = true;
  while (true) {
    bool has = false;
    if (!r.map_next_key(first, has)) return false;
    if (!has) break;
    std::string_view key;
    if (!r.map_key(key)) return false;
    if (key == "kind") {
      if (kind) return r.fail("duplicate field `kind`");
      CoordinateKind k{};
      if (!r.object_colon() || !read_tag(r, k)) return false;
      kind = k;
    } else if (is_variant_member(key)) {
      // The pair is added first and the value is read into it in place. Repeats are all kept so
      // that variant_from_members can report the duplicate.
      members.emplace_back(std::string(key), Value());
      if (!r.object_colon() || !r.read_value(members.back().second)) return false;
    } else {
      // Members outside both variants are parsed for syntax and then dropped.
      if (!r.object_colon() || !r.skip_value()) return false;
    }
  }
  if (!kind) return r.fail_closing("missing field `kind`");
  return true;
}

// Array form: the tag first, then the variant's members in order.
bool read_tagged_array(Reader& r, CoordinateKind& kind, std::vector<Value>& values) {
  // An empty array fails as a missing kind. After the tag, every remaining element is read with no
  // count limit; variant_from_array judges the length later.
  bool first = true;
  bool has = false;
  if (!r.seq_next(first, has)) return false;
  if (!has) return r.fail_closing("missing field `kind`");
  if (!read_tag(r, kind)) return false;
  while (true) {
    if (!r.seq_next(first, has)) return false;
    if (!has) return true;
    values.emplace_back();
    if (!r.read_value(values.back())) return false;
  }
}

// Builds one member of a variant from its value; false with the reader
// failed otherwise.
bool take_explicit(Reader& r, std::size_t, Value& v, ExplicitCoordinates& out) {
  // The index is not needed because the variant has one member. The array is moved out of the
  // buffered value, which is not read again.
  if (!v.is_array()) return r.fail("invalid type: " + describe_value(v) + ", expected a sequence");
  out.values = std::move(v.as_array());
  return true;
}

// Integers are accepted too, since any JSON number passes is_number and is converted with
// to_double.
bool take_regular_grid(Reader& r, std::size_t k, Value& v, RegularGridCoordinates& out) {
  if (!v.is_number()) return r.fail("invalid type: " + describe_value(v) + ", expected f64");
  (k == 0 ? out.start : out.step) = v.to_double();
  return true;
}

// The variant's members from the object form: judged in document order
// (a repeat or a wrong type, whichever comes first), then the first missing
// one in declaration order.
template <std::size_t N, class Out, class Take>
bool variant_from_members(Reader& r, Members& members, const std::array<std::string_view, N>& names, Out& out,
                          Take take) {
  // Tracks each declared member. For example, with members [values, values] for explicit, the
  // second one fails as duplicate. For regular_grid with only step, step is taken first and then
  // `start` is reported missing.
  std::array<bool, N> seen{};
  for (auto& [key, value] : members) {
    for (std::size_t k = 0; k < N; ++k) {
      if (key != names[k]) continue;
      if (seen[k]) return r.fail("duplicate field `" + key + "`");
      seen[k] = true;
      if (!take(r, k, value, out)) return false;
    }
  }
  for (std::size_t k = 0; k < N; ++k)
    if (!seen[k]) return r.fail("missing field `" + std::string(names[k]) + "`");
  return true;
}

// The variant's members from the array form: positional, all required, no
// surplus.
template <std::size_t N, class Out, class Take>
bool variant_from_array(Reader& r, std::vector<Value>& values, std::string_view variant_name, Out& out, Take take) {
  // Lengths in messages leave out the tag. For example, ["regular_grid", 0.5] has one value, so at
  // k=1 it fails with "invalid length 1, expected struct variant CoordinateValues::RegularGrid
  // with 2 elements". ["explicit", [1], [2]] has two values and gives "invalid length 2, expected
  // 1 element in sequence".
  for (std::size_t k = 0; k < N; ++k) {
    if (k >= values.size())
      return r.fail("invalid length " + std::to_string(k) + ", expected " + std::string(variant_name) + " with " +
                    std::to_string(N) + (N == 1 ? " element" : " elements"));
    if (!take(r, k, values[k], out)) return false;
  }
  if (values.size() > N)
    return r.fail("invalid length " + std::to_string(values.size()) + ", expected " + std::to_string(N) +
                  (N == 1 ? " element in sequence" : " elements in sequence"));
  return true;
}

}  // namespace

bool Codec<CoordinateValues>::read(Reader& r, CoordinateValues& out) {
  // A negative peek means the input ended before any value.
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c == '{') {
    std::optional<CoordinateKind> kind;
    Members members;
    // enter and leave bracket the container read. leave runs even when reading failed, before the
    // failure is passed on.
    if (!r.enter()) return false;
    bool ok = read_tagged_object(r, kind, members);
    r.leave();
    if (!ok) return r.abandon_map();
    if (!r.end_map()) return false;
    // Faults in the members are judged on values already taken: the
    // enclosing container positions them.
    if (*kind == kExplicit)
      return variant_from_members(r, members, kExplicitMembers, out.emplace<ExplicitCoordinates>(), take_explicit);
    return variant_from_members(r, members, kRegularGridMembers, out.emplace<RegularGridCoordinates>(),
                                take_regular_grid);
  }
  if (c == '[') {
    CoordinateKind kind{};
    std::vector<Value> values;
    if (!r.enter()) return false;
    bool ok = read_tagged_array(r, kind, values);
    r.leave();
    if (!ok) return r.abandon_seq();
    if (!r.end_seq()) return false;
    if (kind == kExplicit)
      return variant_from_array<1>(r, values, kExplicitName, out.emplace<ExplicitCoordinates>(), take_explicit);
    return variant_from_array<2>(r, values, kRegularGridName, out.emplace<RegularGridCoordinates>(),
                                 take_regular_grid);
  }
  // Anything other than an object or array, such as a number or string, is rejected here.
  return r.invalid_type("internally tagged enum CoordinateValues");
}

// Always writes the object form with kind first. The array form is accepted on read but never
// produced.
void Codec<CoordinateValues>::write(Writer& w, const CoordinateValues& v) {
  if (const auto* e = std::get_if<ExplicitCoordinates>(&v)) {
    w.raw(R"({"kind":"explicit","values":)");
    json::write(w, e->values);
  } else {
    const auto& g = std::get<RegularGridCoordinates>(v);
    w.raw(R"({"kind":"regular_grid","start":)");
    w.f64(g.start);
    w.raw(R"(,"step":)");
    w.f64(g.step);
  }
  w.raw('}');
}

}  // namespace json

// ===========================================================================
// Validation
// ===========================================================================

namespace {

// Every fault in this file is a validation error.
DataError invalid(std::string message) { return DataError::validation(std::move(message)); }

// A name as messages quote it: between backticks, exactly as it stands.
std::string q(std::string_view name) {
  // The name is not escaped, so a backtick inside it shows up as it stands.
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  out.append(name);
  out.push_back('`');
  return out;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// ---- coordinates

std::string axis_prefix(std::string_view axis) { return "axis " + q(axis) + " "; }

// Strictly increasing or strictly decreasing, the direction set by the first
// two values (two equal first values fit neither and fail in the loop).
template <class T>
bool strictly_monotonic(const std::vector<T>& xs) {
  // Zero or one value counts as monotonic. For example, [3,2,1] sets decreasing and passes.
  // [1,1,2] sets decreasing, then 1<1 is false and it fails. The comparison uses only <, so
  // callers exclude NaN first.
  if (xs.size() < 2) return true;
  const bool increasing = xs[0] < xs[1];
  for (std::size_t k = 1; k < xs.size(); ++k) {
    if (increasing ? !(xs[k - 1] < xs[k]) : !(xs[k] < xs[k - 1])) return false;
  }
  return true;
}

// Checks run in this order: dtype, known size, finite start and step, non-zero step, ordered. A
// grid holds no length of its own, which is why the axis size is required.
Status validate_regular_grid(const CoordinateSpec& c, const RegularGridCoordinates& grid, std::string_view axis,
                             std::optional<std::uint64_t> size) {
  const std::string at = axis_prefix(axis);
  if (c.dtype != CoordinateDType::Numeric)
    return invalid(at + "regular-grid coordinates require numeric dtype").at({"dtype"});
  if (!size) return invalid(at + "regular-grid coordinates require a known axis size");
  if (!std::isfinite(grid.start) || !std::isfinite(grid.step))
    return invalid(at + "regular-grid start/step must be finite").at({"values", std::isfinite(grid.start) ? "step" : "start"});
  if (grid.step == 0.0) return invalid(at + "regular-grid step must be non-zero").at({"values", "step"});
  if (!c.ordered) return invalid(at + "regular-grid coordinates are inherently ordered; set ordered=true").at({"ordered"});
  return ok_status();
}

// Every value must be a finite number before order is judged; NaN would break the < comparisons in
// strictly_monotonic.
Status validate_numeric_values(const std::vector<json::Value>& values, bool ordered, std::string_view axis) {
  std::vector<double> xs;
  xs.reserve(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const json::Value& v = values[k];
    if (!v.is_number() || !std::isfinite(v.to_double()))
      return invalid(axis_prefix(axis) + "numeric coordinate " + q(json::to_json(v)) + " is not a finite number")
          .at({k});
    xs.push_back(v.to_double());
  }
  // The order fault carries no index, because it concerns the list as a whole.
  if (ordered && !strictly_monotonic(xs)) return invalid(axis_prefix(axis) + "ordered coordinates must be strictly monotonic");
  return ok_status();
}

// The ordered flag is not consulted for categories. The set borrows views of the values, and a
// repeat is reported at its second occurrence.
Status validate_categorical_values(const std::vector<json::Value>& values, std::string_view axis) {
  std::set<std::string_view> seen;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const json::Value& v = values[k];
    if (!v.is_string() || v.as_string().empty())
      return invalid(axis_prefix(axis) + "categorical coordinate " + q(json::to_json(v)) +
                     " is not a non-empty string")
          .at({k});
    if (!seen.insert(v.as_string()).second)
      return invalid(axis_prefix(axis) + "categorical coordinate " + q(v.as_string()) + " is duplicated").at({k});
  }
  return ok_status();
}

// The stamps have a fixed width, so byte-wise string_view order matches time order, and the same
// monotonic check used for numbers applies.
Status validate_datetime_values(const std::vector<json::Value>& values, bool ordered, std::string_view axis) {
  std::vector<std::string_view> stamps;
  stamps.reserve(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const json::Value& v = values[k];
    if (!v.is_string())
      return invalid(axis_prefix(axis) + "datetime coordinate " + q(json::to_json(v)) + " is not a string").at({k});
    if (!is_canonical_utc_seconds(v.as_string()))
      return invalid(axis_prefix(axis) + "datetime coordinate " + q(v.as_string()) +
                     " is not canonical RFC 3339 UTC seconds (YYYY-MM-DDThh:mm:ssZ)")
          .at({k});
    stamps.push_back(v.as_string());
  }
  if (ordered && !strictly_monotonic(stamps))
    return invalid(axis_prefix(axis) + "ordered coordinates must be strictly monotonic");
  return ok_status();
}

// The path values.values names the coordinate's values member and then the variant's own values
// member.
Status validate_explicit(const CoordinateSpec& c, const ExplicitCoordinates& e, std::string_view axis,
                         std::optional<std::uint64_t> size) {
  const std::size_t n = e.values.size();
  // Emptiness is checked before the size, so an empty list on a sized axis reports emptiness.
  if (n == 0) return invalid(axis_prefix(axis) + "has empty explicit coordinates").at({"values", "values"});
  if (size && n != *size)
    return invalid(axis_prefix(axis) + "has " + num(n) + " coordinates for size " + num(*size)).at({"values", "values"});
  // No default branch is needed because each of the three dtypes is handled.
  switch (c.dtype) {
    case CoordinateDType::Numeric: NVD_TRY_WITHIN(validate_numeric_values(e.values, c.ordered, axis), "values", "values"); break;
    case CoordinateDType::Categorical: NVD_TRY_WITHIN(validate_categorical_values(e.values, axis), "values", "values"); break;
    case CoordinateDType::Datetime: NVD_TRY_WITHIN(validate_datetime_values(e.values, c.ordered, axis), "values", "values"); break;
  }
  return ok_status();
}

// ---- the schema's own lists

// Rules 1 to 3: the dataset is named and lists each of its samples once.
Status validate_dataset_identity(const DatasetSchema& s) {
  // The id check comes before the samples check.
  if (is_blank(s.dataset_id)) return invalid("dataset id must not be empty").at({"dataset_id"});
  if (s.sample_ids.empty()) return invalid("dataset schema must contain at least one sample").at({"sample_ids"});
  std::vector<std::string_view> ids;
  ids.reserve(s.sample_ids.size());
  for (const SampleId& id : s.sample_ids) ids.push_back(id.view());
  // A sorted copy shows whether any repeat exists. A second pass runs only in that case, to place
  // the fault.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    // Placed at the first sample, in list order, that repeats an earlier one.
    std::set<std::string_view> seen;
    std::size_t k = 0;
    while (k < s.sample_ids.size() && seen.insert(s.sample_ids[k].view()).second) ++k;
    return invalid("dataset schema contains duplicate sample ids").at({"sample_ids", k});
  }
  return ok_status();
}

// Rule 4: each source in turn, its identifier first. A source that repeats
// an earlier identifier is reported as such and not looked at further, while
// an earlier source's own defects come first. Fills `ids` with every source
// identifier for the group rules.
Status validate_sources(const std::vector<SourceDescriptor>& sources, std::set<std::string_view>& ids) {
  // The duplicate check runs before source.validate, so a repeated source's own defects are never
  // reported. The set borrows views of the ids in sources.
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const SourceDescriptor& source = sources[k];
    if (!ids.insert(source.id.view()).second)
      return invalid("duplicate source id " + q(source.id.view())).at({"sources", k, "id"});
    NVD_TRY_WITHIN(source.validate(), "sources", k);
  }
  return ok_status();
}

// Rules 5 and 6: target and metadata representations, in key order.
template <class Map>
Status validate_representations(const Map& representations, const char* member) {
  // Keys are visited in map order, and json::key_text turns each key into the path step.
  for (const auto& [key, representation] : representations)
    NVD_TRY_WITHIN(representation.validate(), member, json::key_text(key));
  return ok_status();
}

// Rule 8: groups may name any source, whatever its place in the list.
Status validate_groups(const std::vector<GroupSpec>& groups, const std::set<std::string_view>& source_ids,
                       std::set<std::string_view>& ids) {
  // Group ids are collected here for the fold rules. A group without source_id skips the reference
  // check.
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const GroupSpec& group = groups[k];
    if (!ids.insert(group.id.view()).second)
      return invalid("duplicate group id " + q(group.id.view())).at({"groups", k, "id"});
    if (group.source_id && !source_ids.contains(group.source_id->view()))
      return invalid("group " + q(group.id.view()) + " references unknown source " + q(group.source_id->view()))
          .at({"groups", k, "source_id"});
    NVD_TRY_WITHIN(group.validate(), "groups", k);
  }
  return ok_status();
}

// Rule 9: folds may name any group, whatever its place in the list.
Status validate_folds(const std::vector<FoldSpec>& folds, const std::set<std::string_view>& group_ids) {
  // Fold ids are plain strings and are only needed here, so their set stays local.
  std::set<std::string_view> ids;
  for (std::size_t k = 0; k < folds.size(); ++k) {
    const FoldSpec& fold = folds[k];
    if (!ids.insert(fold.id).second) return invalid("duplicate fold id " + q(fold.id)).at({"folds", k, "id"});
    if (fold.group_id && !group_ids.contains(fold.group_id->view()))
      return invalid("fold " + q(fold.id) + " references unknown group " + q(fold.group_id->view()))
          .at({"folds", k, "group_id"});
    NVD_TRY_WITHIN(fold.validate(), "folds", k);
  }
  return ok_status();
}

// The path ends at the blank key itself.
Status validate_metadata_keys(const json::Object& metadata, const std::string& owner) {
  for (const auto& [key, value] : metadata)
    if (is_blank(key)) return invalid(owner + " metadata contains an empty key").at({"metadata", key});
  return ok_status();
}

}  // namespace

// ---------------------------------------------------------------------------

Status CoordinateSpec::validate(std::string_view axis, std::optional<std::uint64_t> size, bool variable) const {
  // Variable axes are refused before the kind of values is looked at.
  if (variable) return invalid(axis_prefix(axis) + "cannot carry coordinates while variable");
  if (const auto* grid = std::get_if<RegularGridCoordinates>(&values)) return validate_regular_grid(*this, *grid, axis, size);
  return validate_explicit(*this, std::get<ExplicitCoordinates>(values), axis, size);
}

Status AxisSpec::validate() const {
  if (is_blank(name)) return invalid("axis name is empty").at({"name"});
  // An axis may not carry both flags. The path points at size.
  if (variable && size) return invalid(axis_prefix(name) + "cannot be both variable and sized").at({"size"});
  if (unit && is_blank(*unit)) return invalid(axis_prefix(name) + "has an empty unit").at({"unit"});
  // The coordinate gets this axis's name, size and variable flag, which decide what it may hold.
  if (coordinate) NVD_TRY_WITHIN(coordinate->validate(name, size, variable), "coordinate");
  return ok_status();
}

Status RepresentationSpec::validate() const {
  // For example, rank 3 with two axes gives "representation `r` has rank 3 but 2 axes".
  const std::string at = "representation " + q(id.view()) + " ";
  if (is_blank(container)) return invalid(at + "has an empty container").at({"container"});
  if (!rank && !ragged) return invalid(at + "with no rank must be ragged").at({"rank"});
  if (rank && *rank != axes.size())
    return invalid(at + "has rank " + num(*rank) + " but " + num(axes.size()) + " axes").at({"rank"});
  for (std::size_t k = 0; k < axes.size(); ++k) NVD_TRY_WITHIN(axes[k].validate(), "axes", k);
  // Graph batches hold samples as graph nodes, not along an axis.
  if (container == "graph_batch") return ok_status();
  const bool has_sample_axis =
      std::any_of(axes.begin(), axes.end(), [](const AxisSpec& a) { return a.kind == AxisKind::Sample; });
  if (!has_sample_axis) return invalid(at + "has no sample axis").at({"axes"});
  return ok_status();
}

// Each bound is tested only when set, so a contract with no bounds admits any size. For example,
// with min 2 and max 4, size 5 fails.
bool AxisSizeContract::admits(std::uint64_t size) const {
  return (!exact || size == *exact) && (!min || size >= *min) && (!max || size <= *max);
}

// At least one bound is required, and the bounds must agree. For example, exact 3 with min 5 gives
// "exact size 3 is below min 5".
Status AxisSizeContract::validate(std::string_view axis) const {
  const std::string at = "shape contract for axis " + q(axis) + " ";
  if (!exact && !min && !max) return invalid(at + "does not constrain the size");
  if (min && max && *max < *min)
    return invalid(at + "has min " + num(*min) + " greater than max " + num(*max)).at({"max"});
  if (exact && min && *exact < *min)
    return invalid(at + "exact size " + num(*exact) + " is below min " + num(*min)).at({"exact"});
  if (exact && max && *exact > *max)
    return invalid(at + "exact size " + num(*exact) + " is above max " + num(*max)).at({"exact"});
  return ok_status();
}

Status ShapeContract::validate() const {
  if (!rank && axis_sizes.empty()) return invalid("shape contract must constrain rank or at least one axis");
  for (const auto& [axis, contract] : axis_sizes) {
    // The path names the blank axis itself.
    if (is_blank(axis)) return invalid("shape contract contains an empty axis name").at({"axis_sizes", axis});
    NVD_TRY_WITHIN(contract.validate(axis), "axis_sizes", axis);
  }
  return ok_status();
}

Status ShapeContract::validate_representation(const SourceId& source, const RepresentationSpec& representation) const {
  // The contract's own consistency is checked before it is compared with the representation.
  NVD_TRY(validate());
  const std::string src = "source " + q(source.view()) + " ";
  // The ranks are compared as optionals, so a representation with no rank fails against a ranked
  // contract and shows None. For example, a contract rank of 2 against a representation rank of 3
  // shows Some(3).
  if (rank && representation.rank != rank) {
    const std::string actual = representation.rank ? "Some(" + num(*representation.rank) + ")" : "None";
    return invalid(src + "shape contract expects rank " + num(*rank) + " but representation " +
                   q(representation.id.view()) + " has " + actual)
        .at({"rank"});
  }
  if (representation.ragged && !allow_ragged)
    return invalid(src + "shape contract does not allow ragged representation " + q(representation.id.view()))
        .at({"allow_ragged"});

  // The first axis of each name is the one a contract entry speaks about.
  std::map<std::string_view, const AxisSpec*> first_axis;
  // try_emplace keeps the first axis of each name, so later axes that share a name are not
  // checked. The map borrows names and pointers from representation.axes.
  for (const AxisSpec& axis : representation.axes) first_axis.try_emplace(axis.name, &axis);

  for (const auto& [name, contract] : axis_sizes) {
    auto it = first_axis.find(name);
    if (it == first_axis.end())
      return invalid(src + "shape contract references missing axis " + q(name)).at({"axis_sizes", name});
    const AxisSpec& axis = *it->second;
    // A sized axis must fall within the contract. An unsized axis passes only when it is variable.
    if (axis.size) {
      if (!contract.admits(*axis.size))
        return invalid(src + "axis " + q(name) + " size " + num(*axis.size) + " violates shape contract")
            .at({"axis_sizes", name});
    } else if (!axis.variable) {
      return invalid(src + "axis " + q(name) + " has no concrete size for shape contract").at({"axis_sizes", name});
    }
    // A variable axis has no size to hold to the contract.
  }
  return ok_status();
}

Status SourceDescriptor::validate() const {
  const std::string at = "source " + q(id.view()) + " ";
  if (is_blank(name)) return invalid(at + "has an empty name").at({"name"});
  if (is_blank(sample_key)) return invalid(at + "has an empty sample key").at({"sample_key"});
  NVD_TRY_WITHIN(native_representation.validate(), "native_representation");
  // The contract is compared only after the native representation has passed its own checks.
  if (shape_contract) NVD_TRY_WITHIN(shape_contract->validate_representation(id, native_representation), "shape_contract");
  return ok_status();
}

Status MetadataSchema::validate() const {
  if (fields.empty()) return invalid("metadata schema declares no fields").at({"fields"});
  for (const auto& [name, field] : fields) {
    if (is_blank(name)) return invalid("metadata schema contains an empty field name").at({"fields", name});
    // A categorical field needs at least one allowed value.
    if (field.kind == MetadataValueKind::Categorical && field.allowed_values.empty())
      return invalid("metadata field " + q(name) + " is categorical but declares no allowed_values")
          .at({"fields", name, "allowed_values"});
    if (field.unit && is_blank(*field.unit))
      return invalid("metadata field " + q(name) + " has an empty unit").at({"fields", name, "unit"});
  }
  return ok_status();
}

Status GroupSpec::validate() const {
  if (is_blank(column)) return invalid("group " + q(id.view()) + " has an empty column").at({"column"});
  return validate_metadata_keys(metadata, "group " + q(id.view()));
}

// A fold must name a group_id, a split_column, or both.
Status FoldSpec::validate() const {
  if (is_blank(id)) return invalid("fold id is empty").at({"id"});
  if (!group_id && !split_column) return invalid("fold " + q(id) + " declares neither group_id nor split_column");
  if (split_column && is_blank(*split_column))
    return invalid("fold " + q(id) + " has an empty split_column").at({"split_column"});
  return validate_metadata_keys(metadata, "fold " + q(id));
}

// Each step stops at the first fault. source_ids must be filled before groups are checked, and
// group_ids before folds. Both sets borrow views of ids owned by this schema.
Status DatasetSchema::validate() const {
  NVD_TRY(validate_dataset_identity(*this));
  std::set<std::string_view> source_ids;
  NVD_TRY(validate_sources(sources, source_ids));
  NVD_TRY(validate_representations(targets, "targets"));
  NVD_TRY(validate_representations(metadata, "metadata"));
  if (metadata_schema) NVD_TRY_WITHIN(metadata_schema->validate(), "metadata_schema");
  std::set<std::string_view> group_ids;
  NVD_TRY(validate_groups(groups, source_ids, group_ids));
  NVD_TRY(validate_folds(folds, group_ids));
  return ok_status();
}

}  // namespace nomvik_data
