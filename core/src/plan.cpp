/*
 * Validates a data plan: an ordered, non-empty list of steps, where a step may consume named
 * outputs of earlier steps and may publish one named output. DataPlan::validate walks the steps
 * once and keeps a table of published names with their output representations. For each step it
 * checks the required ids, the consumed names read by consumed_names from the step metadata's
 * input and inputs members, and the output name. StepFault builds most faults: it prefixes the
 * plan id and step number and places the error under steps[n]. Finally, the last step's output
 * representation is compared with the plan's.
 */
#include "nomvik_data/plan.hpp"
#include "nomvik_data/plan_json.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/text.hpp"

namespace nomvik_data {

namespace {

using OptionalText = std::optional<std::string_view>;

// An absent id stays absent. A present id becomes a view borrowing it.
template <class Id>
OptionalText text_of(const std::optional<Id>& id) {
  if (!id) return std::nullopt;
  return id->view();
}

// Holds a reference to the plan id, so it must not outlive that string. For example, plan `p`,
// step 2, reason "x" gives "data plan `p` step 2: x" at steps[2] followed by the member path.
class StepFault {
 public:
  StepFault(const std::string& plan_id, std::size_t index) : plan_id_(plan_id), index_(index) {}
  // `member`: where in the step the fault lies, when in one member.
  DataError operator()(std::string_view reason, const JsonPath& member = {}) const {
    return DataError::validation("data plan `" + plan_id_ + "` step " + std::to_string(index_) + ": " +
                                 std::string(reason))
        .at(member)
        .within({"steps", index_});
  }

 private:
  const std::string& plan_id_;
  std::size_t index_;
};

// The names a step consumes: "input" first, then the "inputs" in order. The
// views borrow the plan's metadata.
Status consumed_names(const json::Object& metadata, const StepFault& fault, std::vector<std::string_view>& out) {
  if (const auto it = metadata.find("input"); it != metadata.end()) {
    if (!it->second.is_string()) return fault("input must be a string", {"metadata", "input"});
    out.push_back(it->second.as_string());
  }
  // An absent inputs member is fine, but a present inputs array may not be empty. A step with
  // neither member consumes nothing.
  if (const auto it = metadata.find("inputs"); it != metadata.end()) {
    if (!it->second.is_array()) return fault("inputs must be an array", {"metadata", "inputs"});
    const json::Array& inputs = it->second.as_array();
    if (inputs.empty()) return fault("inputs must not be empty", {"metadata", "inputs"});
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      if (!inputs[k].is_string()) return fault("inputs must contain strings", {"metadata", "inputs", k});
      out.push_back(inputs[k].as_string());
    }
  }
  return ok_status();
}

}  // namespace

Status DataPlan::validate() const {
  if (is_blank(id)) return DataError::validation("data plan id is empty").at({"id"});
  if (steps.empty()) return DataError::validation("data plan `" + id + "` contains no steps").at({"steps"});

  // Output name -> output representation of the step that published it, and
  // for names published by a materialize step, its source. Both borrow the
  // plan; std::less<> keeps them in byte order of the names.
  std::map<std::string, OptionalText, std::less<>> published;
  std::map<std::string, OptionalText, std::less<>> materialized;
  // The buffer is cleared and refilled for each step, reusing its storage.
  std::vector<std::string_view> inputs;

  for (std::size_t n = 0; n < steps.size(); ++n) {
    const DataPlanStep& step = steps[n];
    const StepFault fault(id, n);
    const bool materialize = step.kind == DataPlanStepKind::Materialize;

    if (materialize && !step.source_id)
      return DataError::validation("data plan `" + id + "` step " + std::to_string(n) +
                                   " materializes without source_id")
          .at({"steps", n, "source_id"});
    if (step.kind == DataPlanStepKind::Adapt && !step.adapter_id)
      return DataError::validation("data plan `" + id + "` step " + std::to_string(n) + " adapts without adapter_id")
          .at({"steps", n, "adapter_id"});
    if (step.adapter_id && is_blank(*step.adapter_id)) return fault("adapter_id must not be empty", {"adapter_id"});

    inputs.clear();
    NVD_TRY(consumed_names(step.metadata, fault, inputs));
    // This check follows consumed_names, so malformed input metadata in step 0 is reported first.
    if (n == 0 && !materialize) return fault("must materialize a source before consuming data", {"kind"});

    // Where the j-th consumed name stands: "input", then "inputs" in order.
    const bool has_input = step.metadata.find("input") != step.metadata.end();
    // Maps a consumed name back to its place. For example, with input present and inputs [a, b],
    // j=0 is metadata.input and j=2 is metadata.inputs[1].
    const auto input_place = [&](std::size_t j) -> JsonPath {
      if (has_input && j == 0) return {"metadata", "input"};
      return {"metadata", "inputs", j - (has_input ? 1 : 0)};
    };
    const OptionalText input_representation = text_of(step.input_representation);
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      const std::string_view name = inputs[j];
      const auto it = published.find(name);
      if (it == published.end())
        return fault("input `" + std::string(name) + "` references no earlier output", input_place(j));
      // Representations are compared only when both the publisher's and this step's are known.
      if (it->second && input_representation && *it->second != *input_representation)
        return fault("input `" + std::string(name) + "` representation `" + std::string(*it->second) +
                     "` does not match `" + std::string(*input_representation) + "`", {"input_representation"});
    }

    // The output name comes from metadata.output when given. Otherwise a materialize step
    // publishes "src:" plus its source id, so source s1 publishes "src:s1". Any other step
    // publishes nothing and moves on.
    std::string name;
    if (const auto it = step.metadata.find("output"); it != step.metadata.end()) {
      if (!it->second.is_string() || is_blank(it->second.as_string()))
        return fault("output must be a nonempty string", {"metadata", "output"});
      name = it->second.as_string();
    } else if (materialize) {
      name = "src:" + step.source_id->str();
    } else {
      continue;
    }

    const OptionalText output_representation = text_of(step.output_representation);
    const OptionalText source = text_of(step.source_id);
    // The first publisher of a name keeps its entry. A later step only tests against it.
    const auto [it, inserted] = published.try_emplace(name, output_representation);
    if (inserted) {
      // name is moved only on the inserted path, after try_emplace has copied it into published;
      // on the duplicate path it is still read below.
      if (materialize) materialized.emplace(std::move(name), source);
      continue;
    }
    // Re-materializing the same source into the same representation under the
    // same name is harmless; every other reuse of a name would make the data
    // flow ambiguous.
    const auto earlier_source = materialized.find(name);
    // For example, two materialize steps for source s with the same output representation and no
    // output both publish "src:s", and the second is accepted.
    const bool same_materialization = materialize && it->second == output_representation &&
                                      earlier_source != materialized.end() && earlier_source->second == source;
    if (!same_materialization) return fault("duplicate output `" + name + "`", {"metadata", "output"});
  }

  const DataPlanStep& last = steps.back();
  // Only the last step in the list is compared, and only when it states an output representation.
  if (last.output_representation && *last.output_representation != output_representation)
    return DataError::validation("data plan `" + id + "` output representation does not match its final step")
        .at({"output_representation"});
  return ok_status();
}

}  // namespace nomvik_data
