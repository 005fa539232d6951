#include "base/strings.h"
#include "controller/controller.h"
#include "i18n/i18n.h"
#include "importer/importer.h"
#include "view/view.h"

namespace controller {

using i18n::T;

std::pair<std::string, bool> Controller::Save(const std::string& oldName, const std::string& name,
                                              const std::string& text,
                                              const std::string& password) {
  const bool create = oldName.empty();
  auto edit = view::Prepare(name, text, password, create);
  if (!edit) {
    UI->Alert(T("The tunnel cannot be saved"), edit.error().Message());
    return {oldName, false};
  }
  if (!create && oldName != edit->Name) {
    if (auto r = M->Rename(oldName, edit->Name); !r) {
      UI->Alert(T("Rename {tunnel}", {{"tunnel", oldName}}), model::Message(r.error()));
      return {oldName, false};
    }
  }
  // From here on the tunnel bears the new name, whatever happens to its text.
  if (auto r = M->Put(edit->Name, edit->Text, create); !r) {
    UI->Alert(T("Save {tunnel}", {{"tunnel", edit->Name}}), model::Message(r.error()));
    return {create ? oldName : edit->Name, false};
  }
  UI->Changed();
  return {edit->Name, true};
}

void Controller::Import() {
  ImportFiles(UI->OpenConfigs(T("Choose tunnel configuration files (.conf)")));
}

void Controller::ImportFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<std::string> notes;
  for (const auto& path : paths) {
    auto c = importer::File(path);
    if (!c) {
      notes.push_back(c.error().Message());
      continue;
    }
    if (c->Password.empty()) {
      // The user types the password in the dialog and saves from there; the
      // next file waits until the dialog is closed.
      UI->Edit("", c->Name, c->Text(), false);
      continue;
    }
    if (auto r = M->Put(c->Name, c->Text(), true); !r) {
      notes.push_back(c->Name + ": " + model::Message(r.error()));
    }
  }
  if (!notes.empty()) UI->Alert(T("Some tunnels were not imported"), base::Join(notes, "\n"));
  UI->Changed();
}

}  // namespace controller
