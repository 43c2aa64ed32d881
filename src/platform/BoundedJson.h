#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vk {

// Arrays and objects nest at most this deep in anything we read from outside;
// our own files need four levels.
inline constexpr size_t maxJsonDepth = 64;

// Parses one JSON document. A malformed document, one that nests deeper than
// `maxDepth` or one with a number too large for a double gives none and
// `error` says why. Nothing deeper than the
// limit is ever built, so no later copy, comparison or dump can run out of stack.
std::optional<nlohmann::json> parseBoundedJson(std::string_view text, std::string* error = nullptr,
                                               size_t maxDepth = maxJsonDepth);

// Parses a document that must be one array and hands its elements to
// `element` one at a time, so only one element is ever held as a tree.
// `element` may throw to stop the parse; the exception reaches the caller.
// False (with `error`) when the document is malformed, too deep or no array.
bool parseBoundedJsonArray(std::string_view text, const std::function<void(nlohmann::json&&)>& element,
                           std::string* error = nullptr, size_t maxDepth = maxJsonDepth);

// Parses a document that must be one flat array of strings, handing each
// string over as it is read, so no tree is built at all. `expected` is told
// first how many strings the text can hold at most, to size the result once.
// False (with `error`) when the document is malformed, no array, or holds
// anything but strings.
bool parseJsonStringArray(std::string_view text, const std::function<void(size_t expected)>& reserve,
                          const std::function<void(const std::string&)>& element, std::string* error = nullptr);

}  // namespace vk
