// The JSON forms of the dataset schema records: what each record is written
// as after being read (defaults filled in, omissions, member order, number
// notation), straight from text and through the generic value.
#include <limits>
#include <string>
#include <vector>

#include "nomvik_data/builtin_models.hpp"
#include "nomvik_data/builtin_models_json.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/model_json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace {

// A case pairs a label with an input document and the exact text that reading it as the record and
// writing it back must give, byte for byte.
struct Case {
  const char* what;
  std::string input;
  std::string written;
};

// Reads `input` as T, writes it back, and compares with `written`; also
// reads the same document through the generic value, which must give the
// same record.
template <class T>
void check_written(const std::vector<Case>& cases) {
  // A failed check does not stop the loop, so each case guards with continue: value() is taken
  // only from a result that reported ok.
  for (const Case& c : cases) {
    auto r = json::read_document<T>(c.input);
    CHECK_MSG(r.ok(), std::string(c.what) + ": reading failed: " + (r.ok() ? "" : r.error().message()));
    if (!r.ok()) continue;
    // The written text is compared whole, so member order, filled-in defaults, omitted members and
    // number notation all have to match the expected string.
    CHECK_EQ(json::write_document(r.value()), c.written, c.what);

    // The second path goes through the generic value. It is compared to the record read from text
    // with ==, not through the writer, so both paths must fill the same defaults and drop the same
    // members.
    auto v = json::parse_value(c.input);
    CHECK(v.ok());
    if (!v.ok()) continue;
    auto again = json::read_from_value<T>(v.value());
    CHECK_MSG(again.ok(), std::string(c.what) + ": reading from the value failed: " +
                              (again.ok() ? "" : again.error().message()));
    if (again.ok()) CHECK_MSG(again.value() == r.value(), std::string(c.what) + ": value differs from text");
  }
}

// A representation already in its written form: every default member is present and in order.
// Embedding it in schema inputs lets the expected output repeat it unchanged, as in the full and
// sorted-targets cases.
const std::string kRep =
    R"({"id":"r","type_id":"t","rank":1,"axes":[{"name":"s","kind":"sample","unit":null,"size":null,"variable":false}],)"
    R"("container":"c","dtype":null,"sparse":false,"ragged":false})";

void schema_cases() {
  // Every member present, in declaration order, in the written form: the
  // text is its own written form.
  const std::string full =
      R"({"dataset_id":"d \u0001é","sample_ids":["s1","s0"],"sources":[{"id":"nir","name":"NIR","type_id":"dense_signal",)"
      R"("modality":"nirs","native_representation":{"id":"signal_1d","type_id":"dense_signal","rank":2,"axes":[)"
      R"({"name":"sample","kind":"sample","unit":null,"size":null,"variable":false},)"
      R"({"name":"wl","kind":"wavelength","unit":"nm","size":3,"variable":false,"coordinate":{"dtype":"numeric",)"
      R"("ordered":true,"values":{"kind":"explicit","values":[1,2.5,-3,"x",null,{"a":[true]}]}}},)"
      R"({"name":"t","kind":"time","unit":null,"size":2,"variable":false,"coordinate":{"dtype":"numeric",)"
      R"("ordered":true,"values":{"kind":"regular_grid","start":-0.0,"step":1e-7}}}],)"
      R"("container":"ndarray","dtype":"float64","sparse":true,"ragged":true,"signal_type":"log_reflectance"},)"
      R"("sample_key":"sid","granularity":"per_sample_set","schema":{"a":{"b":[1]}},"tags":{"k":"v"},)"
      R"("shape_contract":{"rank":2,"axis_sizes":{"wl":{"exact":3,"min":1,"max":9}},"allow_ragged":true}}],)"
      R"("targets":{"y":)" + kRep + R"(},"metadata":{"block":)" + kRep + R"(},)"
      R"("metadata_schema":{"fields":{"site":{"kind":"categorical","required":true,"unit":"u",)"
      R"("allowed_values":["a",1],"description":"where"}}},)"
      R"("groups":[{"id":"g","kind":"subject","column":"c","source_id":"nir","strict":true,"metadata":{"m":1}}],)"
      R"("folds":[{"id":"f 1","group_id":"g","split_column":"sc","metadata":{"m":2}}]})";

  // The cases show that targets and metadata are always written, even as {}, while a null
  // metadata_schema and empty groups and folds are left out. Unknown members such as x and y are
  // dropped, not refused. Target keys come out sorted, and the second t1 replaces the first. The
  // array form takes the members by position, in declaration order.
  check_written<nd::DatasetSchema>({
      {"full schema", full, full},
      {"minimal schema", R"({"dataset_id":"d","sample_ids":["s1"],"sources":[]})",
       R"({"dataset_id":"d","sample_ids":["s1"],"sources":[],"targets":{},"metadata":{}})"},
      {"undeclared member", R"({"x":1,"dataset_id":"d","sample_ids":["s1"],"sources":[],"y":{"z":[]}})",
       R"({"dataset_id":"d","sample_ids":["s1"],"sources":[],"targets":{},"metadata":{}})"},
      {"null metadata schema, empty groups and folds",
       R"({"dataset_id":"d","sample_ids":["s1"],"sources":[],"metadata_schema":null,"groups":[],"folds":[]})",
       R"({"dataset_id":"d","sample_ids":["s1"],"sources":[],"targets":{},"metadata":{}})"},
      {"target keys sorted, last repeat wins",
       R"({"dataset_id":"d","sample_ids":["s"],"sources":[],"targets":{"t2":)" + kRep + R"(,"t1":{"id":"x","type_id":"t",)"
       R"("axes":[],"container":"c"},"t1":)" + kRep + R"(}})",
       R"({"dataset_id":"d","sample_ids":["s"],"sources":[],"targets":{"t1":)" + kRep + R"(,"t2":)" + kRep +
           R"(},"metadata":{}})"},
      {"array form", R"(["d",["s"],[],{},{},null,[],[]])",
       R"({"dataset_id":"d","sample_ids":["s"],"sources":[],"targets":{},"metadata":{}})"},
  });
}

