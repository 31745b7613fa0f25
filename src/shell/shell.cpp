/*
 * Offers the shell's callback dialogs as futures and adds small helpers: a notice, a two-button
 * question, raising a window and a check of a URL's scheme. The future versions start the callback
 * overload before they return, and its answer fulfils the promise.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <cctype>

namespace orvik::shell {

namespace {
template <class T>
std::future<T> promise_of(std::function<void(std::function<void(T)>)> start) {
  // Shared because std::function needs a copyable callable and a promise can only be moved; a
  // second answer would throw from set_value.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T v) { p->set_value(std::move(v)); });
  return f;
}
}  // namespace

std::future<MessageAnswer> Shell::message_dialog(MessageDialog d) {
  // Capturing by reference works only because promise_of runs this lambda before it returns.
  return promise_of<MessageAnswer>(
      [&](std::function<void(MessageAnswer)> done) { message_dialog(std::move(d), std::move(done)); });
}

std::future<OpenAnswer> Shell::open_dialog(OpenDialog d) {
  return promise_of<OpenAnswer>(
      [&](std::function<void(OpenAnswer)> done) { open_dialog(std::move(d), std::move(done)); });
}

std::future<SaveAnswer> Shell::save_dialog(SaveDialog d) {
  return promise_of<SaveAnswer>(
      [&](std::function<void(SaveAnswer)> done) { save_dialog(std::move(d), std::move(done)); });
}

void Shell::message(std::string title, std::string text, MessageKind kind) {
  message_dialog(MessageDialog{std::move(title), std::move(text), kind, {"OK"}}, [](MessageAnswer) {});
}

std::future<bool> Shell::confirm(std::string title, std::string text, std::string ok_label,
                                 std::string cancel_label) {
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  message_dialog(MessageDialog{std::move(title), std::move(text), MessageKind::Warning, {ok_label, cancel_label}},
                 [p](MessageAnswer a) { p->set_value(a.accepted()); });
  return f;
}

// Results are dropped, so a failed step does not stop the next.
void Shell::bring_back(std::string_view label) {
  if (!has_window(label)) return;
  (void)show_window(label);
  (void)unminimize_window(label);
  (void)focus_window(label);
}

bool openable_url(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://") || starts("mailto:") || starts("tel:");
}

}  // namespace orvik::shell
