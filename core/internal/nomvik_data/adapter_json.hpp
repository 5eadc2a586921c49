// The JSON forms of the model input spec, adapter and registry records: the
// member tables and enumeration names the reader and writer are driven by.
// Internal: only sources that read or write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/plan_json.hpp"
#include "nomvik_data/adapter.hpp"

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::InputPortSpec> {
  using P = nomvik_data::InputPortSpec;
  static constexpr std::string_view name = "InputPortSpec";
  // With unknown fields allowed, an object member whose key matches no name in the tables below is
  // syntax-checked and skipped rather than failing the read.
  static constexpr bool deny_unknown_fields = false;
  // In the array form the first four elements must always be given, since those members have no
  // default; multi_source and optional may be left off the end, so arrays of four to six elements
  // read.
  static constexpr auto members = std::make_tuple(
      member("name", &P::name), member("accepted_representations", &P::accepted_representations),
      member("accepted_types", &P::accepted_types), member("rank", &P::rank),
      member("multi_source", &P::multi_source, kDefault), member("optional", &P::optional, kDefault));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::ModelInputSpec> {
  using S = nomvik_data::ModelInputSpec;
  static constexpr std::string_view name = "ModelInputSpec";
  static constexpr bool deny_unknown_fields = false;
  // An array form holds one or two elements: ports first, then the optional default_fusion.
  static constexpr auto members =
      std::make_tuple(member("ports", &S::ports), member("default_fusion", &S::default_fusion, kDefault));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::AdapterSpec> {
  using A = nomvik_data::AdapterSpec;
  static constexpr std::string_view name = "AdapterSpec";
  static constexpr bool deny_unknown_fields = false;
  // Although lossy to deterministic have defaults, fit_scope after them has none, so an array form
  // must give at least the first twelve elements; eleven fails with an invalid length message
  // naming AdapterSpec, while params alone may be left off.
  static constexpr auto members = std::make_tuple(
      member("id", &A::id), member("version", &A::version), member("input_type", &A::input_type),
      member("input_representation", &A::input_representation), member("output_type", &A::output_type),
      member("output_representation", &A::output_representation), member("cost", &A::cost),
      member("lossy", &A::lossy, kDefault), member("supervised", &A::supervised, kDefault),
      member("stateful", &A::stateful, kDefault), member("deterministic", &A::deterministic, kDefault),
      member("fit_scope", &A::fit_scope), member("params", &A::params, kDefault));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::AdapterRegistrySpec> {
  using S = nomvik_data::AdapterRegistrySpec;
  static constexpr std::string_view name = "AdapterRegistrySpec";
  static constexpr bool deny_unknown_fields = false;
  // An object without adapters, or an empty array form, keeps the record's initial adapter list.
  static constexpr auto members = std::make_tuple(member("adapters", &S::adapters, kDefault));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::PlanningPolicy> {
  using P = nomvik_data::PlanningPolicy;
  static constexpr std::string_view name = "PlanningPolicy";
  static constexpr bool deny_unknown_fields = false;
  // max_hops is last and has no default, so an array form must give all seven elements, and an
  // object without it fails with "missing field `max_hops`".
  static constexpr auto members = std::make_tuple(
      member("allow_lossy", &P::allow_lossy, kDefault), member("allow_stateful", &P::allow_stateful, kDefault),
      member("allow_supervised", &P::allow_supervised, kDefault),
      member("forbidden_adapters", &P::forbidden_adapters, kDefault),
      member("preferred_adapters", &P::preferred_adapters, kDefault),
      member("require_user_choice_on_ambiguity", &P::require_user_choice_on_ambiguity, kDefault),
      member("max_hops", &P::max_hops));
};