void representation_cases() {
  // rank and dtype are written as null and sparse and ragged as false when absent, but signal_type
  // is left out. A six-element array, ending at dtype, is accepted; the five-element one in
  // reading_faults is refused.
  check_written<nd::RepresentationSpec>({
      {"representation defaults", R"({"id":"r","type_id":"t","axes":[],"container":"c"})",
       R"({"id":"r","type_id":"t","rank":null,"axes":[],"container":"c","dtype":null,"sparse":false,"ragged":false})"},
      {"representation extra member", R"({"id":"r","type_id":"t","axes":[],"container":"c","label":"x"})",
       R"({"id":"r","type_id":"t","rank":null,"axes":[],"container":"c","dtype":null,"sparse":false,"ragged":false})"},
      {"representation array form", R"(["r","t",null,[],"c",null])",
       R"({"id":"r","type_id":"t","rank":null,"axes":[],"container":"c","dtype":null,"sparse":false,"ragged":false})"},
      {"representation array form with signal", R"(["r","t",0,[],"c","f",true,true,"absorbance"])",
       R"({"id":"r","type_id":"t","rank":0,"axes":[],"container":"c","dtype":"f","sparse":true,"ragged":true,)"
       R"("signal_type":"absorbance"})"},
  });
  // An axis kind given as an object with one key and a null value is written back as the plain
  // kind string. A four-element array, ending at size, is enough; three elements are refused.
  check_written<nd::AxisSpec>({
      {"axis defaults", R"({"name":"x","kind":"feature"})",
       R"({"name":"x","kind":"feature","unit":null,"size":null,"variable":false})"},
      {"axis kind as object", R"({"name":"x","kind":{"depth":null}})",
       R"({"name":"x","kind":"depth","unit":null,"size":null,"variable":false})"},
      {"axis array form", R"(["x","node",null,7])", R"({"name":"x","kind":"node","unit":null,"size":7,"variable":false})"},
      {"axis array form with coordinate", R"(["x","node","u",null,false,["categorical",false,["explicit",["a"]]]])",
       R"({"name":"x","kind":"node","unit":"u","size":null,"variable":false,"coordinate":{"dtype":"categorical",)"
       R"("ordered":false,"values":{"kind":"explicit","values":["a"]}}})"},
  });
}

