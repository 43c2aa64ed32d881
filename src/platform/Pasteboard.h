#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vk {

// One item of the pasteboard: its data by type identifier (bytes as stored).
using PasteboardItem = std::map<std::string, std::string>;

// The general pasteboard (the desktop's clipboard). Main thread only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Goes up with every change of the contents, by us or by any other program.
  virtual int64_t changeCount() const = 0;
  // The plain-text contents as valid UTF-8; none when the contents hold no text.
  virtual std::optional<std::string> string() const = 0;
  // Replaces the contents with one plain-text item: one change.
  virtual void setString(const std::string& text) = 0;

  // The number of items on the pasteboard.
  virtual size_t itemCount() const = 0;
  // The types an item declares, in its order.
  virtual std::vector<std::string> itemTypes(size_t item) const = 0;
  // An item's data of one type; none when it cannot be read.
  virtual std::optional<std::string> itemData(size_t item, const std::string& type) const = 0;
  // Replaces the contents with these items (none: an empty pasteboard): one change.
  virtual void setItems(const std::vector<PasteboardItem>& items) = 0;
};

}  // namespace vk
