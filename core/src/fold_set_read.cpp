// Reading a fold set document in place: its identifiers as views into the
// text, never copied into records. A fold set lists every sample once per
// fold, so the record form (a string per listed sample) costs several times
// the text it came from.
#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvik_data/json.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/relation_json.hpp"
#include "nomvik_data/second_thread.hpp"
#include "text_scan.hpp"

namespace nomvik_data {

namespace {

// The sorted text of a fold set's samples, made on a second thread while
// its folds are read, for the fingerprint that copies its lists from it.
// The work reads the list of samples the rules hold, so it is always ended
// before that list can change or go: before the samples are numbered again
// and before the reading returns.
class SortedBeside {
 public:
  SortedBeside() = default;
  SortedBeside(const SortedBeside&) = delete;
  SortedBeside& operator=(const SortedBeside&) = delete;
  ~SortedBeside() { abandon(); }

  // The work started on `ids`, the set's samples as numbered.
  void start(const std::vector<std::string_view>& ids) {
    abandon();
    work_.emplace(threads::second_thread_pays(threads::Job::FoldSetSamples, ids.size()),
                  Sort{ids.data(), ids.size()});
  }

  // The work's result, waited for (or made here, if it found no thread);
  // empty if none was started.
  std::optional<SortedSampleText> take() {
    if (!work_) return std::nullopt;
    std::optional<SortedSampleText> sorted(work_->get());
    work_.reset();
    return sorted;
  }

  // The work stopped with its result unused: waited for if it runs, so
  // that it reads nothing past this point.
  void abandon() {
    if (!work_) return;
    if (work_->started()) {
      try {
        work_->get();
      } catch (...) {
        // Unused: whatever it met does not concern the reading.
      }
    }
    work_.reset();
  }

 private:
  struct Sort {
    const std::string_view* ids;
    std::size_t n;
    SortedSampleText operator()() const { return sorted_sample_text(ids, n); }
  };
  std::optional<threads::SecondThread<Sort>> work_;
};

// Reads the plain form of a fold set: members named without escapes, each
// once, no unknown member, records as objects, identifiers that pass their
// grammar as written, the set's and folds' ids without escapes, control or
// non-ASCII bytes, and fold metadata absent or `{}`. Everything else, faults
// included, answers false: the exact reader then reads the text, and its
// verdict and message stand.
//
// With `rules`, each fold is judged as it is read, every listed sample
// turned into its place as soon as it is read, the samples having been read
// before the folds (else the reading gives up): a fold set lists every sample
// once per fold, and a list of views would take four times the memory of its
// places. Then any fault of the rules also answers false, and the reading
// without rules gives the message.
class FoldSetReader {
 public:
  explicit FoldSetReader(std::string_view text, FoldSetRules* rules = nullptr, SortedBeside* sorting = nullptr)
      : p_(text.data()), end_(text.data() + text.size()), rules_(rules), sorting_(sorting) {}

  bool read(FoldSetText& out) {
    enum : unsigned { kId = 1, kSamples = 2, kFolds = 4, kGroups = 8 };
    unsigned seen = 0;
    const bool read = object(seen, [&](std::string_view name, unsigned& bit) {
      if (name == "id") return bit = kId, plain_string(out.id);
      if (name == "sample_ids") return bit = kSamples, identifiers(out.sample_ids);
      if (name == "folds") {
        bit = kFolds;
        if (!rules_) return folds(out.folds);
        // Numbering the samples again replaces the list the sorting reads.
        if (sorting_) sorting_->abandon();
        if (!(seen & kSamples) || !rules_->samples(std::move(out.sample_ids)).ok()) return false;
        if (sorting_) sorting_->start(rules_->sample_ids());
        return judged_folds();
      }
      if (name == "sample_groups") return bit = kGroups, groups(out.sample_groups);
      return false;
    });
    return read && (seen & (kId | kSamples | kFolds)) == (kId | kSamples | kFolds) && next() < 0;
  }

