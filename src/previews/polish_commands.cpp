/*
 * Turns the page's polish arguments into engine requests and reads a finished sample back. Each
 * start command shares one path: `starter` wraps a request builder, runs it on the blocking pool,
 * and hands the checked request to the engine link, whose new job id becomes the reply. The
 * builders share small templates that read arguments in a fixed order, and checks begin once the
 * reading is done. Reading a sample starts nothing on the engine: it checks the book id and passes
 * it to `read_polish_preview_content`.
 */
#include "previews/polish_commands.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/async.hpp"
#include "common/ids.hpp"
#include "db/paths.hpp"
#include "previews/polish_content.hpp"
#include "sidecar/engine.hpp"
#include "sidecar/link.hpp"

namespace orvik::previews {

using dispatch::Args;
using dispatch::CallContext;

namespace {

Status check_epub_id(const std::string& id) {
  if (!is_epub_id(id)) return fail(fmt::format("invalid epub_id: {}", id));
  return {};
}

// The fields every polish start takes first, in their order.
template <class Request>
void read_head(const Args& a, Request& r) {
  // The order shows in the reply: with both `epubId` and `model` missing, the error names
  // `epubId`.
  r.epub_id = a.str("epubId");
  r.target_language = a.str("targetLanguage");
  r.model = a.str("model");
  r.intensity = a.str("intensity");
  r.custom_instructions = a.str("customInstructions");
}

// A template because the request types are separate structs that merely share these field names.
// The sample start calls it directly, the full starts through `read_options`.
template <class Request>
void read_thinking(const Args& a, Request& r) {
  r.polish_temperature = a.opt_number("polishTemperature");
  r.deepseek_thinking = a.opt_str("deepseekThinking");
  r.openai_reasoning = a.opt_str("openaiReasoning");
  r.anthropic_thinking = a.opt_str("anthropicThinking");
  r.gemini_thinking = a.opt_str("geminiThinking");
}

// The reviewer and the other switches of a full polish, in their order.
template <class Request>
void read_options(const Args& a, Request& r) {
  r.critic_model = a.opt_str("criticModel");
  r.critic_disable = a.opt_boolean("criticDisable");
  r.critic_guidance_only = a.opt_boolean("criticGuidanceOnly");
  r.include_analysis = a.opt_boolean("includeAnalysis");
  r.force_fresh = a.opt_boolean("forceFresh");
  read_thinking(a, r);
  r.include_colophon = a.opt_boolean("includeColophon");
}

}  // namespace

Result<protocol::StartPolishRequest> start_polish_request(const Args& a) {
  protocol::StartPolishRequest r;
  read_head(a, r);
  // Read here to keep its place in the argument order, but held in a local, so the request carries
  // a path only after the check below.
  auto output_path = a.opt_str("outputPath");
  read_options(a, r);
  // The limit is the largest value of the 32-bit field the number is cast to. The test is for
  // presence, so a given 0 is stored too.
  if (auto n = a.opt_unsigned_integer("chapterConcurrency", UINT32_MAX)) r.chapter_concurrency = static_cast<std::uint32_t>(*n);
  r.cost_estimate_usd = a.opt_number("costEstimateUsd");
  // Checks follow all the reads: a missing argument is reported ahead of a malformed book id.
  if (auto st = check_epub_id(r.epub_id); !st) return fail(st.error());
  auto checked = db::validate_optional_output_path(output_path);
  if (!checked) return fail(checked.error());
  r.output_path = std::move(*checked);
  return r;
}

Result<protocol::StartPolishBatchRequest> start_polish_batch_request(const Args& a) {
  protocol::StartPolishBatchRequest r;
  read_head(a, r);
  // Unlike the single start, a batch must be given an output path, and it reads no
  // `chapterConcurrency`.
  std::string output_path = a.str("outputPath");
  read_options(a, r);
  r.cost_estimate_usd = a.opt_number("costEstimateUsd");
  if (auto st = check_epub_id(r.epub_id); !st) return fail(st.error());
  auto checked = db::validate_optional_output_path(output_path);
  if (!checked) return fail(checked.error());
  r.output_path = std::move(**checked);
  return r;
}

Result<protocol::StartPolishPreviewRequest> start_polish_preview_request(const Args& a) {
  protocol::StartPolishPreviewRequest r;
  read_head(a, r);
  read_thinking(a, r);
  if (auto st = check_epub_id(r.epub_id); !st) return fail(st.error());
  return r;
}

namespace {

// A starter as a task: the arguments read and checked, then the engine started when none is held
// and the one request line written, on the blocking pool (the engine's input takes a line within
// a bounded time).
template <class Read>
dispatch::AsyncHandler starter(Read read) {
  // The job owns its copies of `read` and the arguments, since it runs on a pool thread. A missing
  // argument therefore throws inside the job, not before the `co_await`.
  return [read](Args a, CallContext) -> Task<Result<Json>> {
    auto start = [read, a = std::move(a)]() -> Result<Json> {
      auto request = read(a);
      if (!request) return fail(request.error());
      auto id = sidecar::start_with_new_job_id(sidecar::app_sidecar_state(), std::move(*request));
      if (!id) return fail(id.error());
      return Json(*id);
    };
    co_return co_await on_blocking(std::move(start));
  };
}

}  // namespace

void register_polish_commands(dispatch::CommandTable& t) {
  t.add_task("start_polish", starter(start_polish_request));
  t.add_task("start_polish_batch", starter(start_polish_batch_request));
  t.add_task("start_polish_preview", starter(start_polish_preview_request));
  t.add_task("get_polish_preview_content", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId");
    // Checked before the pool is used, because the reader joins the id into a path without
    // checking it again.
    if (!is_epub_id(id)) co_return fail(fmt::format("invalid epub_id: {}", id));
    auto read = [id] { return read_polish_preview_content(id); };
    co_return co_await on_blocking(std::move(read));
  });
}

}  // namespace orvik::previews
