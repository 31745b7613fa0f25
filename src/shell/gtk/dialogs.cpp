// The window's dialogs: messages with their buttons, and the file chooser for opening and saving.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <cctype>
#include <memory>

#include "common/runtime.hpp"

namespace orvik::shell::gtk {

// Returns without waiting for the user: the dialog is built in a posted task, and the answer
// arrives through the "response" signal.
void GtkShell::message_dialog(MessageDialog d, std::function<void(MessageAnswer)> done) {
  post([this, d = std::move(d), done = std::move(done)]() mutable {
    GtkMessageType type = d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : d.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                         : GTK_MESSAGE_INFO;
    // The title goes through "%s" because this argument is a printf format, and a percent sign in
    // the text would otherwise be read as a directive. GTK_BUTTONS_NONE leaves the buttons to the
    // loop below.
    GtkWidget* dlg = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                            GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    // Without this a message that names no buttons would show none to press. It comes before the
    // copy into Ctx, so the answer can carry the "OK" label too.
    if (d.buttons.empty()) d.buttons.push_back("OK");
    // Cancel-like second button first, as GTK lays buttons out from the left.
    for (std::size_t i = d.buttons.size(); i-- > 0;)
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.buttons[i].c_str(), static_cast<int>(i));
    // Response ids are indexes into d.buttons. With {"Yes", "No"} the loop adds "No" as 1, then
    // "Yes" as 0, so the default is the first button listed although it was added last.
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), 0);
    struct Ctx {
      std::vector<std::string> buttons;
      std::function<void(MessageAnswer)> done;
    };
    // The handler outlives this task, so its state lives on the heap. The first response takes it
    // into a unique_ptr and frees it.
    auto* c = new Ctx{d.buttons, std::move(done)};
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* w, int response, gpointer data) {
                       std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                       MessageAnswer a;
                       // GTK's own responses, such as closing the dialog, are negative. They match
                       // no button, and the answer then keeps its default state.
                       if (response >= 0 && static_cast<std::size_t>(response) < c->buttons.size()) {
                         a.button = static_cast<std::size_t>(response);
                         a.label = c->buttons[*a.button];
                       }
                       gtk_widget_destroy(GTK_WIDGET(w));
                       // The task owns `done` and the answer, because both the Ctx and the dialog
                       // are gone once this handler returns. Running it through Runtime also keeps
                       // the caller's code out of the signal handler.
                       Runtime::get().spawn([done = std::move(c->done), a] { done(a); });
                     }),
                     c);
    gtk_widget_show_all(dlg);
  });
}

// Extensions come without the dot: "png" gives the patterns "*.png" and "*.PNG". Mixed case such
// as "Png" is not matched by these two.
void GtkShell::add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& e : f.extensions) {
      std::string pat = "*." + e;
      gtk_file_filter_add_pattern(ff, pat.c_str());
      // Upper-case names too: file systems here are case-sensitive.
      std::string up = pat;
      for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // An extension without lower-case letters, such as "001", is its own upper-case form and is
      // added once.
      if (up != pat) gtk_file_filter_add_pattern(ff, up.c_str());
    }
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, ff);
  }
}

// Shared by open_dialog and save_dialog. `done` gets the chosen paths, or an empty list when the
// user cancels; `save` takes precedence over `directory`.
void GtkShell::file_dialog(bool save, std::string title, std::vector<FileFilter> filters, bool multiple,
                           bool directory, std::optional<std::string> default_path,
                           std::function<void(std::vector<std::string>)> done) {
  // The arguments are captured by value, since the task may run after this call has returned.
  post([=, this, done = std::move(done)]() mutable {
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* n = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window_, action,
                                                          nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, filters);
    if (default_path) {
      std::filesystem::path p(*default_path);
      if (save) {
        // A default of "/home/u/a.txt" opens /home/u with "a.txt" filled in, while a bare "a.txt"
        // sets the name only.
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else {
        // When opening, the whole default path is taken as the folder to start in.
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      }
    }
    auto* c = new std::function<void(std::vector<std::string>)>(std::move(done));
    g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       std::unique_ptr<std::function<void(std::vector<std::string>)>> c(
                           static_cast<std::function<void(std::vector<std::string>)>*>(data));
                       std::vector<std::string> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // The caller owns both the list and its strings, so each name is copied
                         // and freed before the list nodes go.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* l = files; l; l = l->next) {
                           paths.emplace_back(static_cast<char*>(l->data));
                           g_free(l->data);
                         }
                         g_slist_free(files);
                       }
                       // Drops the reference from gtk_file_chooser_native_new, and must follow the
                       // reading of the file names.
                       g_object_unref(d);
                       Runtime::get().spawn([done = std::move(*c), paths] { done(paths); });
                     }),
                     c);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
  });
}

void GtkShell::open_dialog(OpenDialog d, std::function<void(OpenAnswer)> done) {
  file_dialog(false, d.title, d.filters, d.multiple, d.directory, d.default_path,
              [done = std::move(done)](std::vector<std::string> p) {
                // An empty list means cancelled and becomes a default-constructed answer.
                done(p.empty() ? OpenAnswer() : OpenAnswer(std::move(p)));
              });
}

void GtkShell::save_dialog(SaveDialog d, std::function<void(SaveAnswer)> done) {
  file_dialog(true, d.title, d.filters, false, false, d.default_path,
              [done = std::move(done)](std::vector<std::string> p) {
                // Multiple selection is off for saving, so the first path is the whole result.
                done(p.empty() ? SaveAnswer() : SaveAnswer(p.front()));
              });
}

}  // namespace orvik::shell::gtk