 private:
  [[gnu::always_inline]] int next() {
    if (p_ < end_ && !is_ws(static_cast<unsigned char>(*p_))) return static_cast<unsigned char>(*p_);
    while (p_ < end_ && is_ws(static_cast<unsigned char>(*p_))) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  bool take(char c) {
    if (next() != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  // After a member of an object: `,` (another follows) or `}` (closed_).
  bool after_member() {
    const int c = next();
    ++p_;
    closed_ = c == '}';
    return c == ',' || closed_;
  }

  // An object with at least one member, each named without escapes and read
  // by member(name, bit), which sets the member's bit in `seen` and reads
  // its value (false for a name it does not know). False as well on a
  // member given twice or on anything not followed.
  template <class Member>
  bool object(unsigned& seen, Member member) {
    if (!take('{') || next() == '}') return false;
    while (true) {
      std::string_view name;
      if (!member_name(name)) return false;
      unsigned bit = 0;
      if (!member(name, bit) || (seen & bit)) return false;
      seen |= bit;
      if (!after_member()) return false;
      if (closed_) break;
    }
    closed_ = false;
    return true;
  }

  // A string of printable ASCII without escapes, read as it is written.
  bool plain_string(std::string_view& out) { return take('"') && plain_ascii_string(p_, end_, out); }
  bool member_name(std::string_view& out) { return plain_string(out) && take(':'); }

  bool identifier(std::string_view& out) {
    if (!take('"')) return false;
    const char* s = p_;
    p_ = identifier_run(p_, end_);
    const std::size_t n = static_cast<std::size_t>(p_ - s);
    if (p_ == end_ || *p_ != '"' || n == 0 || n > 128) return false;
    ++p_;
    out = std::string_view(s, n);
    return true;
  }

  // `[` items separated by `,` `]`, each read by `item`.
  template <class Item>
  bool array(Item item) {
    if (!take('[')) return false;
    if (next() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!item()) return false;
      const int c = next();
      ++p_;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool identifiers(std::vector<std::string_view>& out) {
    out.clear();
    return array([&] {
      std::string_view id;
      if (!identifier(id)) return false;
      out.push_back(id);
      return true;
    });
  }

  // The folds, each judged as it is read (groups left for later).
  bool judged_folds() {
    std::size_t f = 0;
    return array([&] {
      rules_->open_fold(f);
      std::string_view fold_id;
      return judged_fold(fold_id) && rules_->close_fold(f++, fold_id);
    });
  }

  bool judged_fold(std::string_view& fold_id) {
    enum : unsigned { kId = 1, kTrain = 2, kValidation = 4, kMetadata = 8 };
    unsigned seen = 0;
    const bool read = object(seen, [&](std::string_view name, unsigned& bit) {
      if (name == "fold_id") return bit = kId, plain_string(fold_id);
      if (name == "train_sample_ids") return bit = kTrain, listed(false);
      if (name == "validation_sample_ids") return bit = kValidation, listed(true);
      if (name == "metadata") return bit = kMetadata, take('{') && take('}');
      return false;
    });
    return read && (seen & (kId | kTrain | kValidation)) == (kId | kTrain | kValidation);
  }

  // A fold's list handed to the rules sample by sample, in order.
  //
  // Lists usually name the samples in the order of the set's own list, with
  // gaps (a fold's training samples skip its validation ones): while each
  // sample is the one after the sample before, its place is known by one
  // comparison, with no hash or lookup; one that is not is looked up at
  // once, and the guess goes on from its place. Two in a row that are not
  // say the list has an order of its own: the rest of it is looked up in the
  // way below.
  //
  // Each sample's slot is fetched when it is read and looked up kAhead
  // samples later, so that the cache misses of a large set overlap rather
  // than each stalling in turn.
  bool listed(bool validation) {
    constexpr std::size_t kAhead = 8;
    std::string_view pending[kAhead];
    std::uint64_t hashes[kAhead];
    std::size_t read = 0;
    const std::vector<std::string_view>& samples = rules_->sample_ids();
    std::size_t guess = 0;  // the place of the sample after the one before
    bool guessing = true, missed = false;
    const bool listed_all = array([&] {
      std::string_view id;
      if (!identifier(id)) return false;
      if (guessing) {
        if (guess < samples.size() && samples[guess] == id) {
          missed = false;
          return rules_->listed_at(validation, static_cast<std::uint32_t>(guess++));
        }
        if (!missed) {
          missed = true;
          const std::uint32_t p = rules_->place_of(id);
          guess = std::size_t{p} + 1;
          return p != PlaceIndex::kNone && rules_->listed_at(validation, p);
        }
        guessing = false;
      }
      const std::size_t at = read % kAhead;
      if (read >= kAhead && !rules_->listed(validation, pending[at], hashes[at])) return false;
      pending[at] = id;
      hashes[at] = hash_bytes(id);
      rules_->prefetch(hashes[at]);
      ++read;
      return true;
    });
    if (!listed_all) return false;
    for (std::size_t k = read > kAhead ? read - kAhead : 0; k < read; ++k)
      if (!rules_->listed(validation, pending[k % kAhead], hashes[k % kAhead])) return false;
    return true;
  }

  bool folds(std::vector<FoldSetText::Fold>& out) {
    out.clear();
    return array([&] {
      out.emplace_back();
      return fold(out.back());
    });
  }

  bool fold(FoldSetText::Fold& out) {
    enum : unsigned { kId = 1, kTrain = 2, kValidation = 4, kMetadata = 8 };
    unsigned seen = 0;
    const bool read = object(seen, [&](std::string_view name, unsigned& bit) {
      if (name == "fold_id") return bit = kId, plain_string(out.fold_id);
      if (name == "train_sample_ids") return bit = kTrain, identifiers(out.train);
      if (name == "validation_sample_ids") return bit = kValidation, identifiers(out.validation);
      if (name == "metadata") return bit = kMetadata, take('{') && take('}');
      return false;
    });
    return read && (seen & (kId | kTrain | kValidation)) == (kId | kTrain | kValidation);
  }

  // The sample -> group map, in ascending order of samples; a sample given
  // twice keeps its last group, as the record's map does.
  bool groups(std::vector<std::pair<std::string_view, std::string_view>>& out) {
    out.clear();
    if (!take('{')) return false;
    if (next() == '}') {
      ++p_;
    } else {
      while (true) {
        std::string_view sample, group;
        if (!identifier(sample) || !take(':') || !identifier(group)) return false;
        out.emplace_back(sample, group);
        if (!after_member()) return false;
        if (closed_) break;
      }
      closed_ = false;
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of equal samples, in the order given, the last stays.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (k + 1 < out.size() && out[k + 1].first == out[k].first) continue;
      out[kept++] = out[k];
    }
    out.resize(kept);
    return true;
  }

  const char* p_;
  const char* end_;
  FoldSetRules* rules_;
  SortedBeside* sorting_;
  bool closed_ = false;  // the object being read has just closed
};

// The fold set judged fold by fold as it is read, when it is plain, lists
// its samples before its folds and holds; else nullopt.
// With `sorted`, the samples' sorted text is made beside the reading of the
// folds and left there when the set holds.
std::optional<ValidFoldSet> read_judged(std::string_view text, std::optional<SortedSampleText>* sorted = nullptr) {
  FoldSetRules rules;
  FoldSetText read;
  // Declared after the rules: ended before their list of samples goes.
  SortedBeside sorting;
  if (!FoldSetReader(text, &rules, sorted ? &sorting : nullptr).read(read)) return std::nullopt;
  if (!FoldSetRules::heads(read.id, rules.samples_read(), rules.folds()).ok() ||
      !rules.groups(std::move(read.sample_groups)).ok())
    return std::nullopt;
  for (std::size_t f = 0; f < rules.folds(); ++f)
    if (!rules.fold_groups(f).ok()) return std::nullopt;
  Result<ValidFoldSet> valid = rules.finish(read.id);
  if (!valid.ok()) return std::nullopt;
  if (sorted) *sorted = sorting.take();
  return std::move(valid).value();
}

}  // namespace

Result<ValidFoldSet> read_valid_fold_set(std::string_view text, std::optional<SortedSampleText>& sorted) {
  sorted.reset();
  if (std::optional<ValidFoldSet> valid = read_judged(text, &sorted)) return *std::move(valid);
  return read_valid_fold_set(text);
}

Result<ValidFoldSet> read_valid_fold_set(std::string_view text) {
  if (std::optional<ValidFoldSet> valid = read_judged(text)) return *std::move(valid);
  FoldSetText read;
  if (FoldSetReader(text).read(read)) return validate_fold_set_text(std::move(read));
  auto record = std::make_shared<FoldSet>();
  NVD_ASSIGN(*record, json::read_document<FoldSet>(text));
  NVD_ASSIGN(ValidFoldSet valid, validate_fold_set_text(FoldSetText::of(*record)));
  valid.record = std::move(record);
  return valid;
}

}  // namespace nomvik_data
