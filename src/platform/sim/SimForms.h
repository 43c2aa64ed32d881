#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Forms.h"

namespace vk::sim {

// Form windows that the test fills in and answers. One window at a time is
// what the menu opens; the newest one is the one the test talks to.
class SimForms : public Forms {
 public:
  struct Shown {
    FormRequest request;
    FormEvents events;
    std::vector<std::string> entryButtonTitles;
    bool open = true;
  };

  std::unique_ptr<FormWindow> show(FormRequest request, FormEvents events) override {
    auto shown = std::make_shared<Shown>();
    for (const auto& field : request.fields) shown->entryButtonTitles.push_back(field.value);
    shown->request = std::move(request);
    shown->events = std::move(events);
    windows.push_back(shown);
    return std::make_unique<Window>(shown);
  }

  bool hasOpen() const { return !windows.empty() && windows.back()->open; }
  const FormRequest& current() const { return newest().request; }
  const std::string& entryButtonTitle(size_t field) const { return newest().entryButtonTitles.at(field); }
  // Types into a field of the open window.
  void setValue(size_t field, const std::string& value) { newest().request.fields.at(field).value = value; }
  void select(size_t field, size_t choice) { newest().request.fields.at(field).selected = choice; }
  void pressEntry(size_t field) {
    auto shown = windows.back();
    if (shown->open && shown->events.entryPressed) shown->events.entryPressed(field);
  }
  // Presses a button of the open window; false when none is open.
  bool answer(size_t button) {
    if (!hasOpen()) return false;
    auto shown = windows.back();
    shown->open = false;
    if (shown->events.answered) shown->events.answered({button, shown->request.fields});
    return true;
  }

  // Escape or the window's close box: the answer the form names for it.
  bool dismiss() { return hasOpen() && answer(current().cancelButton); }

  std::vector<std::shared_ptr<Shown>> windows;

 private:
  class Window : public FormWindow {
   public:
    explicit Window(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
    ~Window() override { shown_->open = false; }
    void setEntryButtonTitle(size_t field, const std::string& title) override {
      if (field < shown_->entryButtonTitles.size()) shown_->entryButtonTitles[field] = title;
    }

   private:
    std::shared_ptr<Shown> shown_;
  };

  Shown& newest() const {
    if (windows.empty()) throw std::out_of_range("no form window was shown");
    return *windows.back();
  }
};

}  // namespace vk::sim
