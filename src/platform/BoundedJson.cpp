#include "platform/BoundedJson.h"

#include <cmath>
#include <utility>
#include <vector>

namespace vk {

namespace {

using json = nlohmann::json;

// Builds the tree from the parser's events with an explicit stack, refusing
// to open a container past the depth limit. With `element` set the document
// must be an array, and each finished element is handed over and dropped.
class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  TreeBuilder(size_t maxDepth, const std::function<void(json&&)>* element) : maxDepth_(maxDepth), element_(element) {}

  json& root() { return root_; }
  const std::string& error() const { return error_; }

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    // 1e400 reads as infinity, which JSON cannot write back.
    if (!std::isfinite(v)) {
      error_ = "a number out of range";
      return false;
    }
    return value(json(v));
  }
  bool string(string_t& v) override { return value(json(std::move(v))); }
  bool binary(binary_t& v) override { return value(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  json* place(json&& v) {
    if (stack_.empty()) {
      if (element_ && !v.is_array()) {
        error_ = "the document is not an array";
        return nullptr;
      }
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool value(json&& v) { return place(std::move(v)) && handOver(); }

  bool open(json&& container) {
    if (stack_.size() >= maxDepth_) {
      error_ = "nested deeper than " + std::to_string(maxDepth_) + " levels";
      return false;
    }
    json* placed = place(std::move(container));
    if (!placed) return false;
    stack_.push_back(placed);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return handOver();
  }

  // An element of the streamed array is complete when only the array is open.
  bool handOver() {
    if (!element_ || stack_.size() != 1) return true;
    auto& elements = root_.get_ref<json::array_t&>();
    json done = std::move(elements.back());
    elements.pop_back();
    (*element_)(std::move(done));
    return true;
  }

  const size_t maxDepth_;
  const std::function<void(json&&)>* element_;
  json root_;
  std::vector<json*> stack_;  // the open containers, outermost first
  std::string key_;
  std::string error_;
};

bool run(TreeBuilder& builder, std::string_view text, std::string* error) {
  if (json::sax_parse(text.begin(), text.end(), &builder)) return true;
  if (error) *error = builder.error().empty() ? "malformed JSON" : builder.error();
  return false;
}

// Hands the strings of a flat array over as the lexer produces them.
class StringArrayReader : public nlohmann::json_sax<json> {
 public:
  explicit StringArrayReader(const std::function<void(const std::string&)>& element) : element_(element) {}

  const std::string& error() const { return error_; }

  bool null() override { return notString(); }
  bool boolean(bool) override { return notString(); }
  bool number_integer(number_integer_t) override { return notString(); }
  bool number_unsigned(number_unsigned_t) override { return notString(); }
  bool number_float(number_float_t, const string_t&) override { return notString(); }
  bool binary(binary_t&) override { return notString(); }
  bool string(string_t& v) override {
    if (!open_) return notString();
    // A copy, not a move: the lexer keeps its buffer for the next string.
    element_(v);
    return true;
  }
  bool start_object(std::size_t) override { return notString(); }
  bool key(string_t&) override { return notString(); }
  bool end_object() override { return notString(); }
  bool start_array(std::size_t) override {
    if (open_ || done_) return notString();
    open_ = true;
    return true;
  }
  bool end_array() override {
    open_ = false;
    done_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  bool notString() {
    error_ = open_ ? "an element is not a string" : "the document is not an array";
    return false;
  }

  const std::function<void(const std::string&)>& element_;
  bool open_ = false;
  bool done_ = false;
  std::string error_;
};

// How many strings the text opens, skipping escaped quotes: exact for a
// well-formed array of strings, an upper bound for anything else.
size_t countStrings(std::string_view text) {
  size_t count = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
      ++count;
    }
  }
  return count;
}

}  // namespace

std::optional<json> parseBoundedJson(std::string_view text, std::string* error, size_t maxDepth) {
  TreeBuilder builder(maxDepth, nullptr);
  if (!run(builder, text, error)) return std::nullopt;
  return std::move(builder.root());
}

bool parseBoundedJsonArray(std::string_view text, const std::function<void(json&&)>& element, std::string* error,
                           size_t maxDepth) {
  TreeBuilder builder(maxDepth, &element);
  return run(builder, text, error);
}

bool parseJsonStringArray(std::string_view text, const std::function<void(size_t expected)>& reserve,
                          const std::function<void(const std::string&)>& element, std::string* error) {
  reserve(countStrings(text));
  StringArrayReader reader(element);
  if (json::sax_parse(text.begin(), text.end(), &reader)) return true;
  if (error) *error = reader.error().empty() ? "malformed JSON" : reader.error();
  return false;
}

}  // namespace vk
