// Test aids of the window, with --test-hooks only: the smoke report (the window and the page once
// the bridge answers, with a screenshot) and the start report (when the window and the page reach
// each step of the start).
#include "shell/gtk/gtk_shell_impl.hpp"

#include <chrono>
#include <cstdio>
#include <memory>

namespace orvik::shell::gtk {

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Injected into the page only for the start report: the page's own paint timing and the end of
// its start-up sequence, each posted to the window as soon as it happens.
constexpr const char* kStartTraceScript = R"js((() => {
  const post = (mark, at) => window.webkit.messageHandlers.orvikStart.postMessage({ mark, at });
  new PerformanceObserver((list, obs) => {
    for (const e of list.getEntries())
      if (e.name === "first-contentful-paint") { post("page_first_paint", performance.timeOrigin + e.startTime); obs.disconnect(); }
  }).observe({ type: "paint", buffered: true });
  new MutationObserver((_, obs) => {
    if (document.documentElement && document.documentElement.dataset.boot === "done") {
      post("page_boot_done", performance.timeOrigin + performance.now());
      obs.disconnect();
    }
  }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-boot"] });
})();)js";

}  // namespace

// The start report's handler and its script, injected into the page at the document's start.
void GtkShell::add_start_trace(WebKitUserContentManager* ucm) {
  webkit_user_content_manager_register_script_message_handler(ucm, "orvikStart");
  g_signal_connect(ucm, "script-message-received::orvikStart",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                     static_cast<GtkShell*>(self)->on_start_message(webkit_javascript_result_get_js_value(r));
                   }),
                   this);
  WebKitUserScript* us = webkit_user_script_new(kStartTraceScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
}

void GtkShell::on_start_message(JSCValue* value) {
  GString_ text(jsc_value_to_json(value, 0));
  Json msg = text ? parse_lenient(text.get()).value_or(Json()) : Json();
  if (!trace_ || !msg.is_object() || !msg.value("mark", Json()).is_string() || !msg.value("at", Json()).is_number()) return;
  std::string name = msg["mark"].get<std::string>();
  if (trace_->marks.contains(name)) return;
  trace_->marks[name] = msg["at"].get<double>();
  trace_->marks[name + "_seen"] = epoch_ms();
  if (name == "page_first_paint") {
    trace_snapshot("first-paint", [this] {
      trace_->painted = true;
      if (trace_->booted) trace_snapshot("booted", [this] { finish_trace(); });
    });
  } else if (name == "page_boot_done") {
    trace_->booted = true;
    if (trace_->painted) trace_snapshot("booted", [this] { finish_trace(); });
  }
}

// A screenshot of the page as it is now, DIR/NAME.png; `then` runs on the main loop afterwards.
void GtkShell::trace_snapshot(std::string name, std::function<void()> then) {
  struct Ctx {
    GtkShell* self;
    std::string name;
    std::function<void()> then;
  };
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               +[](GObject* src, GAsyncResult* res, gpointer data) {
                                 std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                                 GError* err = nullptr;
                                 cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
                                 auto path = std::filesystem::path(c->self->trace_->report_dir) / (c->name + ".png");
                                 if (surf) {
                                   cairo_surface_write_to_png(surf, path.c_str());
                                   cairo_surface_destroy(surf);
                                 } else {
                                   c->self->trace_->marks[c->name + "_screenshot_error"] = error_text(err);
                                 }
                                 c->then();
                               },
                               new Ctx{this, std::move(name), std::move(then)});
}

void GtkShell::finish_trace() {
  std::string t = to_indented(trace_->marks);
  auto path = std::filesystem::path(trace_->report_dir) / "report.json";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(t.data(), 1, t.size(), f);
    std::fclose(f);
  }
  exit(0);
}