void coordinate_cases() {
  // A grid's start and step are doubles, so integers gain ".0" on writing: 400 becomes 400.0. In
  // these cases 1e16 is written as 1e+16, while 0.00001, 1e-6 and 1234567890123456.0 keep
  // positional or short forms. An explicit list ignores a stray start member, and its object keys
  // come out sorted.
  check_written<nd::CoordinateValues>({
      {"grid integers become doubles", R"({"kind":"regular_grid","start":400,"step":2})",
       R"({"kind":"regular_grid","start":400.0,"step":2.0})"},
      {"grid tag last, extra members ignored", R"({"step":2,"x":{"y":[1]},"start":400,"kind":"regular_grid"})",
       R"({"kind":"regular_grid","start":400.0,"step":2.0})"},
      {"grid array form", R"(["regular_grid",400,2])", R"({"kind":"regular_grid","start":400.0,"step":2.0})"},
      {"grid large and small", R"({"kind":"regular_grid","start":1e16,"step":0.00001})",
       R"({"kind":"regular_grid","start":1e+16,"step":0.00001})"},
      {"grid tiny and long", R"({"kind":"regular_grid","start":1e-6,"step":1234567890123456})",
       R"({"kind":"regular_grid","start":1e-6,"step":1234567890123456.0})"},
      {"explicit values kept, object keys sorted", R"({"values":[3,"b",{"z":1,"a":2}],"kind":"explicit","start":1})",
       R"({"kind":"explicit","values":[3,"b",{"a":2,"z":1}]})"},
      {"explicit array form", R"(["explicit",[]])", R"({"kind":"explicit","values":[]})"},
  });
  // Leaving out ordered reads as false, and the writer then includes it.
  check_written<nd::CoordinateSpec>({
      {"coordinate spec default ordered", R"({"dtype":"datetime","values":{"kind":"explicit","values":[]}})",
       R"({"dtype":"datetime","ordered":false,"values":{"kind":"explicit","values":[]}})"},
  });
}

void source_and_contract_cases() {
  const std::string rep = R"({"id":"r","type_id":"t","axes":[],"container":"c"})";
  const std::string rep_written =
      R"({"id":"r","type_id":"t","rank":null,"axes":[],"container":"c","dtype":null,"sparse":false,"ragged":false})";
  // schema and tags default to empty objects and are always written. The extra member is dropped,
  // and in the array form the seventh element is the schema, whose keys are written sorted.
  check_written<nd::SourceDescriptor>({
      {"source defaults",
       R"({"id":"s","name":"n","type_id":"t","modality":"m","native_representation":)" + rep +
           R"(,"sample_key":"k","granularity":"per_target","extra":1})",
       R"({"id":"s","name":"n","type_id":"t","modality":"m","native_representation":)" + rep_written +
           R"(,"sample_key":"k","granularity":"per_target","schema":{},"tags":{}})"},
      {"source array form", R"(["s","n","t","m",)" + rep + R"(,"k","per_group",{"b":1,"a":2}])",
       R"({"id":"s","name":"n","type_id":"t","modality":"m","native_representation":)" + rep_written +
           R"(,"sample_key":"k","granularity":"per_group","schema":{"a":2,"b":1},"tags":{}})"},
  });
  // rank and axis_sizes are omitted when absent, but allow_ragged is always written. That is why
  // an empty object comes back with one member.
  check_written<nd::ShapeContract>({
      {"empty shape contract", "{}", R"({"allow_ragged":false})"},
      {"shape contract array form", R"([3,{"b":{},"a":{"min":1}}])",
       R"({"rank":3,"axis_sizes":{"a":{"min":1},"b":{}},"allow_ragged":false})"},
  });
  // A null bound is treated as absent and left out, so only max survives the second case.
  check_written<nd::AxisSizeContract>({
      {"empty axis size contract", "{}", "{}"},
      {"axis size contract nulls", R"({"exact":null,"min":null,"max":4})", R"({"max":4})"},
  });
  // An empty fields map is not written at all, so the schema comes back as {}. In the array form a
  // field is [kind, required, unit, allowed_values, ...], and the null unit is omitted.
  check_written<nd::MetadataSchema>({
      {"metadata schema without fields", R"({"fields":{}})", "{}"},
      {"metadata field defaults", R"({"fields":{"f":{"kind":"json"}}})",
       R"({"fields":{"f":{"kind":"json","required":false}}})"},
      {"metadata field array form", R"([{"f":["number",true,null,[1]]}])",
       R"({"fields":{"f":{"kind":"number","required":true,"allowed_values":[1]}}})"},
  });
  // A null source_id is omitted, while strict defaults to false and is always written.
  check_written<nd::GroupSpec>({
      {"group defaults", R"({"id":"g","kind":"batch","column":"c","source_id":null})",
       R"({"id":"g","kind":"batch","column":"c","strict":false})"},
      {"group array form", R"(["g","custom","c"])", R"({"id":"g","kind":"custom","column":"c","strict":false})"},
  });
  // Only id is needed. A null group_id in the array form's second slot is omitted on writing.
  check_written<nd::FoldSpec>({
      {"fold defaults", R"({"id":"a b"})", R"({"id":"a b"})"},
      {"fold array form", R"(["f",null,"s",{"k":[]}])", R"({"id":"f","split_column":"s","metadata":{"k":[]}})"},
  });
}

