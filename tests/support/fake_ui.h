// A shell for the controller's tests: it records what it would show and
// answers questions and file choices from queues the test fills.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "support/wait.h"

namespace testui {

// A shell that records every call as one line ("Alert|title|text") and
// answers from queues the test fills. Main runs the operation at once on the
// calling task: only what the controller asks to be shown matters here.
class fakeUI : public controller::UI {
 public:
  void About() override { record("About"); }
  void Alert(const std::string& title, const std::string& text) override {
    record("Alert|" + title + "|" + text);
  }
  void Changed() override { record("Changed"); }
  bool Confirm(const std::string& title, const std::string& text,
               const std::string& label) override {
    record("Confirm|" + title + "|" + text + "|" + label);
    std::lock_guard lock(mu_);
    if (confirms.empty()) return false;
    bool yes = confirms.front();
    confirms.pop_front();
    return yes;
  }
  void Edit(const std::string& oldName, const std::string& name, const std::string& text,
            bool hasPassword) override {
    record("Edit|" + oldName + "|" + name + "|" + text + "|" + (hasPassword ? "pw" : "nopw"));
    if (onEdit) onEdit(oldName, name, text, hasPassword);
  }
  void InstallDaemon() override { record("InstallDaemon"); }
  void Main(std::function<void()> op) override { op(); }
  std::vector<std::string> OpenConfigs(const std::string& title) override {
    record("OpenConfigs|" + title);
    return open;
  }
  void Quit() override { record("Quit"); }
  std::string SaveFile(const std::string& title, const std::string& suggested) override {
    record("SaveFile|" + title + "|" + suggested);
    return saveTo;
  }
  void ShowManage(int tab) override { record("ShowManage|" + std::to_string(tab)); }
  void ToggleStartAtLogin() override { record("ToggleStartAtLogin"); }
  void UninstallDaemon() override { record("UninstallDaemon"); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits (bounded) until a call starting with `prefix` was made; the first.
  std::string WaitFor(const std::string& prefix) {
    std::string found;
    testwait::Eventually([&] {
      for (const auto& c : Calls()) {
        if (c.starts_with(prefix)) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // What the edit dialog does before it closes (saving, say); nothing when
  // empty.
  std::function<void(const std::string& oldName, const std::string& name, const std::string& text,
                     bool hasPassword)>
      onEdit;
  std::deque<bool> confirms;
  std::vector<std::string> open;
  std::string saveTo;

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace testui