// Test aid (with --test-hooks only): once the page is loaded and its bridge answered, writes the
// window's size and title, the page's state and a screenshot, then exits.
void GtkShell::snapshot_and_exit(Json report) {
  std::error_code ec;
  std::filesystem::create_directories(smoke_->report_dir, ec);
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               +[](GObject* src, GAsyncResult* res, gpointer data) {
                                 std::unique_ptr<std::pair<GtkShell*, Json>> p(static_cast<std::pair<GtkShell*, Json>*>(data));
                                 GError* err = nullptr;
                                 cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
                                 std::filesystem::path dir = p->first->smoke_->report_dir;
                                 if (surf) {
                                   cairo_surface_write_to_png(surf, (dir / "gtk-smoke.png").c_str());
                                   p->second["screenshot"] = (dir / "gtk-smoke.png").string();
                                   cairo_surface_destroy(surf);
                                 } else {
                                   p->second["screenshot_error"] = error_text(err);
                                 }
                                 std::string t = to_indented(p->second);
                                 if (FILE* f = std::fopen((dir / "report.json").c_str(), "w")) {
                                   std::fwrite(t.data(), 1, t.size(), f);
                                   std::fclose(f);
                                 }
                                 p->first->exit(0);
                               },
                               new std::pair<GtkShell*, Json>(this, std::move(report)));
}

void GtkShell::smoke_check() {
  struct Ctx {
    GtkShell* self;
    int tries = 0;
    bool pending = false;
    bool done = false;
  };
  // Lives until the process ends: the timer and a late answer may both still look at it.
  // The probe touches local storage only once the page reports its bridge ready, so the polls
  // before that cannot mark a fresh profile as already seen.
  auto* c = new Ctx{this};
  g_timeout_add(100, +[](gpointer data) -> gboolean {
    auto* c = static_cast<Ctx*>(data);
    if (c->done) return G_SOURCE_REMOVE;
    if (c->pending) return G_SOURCE_CONTINUE;
    c->pending = true;
    const char* js =
        "JSON.stringify({bridge: document.documentElement.dataset.bridge || null,"
        " status: (document.getElementById('bridge-status')||{}).textContent || null,"
        " title: document.title, url: location.href, secure: window.isSecureContext,"
        " storage: (()=>{try{if(!document.documentElement.dataset.bridge)return null;const v=localStorage.getItem('orvik.smoke');localStorage.setItem('orvik.smoke','kept');return v;}catch(e){return 'error: '+e}})()})";
    webkit_web_view_evaluate_javascript(c->self->view_, js, -1, nullptr, nullptr, nullptr, +[](GObject* src, GAsyncResult* res, gpointer data) {
      auto* c = static_cast<Ctx*>(data);
      c->pending = false;
      GtkShell* s = c->self;
      GError* err = nullptr;
      JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
      Json page = v ? parse_lenient(GString_(jsc_value_to_string(v)).get()).value_or(Json()) : Json();
      if (v) g_object_unref(v);
      if (err) g_error_free(err);
      bool ready = page.is_object() && page.value("bridge", Json()).is_string();
      if (c->done || (!ready && ++c->tries < 100)) return;
      c->done = true;
      int w = 0, h = 0;
      gtk_window_get_size(s->window_, &w, &h);
      Json icon_sizes = Json::array();
      GList* icons = gtk_window_get_icon_list(s->window_);
      for (GList* i = icons; i; i = i->next) icon_sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
      g_list_free(icons);
      Json report = {{"width", w}, {"height", h}, {"title", gtk_window_get_title(s->window_)}, {"page", page},
                     {"tray_present", s->tray_present()}, {"icon_sizes", icon_sizes}};
      // The taskbar is told over the session bus; the report says whether the update went out.
      s->set_progress(ProgressState::Normal, 40, [s, report](Status sent) mutable {
        report["progress"] = sent ? std::string("sent") : sent.error();
        s->snapshot_and_exit(std::move(report));
      });
    }, c);
    return G_SOURCE_CONTINUE;
  }, c);
}

}  // namespace orvik::shell::gtk
