/*
 * Connects the application to the engine process at its two ends: waking the engine at start-up
 * when work is waiting, and deciding at quit whether to ask before stopping it. Both decisions
 * rest on a replaceable set of database reads kept behind one lock, which has to be installed
 * before either decision is made. Without those reads, start-up finds nothing to resume and quit
 * always asks. On quit, control runs from the database check to a dialog, and from its answer to
 * the engine shutdown, which ends in the exit callback. The prompt texts live in their own locked
 * state and fall back to built-in English.
 */
#include "sidecar/link.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "db/batch_reads.hpp"
#include "db/job_reads.hpp"
#include "db/locations.hpp"
#include "db/writes.hpp"
#include "shell/shell.hpp"

namespace orvik::sidecar {

using dispatch::Args;
namespace fs = std::filesystem;

// Built on the first call, and C++ makes that initialisation thread-safe. Later callers get the
// same shared pointer, so they share one lock and one held engine.
const SidecarState& app_sidecar_state() {
  static const SidecarState state = new_sidecar_state();
  return state;
}

QuitPromptState& app_quit_prompt_state() {
  static QuitPromptState state;
  return state;
}

QuitPromptStrings default_quit_prompt() {
  return QuitPromptStrings{
      "Work is still in progress",
      "Orvik is still working on at least one book. Quitting now stops that work. Chapters already finished are "
      "kept — you can resume from the Library.",
      "Quit anyway",
      "Keep running",
  };
}

Status store_quit_prompt(QuitPromptState& state, QuitPromptStrings strings) {
  auto g = state.lock();
  if (!g) return fail(g.error());
  **g = std::move(strings);
  return {};
}

// The three dereferences go through the lock result, the guard and the optional. The caller gets a
// copy, so the lock is not held while the dialog is open.
QuitPromptStrings quit_prompt_texts(QuitPromptState& state) {
  auto g = state.lock();
  if (!g || !**g) return default_quit_prompt();
  return ***g;
}

// Relies on `args.wrong` throwing: the lines after a failed check use the value as if it had
// passed.
QuitPromptStrings read_quit_prompt_strings(const Args& args) {
  const char* key = "strings";
  Json v = args.value(key);
  static const char* names[] = {"title", "body", "quit", "cancel"};
  std::string out[4];
  if (v.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = v.find(names[i]);
      if (it == v.end()) args.wrong(key, fmt::format("missing field `{}`", names[i]));
      if (!it->is_string()) args.wrong(key, json_type_error(*it, "a string"));
      out[i] = it->get<std::string>();
    }
  } else if (v.is_array()) {
    // Too short is checked before the elements are read, too long only after their types. Five
    // elements with a number at index 2 therefore report the type error; five strings report
    // "invalid length 5".
    if (v.size() < 4) {
      args.wrong(key, fmt::format("invalid length {}, expected struct QuitPromptStrings with 4 elements", v.size()));
    }
    for (int i = 0; i < 4; ++i) {
      if (!v[i].is_string()) args.wrong(key, json_type_error(v[i], "a string"));
      out[i] = v[i].get<std::string>();
    }
    if (v.size() > 4) args.wrong(key, fmt::format("invalid length {}, expected fewer elements in array", v.size()));
  } else {
    args.wrong(key, json_type_error(v, "struct QuitPromptStrings"));
  }
  return QuitPromptStrings{out[0], out[1], out[2], out[3]};
}

// No button (an empty optional) counts as Keep, so only an explicit press of button 0 stops work.
QuitAnswer quit_answer_from_button(std::optional<std::size_t> button) {
  return button && *button == 0 ? QuitAnswer::Quit : QuitAnswer::Keep;
}

// ---- Running work ------------------------------------------------------------------------------

namespace {
std::mutex g_reads_lock;
RunningWorkReads g_reads;

void err_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }
}  // namespace

void set_running_work_reads(RunningWorkReads reads) {
  std::lock_guard lock(g_reads_lock);
  g_reads = std::move(reads);
}

const RunningWorkReads& running_work_reads() {
  std::lock_guard lock(g_reads_lock);
  return g_reads;
}

std::optional<std::pair<std::string, std::string>> find_resumable_work(const fs::path& db) {
  RunningWorkReads reads;
  {
    // Copied out so that the database queries run without holding the lock.
    std::lock_guard lock(g_reads_lock);
    reads = g_reads;
  }
  auto hit = [&](const auto& fn) -> std::optional<std::string> {
    if (!fn) return std::nullopt;
    auto r = fn(db);
    // A failed read and an empty one both fall through to the next source.
    if (!r || !*r) return std::nullopt;
    return **r;
  };
  if (auto id = hit(reads.active_batch_epub)) return std::pair{*id, std::string("batch")};
  if (auto id = hit(reads.active_glossary_chain_epub)) return std::pair{*id, std::string("glossary chain")};
  if (auto id = hit(reads.running_epub)) return std::pair{*id, std::string("interrupted run")};
  return std::nullopt;
}

