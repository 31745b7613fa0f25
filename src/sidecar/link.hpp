#pragma once
// The application's side of the engine link: the application-wide engine state, the quit prompt
// and its texts, start-up resume, the quit check and the commands cancel_job and set_quit_prompt.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "dispatch/dispatcher.hpp"
#include "sidecar/engine.hpp"

namespace orvik::shell {
class Shell;
}

namespace orvik::sidecar {

// The one engine state of the process.
const SidecarState& app_sidecar_state();

// ---- Quit prompt ----------------------------------------------------------------------------

struct QuitPromptStrings {
  std::string title, body, quit, cancel;
  bool operator==(const QuitPromptStrings&) const = default;
};

using QuitPromptState = PoisonMutex<std::optional<QuitPromptStrings>>;
QuitPromptState& app_quit_prompt_state();

QuitPromptStrings default_quit_prompt();
Status store_quit_prompt(QuitPromptState& state, QuitPromptStrings strings);
// The texts to show: the page's, else the built-in ones (also with a broken lock).
QuitPromptStrings quit_prompt_texts(QuitPromptState& state);
// Reads the `strings` argument (an object with the four texts, or an array of four in the order
// title, body, quit, cancel); throws the dispatcher's argument error.
QuitPromptStrings read_quit_prompt_strings(const dispatch::Args& args);

// The answer of the quit prompt, by the position of the button pressed (never by its label: the
// two labels may be equal). Button 0 is the accepting one ("Quit anyway").
enum class QuitAnswer { Quit, Keep };
QuitAnswer quit_answer_from_button(std::optional<std::size_t> button);

// ---- Running work in the state database ------------------------------------------------------

// The reads that start-up resume and the quit check make; the database layer provides them.
struct RunningWorkReads {
  // Book id of the newest live provider batch / glossary chain / running run (see each caller).
  std::function<Result<std::optional<std::string>>(const std::filesystem::path&)> active_batch_epub;
  std::function<Result<std::optional<std::string>>(const std::filesystem::path&)> active_glossary_chain_epub;
  std::function<Result<std::optional<std::string>>(const std::filesystem::path&)> running_epub;
  // The quit check's read: the newest row of running work (the running-work filter).
  std::function<Result<std::optional<std::string>>(const std::filesystem::path&)> latest_running_epub;
};
void set_running_work_reads(RunningWorkReads reads);
const RunningWorkReads& running_work_reads();

// The first hit of: live batch ("batch"), live glossary chain ("glossary chain"), a running run no
// live batch owns ("interrupted run"). Query errors count as no hit.
std::optional<std::pair<std::string, std::string>> find_resumable_work(const std::filesystem::path& db);

// The start-up resume step of the setup hook: starts the engine bare when work is waiting and no
// engine is held, with its "[startup-resume] " line on standard error. Never fails.
void startup_resume(const SidecarState& state);

// The quit check of an exit request without a code: true when the prompt is to be shown. A
// database error counts as work in progress (better to ask than to stop work silently).
bool quit_needs_prompt(const std::filesystem::path& db);

// The exit request without a code: the check, then either the prompt (shown through
// `show_prompt`, whose answer is handed back by button) or the quit routine (through `exit_app`).
void on_exit_requested(const SidecarState& state, QuitPromptState& prompts,
                       std::function<void(QuitPromptStrings, std::function<void(QuitAnswer)>)> show_prompt,
                       std::function<void(int)> exit_app);

// The application's quit path: the check above, the prompt shown in a message dialog of `shell`
// (its answer read by button), and the engine's shutdown, ending in `exit_app(0)`. `declined` runs
// instead when the prompt is answered otherwise (the updater's install waits on it).
void run_quit_path(shell::Shell& shell, std::function<void()> declined, std::function<void(int)> exit_app);

// Points the engine link at the state database: the marking of a dead engine's running work and
// the reads of start-up resume and the quit check.
void wire_engine_link_to_state_db();

}  // namespace orvik::sidecar