// Reading faults that only the records of this area produce. The position is
// checked on purpose: these faults are judged on values already taken.
void reading_faults() {
  // message is the full display text, "at line L column C" included. In these faults the column
  // counts the bytes read so far on the line.
  struct Fault {
    const char* what;
    std::string input;
    std::string message;
  };
  // The tag faults are placed where the tag is read, while member faults wait for the close. In
  // "repeated tag" the second key "kind" ends at byte 25. In "repeated values", 43 is the length
  // of the whole object, one past its closing brace. "unknown tag" stops at 24, just after the
  // string "grid".
  const std::vector<Fault> coordinate_faults = {
      {"no tag", R"({"start":1,"step":2})", "missing field `kind` at line 1 column 20"},
      {"empty array", "[]", "missing field `kind` at line 1 column 2"},
      {"unknown tag", R"({"start":1,"kind":"grid"})", "unknown variant `grid`, expected `explicit` or `regular_grid` at line 1 column 24"},
      {"tag not a string", R"({"kind":{"explicit":null}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {"repeated tag", R"({"kind":"explicit","kind":"explicit"})", "duplicate field `kind` at line 1 column 25"},
      // Member faults are judged once the object is closed, so they are
      // placed past it (by the enclosing container, or here at top level
      // where reading stopped), never at the member itself.
      {"missing values", R"({"kind":"explicit"})", "missing field `values` at line 1 column 19"},
      {"missing step", R"({"kind":"regular_grid","start":1})", "missing field `step` at line 1 column 33"},
      {"repeated values", R"({"values":[],"kind":"explicit","values":[]})", "duplicate field `values` at line 1 column 43"},
      {"values not a list", R"({"kind":"explicit","values":{}})", "invalid type: map, expected a sequence at line 1 column 31"},
      {"start not a number", R"({"kind":"regular_grid","start":"1","step":1})",
       "invalid type: string \"1\", expected f64 at line 1 column 44"},
      {"short grid array", R"(["regular_grid",1])",
       "invalid length 1, expected struct variant CoordinateValues::RegularGrid with 2 elements at line 1 column 18"},
      {"long explicit array", R"(["explicit",[],1,2])", "invalid length 3, expected 1 element in sequence at line 1 column 19"},
      {"not an object", "true", "invalid type: boolean `true`, expected internally tagged enum CoordinateValues at line 1 column 4"},
  };
  // Each case must fail; only then is its displayed error compared.
  for (const Fault& f : coordinate_faults) {
    auto r = json::read_document<nd::CoordinateValues>(f.input);
    CHECK_MSG(!r.ok(), std::string(f.what) + ": expected a failure");
    if (!r.ok()) CHECK_EQ(r.error().json_error().display(), f.message, f.what);
  }

  // Inside a CoordinateSpec, a member fault is placed where that record's
  // closing check stops: past its closing brace, or before the comma that
  // follows the coordinate values.
  const std::vector<Fault> in_spec = {
      {"values last", R"({"dtype":"numeric","values":{"kind":"explicit"}})", "missing field `values` at line 1 column 48"},
      {"values first", R"({"values":{"kind":"explicit"} ,"dtype":"numeric"})", "missing field `values` at line 1 column 30"},
  };
  for (const Fault& f : in_spec) {
    auto r = json::read_document<nd::CoordinateSpec>(f.input);
    CHECK(!r.ok());
    if (!r.ok()) CHECK_EQ(r.error().json_error().display(), f.message, f.what);
  }

  // Optional members that are always written cannot be left off the array
  // form; the fault is placed after the closing bracket.
  const std::vector<Fault> short_arrays = {
      {"representation without dtype", R"(["r","t",null,[],"c"])",
       "invalid length 5, expected struct RepresentationSpec with 9 elements at line 1 column 21"},
      {"axis without size", R"(["x","node",null])", "invalid length 3, expected struct AxisSpec with 6 elements at line 1 column 17"},
  };
  // The record type is chosen by the label's "axis" prefix; any other label is read as a
  // RepresentationSpec.
  for (const Fault& f : short_arrays) {
    std::string message;
    if (std::string(f.what).rfind("axis", 0) == 0) {
      auto a = json::read_document<nd::AxisSpec>(f.input);
      CHECK(!a.ok());
      if (!a.ok()) message = a.error().json_error().display();
    } else {
      auto a = json::read_document<nd::RepresentationSpec>(f.input);
      CHECK(!a.ok());
      if (!a.ok()) message = a.error().json_error().display();
    }
    // If the read wrongly succeeds, message stays empty and this comparison fails as well as the
    // CHECK above.
    CHECK_EQ(message, f.message, f.what);
  }
}

// The catalog is written compactly and every representation in it holds to
// the representation rules.
void catalog() {
  // The catalog must hold one representation per built-in data model. Each one must pass its own
  // validation and be found again, equal, by its id.
  auto reps = nd::builtin_representations();
  CHECK(reps.size() == nd::kBuiltinDataModelCount);
  for (const auto& rep : reps) {
    nd::Status s = rep.validate();
    CHECK_MSG(s.ok(), rep.id.str() + ": " + (s.ok() ? "" : s.error().message()));
    auto found = nd::find_builtin_representation(rep.id.view());
    CHECK_MSG(found && *found == rep, rep.id.str() + " is found by its id");
  }
  // Looking up an unknown id gives an empty result, not an error.
  CHECK(!nd::find_builtin_representation("no_such_representation"));

  // The builder functions must reproduce catalog entries exactly. signal_1d with an unknown kind
  // yields the NIRS 1D entry, while a given kind is carried into signal_type.
  CHECK(nd::signal_1d(nd::SignalKind::Unknown) == nd::builtin_representation(nd::BuiltinDataModel::NirsSignal1d));
  CHECK(nd::signal_1d(nd::SignalKind::Absorbance).signal_type == nd::SignalKind::Absorbance);
  CHECK(nd::spectroscopy_signal(nd::fixed_id<nd::RepresentationId>("ftir_signal")) ==
        nd::builtin_representation(nd::BuiltinDataModel::SpectroscopyFtirSignal));
  CHECK(nd::series_mv(nd::fixed_id<nd::RepresentationId>("climate_series_mv")) ==
        nd::builtin_representation(nd::BuiltinDataModel::ClimateSeriesMultivariate));
  CHECK(nd::target_matrix(nd::fixed_id<nd::RepresentationId>("target_categorical_matrix"), "string") ==
        nd::builtin_representation(nd::BuiltinDataModel::TargetCategoricalMatrix));
  CHECK(nd::signal_with_processings(nd::SignalKind::Unknown) ==
        nd::builtin_representation(nd::BuiltinDataModel::NirsSignalWithProcessings));
}

// Non-finite numbers cannot come from JSON text (reading rejects them), but
// records built in code can hold them; validation must still refuse them.
void non_finite_coordinates() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct GridCase {
    double start, step;
  };
  // Each case makes just one of start or step non-finite, infinity of either sign or NaN. All four
  // must give the same message.
  for (GridCase g : {GridCase{inf, 1.0}, GridCase{0.0, -inf}, GridCase{nan, 1.0}, GridCase{0.0, nan}}) {
    nd::CoordinateSpec c{nd::CoordinateDType::Numeric, true, nd::RegularGridCoordinates{g.start, g.step}};
    nd::Status s = c.validate("wl", 3, false);
    CHECK(!s.ok());
    if (!s.ok()) CHECK_EQ(s.error().text(), std::string("axis `wl` regular-grid start/step must be finite"), "grid");
  }
  for (double bad : {inf, -inf, nan}) {
    // Only the second explicit value is bad. The first, 1.0, is finite, so the refusal comes from
    // the non-finite one.
    nd::CoordinateSpec c{nd::CoordinateDType::Numeric, false, nd::ExplicitCoordinates{{json::Value(1.0), json::Value(bad)}}};
    nd::Status s = c.validate("wl", std::nullopt, false);
    CHECK(!s.ok());
    // The writer shows a non-finite number as null.
    if (!s.ok())
      CHECK_EQ(s.error().text(), std::string("axis `wl` numeric coordinate `null` is not a finite number"), "explicit");
  }
}

}  // namespace

// The sections share no state and each records its own checks; test_summary turns the collected
// results into the exit status.
int main() {
  non_finite_coordinates();
  schema_cases();
  representation_cases();
  coordinate_cases();
  source_and_contract_cases();
  reading_faults();
  catalog();
  return test_summary();
}