void startup_resume(const SidecarState& state) {
  // Queried before the engine lock is taken, so slow database reads don't hold up other users of
  // the engine.
  auto work = find_resumable_work(db::state_db_path());
  if (!work) return;
  auto g = state->lock();
  if (!g) {
    err_line(fmt::format("[startup-resume] mutex poisoned: {}\n", g.error()));
    return;
  }
  auto& s = **g;
  if (s.child) return;
  // The lock stays held from the check for a child until `hold_engine`, because `spawn_sidecar`
  // neither locks nor stores. Releasing it in between could let two engines start.
  auto e = spawn_sidecar(state);
  if (!e) {
    err_line(fmt::format("[startup-resume] sidecar spawn failed: {}\n", e.error()));
    return;
  }
  hold_engine(s, *e);
  err_line(fmt::format("[startup-resume] spawned sidecar for active {} {}\n", work->second, work->first));
}

bool quit_needs_prompt(const fs::path& db) {
  std::function<Result<std::optional<std::string>>(const fs::path&)> read;
  {
    std::lock_guard lock(g_reads_lock);
    read = g_reads.latest_running_epub;
  }
  if (!read) return true;  // cannot tell: ask
  auto r = read(db);
  if (!r) return true;
  return r->has_value();
}

void on_exit_requested(const SidecarState& state, QuitPromptState& prompts,
                       std::function<void(QuitPromptStrings, std::function<void(QuitAnswer)>)> show_prompt,
                       std::function<void(int)> exit_app) {
  if (!quit_needs_prompt(db::state_db_path())) {
    shutdown_sidecar_and_exit(state, std::move(exit_app));
    return;
  }
  // The callback may run after this function has returned, so it owns copies of the state pointer
  // and `exit_app`. On Keep it does nothing and the engine runs on.
  show_prompt(quit_prompt_texts(prompts), [state, exit_app](QuitAnswer answer) {
    if (answer == QuitAnswer::Quit) shutdown_sidecar_and_exit(state, exit_app);
  });
}

void wire_engine_link_to_state_db() {
  set_mark_interrupted([](const fs::path& db) -> Result<std::uint64_t> {
    // Samples go first; if that write fails, the running work is left unmarked and the error is
    // returned.
    if (auto samples = db::fail_running_polish_samples(db); !samples) return fail(samples.error());
    auto n = db::mark_running_interrupted(db);
    if (!n) return fail(n.error());
    return static_cast<std::uint64_t>(*n);
  });
  auto epub_of = [](Result<std::optional<Json>> r) -> Result<std::optional<std::string>> {
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::string>{};
    const Json& rec = **r;
    // A record whose `epub_id` is absent or not a string reads as no work, not as an error.
    if (auto it = rec.find("epub_id"); it != rec.end() && it->is_string()) return it->get<std::string>();
    return std::optional<std::string>{};
  };
  RunningWorkReads reads;
  reads.active_batch_epub = [epub_of](const fs::path& db) { return epub_of(db::load_active_batch(db)); };
  reads.active_glossary_chain_epub = [epub_of](const fs::path& db) {
    return epub_of(db::load_active_glossary_chain(db));
  };
  reads.running_epub = [](const fs::path& db) { return db::find_running_epub(db); };
  reads.latest_running_epub = [](const fs::path& db) { return db::find_latest_running_epub(db); };
  set_running_work_reads(std::move(reads));
}

void run_quit_path(shell::Shell& shell, std::function<void()> declined, std::function<void(int)> exit_app) {
  shell::Shell* sh = &shell;
  auto show_prompt = [sh, declined = std::move(declined)](QuitPromptStrings texts, std::function<void(QuitAnswer)> answered) {
    shell::MessageDialog d;
    d.title = texts.title;
    d.message = texts.body;
    d.kind = shell::MessageKind::Info;
    // The order matters: the quit button must stay at index 0, the position
    // `quit_answer_from_button` accepts.
    d.buttons = {texts.quit, texts.cancel};
    // Shown without waiting: the answer arrives on the dialog's own thread.
    sh->message_dialog(std::move(d), [declined, answered = std::move(answered)](shell::MessageAnswer a) {
      // By position, never by label: the page may give both buttons the same text.
      QuitAnswer answer = quit_answer_from_button(a.button);
      // `declined` may be empty, hence the test. It runs only after a prompt was answered, not
      // when the quit goes ahead without one.
      if (answer != QuitAnswer::Quit && declined) declined();
      answered(answer);
    });
  };
  on_exit_requested(app_sidecar_state(), app_quit_prompt_state(), std::move(show_prompt), std::move(exit_app));
}

}  // namespace orvik::sidecar
